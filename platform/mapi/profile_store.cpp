/*
 * Stores MAPI profiles, their sections and the default profile's name under HKEY_CURRENT_USER.
 * Encode and Decode are a matched pair that turn property values into registry data and back; a
 * change to one layout must be made in both. Section reads run the stored values through
 * DecodeValues, while writes and deletions hand RegEditValues a callback that works out the
 * changes from the values present. Creating or deleting a profile groups its steps in a
 * RegistryBatch and combines the outcome with that of the commit. Registry error codes are mapped
 * to MAPI codes by HrFromRegistry.
 */
#include "platform/mapi/profile_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/profile_registry.h"
#include "platform/win32/registry.h"

namespace mapi::profiles {
namespace {

// An open registry key, closed on destruction.
class RegKey {
 public:
  RegKey() = default;
  // Copying is barred because two owners would close the same handle twice.
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (_key != nullptr) RegCloseKey(_key);
  }
  HKEY Get() const { return _key; }
  // Meant for one open per object: a second open through it would overwrite the first handle
  // without closing it.
  PHKEY Out() { return &_key; }

 private:
  HKEY _key = nullptr;
};

std::string SectionPath(const std::string& profile, const MAPIUID& uid) {
  return ProfileKeyPath(profile) + "\\" + SectionKeyName(uid);
}

}  // namespace

// A missing key, a missing path and a key deleted while open all become MAPI_E_NOT_FOUND, the code
// that section objects translate to MAPI_E_OBJECT_DELETED. Codes without a case of their own
// become MAPI_E_CALL_FAILED.
HRESULT HrFromRegistry(LONG error) {
  switch (error) {
    case ERROR_SUCCESS:
      return S_OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
      return MAPI_E_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return MAPI_E_NO_ACCESS;
    case ERROR_NOT_ENOUGH_MEMORY:
      return MAPI_E_NOT_ENOUGH_MEMORY;
    case ERROR_BUSY:
      return MAPI_E_BUSY;
    default:
      return MAPI_E_CALL_FAILED;
  }
}

// The operation's own failure takes precedence; a commit error is reported only when the operation
// itself succeeded.
HRESULT AfterCommit(HRESULT hr, LONG commit) {
  if (FAILED(hr) || commit == ERROR_SUCCESS) return hr;
  return HrFromRegistry(commit);
}

namespace {

HRESULT FromWin32(LONG error) { return HrFromRegistry(error); }

LONG OpenKey(const std::string& path, REGSAM access, RegKey* key) {
  return RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, access, key->Out());
}

