// The frame shared by the folder exports: separator and entering line, the identifier check,
// the parameter lines, the shared session, opening the folder, the work on it, its release, and
// the exiting line and separator.
#pragma once

#include <utility>

#include "folderprops/tavmapi_class.h"

namespace NS_TAVMAPI {

inline constexpr const char* kSeparator = "=================================";

inline bool Given(const char* text) { return text != nullptr && *text != '\0'; }

struct FolderFrame {
  const char* entering;
  const char* exiting;           // exit line (after a failed check, and otherwise by default)
  bool traceOpenError = false;   // "ERROR - Can not open the folder" when it cannot be opened
  bool traceSession = false;     // "    lpSession: " right after getting the session
};

// Runs the frame. params() traces the parameter lines; work(folder) does the operation and
// returns its result; exit(result) traces the exiting line of a call that passed the check.
template <class R, class Params, class Work, class Exit>
R RunFolderFrame(CTAVMAPI& t, const FolderFrame& frame, bool argsOk, char* StoreID, char* EntryID,
                 R failure, Params&& params, Work&& work, Exit&& exit) {
  t.WriteTrace(kSeparator);
  t.WriteTrace(frame.entering);
  if (!argsOk) {
    t.WriteTrace("Parameter are not fine initialized");
    t.WriteTrace(frame.exiting);
    t.WriteTrace(kSeparator);
    return failure;
  }
  t.WriteTrace("Parameters:");
  params();
  R result = failure;
  t.WriteTrace("Openning MAPISession");
  IMAPISession* session = t.GetMAPISession();
  if (frame.traceSession) t.WriteTrace("    lpSession: ", TraceNumber(session));
  if (session == nullptr) {
    t.WriteTrace("lpSession is NULL");
  } else {
    t.WriteTrace("Openning folder with StoreID and EntryID");
    mapi::ComPtr<IMAPIFolder> folder(t.GetMAPIFolderFromEntryID(session, StoreID, EntryID));
    if (!folder) {
      if (frame.traceOpenError) t.WriteTrace("ERROR - Can not open the folder");
    } else {
      result = work(folder.Get());
    }
  }
  exit(result);
  t.WriteTrace(kSeparator);
  return result;
}

// The default exit: the frame's exiting line.
template <class R, class Params, class Work>
R RunFolderFrame(CTAVMAPI& t, const FolderFrame& frame, bool argsOk, char* StoreID, char* EntryID,
                 R failure, Params&& params, Work&& work) {
  return RunFolderFrame(t, frame, argsOk, StoreID, EntryID, failure, std::forward<Params>(params),
                        std::forward<Work>(work), [&](R) { t.WriteTrace(frame.exiting); });
}

// SetProps of the values, then SaveChanges(0), with their trace lines. notAdded / notSaved are
// the labels of the failure lines.
bool SetAndSave(CTAVMAPI& t, IMAPIFolder* folder, ULONG count, SPropValue* values,
                const char* notAdded = "Property not added, SetProps return hr:",
                const char* notSaved = "Property not saved, SaveChanges return hr:");
// SaveChanges(0) with "Property saved" or the notSaved line.
bool Save(CTAVMAPI& t, IMAPIFolder* folder,
          const char* notSaved = "Property not saved, SaveChanges return hr:");

// HrGetOneProp; null when the property is not found (the code itself is not used).
mapi::Buffer<SPropValue> ReadOne(IMAPIFolder* folder, ULONG tag);
// The value of a PT_BOOLEAN (its 16 bits) or PT_LONG property as a 32-bit number.
LONG NumberOf(const SPropValue& value);

}  // namespace NS_TAVMAPI
