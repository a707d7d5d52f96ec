// Helpers shared by the MAPI tests: a fixture that starts MAPI, and direct registry reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/profile_registry.h"
#include "platform/mapi/store_provider.h"
#include "platform/mapi/tag_array.h"
#include "platform/win32/registry.h"

namespace mapi::test {

class MapiTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. A derived fixture calls this before its
  // own setup, since its calls need MAPI started.
  void SetUp() override { ASSERT_EQ(MAPIInitialize(nullptr), S_OK); }
  // Injected faults are cleared first, so one that was never hit cannot fail the cleanup or the
  // next test. The two names are those under which tests register their own providers.
  void TearDown() override {
    mapi::testing::ClearFaults();
    UnregisterStoreProvider("MSPST MS");
    UnregisterStoreProvider("MSUPST MS");
    MAPIUninitialize();
  }
};

struct RegValue {
  DWORD type;
  std::vector<BYTE> data;
  // Going through c_str() cuts the text at its first NUL, so the terminator stored with a REG_SZ
  // is left out: the bytes W o r k 0 give "Work".
  std::string Text() const { return std::string(data.begin(), data.end()).c_str(); }
};

inline bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// A missing key and a missing value both give nullopt. The first query passes no buffer and learns
// only the size, the second fetches the data.
inline std::optional<RegValue> ReadValue(const std::string& path, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::optional<RegValue> out;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    RegValue value{type, std::vector<BYTE>(size)};
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, value.data.data(), &size) == ERROR_SUCCESS) {
      value.data.resize(size);
      out = value;
    }
  }
  RegCloseKey(key);
  return out;
}

inline std::string SectionPath(const std::string& profile, const MAPIUID& uid) {
  return ProfileKeyPath(profile) + "\\" + SectionKeyName(uid);
}

// Reads all rows of a table with the given columns.
inline std::vector<std::vector<SPropValue>> AllRows(IMAPITable* table, std::vector<ULONG> columns,
                                                    mapi::RowSet* keep) {
  // The returned rows are shallow copies: their strings and binaries still point into `keep`,
  // which must outlive them. Values stand in the order of `columns`, so callers index them by
  // position.
  const TagArray tags(columns);
  EXPECT_EQ(HrQueryAllRows(table, tags.Get(), nullptr, nullptr, 0, keep->Out()), S_OK);
  std::vector<std::vector<SPropValue>> rows;
  for (ULONG i = 0; i < keep->Count(); ++i) {
    rows.emplace_back((*keep)[i].lpProps, (*keep)[i].lpProps + (*keep)[i].cValues);
  }
  return rows;
}

// Gives the all-zero UID when the binary is not 16 bytes long. The tag is not looked at, so the
// caller must pass a binary value.
inline MAPIUID UidOf(const SPropValue& value) {
  MAPIUID uid{};
  if (value.Value.bin.cb == sizeof uid) std::copy(value.Value.bin.lpb, value.Value.bin.lpb + 16, uid.ab);
  return uid;
}

}  // namespace mapi::test
