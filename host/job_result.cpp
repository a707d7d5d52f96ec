/*
 * Maps a job result to its fixed display text.
 */
#include "host/job_result.h"

namespace QuarvelCore {

const char* JobResultName(JobResult result) {
  switch (result) {
    case JobResult::None: return "None";
    case JobResult::Waiting: return "Waiting";
    case JobResult::OK: return "OK";
    case JobResult::KO: return "KO";
    case JobResult::Halted: return "Halted";
    case JobResult::Running: return "Running";
  }
  // Reached when an integer cast to JobResult matches no enumerator, such as 9.
  return "?";
}

}  // namespace QuarvelCore
