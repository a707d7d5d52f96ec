// The engine's rules on Windows path text: the last backslash separates a directory from a
// file name, the last dot a file name from its extension.
#pragma once

#include <string>

namespace QuarvelBackup {

// The text before the last backslash (no trailing backslash); empty when there is none.
std::string DirectoryOf(const std::string& path);
// The text after the last backslash; the whole text when there is none.
std::string FileNameOf(const std::string& path);
// A file name up to its last dot; the whole name when it has none.
std::string WithoutExtension(const std::string& fileName);

}  // namespace QuarvelBackup
