// A job as the job log holds it, read back for `quarvel log`, the progress view and the summary
// at the end of a job: the job, its sources, each source's folders and store details.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "host/job_log_database.h"

namespace quarvel::cli {

// Messages counted while a source was copied (from the job's trace, see host_trace.h); absent
// from jobs read back later.
struct MessageCounts {
  std::int64_t copied = 0;
  std::int64_t skipped = 0;  // already in the target and unchanged
  std::int64_t failed = 0;
};

struct SourceReport {
  QuarvelCore::SourceRow source;
  std::vector<QuarvelCore::FolderRow> folders;
  std::vector<QuarvelCore::DetailRow> details;
  bool hasCounts = false;
  MessageCounts counts;
};

struct JobReport {
  QuarvelCore::JobRow job;
  std::vector<SourceReport> sources;
};

// Reads the sources, folders and details of `job` from `log`.
JobReport ReadJobReport(QuarvelCore::JobLogDatabase& log, const QuarvelCore::JobRow& job);

// The report as JSON: dates as "yyyy-MM-dd HH:mm:ss" text, results as "OK", "KO", ..., paths as
// host paths.
nlohmann::json JobReportJson(const JobReport& report);
// The report as text: one line for the job, then per source its result, path, folders,
// messages, target files and comment.
void PrintJobReport(std::ostream& out, const JobReport& report);

// The distinct target files of a source's folders, as host paths, in order of appearance.
std::vector<std::string> TargetFiles(const SourceReport& source);

}  // namespace quarvel::cli