// Writes the lowest byte first whatever the machine's byte order: 0x12345678 in 4 bytes gives 78
// 56 34 12.
void PutLe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Starts at the last byte, the most significant, and shifts down to the first, undoing PutLe. The
// caller must have checked that the bytes are there.
std::uint64_t GetLe(const BYTE* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

struct RegData {
  DWORD type;
  Bytes data;
};

// The registry form of a value; nullopt for types it cannot hold.
std::optional<RegData> Encode(const PropValue& v) {
  const ULONG type = v.Type();
  RegData out{REG_BINARY, {}};
  switch (type) {
    case PT_STRING8:
    case PT_UNICODE: {
      // The dereferences in this function rely on the switch: each accessor is used only for types
      // whose value it holds.
      const std::string text = *v.AsUtf8();
      out.type = REG_SZ;
      out.data.assign(text.begin(), text.end());
      // REG_SZ data includes its terminating NUL.
      out.data.push_back(0);
      return out;
    }
    case PT_I2:
    case PT_LONG:
    case PT_BOOLEAN:
      out.type = REG_DWORD;
      // Negative numbers keep their bit pattern: -1 is stored as FF FF FF FF, and Decode casts it
      // back to a signed 32-bit value.
      PutLe(out.data, static_cast<std::uint32_t>(*v.AsInteger()), 4);
      return out;
    case PT_BINARY:
      out.data = *v.AsBinary();
      return out;
    case PT_I8:
    case PT_CURRENCY:
      PutLe(out.data, static_cast<std::uint64_t>(*v.AsInteger()), 8);
      return out;
    case PT_SYSTIME: {
      const FILETIME ft = *v.AsSysTime();
      PutLe(out.data, (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 8);
      return out;
    }
    case PT_DOUBLE:
    case PT_APPTIME:
    // PT_R4 is widened to a double like the other two, so all three take 8 bytes and Decode checks
    // for that size.
    case PT_R4: {
      const double d = *v.AsDouble();
      std::uint64_t bits = 0;
      // Copies the bit pattern, so the number comes back exactly, with no rounding through text.
      std::memcpy(&bits, &d, sizeof bits);
      PutLe(out.data, bits, 8);
      return out;
    }
    case PT_CLSID: {
      const GUID& g = std::get<GUID>(v.Value());
      const auto* p = reinterpret_cast<const BYTE*>(&g);
      out.data.assign(p, p + sizeof(GUID));
      return out;
    }
    case PT_MV_STRING8:
    case PT_MV_UNICODE:
    case PT_MV_BINARY: {
      // Count, then each item as length and bytes.
      std::vector<Bytes> items;
      if (type == PT_MV_BINARY) {
        items = std::get<std::vector<Bytes>>(v.Value());
      } else if (type == PT_MV_STRING8) {
        for (const auto& s : std::get<std::vector<std::string>>(v.Value())) items.emplace_back(s.begin(), s.end());
      } else {
        for (const auto& s : std::get<std::vector<std::u16string>>(v.Value())) {
          const std::string u = Utf16ToUtf8(s);
          items.emplace_back(u.begin(), u.end());
        }
      }
      // The strings "ab" and "" are stored as 02 00 00 00, then 02 00 00 00 61 62, then 00 00 00
      // 00. Explicit lengths make terminators unnecessary and allow empty items.
      PutLe(out.data, items.size(), 4);
      for (const Bytes& item : items) {
        PutLe(out.data, item.size(), 4);
        out.data.insert(out.data.end(), item.begin(), item.end());
      }
      return out;
    }
    case PT_MV_LONG:
    case PT_MV_I8: {
      const auto& items = std::get<std::vector<std::int64_t>>(v.Value());
      PutLe(out.data, items.size(), 4);
      // Items take 8 bytes for PT_MV_LONG as well, so three items occupy 4 + 3 * 8 = 28 bytes for
      // either type.
      for (std::int64_t item : items) PutLe(out.data, static_cast<std::uint64_t>(item), 8);
      return out;
    }
    default:
      // WriteSection reports such a value by its index and still stores the others.
      return std::nullopt;
  }
}

// Rebuilds a property from registry data, which other programs can also write, so the registry
// type and the sizes are checked before use. A mismatch gives nullopt, and DecodeValues then
// leaves the value out.
std::optional<PropValue> Decode(ULONG tag, DWORD regType, const Bytes& data) {
  const ULONG type = PROP_TYPE(tag);
  switch (type) {
    case PT_STRING8:
    case PT_UNICODE: {
      if (regType != REG_SZ) return std::nullopt;
      std::string text(data.begin(), data.end());
      // Drops the stored terminator and whatever follows it; data without a NUL is taken whole.
      if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
      if (type == PT_STRING8) return PropValue::String8(tag, std::move(text));
      return PropValue::Unicode(tag, Utf8ToUtf16(text));
    }
    case PT_I2:
    case PT_LONG:
    case PT_BOOLEAN: {
      if (regType != REG_DWORD || data.size() != 4) return std::nullopt;
      const auto value = static_cast<std::int32_t>(GetLe(data.data(), 4));
      if (type == PT_BOOLEAN) return PropValue::Bool(tag, value != 0);
      // Keeps the low 16 bits with their sign, so a stored FB FF FF FF comes back as -5.
      if (type == PT_I2) return PropValue::Make(tag, std::int64_t{static_cast<short>(value)});
      return PropValue::Long(tag, value);
    }
    default:
      break;
  }
  // The remaining types are all stored as REG_BINARY, so one check covers them.
  if (regType != REG_BINARY) return std::nullopt;
  switch (type) {
    case PT_BINARY:
      return PropValue::Binary(tag, data);
    case PT_I8:
    case PT_CURRENCY:
      if (data.size() != 8) return std::nullopt;
      return PropValue::Make(tag, static_cast<std::int64_t>(GetLe(data.data(), 8)));
    case PT_SYSTIME: {
      if (data.size() != 8) return std::nullopt;
      const std::uint64_t value = GetLe(data.data(), 8);
      return PropValue::SysTime(tag, FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)});
    }
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_R4: {
      if (data.size() != 8) return std::nullopt;
      const std::uint64_t bits = GetLe(data.data(), 8);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return PropValue::Make(tag, d);
    }
    case PT_CLSID: {
      if (data.size() != sizeof(GUID)) return std::nullopt;
      GUID g{};
      std::memcpy(&g, data.data(), sizeof g);
      return PropValue::Guid(tag, g);
    }
    case PT_MV_STRING8:
    case PT_MV_UNICODE:
    case PT_MV_BINARY: {
      if (data.size() < 4) return std::nullopt;
      const std::uint64_t count = GetLe(data.data(), 4);
      std::size_t pos = 4;
      std::vector<Bytes> items;
      for (std::uint64_t i = 0; i < count; ++i) {
        // Each item needs at least its 4 length bytes, so an exaggerated count ends here once the
        // data runs out instead of looping on.
        if (pos + 4 > data.size()) return std::nullopt;
        const std::uint64_t length = GetLe(data.data() + pos, 4);
        pos += 4;
        // Compared with the bytes left over rather than by adding to pos. The check above keeps
        // pos within the data, so the subtraction cannot wrap.
        if (length > data.size() - pos) return std::nullopt;
        items.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                           data.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
      }
      if (type == PT_MV_BINARY) return PropValue::Make(tag, std::move(items));
      if (type == PT_MV_STRING8) {
        std::vector<std::string> texts;
        for (const Bytes& b : items) texts.emplace_back(b.begin(), b.end());
        return PropValue::Make(tag, std::move(texts));
      }
      std::vector<std::u16string> texts;
      for (const Bytes& b : items) texts.push_back(Utf8ToUtf16(std::string(b.begin(), b.end())));
      return PropValue::Make(tag, std::move(texts));
    }
    case PT_MV_LONG:
    case PT_MV_I8: {
      if (data.size() < 4) return std::nullopt;
      const std::uint64_t count = GetLe(data.data(), 4);
      // The count has 32 bits and the arithmetic 64, so count * 8 cannot overflow. The size must
      // match exactly: a count of 2 requires 20 bytes.
      if (data.size() != 4 + count * 8) return std::nullopt;
      std::vector<std::int64_t> items;
      for (std::uint64_t i = 0; i < count; ++i) {
        items.push_back(static_cast<std::int64_t>(GetLe(data.data() + 4 + i * 8, 8)));
      }
      return PropValue::Make(tag, std::move(items));
    }
    default:
      return std::nullopt;
  }
}

