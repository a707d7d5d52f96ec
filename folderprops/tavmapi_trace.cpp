// The trace file of TAVMAPI: C:\TAVMAPI.txt, opened for each line and never created, so that
// tracing is on exactly while the file exists.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "folderprops/tavmapi_class.h"
#include "platform/win32/datetime.h"
#include "platform/win32/files.h"
#include "platform/win32/handle.h"

namespace NS_TAVMAPI {

namespace {

constexpr const char* kTraceFile = "C:\\TAVMAPI.txt";

// Appends "yyyy/MM/dd HH:mm:ss:fff : " + body to the trace file, when it exists.
void AppendLine(const std::string& body) {
  win32::UniqueHandle file(
      CreateFileA(kTraceFile, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return;
  if (SetFilePointer(file.get(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) return;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u:%03u : ",
                unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                unsigned{now.wMinute}, unsigned{now.wSecond}, unsigned{now.wMilliseconds});
  // Text is already in the ANSI code page (UTF-8 on this platform).
  const std::string line = stamp + body;
  DWORD written = 0;
  WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

}  // namespace

int TraceNumber(const void* pointer) {
  return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)));
}

void CTAVMAPI::WriteTrace(const char* Msg) { AppendLine(Text(Msg) + "\r\n"); }

void CTAVMAPI::WriteTrace(const char* Msg, const char* Msg2) {
  AppendLine(Text(Msg) + Text(Msg2) + "\r\n");
}

void CTAVMAPI::WriteTrace(const char* chaine, int Number) {
  char number[48];
  std::snprintf(number, sizeof number, "%d (0x%x)", Number, static_cast<unsigned>(Number));
  AppendLine(Text(chaine) + number + "\r\n");
}

void CTAVMAPI::WriteTrace(const char* Msg, bool val) {
  // The byte is compared with 1, as a caller from C may pass any byte value.
  unsigned char byte = 0;
  static_assert(sizeof(bool) == 1);
  std::memcpy(&byte, &val, 1);
  AppendLine(Text(Msg) + (byte == 1 ? "true\r\n" : "false\r\n"));
}

void CTAVMAPI::TraceProperty(unsigned int Property) {
  const char* label = "Property Name: Unknown -> ";
  switch (Property) {
    case PR_PSTPLUGIN: label = "Property Name: PR_PSTPLUGIN -> "; break;
    case PR_HOLLIN: label = "Property Name: PR_HOLLIN -> "; break;
    case PR_HOLLIN_EXCLUDEATT: label = "Property Name: PR_HOLLIN_EXCLUDEATT -> "; break;
    case PR_HOLLIN_ADDINFO: label = "Property Name: PR_HOLLIN_ADDINFO -> "; break;
    case PR_HOLLIN_LASTDATE: label = "Property Name: PR_HOLLIN_LASTDATE -> "; break;
    case PR_HOLLIN_FOLDERSIZE: label = "Property Name: PR_HOLLIN_FOLDERSIZE -> "; break;
    case PR_HOLLIN_FOLDERSEID: label = "Property Name: PR_HOLLIN_FOLDERSEID -> "; break;
    default: break;
  }
  WriteTrace(label, static_cast<int>(Property));
}

}  // namespace NS_TAVMAPI
