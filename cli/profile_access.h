// MAPI profiles as the command administers them (profile commands, the mark commands' own
// profile): list, create, delete, make default, add a PST file, list a profile's PST files.
// Each call starts MAPI for itself and stops it again. Failures raise ProfileError with a
// one-line text naming the profile or file.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel::cli {

class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A PST file another process holds (a running backup, a marking call, a mail client).
class PstInUseError : public ProfileError {
 public:
  using ProfileError::ProfileError;
};

struct ProfileInfo {
  std::string name;
  bool isDefault = false;
};

// The profiles, in the profile table's order (the job's temporary profiles included).
std::vector<ProfileInfo> ListProfiles();
bool ProfileExists(const std::string& name);
void CreateProfile(const std::string& name);
void DeleteProfile(const std::string& name);
// Makes `name` the default profile; an empty name clears the default.
void SetDefaultProfile(const std::string& name);
// The default profile's name, or empty text when there is none.
std::string DefaultProfile();
// Adds a Unicode PST message service for the file `windowsPath` (created when missing) to the
// profile.
void AddPstToProfile(const std::string& profile, const std::string& windowsPath);
// The PST files (Windows paths) of the profile's PST services, in service order.
std::vector<std::string> PstFilesOfProfile(const std::string& profile);

}  // namespace quarvel::cli