// The properties stored as `values` (those that cannot be read back are skipped).
std::vector<PropValue> DecodeValues(const std::vector<win32::RegistryValue>& values) {
  std::vector<PropValue> out;
  out.reserve(values.size());
  for (const win32::RegistryValue& value : values) {
    const auto tag = PropTagFromValueName(value.name);
    // Values whose names are not 8 hex digits are not properties and are passed over.
    if (!tag) continue;
    if (auto decoded = Decode(*tag, value.type, value.data)) out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

// A backslash would make the name reach into a deeper key, and an empty name would leave the path
// without a profile part. The limit of 64 counts bytes, not characters.
bool IsValidProfileName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name.find('\\') == std::string::npos;
}

bool ProfileExists(const std::string& name) {
  if (!IsValidProfileName(name)) return false;
  RegKey key;
  // Any failure to open counts as absence, including denied access.
  return OpenKey(ProfileKeyPath(name), KEY_READ, &key) == ERROR_SUCCESS;
}

namespace {

HRESULT CreateProfileIn(const std::string& name) {
  RegKey key;
  DWORD disposition = 0;
  const LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, ProfileKeyPath(name).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.Out(), &disposition);
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  // RegCreateKeyExA also succeeds by opening a key that exists, so only the disposition shows that
  // the name was already taken.
  if (disposition != REG_CREATED_NEW_KEY) return MAPI_E_NO_ACCESS;
  // CreateSection requires the profile key to exist, so this has to follow its creation.
  if (HRESULT hr = CreateSection(name, pbGlobalProfileSectionGuid); FAILED(hr)) return hr;
  return WriteSection(name, pbGlobalProfileSectionGuid, {PropValue::String8(PR_PROFILE_NAME_A, name)});
}

HRESULT DeleteProfileIn(const std::string& name) {
  // Also turns away invalid names, so the tree deletion below cannot run on a path without a
  // profile part.
  if (!ProfileExists(name)) return MAPI_E_NOT_FOUND;
  const LONG rc = RegDeleteTreeA(HKEY_CURRENT_USER, ProfileKeyPath(name).c_str());
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  const auto current = DefaultProfile();
  // Registry key names ignore case, so deleting "WORK" must also clear a default recorded as
  // "Work". The casts are needed because tolower is undefined for negative char values.
  if (current && current->size() == name.size() &&
      std::equal(current->begin(), current->end(), name.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      })) {
    SetDefaultProfile(std::nullopt);
  }
  return S_OK;
}

}  // namespace

