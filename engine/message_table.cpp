/*
 * Serves fixed texts by key from two compile-time arrays, one of general texts and one of error
 * texts. Find accepts just the two known table names and returns an object that carries nothing
 * but the name; Text uses that name to choose the array, which Lookup then scans. There is no load
 * step and no shared mutable state, so lookups can come in any order.
 */
#include "engine/message_table.h"

#include <array>
#include <utility>

namespace QuarvelBackup {
namespace {

// Both views point at string literals, which live as long as the program, so a row never dangles.
struct Row {
  std::string_view key;
  std::string_view text;
};

// One set of texts, which serves every culture.
constexpr std::array kMainRows{
    Row{"log.pstfiledoesnotexist", "The specified file does not exist."},
    Row{"log.haltedbyuser", "Halted by user"},
    Row{"log.jobsucceeded", "The job has completed successfully."},
    Row{"log.jobfailed", "The job has completed with errors."},
    Row{"log.jobhalted", "The job has been stopped by the user."},
    Row{"log.jobrunning", "A job is running."},
    Row{"log.nopstfiles", "No PST file to process."},
    Row{"log.pstsucceeded", "The PST file has been processed successfully."},
    Row{"log.pstfailed", "The PST file could not be processed."},
    Row{"log.migrationsucceeded", "The PST file has been migrated successfully."},
    Row{"log.migrationfailed", "The PST file could not be migrated."},
    Row{"log.scheduledjobstarted", "The scheduled job has started."},
    Row{"log.outlookrunning", "The mail client is running: close it before the job starts."},
    Row{"windowstation.name", "WinSta0"},
    Row{"windowstation.desktop", "Default"},
};

constexpr std::array kErrorRows{
    Row{"error.halted", "The backup has been stopped"},
    Row{"error.sessionnotretrieved", "The MAPI session can not be retrieved"},
    Row{"error.folderbackupstatus", "An error occured while reading the folder backup property."},
    Row{"error.backupfolderroutines", "An error occured while backuping folders."},
    Row{"error.emptyingtarget", "A problem occured while trying to empty the target PST file."},
    Row{"error.insertingtarget",
        "A problem occured while trying to add a target PST to the profile."},
    Row{"error.nopstsource", "No PST source given"},
};

// N is a parameter because the two tables differ in length and so in std::array type. The scan
// compares exact, case-sensitive text: "log.jobfailed" is found, "Log.JobFailed" is not. Were a
// key entered twice, the earlier row would win.
template <size_t N>
std::optional<std::string> Lookup(const std::array<Row, N>& rows, std::string_view key) {
  for (const Row& row : rows) {
    if (row.key == key) return std::string(row.text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MessageTable> MessageTable::Find(std::string_view tableName) {
  if (tableName == kMainStringTable || tableName == kErrorStringTable)
    return MessageTable(std::string(tableName));
  return std::nullopt;
}

std::optional<std::string> MessageTable::Text(std::string_view key) const {
  // Find lets two names through, so a name other than the main one stands for the error table; a
  // third table needs a branch here as well as in Find.
  if (_name == kMainStringTable) return Lookup(kMainRows, key);
  return Lookup(kErrorRows, key);
}

}  // namespace QuarvelBackup
