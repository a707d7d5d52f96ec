// The check a provider test makes of a file it changed: the node database and the store pass
// their checks (the first problem of each is shown on failure).
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "pst/messaging/pst_file.h"
#include "pst/messaging/store_check.h"
#include "pst/ndb/check.h"

namespace mapi::test {

inline void ExpectSoundFile(const std::filesystem::path& path) {
  const pst::CheckReport ndb = pst::CheckNodeDatabaseFile(path);
  EXPECT_TRUE(ndb.ok()) << (ndb.problems.empty() ? "" : ndb.problems.front());
  auto file = pst::PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.status().message();
  const auto problems = pst::CheckStore((*file)->database());
  EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
}

}  // namespace mapi::test
