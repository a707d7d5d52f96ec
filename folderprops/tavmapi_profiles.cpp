// The profile exports: the default profile's name, and the list of the user's profiles (without
// the backup engine's temporary ones) with its byte size. Each call starts MAPI, reads the
// profile table and stops MAPI again; none uses the shared session.
#include <cstring>
#include <functional>
#include <string_view>

#include "folderprops/tavmapi_folder_frame.h"

namespace NS_TAVMAPI {

namespace {

// Names of the backup engine's temporary profiles begin with this.
constexpr std::string_view kTemporaryProfilePrefix = "QUARVEL_PROFILE";

// The display name of a profile row, or null when the column holds no text.
const char* NameOf(const SRow& row) {
  if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_A) return nullptr;
  return row.lpProps[0].Value.lpszA;
}

bool Listed(const char* name) {
  return name != nullptr && *name != '\0' &&
         std::string_view(name).substr(0, kTemporaryProfilePrefix.size()) != kTemporaryProfilePrefix;
}

// Reads the profile table with columns, limited to rowLimit rows (0: none); retry200 asks again
// for 200 rows when the table is too big. Calls work(rows) and returns its result, or 0 on any
// failure.
int WithProfileRows(CTAVMAPI& t, const mapi::TagArray& columns, LONG rowLimit, bool retry200,
                    const std::function<int(const mapi::RowSet&)>& work) {
  t.WriteTrace("MAPIInitialize");
  if (MAPIInitialize(nullptr) != S_OK) return 0;
  int result = 0;
  {
    t.WriteTrace("MAPIAdminProfiles");
    mapi::ComPtr<IProfAdmin> admin;
    HRESULT hr = MAPIAdminProfiles(0, admin.Out());
    if (FAILED(hr)) {
      MAPIUninitialize();
      t.WriteTrace("MAPIAdminProfiles return hr= ", TraceNumber(hr));
      return 0;
    }
    t.WriteTrace("GetProfileTable");
    mapi::ComPtr<IMAPITable> table;
    hr = admin->GetProfileTable(0, table.Out());
    if (FAILED(hr)) {
      table.Reset();
      admin.Reset();
      MAPIUninitialize();
      t.WriteTrace("GetProfileTable return hr= ", TraceNumber(hr));
      return 0;
    }
    const auto fail = [&](const char* label, HRESULT code) {
      t.WriteTrace(label, TraceNumber(code));
      table.Reset();
      admin.Reset();
      MAPIUninitialize();
      return 0;
    };
    t.WriteTrace("SetColumns");
    hr = table->SetColumns(columns.Get(), 0);
    if (FAILED(hr)) return fail("SetColumns return hr= ", hr);
    t.WriteTrace("SeekRow");
    hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    if (FAILED(hr)) return fail("SeekRow return hr= ", hr);
    t.WriteTrace("HrQueryAllRows");
    mapi::RowSet rows;
    hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, rowLimit, rows.Out());
    if (hr == MAPI_E_TABLE_TOO_BIG && retry200) {
      t.WriteTrace("Table too small : query for 200 rows");
      hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 200, rows.Out());
    }
    if (FAILED(hr)) return fail("HrQueryAllRows return hr= ", hr);
    if (rows.Count() == 0) {
      t.WriteTrace("Profile count: 0");
    } else {
      t.WriteTrace("Profile count: ", static_cast<int>(rows.Count()));
      result = work(rows);
    }
    t.WriteTrace("Release buffer");
  }
  t.WriteTrace("MAPIUninitialize");
  MAPIUninitialize();
  return result;
}

int Finish(CTAVMAPI& t, const char* exiting, int result) {
  t.WriteTrace(exiting, result);
  t.WriteTrace(kSeparator);
  return result;
}

}  // namespace

int CTAVMAPI::GetMAPIProfilesSize_Class() {
  WriteTrace(kSeparator);
  WriteTrace("Entering GetMAPIProfilesSize_Class");
  const mapi::TagArray columns{PR_DISPLAY_NAME_A};
  const int size = WithProfileRows(*this, columns, 50, true, [](const mapi::RowSet& rows) {
    int sum = 0;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      if (const char* name = NameOf(rows[i]); Listed(name)) {
        sum += static_cast<int>(std::strlen(name)) + 1;
      }
    }
    return sum;
  });
  return Finish(*this, "Exiting GetMAPIProfilesSize_Class and return ", size);
}

int CTAVMAPI::RetrieveMAPIProfiles_Class(char* ProfileList) {
  WriteTrace(kSeparator);
  WriteTrace("Entering RetrieveMAPIProfiles_Class");
  const mapi::TagArray columns{PR_DISPLAY_NAME_A};
  const int size = WithProfileRows(*this, columns, 50, false, [&](const mapi::RowSet& rows) {
    int position = 0;
    if (ProfileList == nullptr) return 0;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      if (const char* name = NameOf(rows[i]); Listed(name)) {
        const std::size_t n = std::strlen(name) + 1;
        std::memcpy(ProfileList + position, name, n);
        position += static_cast<int>(n);
      }
    }
    return position;
  });
  WriteTrace(kSeparator);
  return size;
}

int CTAVMAPI::GetDefaultMAPIProfile_Class(char* DefaultProfile) {
  WriteTrace(kSeparator);
  WriteTrace("Entering GetDefaultMAPIProfile_Class");
  const mapi::TagArray columns{PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE};
  const int size = WithProfileRows(*this, columns, 0, true, [&](const mapi::RowSet& rows) {
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SRow& row = rows[i];
      if (row.cValues < 2 || row.lpProps[1].ulPropTag != PR_DEFAULT_PROFILE ||
          row.lpProps[1].Value.b != 1) {
        continue;
      }
      const char* name = NameOf(row);
      if (name == nullptr || *name == '\0' || DefaultProfile == nullptr) return 0;
      const std::size_t n = std::strlen(name) + 1;
      std::memcpy(DefaultProfile, name, n);
      return static_cast<int>(n);
    }
    return 0;
  });
  return Finish(*this, "Exiting GetDefaultMAPIProfile_Class and return ", size);
}

}  // namespace NS_TAVMAPI
