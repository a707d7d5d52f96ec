/*
 * Turns job reports into console progress behind one interface: bars redrawn in place, plain lines
 * for what changed, or nothing. A caller hands over the whole report each time, so a view works
 * out by itself what to draw or what is new. The terminal view keeps just the number of lines it
 * has drawn, while the plain view remembers per source and per folder what it has printed. Both
 * leave out sources that are still waiting.
 */
#include "cli/progress_view.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "cli/display_text.h"
#include "cli/host_paths.h"

namespace quarvel::cli {
namespace {

using QuarvelCore::JobResult;
using QuarvelCore::JobResultName;

bool Finished(JobResult result) {
  return result == JobResult::OK || result == JobResult::KO || result == JobResult::Halted;
}

std::string SourceName(const QuarvelCore::SourceRow& source) {
  return source.path.empty() ? std::string("?") : HostPathFromWindowsText(source.path);
}

// The engine's estimate of the source's end while it runs ("" when it has none yet).
std::string EstimatedEnd(const QuarvelCore::SourceRow& source, std::int64_t now) {
  // A stopRun that is unset or already past gives no estimate, so a late source drops the note
  // instead of showing a time gone by.
  if (source.result != JobResult::Running || source.stopRun <= now) return "";
  return "  ends about " + TicksText(source.stopRun).substr(11);
}

// Returns exactly `width` bytes, padded with spaces or cut with "~" as the last one:
// "Inbox/Archive" at 8 becomes "Inbox/A~". `width` must be at least 1, since width - 1 is
// unsigned.
std::string Fit(const std::string& text, std::size_t width) {
  if (text.size() <= width) return text + std::string(width - text.size(), ' ');
  return text.substr(0, width - 1) + "~";
}

class TerminalProgress final : public ProgressView {
 public:
  // The floor of 40 keeps the column arithmetic in Draw positive: at 40 the name gets 13 columns
  // and the bar 11 cells.
  TerminalProgress(std::ostream& out, int width) : _out(out), _width(std::max(width, 40)) {}

  void Update(const JobReport& report, std::int64_t now) override { Draw(report, now); }
  void Finish(const JobReport& report, std::int64_t now) override { Draw(report, now); }

 private:
  void Draw(const JobReport& report, std::int64_t now) {
    std::vector<std::string> lines;
    for (const SourceReport& entry : report.sources) {
      const auto& s = entry.source;
      if (s.result == JobResult::Waiting) continue;
      // One column short of the width, so that the terminal does not wrap the line; a wrapped line
      // would make the count in _drawn too small for the cursor move.
      lines.push_back(Fit(fmt::format("{:<7} {}{}", JobResultName(s.result), SourceName(s), EstimatedEnd(s, now)),
                          static_cast<std::size_t>(_width - 1)));
      const int nameWidth = std::min(24, _width / 3);
      // The 16 covers the indent, the space after the name, the bar's brackets and percentage (10
      // together) and some room for the state. At width 80 the name gets 24 and the bar 40, which
      // fills 74 of the 79 columns.
      const int cells = std::max(10, _width - nameWidth - 16);
      for (const auto& folder : entry.folders) {
        // A folder that ended OK shows a full bar even if its last logged percentage was lower.
        const int percent = folder.result == JobResult::OK ? 100 : folder.percent;
        std::string state = Finished(folder.result) ? std::string(" ") + JobResultName(folder.result) : "";
        lines.push_back(Fit(fmt::format("  {} {}{}", Fit(folder.displayName, static_cast<std::size_t>(nameWidth)),
                                        ProgressBar(percent, cells), state),
                            static_cast<std::size_t>(_width - 1)));
      }
    }
    // Back to the first line drawn last time, then overwrite every line.
    if (_drawn > 0) _out << "\x1b[" << _drawn << "F";
    for (const std::string& line : lines) _out << "\x1b[2K" << line << "\n";
    // Blanks what a longer earlier drawing left below the new lines.
    for (std::size_t i = lines.size(); i < _drawn; ++i) _out << "\x1b[2K\n";
    // Stays at the largest count, because the blanked lines move the cursor too: after 5 lines and
    // then 3, it still stands 5 below the top.
    _drawn = std::max(_drawn, lines.size());
    _out.flush();
  }

