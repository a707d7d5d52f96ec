// A fresh QUARVEL_HOME for one test: a new temporary directory, removed again afterwards.
#pragma once

#include <filesystem>

namespace quarvel::test {

// The QUARVEL_HOME of the running test (set by the test main before each test starts).
std::filesystem::path Home();

// Creates a new empty directory and returns it: inside the running test's QUARVEL_HOME (so it is
// removed with it), or under the system's temporary directory outside a test.
std::filesystem::path MakeTempDir(const char* prefix = "quarvel-test-");

}  // namespace quarvel::test
