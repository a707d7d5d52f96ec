// Where profiles live in the registry, and how profile sections and their properties are named
// there: key kProfilesKey\<profile>\<section UID as 32 lower-case hex digits>, one value per
// property named by its type and then its identifier, as 8 lower-case hex digits ("001e3001" for
// PR_DISPLAY_NAME_A, tag 0x3001001E) (PT_STRING8 and PT_UNICODE as REG_SZ in
// UTF-8, PT_LONG and PT_BOOLEAN as REG_DWORD, PT_BINARY as REG_BINARY, other types as REG_BINARY
// of their little-endian bytes). The default profile's name is the value kDefaultProfileValue
// of kProfilesKey.
#pragma once

#include <optional>
#include <string>

#include "platform/mapi/mapi_types.h"

namespace mapi {

inline constexpr const char* kProfilesKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
inline constexpr const char* kDefaultProfileValue = "DefaultProfile";

// kProfilesKey + "\" + profile name.
std::string ProfileKeyPath(const std::string& profileName);
// The section's key name: 32 lower-case hex digits.
std::string SectionKeyName(const MAPIUID& uid);
// The section UID of a key name (either case); nullopt when it is not 32 hex digits.
std::optional<MAPIUID> SectionUidFromKeyName(const std::string& name);
// A property's value name: type then identifier, 8 lower-case hex digits ("001e3001" for
// 0x3001001E).
std::string PropValueName(ULONG propTag);
// The tag of a value name; nullopt when it is not 8 hex digits.
std::optional<ULONG> PropTagFromValueName(const std::string& name);

}  // namespace mapi
