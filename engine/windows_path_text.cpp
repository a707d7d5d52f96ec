/*
 * Cuts path text by searching from its end, without touching the disk: "C:\a.b\mail.old.pst" gives
 * "C:\a.b" and "mail.old.pst".
 */
#include "engine/windows_path_text.h"

namespace QuarvelBackup {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pass a bare file name: in "C:\a.b\mail" the last dot belongs to the directory.
std::string WithoutExtension(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace QuarvelBackup
