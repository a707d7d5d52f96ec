/*
 * Looks up message texts by key in a single process-wide cache. Both static GetString forms end in
 * the same MessageTableCache and differ just in the table name they pass, which matters only while
 * no table is open.
 */
#include "engine/quarvel_backup_ressources.h"

#include <locale>
#include <stdexcept>

namespace QuarvelBackup {

std::string MessageTableCache::GetString(const TAVTraceNetNS::TraceRef& trace, std::string_view key,
                                         std::string_view tableName) {
  try {
    // Held through the open and the read, so two first callers cannot both open a table. It is
    // released before the handler below runs, so tracing happens outside the lock.
    const std::lock_guard lock(_mutex);
    if (!_culture) _culture = std::locale().name();
    // A failed open leaves _table empty, so the next call tries again with its own table name.
    // Once a table is kept, tableName is ignored.
    if (!_table) {
      _table = MessageTable::Find(tableName);
      if (!_table) throw std::runtime_error("no message table named '" + std::string(tableName) + "'");
    }
    return _table->Text(key).value_or(std::string());
  } catch (const std::exception& error) {
    if (trace) trace->TRACE_ERROR("?? : " + std::string(error.what()));
    return std::string();
  }
}

std::string MessageTableCache::Culture() const {
  const std::lock_guard lock(_mutex);
  return _culture.value_or(std::string());
}

std::string MessageTableCache::TableName() const {
  const std::lock_guard lock(_mutex);
  return _table ? _table->Name() : std::string();
}

MessageTableCache& QuarvelBackupRessources::Cache() {
  // The culture and table kept for the life of the process.
  static MessageTableCache cache;
  return cache;
}

std::string QuarvelBackupRessources::GetString(const TAVTraceNetNS::TraceRef& trace,
                                               std::string_view resourceName) {
  return Cache().GetString(trace, resourceName, kMainStringTable);
}

std::string QuarvelBackupRessources::GetString(const TAVTraceNetNS::TraceRef& trace,
                                               std::string_view resourceName,
                                               std::string_view resourceType) {
  return Cache().GetString(trace, resourceName, resourceType);
}

}  // namespace QuarvelBackup
