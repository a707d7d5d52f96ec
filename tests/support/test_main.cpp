// Test main shared by every test executable: each test runs with QUARVEL_HOME set to a fresh
// temporary directory of its own, removed when the test ends (kept when it failed, for a look).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "tests/support/temp_home.h"

namespace {

class FreshHomeListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    unsetenv("QUARVEL_HOME");  // the home itself goes under the system's temporary directory
    _home = quarvel::test::MakeTempDir("quarvel-home-");
    setenv("QUARVEL_HOME", _home.c_str(), 1);
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Failed() && std::getenv("QUARVEL_KEEP_HOME")) {
      std::cerr << "QUARVEL_HOME kept at " << _home << "\n";
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(_home, ignored);
    }
    unsetenv("QUARVEL_HOME");
  }

 private:
  std::filesystem::path _home;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);  // gtest owns it
  return RUN_ALL_TESTS();
}
