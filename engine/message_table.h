// The message tables embedded in the library: (key, text) rows under a table name. The engine
// reads two rows of the main table itself ("log.pstfiledoesnotexist", "log.haltedbyuser"); the
// host reads the others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace QuarvelBackup {

inline constexpr const char* kMainStringTable = "QuarvelBackup.QuarvelBackup_StringTable";
// The texts of the engine's errors, keyed "error." + a short name, for a host to show.
inline constexpr const char* kErrorStringTable = "QuarvelBackup.QuarvelBackup_ErrorTable";

class MessageTable {
 public:
  // The embedded table of that name, or none.
  static std::optional<MessageTable> Find(std::string_view tableName);

  const std::string& Name() const { return _name; }
  // The text stored under `key`, or none.
  std::optional<std::string> Text(std::string_view key) const;

 private:
  explicit MessageTable(std::string name) : _name(std::move(name)) {}
  std::string _name;
};

}  // namespace QuarvelBackup
