// Host paths in and out of the engine: the command takes ordinary host paths and gives the
// engine and the marking library Windows text in the Z:\ form; paths read back from the job log
// or a profile are shown as host paths again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::cli {

// The absolute host form of `hostPath` (relative paths are taken from the current directory).
std::filesystem::path AbsoluteHostPath(const std::filesystem::path& hostPath);
// The Windows text ("Z:\home\me\a.pst") of a host path; on failure prints the one-line error
// of `command` naming the path and throws (see FailCommand).
std::string WindowsPathOrFail(std::string_view command, const std::filesystem::path& hostPath);
// The host path that Windows text names; text that maps nowhere is returned as it is.
std::string HostPathFromWindowsText(std::string_view windowsPath);

}  // namespace quarvel::cli
