// readpst, an independent reader of PST files, run by tests as a check of what we write.
//
// readpst now and then leaves messages of a file out ("N items skipped" in its progress lines)
// and reads the same file whole on the next run; a run that skipped something says nothing of
// the file, so it is run again.
#pragma once

#include <filesystem>
#include <string>

namespace quarvel::test {

// Whether readpst is on the PATH.
bool HaveReadpst();

struct ReadpstRun {
  int exit_code = -1;  // of the last run; -1 when it could not be started
  bool whole = false;  // the last run skipped no item
  std::string output;  // its standard output and error
};

// Runs `readpst OPTIONS -o OUT PST` into a fresh directory OUT (made, or emptied first), again
// while a run reports skipped items, at most `attempts` times in all. OUT holds the last run's
// files. OPTIONS must not hold -q: the skipped items are read from readpst's progress lines.
ReadpstRun RunReadpst(const std::filesystem::path& pst, const std::filesystem::path& out,
                      const std::string& options = "", int attempts = 10);

}  // namespace quarvel::test
