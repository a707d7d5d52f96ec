// Profiles and their sections in the registry (layout: profile_registry.h). Each call opens the
// keys it needs, so several processes see each other's changes at once. Creating and deleting a
// profile each run as one registry transaction (win32::RegistryBatch): other processes see all
// of it or nothing. Used by the profile administration objects, profile sections and sessions;
// results are MAPI codes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/prop_value.h"

namespace mapi::profiles {

// A profile name that can name a key: not empty, at most 64 bytes, no backslash.
bool IsValidProfileName(const std::string& name);
bool ProfileExists(const std::string& name);
// MAPI_E_NO_ACCESS when it exists (or cannot be created), MAPI_E_INVALID_PARAMETER for a bad
// name. The new profile holds its global section (PR_PROFILE_NAME_A).
HRESULT CreateProfile(const std::string& name);
// MAPI_E_NOT_FOUND when it does not exist. Clears the default when it named this profile.
HRESULT DeleteProfile(const std::string& name);
// The profile names, in the registry's (case-insensitive alphabetical) order.
std::vector<std::string> ListProfiles();
// The DefaultProfile value, when set (the profile it names may be missing).
std::optional<std::string> DefaultProfile();
// Sets (or with nullopt removes) the DefaultProfile value.
HRESULT SetDefaultProfile(const std::optional<std::string>& name);

// Section UIDs of a profile, in registry order; empty when the profile does not exist.
std::vector<MAPIUID> ListSections(const std::string& profile);
struct Section {
  MAPIUID uid;
  std::vector<PropValue> props;  // as ReadSection gives them
};
// Every section of a profile with its properties, read at once (one registry transaction), in
// ListSections' order; empty when the profile does not exist.
std::vector<Section> ReadSections(const std::string& profile);
bool SectionExists(const std::string& profile, const MAPIUID& uid);
// Creates an empty section (an existing one is kept). MAPI_E_NOT_FOUND without the profile.
HRESULT CreateSection(const std::string& profile, const MAPIUID& uid);
HRESULT DeleteSection(const std::string& profile, const MAPIUID& uid);
// All stored properties of a section. MAPI_E_NOT_FOUND when the section does not exist.
// Values that cannot be read back (wrong registry type) are skipped.
HRESULT ReadSection(const std::string& profile, const MAPIUID& uid, std::vector<PropValue>* values);
// Stores values; each replaces any value of the same identifier. A value of a type the
// registry form cannot hold is reported in *failed (its index) and not stored.
HRESULT WriteSection(const std::string& profile, const MAPIUID& uid, const std::vector<PropValue>& values,
                     std::vector<std::size_t>* failed = nullptr);
// Removes values by tag (any type of the identifier for PT_UNSPECIFIED); *missing gets the
// indexes of tags that were absent.
HRESULT DeleteFromSection(const std::string& profile, const MAPIUID& uid, const std::vector<ULONG>& tags,
                          std::vector<std::size_t>* missing = nullptr);

// A new random identifier.
MAPIUID NewUid();

// The MAPI code of a registry (Win32) error: MAPI_E_NOT_FOUND for a missing or deleted key,
// MAPI_E_NO_ACCESS, MAPI_E_NOT_ENOUGH_MEMORY, MAPI_E_BUSY, else MAPI_E_CALL_FAILED.
HRESULT HrFromRegistry(LONG error);

// `hr` when it failed or `commit` (a RegistryBatch's Commit()) succeeded, else the MAPI code of
// `commit`: an operation whose batch did not commit has not happened.
HRESULT AfterCommit(HRESULT hr, LONG commit);

}  // namespace mapi::profiles
