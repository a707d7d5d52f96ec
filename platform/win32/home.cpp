/*
 * Derives the host paths of this system's data from environment variables and creates directories
 * on request. QuarvelHome picks the base, the two path functions append a fixed name to whatever
 * base they are given, and MakeHostDirectories alone changes the disk.
 */
#include "platform/win32/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace win32 {

namespace {

std::string UserHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr)
    return result->pw_dir;
  return "/";
}

}  // namespace

std::string QuarvelHome() {
  if (const char* home = std::getenv("QUARVEL_HOME"); home != nullptr && *home != '\0') return home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + "/quarvel";
  std::string home = UserHomeDirectory();
  // Both /home/me and /home/me/ lead to /home/me/.local/share/quarvel.
  if (home.empty() || home.back() != '/') home += '/';
  return home + ".local/share/quarvel";
}

std::string DriveCDirectory(const std::string& home) { return home + "/drive_c"; }

std::string RegistryDatabasePath(const std::string& home) { return home + "/registry.db"; }

bool MakeHostDirectories(const std::string& directory) {
  struct stat st {};
  if (stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string partial;
  partial.reserve(directory.size());
  for (std::size_t i = 0; i <= directory.size(); ++i) {
    // A slash after the first character, or the end of the text, completes a prefix: /a/b makes
    // /a, then /a/b.
    if (i == directory.size() || (directory[i] == '/' && i > 0)) {
      if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    if (i < directory.size()) partial += directory[i];
  }
  // mkdir reports EEXIST for a plain file too, so this last check decides.
  return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace win32
