/*
 * Checks the fixture helpers and the per-test home against real files, so it needs the shared
 * fixtures folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

TEST(TestSupport, EnronPstIsVerifiedByChecksum) {
  const auto file = EnronPst();
  EXPECT_EQ(Sha256OfFile(file), kEnronSha256);
  EXPECT_EQ(std::filesystem::file_size(file), 13984768u);
}

TEST(TestSupport, EachTestHasItsOwnEmptyHome) {
  const auto home = Home();
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_TRUE(std::filesystem::is_empty(home));
  // Leave something behind: the next test must not see it.
  CopyInto(SharedFixture("Empty.pst"), home, "left-behind.pst");
}

// Proves something only when it runs after the test above, in the same process, since that one
// leaves a file in its home.
TEST(TestSupport, HomeIsFreshAgain) {
  EXPECT_TRUE(std::filesystem::is_empty(Home()));
}

}  // namespace
}  // namespace quarvel::test