HRESULT CreateProfile(const std::string& name) {
  if (!IsValidProfileName(name)) return MAPI_E_INVALID_PARAMETER;
  // One transaction: other processes see the profile appear with its global section.
  win32::RegistryBatch batch(win32::RegistryBatch::Kind::kWrite);
  const HRESULT hr = CreateProfileIn(name);
  return AfterCommit(hr, batch.Commit());
}

HRESULT DeleteProfile(const std::string& name) {
  // The batch spans both the removal of the profile's keys and the clearing of a default that
  // names it.
  win32::RegistryBatch batch(win32::RegistryBatch::Kind::kWrite);
  const HRESULT hr = DeleteProfileIn(name);
  return AfterCommit(hr, batch.Commit());
}

std::vector<std::string> ListProfiles() {
  std::vector<win32::RegistrySubkey> subkeys;
  // A read failure gives an empty list, which callers cannot tell from having no profiles.
  if (win32::RegReadSubkeys(HKEY_CURRENT_USER, kProfilesKey, &subkeys) != ERROR_SUCCESS) return {};
  std::vector<std::string> names;
  for (win32::RegistrySubkey& subkey : subkeys) names.push_back(std::move(subkey.name));
  return names;
}

std::optional<std::string> DefaultProfile() {
  RegKey key;
  if (OpenKey(kProfilesKey, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query asks only for the type and size; the second fetches the data.
  if (RegQueryValueExA(key.Get(), kDefaultProfileValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // The extra zero byte ends the string even if the stored data lacks a terminator. Should the
  // value grow between the two queries, the second one fails and no default is reported.
  std::vector<BYTE> data(size + 1, 0);
  if (RegQueryValueExA(key.Get(), kDefaultProfileValue, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string name(reinterpret_cast<const char*>(data.data()));
  // An empty stored name counts as having no default.
  if (name.empty()) return std::nullopt;
  return name;
}

HRESULT SetDefaultProfile(const std::optional<std::string>& name) {
  RegKey key;
  // Creates the key if needed, so a default can be set or cleared before any profile exists.
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kProfilesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  if (!name) {
    rc = RegDeleteValueA(key.Get(), kDefaultProfileValue);
    // Clearing a default that is not set counts as success.
    return rc == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(rc);
  }
  // The size includes the terminator: "Work" is written as 5 bytes.
  rc = RegSetValueExA(key.Get(), kDefaultProfileValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(name->c_str()),
                      static_cast<DWORD>(name->size() + 1));
  return FromWin32(rc);
}

std::vector<MAPIUID> ListSections(const std::string& profile) {
  std::vector<MAPIUID> uids;
  // Goes through ReadSections, so each section's values are read and decoded as well, although
  // only the UIDs are kept.
  for (const Section& section : ReadSections(profile)) uids.push_back(section.uid);
  return uids;
}

std::vector<Section> ReadSections(const std::string& profile) {
  if (!IsValidProfileName(profile)) return {};
  std::vector<win32::RegistrySubkey> subkeys;
  if (win32::RegReadSubkeys(HKEY_CURRENT_USER, ProfileKeyPath(profile).c_str(), &subkeys) != ERROR_SUCCESS) return {};
  std::vector<Section> sections;
  for (const win32::RegistrySubkey& subkey : subkeys) {
    // Subkeys whose names are not 32 hex digits are not sections and are skipped.
    if (auto uid = SectionUidFromKeyName(subkey.name)) sections.push_back(Section{*uid, DecodeValues(subkey.values)});
  }
  return sections;
}

bool SectionExists(const std::string& profile, const MAPIUID& uid) {
  if (!IsValidProfileName(profile)) return false;
  RegKey key;
  return OpenKey(SectionPath(profile, uid), KEY_READ, &key) == ERROR_SUCCESS;
}

HRESULT CreateSection(const std::string& profile, const MAPIUID& uid) {
  if (!ProfileExists(profile)) return MAPI_E_NOT_FOUND;
  RegKey key;
  // An existing section is opened with its values intact and reported as success, unlike an
  // existing profile in CreateProfileIn.
  const LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, SectionPath(profile, uid).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
  return FromWin32(rc);
}

HRESULT DeleteSection(const std::string& profile, const MAPIUID& uid) {
  if (!SectionExists(profile, uid)) return MAPI_E_NOT_FOUND;
  return FromWin32(RegDeleteTreeA(HKEY_CURRENT_USER, SectionPath(profile, uid).c_str()));
}

HRESULT ReadSection(const std::string& profile, const MAPIUID& uid, std::vector<PropValue>* values) {
  if (values == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Cleared first, so a failed read leaves an empty list and not old contents.
  values->clear();
  if (!IsValidProfileName(profile)) return MAPI_E_NOT_FOUND;
  std::vector<win32::RegistryValue> stored;
  if (LONG rc = win32::RegReadValues(HKEY_CURRENT_USER, SectionPath(profile, uid).c_str(), &stored);
      rc != ERROR_SUCCESS) {
    return FromWin32(rc);
  }
  *values = DecodeValues(stored);
  return S_OK;
}

HRESULT WriteSection(const std::string& profile, const MAPIUID& uid, const std::vector<PropValue>& values,
                     std::vector<std::size_t>* failed) {
  if (failed != nullptr) failed->clear();
  if (!IsValidProfileName(profile)) return MAPI_E_NOT_FOUND;
  std::vector<std::size_t> unstorable;
  std::vector<std::optional<RegData>> encoded;
  encoded.reserve(values.size());
  // Encoding happens before the registry is touched. The entries stay parallel to values, with
  // nullopt marking those that cannot be stored, so the callback can use one index for both.
  for (std::size_t i = 0; i < values.size(); ++i) {
    encoded.push_back(Encode(values[i]));
    if (!encoded.back()) unstorable.push_back(i);
  }
  const LONG rc = win32::RegEditValues(
      HKEY_CURRENT_USER, SectionPath(profile, uid).c_str(), [&](const std::vector<win32::RegistryValue>& existing) {
        std::vector<win32::RegistryChange> changes;
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (!encoded[i]) continue;
          // One value per property identifier: drop the other types of this one.
          for (const win32::RegistryValue& old : existing) {
            const auto tag = PropTagFromValueName(old.name);
            // Writing 0x3001001F removes a stored "001e3001" (0x3001001E), which has the same
            // identifier but another type. A value with the same tag is left alone here because
            // the change added below overwrites it.
            if (tag && PROP_ID(*tag) == values[i].Id() && *tag != values[i].Tag()) {
              changes.push_back(win32::RegistryChange{old.name, true, REG_NONE, {}});
            }
          }
          changes.push_back(
              win32::RegistryChange{PropValueName(values[i].Tag()), false, encoded[i]->type, encoded[i]->data});
        }
        return changes;
      });
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  // Filled in only when the edit succeeded, so S_OK with a non-empty list means that the other
  // values were written.
  if (failed != nullptr) *failed = std::move(unstorable);
  return S_OK;
}

HRESULT DeleteFromSection(const std::string& profile, const MAPIUID& uid, const std::vector<ULONG>& tags,
                          std::vector<std::size_t>* missing) {
  if (missing != nullptr) missing->clear();
  if (!IsValidProfileName(profile)) return MAPI_E_NOT_FOUND;
  std::vector<std::size_t> absent;
  const LONG rc = win32::RegEditValues(
      HKEY_CURRENT_USER, SectionPath(profile, uid).c_str(), [&](const std::vector<win32::RegistryValue>& existing) {
        // Reset inside the callback, so running it again would start from a clean list.
        absent.clear();
        std::vector<win32::RegistryChange> changes;
        // Marks values already claimed by an earlier tag, so that none is deleted twice. If the
        // same tag is given twice, the second finds nothing and its index is reported as missing.
        std::vector<bool> removed(existing.size(), false);
        for (std::size_t i = 0; i < tags.size(); ++i) {
          bool found = false;
          for (std::size_t k = 0; k < existing.size(); ++k) {
            const auto tag = PropTagFromValueName(existing[k].name);
            if (!tag || removed[k]) continue;
            // An unspecified type matches every stored type of the identifier, which is why the
            // loop goes on after a match.
            const bool match =
                PROP_TYPE(tags[i]) == PT_UNSPECIFIED ? PROP_ID(*tag) == PROP_ID(tags[i]) : *tag == tags[i];
            if (!match) continue;
            removed[k] = true;
            found = true;
            changes.push_back(win32::RegistryChange{existing[k].name, true, REG_NONE, {}});
          }
          if (!found) absent.push_back(i);
        }
        return changes;
      });
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  // Positions in tags that matched nothing; the call still succeeds.
  if (missing != nullptr) *missing = std::move(absent);
  return S_OK;
}

MAPIUID NewUid() {
  // A fresh random device per call: a forked child must not repeat its parent's identifiers.
  std::random_device device;
  MAPIUID uid{};
  for (int i = 0; i < 16; i += 4) {
    // Each draw supplies 32 bits, so four draws fill the 16 bytes, lowest byte first.
    const std::uint32_t r = device();
    for (int k = 0; k < 4; ++k) uid.ab[i + k] = static_cast<BYTE>(r >> (8 * k));
  }
  return uid;
}

}  // namespace mapi::profiles
