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
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

}  // namespace quarvel::test
