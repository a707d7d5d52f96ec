/*
 * Gathers one job's rows from the job log into a JobReport and renders that report as JSON or as
 * text. ReadJobReport does the reading; the two renderers work from the report alone, so a caller
 * can fill in message counts, the result or the finish time in between. Both turn Windows paths
 * into host paths only on output, so the report itself keeps them as the log has them.
 */
#include "cli/job_report.h"

#include <algorithm>
#include <fmt/format.h>

#include "cli/display_text.h"
#include "cli/host_paths.h"

namespace quarvel::cli {
namespace {

using QuarvelCore::JobResult;
using QuarvelCore::JobResultName;

// Each inner pair starts with a string, which makes nlohmann read the whole list as an object and
// not as an array. An empty target stays an empty text instead of going through the path
// conversion.
nlohmann::json FolderJson(const QuarvelCore::FolderRow& folder) {
  return {{"name", folder.displayName},
          {"entry_id", folder.entryId},
          {"result", JobResultName(folder.result)},
          {"percent", folder.percent},
          {"target_file", folder.targetFile.empty() ? "" : HostPathFromWindowsText(folder.targetFile)},
          {"size", folder.size},
          {"include_subfolders", folder.includeSubfolders},
          {"no_backup", folder.noBackup},
          {"drop_attachments", folder.deleteAttachments},
          {"comment", HostPathsInText(folder.comment)}};
}

std::string MaybeHostPath(const std::string& windows) {
  return windows.empty() ? std::string() : HostPathFromWindowsText(windows);
}

}  // namespace

// Takes the job row as the caller gives it, without looking it up again, so its result and times
// are as current as the caller's copy. hasCounts stays false here.
JobReport ReadJobReport(QuarvelCore::JobLogDatabase& log, const QuarvelCore::JobRow& job) {
  JobReport report{job, {}};
  for (QuarvelCore::SourceRow& source : log.Sources(job.jobId)) {
    SourceReport entry;
    entry.folders = log.Folders(source.pstId);
    entry.details = log.Details(source.pstId);
    // Moved last, because the two lookups above still need source.pstId.
    entry.source = std::move(source);
    report.sources.push_back(std::move(entry));
  }
  return report;
}

std::vector<std::string> TargetFiles(const SourceReport& source) {
  std::vector<std::string> files;
  for (const QuarvelCore::FolderRow& folder : source.folders) {
    if (folder.targetFile.empty()) continue;
    std::string file = HostPathFromWindowsText(folder.targetFile);
    // Compared after the conversion, so two Windows spellings that give the same host path count
    // once. Targets A, B, A come out as A, B.
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
  }
  return files;
}

nlohmann::json JobReportJson(const JobReport& report) {
  nlohmann::json sources = nlohmann::json::array();
  for (const SourceReport& entry : report.sources) {
    const QuarvelCore::SourceRow& s = entry.source;
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& folder : entry.folders) folders.push_back(FolderJson(folder));
    nlohmann::json details = nlohmann::json::array();
    std::int64_t items = 0;
    for (const auto& detail : entry.details) {
      details.push_back({{"name", detail.displayName}, {"folders", detail.folders}, {"items", detail.items}});
      items += detail.items;
    }
    nlohmann::json source = {{"path", MaybeHostPath(s.path)},
                             {"size", s.size},
                             {"result", JobResultName(s.result)},
                             {"started", TicksText(s.startRun)},
                             {"stopped", TicksText(s.stopRun)},
                             {"comment", HostPathsInText(s.comment)},
                             {"folders", folders},
                             {"stores", details},
                             {"items", items},
                             {"target_files", TargetFiles(entry)}};
    // Without counts the key is left out, not set to zeros, so that a reader can tell an unknown
    // count from a zero one.
    if (entry.hasCounts) {
      source["messages"] = {{"copied", entry.counts.copied},
                            {"skipped", entry.counts.skipped},
                            {"failed", entry.counts.failed}};
    }
    if (!s.migrateFilename.empty()) source["migrated_file"] = MaybeHostPath(s.migrateFilename);
    if (!s.savePath.empty()) source["save_path"] = MaybeHostPath(s.savePath);
    // Present for a migration even when false, and absent for other kinds.
    if (report.job.kind == "migration") source["added_to_profile"] = s.addToProfile;
    sources.push_back(std::move(source));
  }
  return {{"job", report.job.jobId},
          {"kind", report.job.kind},
          {"result", JobResultName(report.job.result)},
          {"started", TicksText(report.job.started)},
          {"finished", TicksText(report.job.finished)},
          {"sources", sources}};
}

void PrintJobReport(std::ostream& out, const JobReport& report) {
  const QuarvelCore::JobRow& job = report.job;
  out << fmt::format("job {} ({}) {}  started {}  finished {}\n", job.jobId, job.kind,
                     JobResultName(job.result), TicksText(job.started), TicksText(job.finished));
  for (const SourceReport& entry : report.sources) {
    const QuarvelCore::SourceRow& s = entry.source;
    // A source that has not started or not stopped gets 0: start 0 with stop 500 gives 0, not 500,
    // and start 100 with stop 0 gives 0, not -100.
    const std::int64_t elapsed = s.stopRun > s.startRun && s.startRun > 0 ? s.stopRun - s.startRun : 0;
    out << fmt::format("  {:<7} {}  ({}, {})\n", JobResultName(s.result), MaybeHostPath(s.path),
                       BytesText(s.size), DurationText(elapsed));
    std::int64_t items = 0;
    for (const auto& detail : entry.details) items += detail.items;
    std::string messages;
    if (entry.hasCounts) {
      messages = fmt::format("messages copied {}, skipped {}", entry.counts.copied, entry.counts.skipped);
      if (entry.counts.failed > 0) messages += fmt::format(", failed {}", entry.counts.failed);
      // Zero copied is not enough for this note, since a failed message or a source that is not OK
      // must not look up to date. An OK source with copied 0, skipped 12, failed 0 prints
      // "messages copied 0, skipped 12 (nothing new to copy)".
      if (entry.counts.copied == 0 && entry.counts.failed == 0 && s.result == JobResult::OK) {
        messages += " (nothing new to copy)";
      }
    } else {
      messages = fmt::format("items {}", items);
    }
    out << fmt::format("          folders {}, {}\n", entry.folders.size(), messages);
    for (const std::string& file : TargetFiles(entry)) out << "          target " << file << "\n";
    if (!s.migrateFilename.empty()) out << "          migrated to " << MaybeHostPath(s.migrateFilename) << "\n";
    if (!s.comment.empty()) out << "          comment: " << HostPathsInText(s.comment) << "\n";
  }
}

}  // namespace quarvel::cli
