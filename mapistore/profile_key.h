// Where the MAPI subsystem keeps a profile in the current user's registry hive: one key per
// profile, named after it, with one subkey per profile section named by the section's
// identifier in 32 hexadecimal digits.
#pragma once

#include <string>

namespace QuarvelBackup {

inline constexpr const char* kProfilesRegistryKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\";

// The key path (below HKEY_CURRENT_USER) of profile `profileName`.
inline std::string ProfileRegistryKey(const std::string& profileName) {
  return kProfilesRegistryKey + profileName;
}

}  // namespace QuarvelBackup