  std::ostream& _out;
  const int _width;
  std::size_t _drawn = 0;
};

class PlainProgress final : public ProgressView {
 public:
  explicit PlainProgress(std::ostream& out) : _out(out) {}

  void Update(const JobReport& report, std::int64_t now) override {
    for (const SourceReport& entry : report.sources) {
      const auto& s = entry.source;
      // operator[] adds a zero-valued entry the first time a source is seen.
      JobResult& shown = _sources[s.pstId];
      if (s.result == JobResult::Waiting) continue;
      // A source that went from waiting to ended between two updates still gets its start line
      // here, then its end line further down in the same pass.
      if (shown == JobResult::None || shown == JobResult::Waiting) {
        _out << "start " << SourceName(s) << "\n";
        shown = JobResult::Running;
      }
      // Folders come before the source's end line, so their own end lines precede it.
      for (const auto& folder : entry.folders) ShowFolder(folder);
      if (Finished(s.result) && !Finished(shown)) {
        _out << "end   " << SourceName(s) << " " << JobResultName(s.result)
             << (s.comment.empty() ? "" : ": " + HostPathsInText(s.comment)) << "\n";
        // From now on neither branch prints for this source: it counts as ended, and EstimatedEnd
        // is empty unless it is running.
        shown = s.result;
      } else if (const std::string end = EstimatedEnd(s, now); !end.empty() && end != _estimates[s.pstId]) {
        _out << "      " << SourceName(s) << end << "\n";
        _estimates[s.pstId] = end;
      }
    }
    _out.flush();
  }

  void Finish(const JobReport& report, std::int64_t now) override { Update(report, now); }

 private:
  struct Shown {
    bool started = false;
    int quarter = 0;
    bool finished = false;
  };

  void ShowFolder(const QuarvelCore::FolderRow& folder) {
    Shown& shown = _folders[folder.folderId];
    if (!shown.started) {
      _out << "  folder " << folder.displayName << "\n";
      shown.started = true;
    }
    // 60 percent gives quarter 2 and prints "50%"; a jump from 10 to 80 prints just "75%". Quarter
    // 4 is left to the end line, and a percentage that falls back prints nothing.
    const int quarter = std::clamp(folder.percent, 0, 100) / 25;
    if (!Finished(folder.result) && quarter > shown.quarter && quarter < 4) {
      _out << "  folder " << folder.displayName << " " << quarter * 25 << "%\n";
      shown.quarter = quarter;
    }
    if (Finished(folder.result) && !shown.finished) {
      _out << "  folder " << folder.displayName << " " << JobResultName(folder.result)
           << (folder.comment.empty() ? "" : ": " + HostPathsInText(folder.comment)) << "\n";
      shown.finished = true;
    }
  }

  std::ostream& _out;
  std::map<std::int32_t, JobResult> _sources;
  std::map<std::int32_t, std::string> _estimates;
  std::map<std::int64_t, Shown> _folders;
};

class SilentProgress final : public ProgressView {
 public:
  void Update(const JobReport&, std::int64_t) override {}
  void Finish(const JobReport&, std::int64_t) override {}
};

}  // namespace

// Integer division rounds down, so the bar is full at 100 percent and not before: 99 percent of 40
// cells fills 39. `cells` must not be negative.
std::string ProgressBar(int percent, int cells) {
  const int clamped = std::clamp(percent, 0, 100);
  const int filled = clamped * cells / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(cells - filled), '.') + fmt::format("] {:>3}%", clamped);
}

// The view keeps a reference to `out`, which must outlive it; the same holds for the plain view.
std::unique_ptr<ProgressView> MakeTerminalProgress(std::ostream& out, int width) {
  return std::make_unique<TerminalProgress>(out, width);
}
std::unique_ptr<ProgressView> MakePlainProgress(std::ostream& out) { return std::make_unique<PlainProgress>(out); }
std::unique_ptr<ProgressView> MakeSilentProgress() { return std::make_unique<SilentProgress>(); }

}  // namespace quarvel::cli
