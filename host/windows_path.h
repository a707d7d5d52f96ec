// Where the host services (trace files, the job log) keep their files, through platform/win32.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarvel::host {

// The host path that a Windows path ("c:\asyncTraces.txt") names, or none when the text is not a
// Windows path (no drive letter or UNC root) or its root is not mapped.
std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath);

// $QUARVEL_HOME, read at each call: the variable, else $XDG_DATA_HOME/quarvel, else
// ~/.local/share/quarvel.
std::filesystem::path QuarvelHome();

}  // namespace quarvel::host
