#include "tests/support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quarvel::test {

std::filesystem::path Home() {
  const char* home = std::getenv("QUARVEL_HOME");
  if (home == nullptr) throw std::runtime_error("QUARVEL_HOME is not set");
  return home;
}

std::filesystem::path MakeTempDir(const char* prefix) {
  // Inside the running test's home, so that it goes when the test ends.
  const char* home = std::getenv("QUARVEL_HOME");
  const std::filesystem::path parent = home != nullptr ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

}  // namespace quarvel::test
