/*
 * Translates between Windows path text and host paths, and keeps the drive mappings for this in
 * the registry under HKEY_CURRENT_USER. MapWindowsPath splits the text into a root and components,
 * finds the root's host directory and joins the two; HostPathFromWindows passes on just the whole
 * path. SetDriveMapping stores names in the form NormalizeDriveRoot builds, "D:" or
 * "\\server\share", and lookups ask for the same form. WindowsPathFromHost goes the other way
 * without consulting the mappings, so its results are always on Z:.
 */
#include "platform/win32/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/handle.h"
#include "platform/win32/home.h"
#include "platform/win32/path_mapping.h"
#include "platform/win32/registry.h"

namespace win32 {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters Windows forbids in a file or directory name.
bool IsForbiddenInName(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Comparing as unsigned keeps bytes from 0x80 up, which are negative where char is signed, from
  // counting as control characters, so UTF-8 names pass.
  return u < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
}

// Splits `rest` at separators into `components`, resolving "." and "..", never above the root.
// False when a component holds a forbidden character.
bool AppendComponents(std::string_view rest, std::vector<std::string_view>& components) {
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    std::size_t end = i;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    if (end == i) break;
    std::string_view part = rest.substr(i, end - i);
    // Names are checked before ".." is resolved, so a?\..\b is refused although a? would drop out
    // of the result.
    for (char c : part)
      if (IsForbiddenInName(c)) return false;
    if (part == "..") {
      // This works on the text alone: a\..\b becomes b whether or not a exists or is a symbolic
      // link on the host.
      if (!components.empty()) components.pop_back();
    } else if (part != ".") {
      // The components are views into the caller's text, which has to stay alive until they are
      // joined.
      components.push_back(part);
    }
    i = end;
  }
  return true;
}

std::string Join(std::string root, const std::vector<std::string_view>& components, bool trailing) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string out = std::move(root);
  for (std::string_view part : components) {
    // The root "/" already ends in a slash, so "/" with a and b gives /a/b and not //a/b.
    if (out.empty() || out.back() != '/') out += '/';
    out.append(part);
  }
  // A closing separator in the input is kept, so the host still sees that a directory is meant. A
  // bare root gets none.
  if (trailing && !components.empty()) out += '/';
  return out;
}

