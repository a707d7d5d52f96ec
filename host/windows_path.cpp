#include "host/windows_path.h"

#include <string>

#include "platform/win32/home.h"
#include "platform/win32/paths.h"

namespace quarvel::host {

std::filesystem::path QuarvelHome() { return win32::QuarvelHome(); }

std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath) {
  // Only text with a drive letter or a UNC root is a Windows path; anything else is a host path.
  const bool drive = windowsPath.size() >= 2 && windowsPath[1] == ':';
  const bool unc = windowsPath.size() >= 2 && windowsPath[0] == '\\' && windowsPath[1] == '\\';
  if (!drive && !unc) return std::nullopt;
  if (auto mapped = win32::HostPathFromWindows(windowsPath)) return std::filesystem::path(*mapped);
  return std::nullopt;
}

}  // namespace quarvel::host
