// Message-table lookups for the engine and its host.
//
// The first lookup in the process keeps two values for the life of the process: the culture of
// the calling thread, used by every later lookup on any thread, and the table it opened, which
// serves every later lookup of either form (the two-argument form opens the main table, the
// three-argument form the table it names).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/message_table.h"
#include "host/tav_trace_net.h"

namespace QuarvelBackup {

// The kept culture and table; one instance per process serves QuarvelBackupRessources, others
// may be made to check the rules on their own.
class MessageTableCache {
 public:
  // The text of `key` in the kept table, opening `tableName` when no table is kept yet. A key
  // not in the table gives empty text and traces nothing; any failure of the lookup (such as a
  // table name the library does not hold) is traced as "?? : " + its text and gives empty text.
  std::string GetString(const TAVTraceNetNS::TraceRef& trace, std::string_view key,
                        std::string_view tableName);

  // The culture kept at the first lookup (empty before it).
  std::string Culture() const;
  // The name of the kept table (empty before the first successful open).
  std::string TableName() const;

 private:
  mutable std::mutex _mutex;
  std::optional<std::string> _culture;
  std::optional<MessageTable> _table;
};

class QuarvelBackupRessources {
 public:
  QuarvelBackupRessources() = delete;

  static std::string GetString(const TAVTraceNetNS::TraceRef& trace, std::string_view resourceName);
  static std::string GetString(const TAVTraceNetNS::TraceRef& trace, std::string_view resourceName,
                               std::string_view resourceType);
  // The process's kept values.
  static MessageTableCache& Cache();
};

}  // namespace QuarvelBackup
