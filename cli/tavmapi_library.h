// The marking library (TAVMAPI) as the mark commands use it: loaded when a mark command starts,
// the way the mail client loads its add-in's library, and not at every start of `quarvel` (its
// loading cost a backup about as much as the rest of the start-up of the program's own code).
#pragma once

#include <string>

#include "folderprops/TAVMAPI.h"

namespace quarvel::cli {

// The exports the mark commands call, as the library defines them.
struct TavmapiExports {
  decltype(&::CloseMAPISession) CloseMAPISession = nullptr;
  decltype(&::GetLengthEntryPropertiesID) GetLengthEntryPropertiesID = nullptr;
  decltype(&::GetMsgStoresTable) GetMsgStoresTable = nullptr;
  decltype(&::GetLengthFolderEID) GetLengthFolderEID = nullptr;
  decltype(&::ReadMapiPropertyFromFolder) ReadMapiPropertyFromFolder = nullptr;
  decltype(&::WriteMapiPropertyFromFolder) WriteMapiPropertyFromFolder = nullptr;
  decltype(&::ReadPropertyFromFolderAsString) ReadPropertyFromFolderAsString = nullptr;
  decltype(&::WritePropertiesToFolder) WritePropertiesToFolder = nullptr;
  decltype(&::ReadPropertiesFromFolder) ReadPropertiesFromFolder = nullptr;
};

class TavmapiLibrary {
 public:
  // Loads the library (from its place relative to the program, as built) and looks up its
  // exports. On failure prints the one-line error of `command` and throws (FailCommand).
  explicit TavmapiLibrary(const std::string& command);
  // Lets the library go (it stays mapped until the process ends: nothing of it is unloaded under
  // the objects it made).
  ~TavmapiLibrary();
  TavmapiLibrary(const TavmapiLibrary&) = delete;
  TavmapiLibrary& operator=(const TavmapiLibrary&) = delete;

  const TavmapiExports& Exports() const { return _exports; }

 private:
  void* _handle = nullptr;
  TavmapiExports _exports;
};

}  // namespace quarvel::cli
