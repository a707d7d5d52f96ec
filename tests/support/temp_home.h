// A fresh QUARVEL_HOME for one test: a new temporary directory, removed again afterwards.
#pragma once

#include <filesystem>

namespace quarvel::test {

// The QUARVEL_HOME of the running test (set by the test main before each test starts).
std::filesystem::path Home();

// Creates a new empty directory under the system's temporary directory and returns it.
std::filesystem::path MakeTempDir(const char* prefix = "quarvel-test-");

}  // namespace quarvel::test
