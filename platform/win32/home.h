// Where this system keeps its own data on the host: $QUARVEL_HOME, read at every call.
#pragma once

#include <string>

namespace win32 {

// $QUARVEL_HOME when set and not empty; else $XDG_DATA_HOME/quarvel when $XDG_DATA_HOME is an
// absolute path; else ~/.local/share/quarvel (home directory from $HOME, else the password
// database). Read at each call, never cached; the directory need not exist.
std::string QuarvelHome();

// The host directory of drive C: for a given home: `home`/drive_c.
std::string DriveCDirectory(const std::string& home);

// The registry database of a given home: `home`/registry.db.
std::string RegistryDatabasePath(const std::string& home);

// Creates `directory` and its missing parents (mode 0777 less the umask). Returns true when the
// directory exists afterwards.
bool MakeHostDirectories(const std::string& directory);

}  // namespace win32
