// The reading folder exports: one property as a number, as text, as hex text (with its length),
// whether a flag holds 1, and the marking properties of a folder in one call.
#include <cstring>
#include <string>

#include "folderprops/tavmapi_folder_frame.h"

namespace NS_TAVMAPI {

// Null stands both for an absent property and for a failed call, so callers test the pointer
// before they use the value. The tag of the returned value can still have another type than the
// one asked for, which is why NumberOf, TextOf and HexText look at the type again.
mapi::Buffer<SPropValue> ReadOne(IMAPIFolder* folder, ULONG tag) {
  mapi::Buffer<SPropValue> value;
  HrGetOneProp(folder, tag, value.Out());
  // A value of another type (an error value) is not a found property.
  if (value && PROP_TYPE(value->ulPropTag) == PT_ERROR) value.Reset();
  return value;
}

// SPropValue keeps its value in a union, so the type in the tag decides which member is read.
// Value.b is an unsigned 16-bit number: TRUE gives 1, but a boolean stored as 0xFFFF gives 65535,
// not -1, and fails the "== 1" tests in this file. Every type other than PT_BOOLEAN is read
// through Value.l.
LONG NumberOf(const SPropValue& value) {
  return PROP_TYPE(value.ulPropTag) == PT_BOOLEAN ? LONG{value.Value.b} : value.Value.l;
}

namespace {

// RunFolderFrame calls this after the identifier check and before it asks for the session, so both
// texts are non-empty here, and the trace shows them even when the session or the folder cannot be
// opened.
void TraceTagParams(CTAVMAPI& t, unsigned int Property, const char* StoreID, const char* EntryID) {
  t.TraceProperty(Property);
  t.WriteTrace("StoreID: ", StoreID);
  t.WriteTrace("EntryID: ", EntryID);
}

// Hex text of a binary value, traced as the binary readers do; empty for a value of 0 bytes.
std::string HexText(CTAVMAPI& t, const SPropValue& value) {
  // Binding the reference reads nothing yet; cb and lpb count only once the type test on the next
  // line has passed, so that test has to stay first.
  const SBinary& bin = value.Value.bin;
  if (PROP_TYPE(value.ulPropTag) != PT_BINARY || bin.cb == 0 || bin.lpb == nullptr) return {};
  // Two digits for each byte, plus spare room for the terminator that HexFromBin writes. A value
  // of 24 bytes gets a buffer of 50 characters, which the resize below cuts to 48.
  std::string text(2 * static_cast<std::size_t>(bin.cb) + 2, '\0');
  t.WriteTrace("FoldersEID: Buffer is allocate");
  HexFromBin(bin.lpb, static_cast<int>(bin.cb), text.data());
  // Without this cut, size() would also count the spare zeros, and GetLengthFolderEID_Class
  // returns size() as the length.
  text.resize(2 * static_cast<std::size_t>(bin.cb));
  t.WriteTrace("(HexFromBin)szEntryID: ", text.c_str());
  return text;
}

// The text of a PT_STRING8 value, or null.
const char* TextOf(const SPropValue& value) {
  // The pointer leads into the memory of the property value, so it is valid only while the caller
  // still holds that value. A PT_UNICODE value gives null as well.
  return PROP_TYPE(value.ulPropTag) == PT_STRING8 ? value.Value.lpszA : nullptr;
}

// Writes two bytes, digit and terminator, so each flag buffer of the caller needs room for two
// characters.
void PutFlag(char* out, bool set) {
  out[0] = set ? '1' : '0';
  out[1] = '\0';
}

}  // namespace

// A result of 0 can mean a failed check, no session, an unopened folder, an absent property or a
// stored 0. Only the trace tells these apart: "Property found" is written just for a value that
// was read.
int CTAVMAPI::ReadPropertyFromFolderAsInt_Class(unsigned int Property, char* StoreID,
                                                char* EntryID) {
  const FolderFrame frame{"Entering ReadPropertyFromFolderAsInt_Class",
                          "Exiting ReadPropertyFromFolderAsInt_Class"};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, 0,
      [&] { TraceTagParams(*this, Property, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        WriteTrace("Retrieve the property");
        const auto value = ReadOne(folder, Property);
        if (!value) return 0;
        const int number = static_cast<int>(NumberOf(*value));
        WriteTrace("Property found, Value: ", number);
        return number;
      });
}

// Returns the text length without the terminator. With a null Result nothing is copied but the
// length still comes back, so a caller can ask for the size first: "abc" returns 3 and needs 4
// bytes. An empty text also returns 0, yet it does write its terminator to Result; the failing
// paths leave Result untouched.
int CTAVMAPI::ReadPropertyFromFolderAsString_Class(unsigned int Property, char* StoreID,
                                                   char* EntryID, char* Result) {
  const FolderFrame frame{"Entering ReadPropertyFromFolderAsString_Class",
                          "Exiting ReadPropertyFromFolderAsString_Class"};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, 0,
      [&] { TraceTagParams(*this, Property, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        WriteTrace("Retrieve the property");
        const auto value = ReadOne(folder, Property);
        if (!value) {
          WriteTrace("Property not found");
          return 0;
        }
        WriteTrace("Property found");
        const char* text = TextOf(*value);
        if (text == nullptr) return 0;
        const std::size_t n = std::strlen(text);
        if (Result != nullptr) {
          std::memcpy(Result, text, n + 1);
          WriteTrace("Value: ");
          WriteTrace(Result);
        }
        return static_cast<int>(n);
      });
}

// The result is 1 when PR_HOLLIN or PR_HOLLIN_NOBACKUP holds 1; the other properties only fill
// their buffers. With PR_HOLLIN absent and PR_HOLLIN_NOBACKUP at 1, Hollin becomes "0",
// DoNotBackup becomes "1" and the call returns 1. A null buffer is skipped, and no buffer is
// touched when the check, the session or the folder fails.
int CTAVMAPI::ReadPropertiesFromFolder_Class(char* StoreID, char* EntryID, char* Hollin,
                                             char* ExcludeAttachments, char* AddInfo,
                                             char* LastDate, char* FolderSize,
                                             char* IncludeSubfolders, char* PstFile,
                                             char* DoNotBackup) {
  const FolderFrame frame{"Entering ReadPropertiesFromFolder_Class",
                          "Exiting ReadPropertiesFromFolder_Class"};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, 0,
      [&] {
        WriteTrace("StoreID: ", StoreID);
        WriteTrace("EntryID: ", EntryID);
      },
      [&](IMAPIFolder* folder) {
        int result = 0;
        // A flag: "1" when it holds 1, else "0"; marks the result when it counts.
        const auto flag = [&](ULONG tag, const char* name, char* out, bool counts) {
          WriteTrace("Retrieve the property ", name);
          const auto value = ReadOne(folder, tag);
          if (!value) {
            WriteTrace("Property not found");
            if (out != nullptr) PutFlag(out, false);
            return;
          }
          WriteTrace("Property found");
          const bool set = NumberOf(*value) == 1;
          // The result is only ever raised, never cleared, so a later flag holding 0 cannot undo
          // an earlier 1. This is done before the null test on out, so a flag counts even if the
          // caller does not want its text.
          if (set && counts) result = 1;
          if (out != nullptr) {
            PutFlag(out, set);
            WriteTrace("Value: ", out);
          }
        };
        // A text written by the engine: "0" when absent, unchanged when its text is missing.
        const auto info = [&](ULONG tag, const char* name, char* out) {
          WriteTrace("Retrieve the property ", name);
          const auto value = ReadOne(folder, tag);
          if (!value) {
            WriteTrace("Property not found");
            if (out != nullptr) std::memcpy(out, "0", 2);
            return;
          }
          WriteTrace("Property found");
          const char* text = TextOf(*value);
          if (text != nullptr && out != nullptr) {
            // No buffer size is passed in, so the caller must provide room for the whole text and
            // its terminator.
            std::memcpy(out, text, std::strlen(text) + 1);
            WriteTrace("Value: ", out);
          }
        };
        flag(PR_HOLLIN, "PR_HOLLIN", Hollin, true);
        flag(PR_HOLLIN_EXCLUDEATT, "PR_HOLLIN_EXCLUDEATT", ExcludeAttachments, false);
        flag(PR_HOLLIN_ADDINFO, "PR_HOLLIN_ADDINFO", AddInfo, false);
        info(PR_HOLLIN_LASTDATE, "PR_HOLLIN_LASTDATE", LastDate);
        info(PR_HOLLIN_FOLDERSIZE, "PR_HOLLIN_FOLDERSIZE", FolderSize);
        flag(PR_HOLLIN_INCLUDESUB, "PR_HOLLIN_INCLUDESUB", IncludeSubfolders, false);
        flag(PR_HOLLIN_NOBACKUP, "PR_HOLLIN_NOBACKUP", DoNotBackup, true);

        WriteTrace("Retrieve the property ", "PR_HOLLIN_PSTFILE");
        // This one does not go through info because its defaults differ: an absent property gives
        // an empty text instead of "0", and a value without 8-bit text also gives an empty text
        // instead of leaving the buffer as it was.
        const auto pst = ReadOne(folder, PR_HOLLIN_PSTFILE);
        if (!pst) {
          WriteTrace("Property not found");
          if (PstFile != nullptr) *PstFile = '\0';
        } else {
          WriteTrace("Property found");
          const char* text = TextOf(*pst);
          if (PstFile != nullptr) {
            if (text == nullptr) text = "";
            std::memcpy(PstFile, text, std::strlen(text) + 1);
            WriteTrace("Value: ", PstFile);
          }
        }
        return result;
      });
}