// The host directory the registry maps `root` ("D:" or "\\server\share") to, if any. Does not
// create the registry database when there is none yet.
std::optional<std::string> MappedDirectory(const std::string& root) {
  struct stat st {};
  if (stat(RegistryDatabasePath(QuarvelHome()).c_str(), &st) != 0) return std::nullopt;
  UniqueHKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kDrivesKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  // This first query has no buffer and learns just the type and size. If the value grows before
  // the second query, that one fails and the root counts as unmapped.
  if (RegQueryValueExA(key.get(), root.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0)
    return std::nullopt;
  std::string data(size, '\0');
  if (RegQueryValueExA(key.get(), root.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                       &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The size normally includes the terminating null; cutting at the first null works with or
  // without it.
  data.resize(std::strlen(data.c_str()));
  if (data.empty() || data[0] != '/') return std::nullopt;
  return data;
}

std::optional<detail::MappedPath> Fail(LONG* error, LONG code) {
  // The code is written on failure only, so a caller's variable keeps its old value after a
  // success.
  if (error != nullptr) *error = code;
  return std::nullopt;
}

detail::MappedPath Mapped(std::string root, const std::vector<std::string_view>& components,
                          bool trailing) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Join gets a copy of the root and has to run before the root is moved into the result.
  std::string path = Join(root, components, trailing);
  return {std::move(root), std::move(path)};
}

}  // namespace

std::optional<std::string> HostPathFromWindows(std::string_view windowsPath) {
  return HostPathFromWindows(windowsPath, nullptr);
}

std::optional<std::string> HostPathFromWindows(std::string_view windowsPath, LONG* error) {
  auto mapped = detail::MapWindowsPath(windowsPath, error);
  if (!mapped) return std::nullopt;
  return std::move(mapped->path);
}

std::optional<detail::MappedPath> detail::MapWindowsPath(std::string_view text, LONG* error) {
  if (text.empty()) return Fail(error, ERROR_INVALID_NAME);
  // Host calls take C strings and would stop at an embedded null, acting on a shorter path than
  // the one given.
  if (text.find('\0') != std::string_view::npos) return Fail(error, ERROR_INVALID_NAME);
  const bool trailing = IsSeparator(text.back());
  std::vector<std::string_view> components;

  if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
    // UNC: \\server\share\rest. Device and long-path forms (\\?\, \\.\) map nowhere.
    std::size_t i = 2;
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view server = text.substr(i, end - i);
    if (server.empty() || server == "?" || server == ".") return Fail(error, ERROR_PATH_NOT_FOUND);
    i = end;
    if (i < text.size()) ++i;  // one separator
    end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view share = text.substr(i, end - i);
    if (share.empty()) return Fail(error, ERROR_BAD_PATHNAME);
    for (char c : server)
      if (IsForbiddenInName(c)) return Fail(error, ERROR_INVALID_NAME);
    for (char c : share)
      if (IsForbiddenInName(c)) return Fail(error, ERROR_INVALID_NAME);
    // Server and share are not among the components, so ".." can't leave the share:
    // \\srv\data\..\x is x in the directory of \\srv\data.
    if (!AppendComponents(text.substr(end), components)) return Fail(error, ERROR_INVALID_NAME);
    std::string root = "\\\\";
    // The name is rebuilt with backslashes, so //srv/data/x also looks up \\srv\data. Upper and
    // lower case stay as written.
    root.append(server).append("\\").append(share);
    auto directory = MappedDirectory(root);
    if (!directory) return Fail(error, ERROR_PATH_NOT_FOUND);
    return Mapped(*directory, components, trailing);
  }

  if (text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == ':') {
    const char drive = AsciiUpper(text[0]);
    // No separator is needed after the colon: C:a.txt maps like C:\a.txt, since there is no
    // current directory per drive.
    if (!AppendComponents(text.substr(2), components)) return Fail(error, ERROR_INVALID_NAME);
    if (drive == 'Z') return Mapped("/", components, trailing);
    if (drive == 'C') {
      const std::string driveC = DriveCDirectory(QuarvelHome());
      // Mapping any C: text can thus write to the disk. The mapping succeeds even if the directory
      // can't be made, and the error then shows when the path is used.
      MakeHostDirectories(driveC);
      return Mapped(driveC, components, trailing);
    }
    auto directory = MappedDirectory(std::string(1, drive) + ":");
    if (!directory) return Fail(error, ERROR_PATH_NOT_FOUND);
    return Mapped(*directory, components, trailing);
  }

  // Relative text, or rooted text without a drive: no current directory or drive here.
  std::vector<std::string_view> ignored;
  // The split serves only to choose the code: a?b gives ERROR_INVALID_NAME, a\b gives
  // ERROR_PATH_NOT_FOUND.
  if (!AppendComponents(text, ignored)) return Fail(error, ERROR_INVALID_NAME);
  return Fail(error, ERROR_PATH_NOT_FOUND);
}

std::optional<std::string> WindowsPathFromHost(std::string_view hostPath) {
  if (hostPath.empty() || hostPath.find('\0') != std::string_view::npos) return std::nullopt;
  std::string absolute;
  if (hostPath[0] != '/') {
    std::string cwd(4096, '\0');
    // ERANGE means the buffer is too small, so it doubles from 4096 until the directory fits.
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return std::nullopt;
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    absolute = cwd + "/";
  }
  absolute.append(hostPath);
  std::vector<std::string_view> components;
  std::string_view rest = absolute;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '/') ++i;
    std::size_t end = i;
    while (end < rest.size() && rest[end] != '/') ++end;
    if (end == i) break;
    std::string_view part = rest.substr(i, end - i);
    for (char c : part)
      if (c == '\\' || IsForbiddenInName(c)) return std::nullopt;
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (part != ".") {
      components.push_back(part);
    }
    i = end;
  }
  std::string out = "Z:";
  for (std::string_view part : components) out.append("\\").append(part);
  if (components.empty()) out += '\\';
  return out;
}

