// Results and states kept in the job log for jobs, source files and folders.
#pragma once

namespace QuarvelCore {

enum class JobResult : int {
  None = 0,     // not started
  Waiting = 1,  // known, not yet started
  OK = 2,       // done
  KO = 3,       // failed
  Halted = 4,   // stopped by the user
  Running = 5   // under way
};

// "OK", "KO", ... as the job log shows a result.
const char* JobResultName(JobResult result);

}  // namespace QuarvelCore
