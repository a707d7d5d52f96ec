// The two kinds of PST message service and how the engine chooses between them. A backup job
// keeps the format of its sources: an 8-bit source gives 8-bit targets, a Unicode source
// Unicode ones. A migration job always writes Unicode files and refuses a Unicode source.
#pragma once

#include "platform/win32/win32_types.h"

namespace QuarvelBackup {

// Service names, compared exactly.
inline constexpr const char* kAnsiPstService = "MSPST MS";      // 8-bit (ANSI) PST files
inline constexpr const char* kUnicodePstService = "MSUPST MS";  // Unicode PST files

// Format indicators of GetPSTVersion.
inline constexpr LONG kAnsiPstFormat = 1;
inline constexpr LONG kUnicodePstFormat = 0;

// The service a new file gets when the reference file has format `version`; null for a
// migration from a Unicode file (nothing is to be created then).
inline const char* ServiceForFormat(LONG version, bool migration) {
  if (migration) return version == kUnicodePstFormat ? nullptr : kUnicodePstService;
  return version == kUnicodePstFormat ? kUnicodePstService : kAnsiPstService;
}

// The trace line that tells the choice.
inline const char* FormatChoiceTrace(LONG version, bool migration) {
  if (version == kUnicodePstFormat) {
    return migration ? "The PST to migrate is already in UNICODE format" : "Outlook 2003, create PST in UNICODE";
  }
  return migration ? "Force the outlook format to UNICODE"
                   : "Outlook 2000 or XP, create PST in default outlook format";
}

}  // namespace QuarvelBackup
