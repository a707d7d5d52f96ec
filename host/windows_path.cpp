#include "host/windows_path.h"

#include <cstdlib>
#include <string>

namespace quarvel::host {

std::filesystem::path QuarvelHome() {
  if (const char* home = std::getenv("QUARVEL_HOME"); home != nullptr && *home != '\0') return home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0')
    return std::filesystem::path(xdg) / "quarvel";
  const char* user = std::getenv("HOME");
  return std::filesystem::path(user != nullptr ? user : "/") / ".local" / "share" / "quarvel";
}

std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath) {
  if (windowsPath.size() < 2 || windowsPath[1] != ':') return std::nullopt;
  const char drive = static_cast<char>(windowsPath[0] & ~0x20);
  std::filesystem::path root;
  if (drive == 'C') root = QuarvelHome() / "drive_c";
  else if (drive == 'Z') root = "/";
  else return std::nullopt;
  std::string rest(windowsPath.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  return root / rest;
}

}  // namespace quarvel::host
