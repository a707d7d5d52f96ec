// The progress of a running job as the command shows it, redrawn from the job log each time the
// engine sets the refresh event (and at least every half second):
//   - on a terminal, one line per source and under it one bar per starting folder, with the
//     estimated end of the source once the engine has one, redrawn in place;
//   - otherwise, plain lines, one per step: a source starts or ends, a folder starts, passes a
//     quarter of its work, or ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "cli/job_report.h"

namespace quarvel::cli {

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Shows the job as it is now (`now` is the current local tick count).
  virtual void Update(const JobReport& report, std::int64_t now) = 0;
  // Shows the final state and leaves the output at the start of a fresh line.
  virtual void Finish(const JobReport& report, std::int64_t now) = 0;
};

// Bars redrawn in place with terminal control sequences, `width` columns wide.
std::unique_ptr<ProgressView> MakeTerminalProgress(std::ostream& out, int width);
// One line per step.
std::unique_ptr<ProgressView> MakePlainProgress(std::ostream& out);
// Nothing at all (--quiet, --json).
std::unique_ptr<ProgressView> MakeSilentProgress();

// One bar: "[#######.............]  35%" of `cells` cells for `percent` (clamped to 0..100).
std::string ProgressBar(int percent, int cells);

}  // namespace quarvel::cli