// True needs a stored value of exactly 1; a property that exists with 0 or 2 gives false, just
// like an absent one. The last lambda replaces the default exit line so that the trace shows the
// result, while the frame's own exiting text serves only the failed check.
bool CTAVMAPI::IsPropertyInFolder_Class(unsigned int Property, char* StoreID, char* EntryID) {
  const FolderFrame frame{"Entering IsPropertyInFolder_Class", "Exiting IsPropertyInFolder_Class",
                          true};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, false,
      [&] { TraceTagParams(*this, Property, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        WriteTrace("Retrieve the property");
        const auto value = ReadOne(folder, Property);
        if (!value) {
          WriteTrace("Property has not been found");
          return false;
        }
        if (NumberOf(*value) == 1) {
          WriteTrace("Value is 1");
          return true;
        }
        WriteTrace("Value is not 1");
        return false;
      },
      [&](bool result) { WriteTrace("Exit and return ", result); });
}

// Uses the same HexText conversion as ReadMapiPropertyFromFolder_Class, so its result is the
// number of digits that call will copy. A value of 24 bytes returns 48, and the buffer for it
// needs 49 characters.
int CTAVMAPI::GetLengthFolderEID_Class(unsigned int Property, char* StoreID, char* EntryID) {
  const FolderFrame frame{"Entering GetLengthFolderEID_Class", "Exiting GetLengthFolderEID_Class"};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, 0,
      [&] { TraceTagParams(*this, Property, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        WriteTrace("Retrieve the property");
        auto value = ReadOne(folder, Property);
        if (!value) {
          WriteTrace("Property not found");
          return 0;
        }
        WriteTrace("Property found");
        std::string text = HexText(*this, *value);
        if (text.empty()) return 0;
        // Has to be taken before the text is cleared below.
        const int length = static_cast<int>(text.size());
        WriteTrace("Clean up szEntryID");
        text.clear();
        WriteTrace("Clean up lppProp");
        value.Reset();
        return length;
      },
      [&](int result) { WriteTrace("Exiting GetLengthFolderEID_Class and return ", result); });
}

bool CTAVMAPI::ReadMapiPropertyFromFolder_Class(unsigned int Property, char* StoreID, char* EntryID,
                                                char* entryFolderIDs) {
  const FolderFrame frame{"Entering ReadMapiPropertyFromFolder",
                          "Exiting ReadMapiPropertyFromFolder", false, true};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, false,
      [&] { TraceTagParams(*this, Property, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        WriteTrace("Retrieve the property");
        const auto value = ReadOne(folder, Property);
        if (!value) {
          WriteTrace("Property not found");
          return false;
        }
        WriteTrace("Property found");
        const std::string text = HexText(*this, *value);
        // A null buffer is noticed only here, after the conversion has been traced, and gives
        // false just as an empty or non-binary value does.
        if (text.empty() || entryFolderIDs == nullptr) return false;
        std::memcpy(entryFolderIDs, text.c_str(), text.size() + 1);
        return true;
      });
}

}  // namespace NS_TAVMAPI
