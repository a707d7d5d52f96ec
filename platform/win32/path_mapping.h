// Internal to platform/win32: a mapped path with its drive root apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/win32_types.h"

namespace win32::detail {

struct MappedPath {
  std::string root;  // host directory of the drive or share ("/" for Z:)
  std::string path;  // the whole host path
};

// As HostPathFromWindows, keeping the drive's host root apart.
std::optional<MappedPath> MapWindowsPath(std::string_view windowsPath, LONG* error);

}  // namespace win32::detail
