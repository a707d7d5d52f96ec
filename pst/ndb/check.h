// Checking a whole node database: every page and block (CRC, signature, trailer), the order
// and key ranges of both B-trees, block reference counts and the allocation maps. Used by
// `quarvel pst check` and by tests after writing.
//
// Problems are real inconsistencies: a reader may fail or a writer may damage data. Notes are
// what the format allows: space marked used that nothing references (left by a crash between
// writing new data and switching the header; recovered when the maps are rebuilt), and block
// reference counts higher than the references found (the block is kept longer than needed).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pst/ndb/file.h"

namespace pst {

struct CheckReport {
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  bool ok() const { return problems.empty(); }
};

// Checks the file's node database. A file that cannot be opened at all gives one problem.
CheckReport CheckNodeDatabase(RandomAccessFile& file);

// Opens `path` for reading (shared lock) and checks it.
CheckReport CheckNodeDatabaseFile(const std::filesystem::path& path);

}  // namespace pst
