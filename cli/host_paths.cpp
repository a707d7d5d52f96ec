/*
 * Converts paths between the host form and the Windows form; going to Windows can end the command
 * with an error, while coming back never fails.
 */
#include "cli/host_paths.h"

#include <system_error>

#include "cli/command_frame.h"
#include "platform/win32/paths.h"

namespace quarvel::cli {

std::filesystem::path AbsoluteHostPath(const std::filesystem::path& hostPath) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(hostPath, ec);
  // When the current directory cannot be read, the path is returned as given.
  if (ec) return hostPath;
  // Resolves "." and ".." by text alone, without following symbolic links: "/a/./b/../c" becomes
  // "/a/c".
  return absolute.lexically_normal();
}

std::string WindowsPathOrFail(std::string_view command, const std::filesystem::path& hostPath) {
  if (hostPath.empty()) FailCommand(command, "empty path");
  std::string absolute = AbsoluteHostPath(hostPath).string();
  // A directory keeps no trailing separator ("/a/b/" gives "Z:\a\b").
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  const std::optional<std::string> windows = win32::WindowsPathFromHost(absolute);
  if (!windows) {
    FailCommand(command, absolute + ": the path holds a character that Windows paths cannot carry");
  }
  return *windows;
}

std::string HostPathFromWindowsText(std::string_view windowsPath) {
  const std::optional<std::string> host = win32::HostPathFromWindows(windowsPath);
  return host ? *host : std::string(windowsPath);
}

}  // namespace quarvel::cli