std::optional<std::string> NormalizeDriveRoot(std::string_view root) {
  if (root.size() >= 2 && IsDriveLetter(root[0]) && root[1] == ':') {
    std::string_view rest = root.substr(2);
    if (rest.empty() || (rest.size() == 1 && IsSeparator(rest[0])))
      return std::string(1, AsciiUpper(root[0])) + ":";
    return std::nullopt;
  }
  if (root.size() >= 2 && IsSeparator(root[0]) && IsSeparator(root[1])) {
    std::string_view rest = root.substr(2);
    if (!rest.empty() && IsSeparator(rest.back())) rest.remove_suffix(1);
    const std::size_t sep = rest.find_first_of("\\/");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view server = rest.substr(0, sep);
    std::string_view share = rest.substr(sep + 1);
    if (server.empty() || share.empty() || server == "?" || server == ".") return std::nullopt;
    for (char c : server)
      if (IsSeparator(c) || IsForbiddenInName(c)) return std::nullopt;
    for (char c : share)
      if (IsSeparator(c) || IsForbiddenInName(c)) return std::nullopt;
    std::string out = "\\\\";
    out.append(server).append("\\").append(share);
    return out;
  }
  return std::nullopt;
}

LONG SetDriveMapping(std::string_view root, std::string_view hostDirectory) {
  auto name = NormalizeDriveRoot(root);
  // MapWindowsPath gives C: and Z: fixed directories without a lookup, so a mapping stored for
  // them would have no effect.
  if (!name || *name == "C:" || *name == "Z:") return ERROR_INVALID_PARAMETER;
  if (hostDirectory.empty() || hostDirectory[0] != '/' ||
      hostDirectory.find('\0') != std::string_view::npos)
    return ERROR_INVALID_PARAMETER;
  UniqueHKey key;
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kDrivesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // A string_view need not end in a null, so the copy supplies one, and the size passed below
  // includes it.
  const std::string data(hostDirectory);
  return RegSetValueExA(key.get(), name->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(data.size() + 1));
}

LONG RemoveDriveMapping(std::string_view root) {
  auto name = NormalizeDriveRoot(root);
  if (!name) return ERROR_INVALID_PARAMETER;
  UniqueHKey key;
  LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, kDrivesKey, 0, KEY_SET_VALUE, key.put());
  // Without a drives key there is nothing to remove, and the caller gets the registry's error, not
  // success.
  if (rc != ERROR_SUCCESS) return rc;
  return RegDeleteValueA(key.get(), name->c_str());
}

std::vector<std::pair<std::string, std::string>> DriveMappings() {
  std::vector<std::pair<std::string, std::string>> out;
  UniqueHKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kDrivesKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return out;
  for (DWORD index = 0;; ++index) {
    char name[16384];
    // The call replaces this size with the length of the name found, so it has to be set afresh
    // for each value.
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    DWORD dataSize = 0;
    LONG rc = RegEnumValueA(key.get(), index, name, &nameSize, nullptr, &type, nullptr, &dataSize);
    // The end of the values and a real error both stop here, and the caller gets what was
    // collected so far.
    if (rc != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    std::string data(dataSize, '\0');
    DWORD valueType = 0;
    // The data is fetched by name in a second call; a value deleted or enlarged in between is left
    // out.
    if (RegQueryValueExA(key.get(), name, nullptr, &valueType, reinterpret_cast<BYTE*>(data.data()),
                         &dataSize) != ERROR_SUCCESS)
      continue;
    data.resize(std::strlen(data.c_str()));
    out.emplace_back(name, data);
  }
  return out;
}

}  // namespace win32
