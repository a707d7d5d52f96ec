// Test helpers for TAVMAPI: mail profiles made through this process's own MAPI (as the mail
// client would make them), the trace file, and hex text of identifiers.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

namespace tavmapi::test {

struct ProfileSpec {
  std::string name;
  std::vector<std::filesystem::path> pstFiles;  // host paths, one "MSUPST MS" service each
  bool isDefault = false;
};

// Creates the profiles (starting and stopping MAPI around the work); S_OK or the failing
// call's code, with *why naming the call.
HRESULT CreateProfiles(const std::vector<ProfileSpec>& profiles, std::string* why);

// The host path of C:\TAVMAPI.txt; CreateTraceFile makes it (empty), TraceText reads it.
std::filesystem::path TraceFilePath();
void CreateTraceFile();
std::string TraceText();
// The body of each trace line (after "<timestamp> : "), without the line end.
std::vector<std::string> TraceBodies();

// Windows path text of a host path (Z:\...).
std::string WindowsPath(const std::filesystem::path& host);

// Upper-case hex text of bytes, as the library writes it.
std::string Hex(const void* bytes, std::size_t count);

// Runs work on the store of a PST file, opened read-only through this process's MAPI in a
// profile of its own that is removed again; false when the store could not be opened.
bool WithStore(const std::filesystem::path& pst, const std::function<void(IMsgStore*)>& work);

// The (name, hex entry identifier) of each folder right under the file's top folder.
std::vector<std::pair<std::string, std::string>> ChildFolders(const std::filesystem::path& pst);

// Reads one property of a folder of a PST file (through WithStore): numbers in decimal, strings
// as they are, binaries as hex; "" with *found false when absent.
std::string ReadFolderProperty(const std::filesystem::path& pst, const std::string& folderHex,
                               ULONG tag, bool* found);

}  // namespace tavmapi::test
