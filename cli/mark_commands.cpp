// `quarvel mark`, `quarvel unmark` and `quarvel marks`: the folder-marking properties of a PST
// file, written and read through the marking library's exports as the mail client's add-in does.
#include <algorithm>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/command_frame.h"
#include "cli/display_text.h"
#include "cli/host_commands.h"
#include "cli/host_paths.h"
#include "cli/mark_session.h"
#include "folderprops/TAVMAPI.h"

namespace quarvel::cli {
namespace {

// Marking properties (tags as the engine and the add-in share them).
constexpr unsigned int kPrHollinLastDate = 0x7005001E;
constexpr unsigned int kPrHollinFolderSize = 0x7006001E;
constexpr unsigned int kPrHollinPstFile = 0x700C001E;
// The low half, 0x0102, is MAPI's binary type, where the tags above end in the text type 0x001E.
// Its value is therefore handled as hex by ReadList and WriteList and does not go through
// ReadText.
constexpr unsigned int kPrHollinFoldersEid = 0x700B0102;
// Hex characters of one listed folder (24-byte entry identifiers).
constexpr std::size_t kListedEntryHex = 48;

// One object serves all three commands, which works because main accepts at most one subcommand
// per run. An option that a command does not register keeps its default here.
struct MarkArgs {
  std::filesystem::path file;
  std::string folder;
  bool includeSubfolders = false;
  bool excludeAttachments = false;
  bool addInfo = false;
  std::filesystem::path target;
  bool skip = false;
  bool list = false;
  bool json = false;
};

// A text property through the length query, then the read.
std::string ReadText(unsigned int tag, const MarkSession& session, const MarkFolder& folder) {
  // Copies, because the library's exports take pointers to mutable characters.
  std::string store = session.StoreId();
  std::string entry = folder.entryId;
  // The null buffer makes this the length query. Zero or a negative length means there is no text
  // to read.
  const int length = session.Tavmapi().ReadPropertyFromFolderAsString(tag, store.data(), entry.data(), nullptr);
  if (length <= 0) return "";
  std::string value(static_cast<std::size_t>(length) + 1, '\0');
  session.Tavmapi().ReadPropertyFromFolderAsString(tag, store.data(), entry.data(), value.data());
  // Cuts at the first NUL or at the reported length, whichever comes first, so the result is right
  // whether or not the length counts the terminator. With length 5 and "abc" in the buffer, find
  // gives 3 and the text is "abc"; without a NUL, find gives npos and the length wins.
  value.resize(std::min(value.find('\0'), static_cast<std::size_t>(length)));
  return value;
}

// The top folder's list of folders to back up, as entry identifiers in hex.
std::vector<std::string> ReadList(const MarkSession& session) {
  std::string store = session.StoreId();
  std::string top = session.TopFolderId();
  // The length is in hex characters, not bytes, as the buffer and the split below use it.
  const int length = session.Tavmapi().GetLengthFolderEID(kPrHollinFoldersEid, store.data(), top.data());
  std::vector<std::string> entries;
  if (length <= 0) return entries;
  std::string hex(static_cast<std::size_t>(length) + 1, '\0');
  if (!session.Tavmapi().ReadMapiPropertyFromFolder(kPrHollinFoldersEid, store.data(), top.data(), hex.data())) return entries;
  hex.resize(static_cast<std::size_t>(length));
  // The bound drops a trailing piece shorter than one entry: 100 characters give two entries, at 0
  // and 48, and the last 4 are ignored.
  for (std::size_t i = 0; i + kListedEntryHex <= hex.size(); i += kListedEntryHex) {
    entries.push_back(hex.substr(i, kListedEntryHex));
  }
  return entries;
}

// Replaces the whole property with the entries joined in their order, without separators. Each
// entry must therefore have exactly kListedEntryHex characters, or ReadList would split it and the
// ones after it at the wrong places.
void WriteList(const MarkSession& session, const std::vector<std::string>& entries) {
  std::string store = session.StoreId();
  std::string top = session.TopFolderId();
  std::string value;
  for (const std::string& entry : entries) value += entry;
  if (!session.Tavmapi().WriteMapiPropertyFromFolder(kPrHollinFoldersEid, value.data(), store.data(), top.data())) {
    // Reported against "/" because the list is stored on the top folder, whichever folder was
    // being marked.
    session.FailFolder("/", "cannot write the list of folders to back up");
  }
}

// "2007/3/9/14/5" as "2007-03-09 14:05"; other text as it is.
std::string BackupDateText(const std::string& stored) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  char tail = 0;
  // The extra %c detects text after the minute: "2007/3/9/14/5" converts five fields and matches,
  // while "2007/3/9/14/5/30" converts six and is returned unchanged, as is a text with fewer
  // fields.
  if (std::sscanf(stored.c_str(), "%d/%d/%d/%d/%d%c", &year, &month, &day, &hour, &minute, &tail) == 5) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, hour, minute);
  }
  return stored;
}

void RunMark(const MarkArgs& args, bool mark) {
  const char* command = mark ? "mark" : "unmark";
  // Converted before the session is created, so a target path that cannot be converted fails
  // before any work on the PST file.
  std::string target = args.target.empty() ? std::string() : WindowsPathOrFail(command, args.target);
  const MarkSession session(command, args.file);
  const MarkFolder& folder = session.FolderAt(args.folder);
  std::string store = session.StoreId();
  std::string entry = folder.entryId;
  std::string top = session.TopFolderId();
  // The store is passed twice, once with the folder and once with the top folder, since both are
  // in the same file. For unmark, mark is false, the settings are at their false defaults and the
  // target is empty, so the same call clears what mark had set.
  if (!session.Tavmapi().WritePropertiesToFolder(store.data(), entry.data(), store.data(), top.data(), mark, args.excludeAttachments,
                               args.addInfo, args.includeSubfolders, target.data(), mark && args.skip)) {
    session.FailFolder(args.folder, mark ? "cannot mark the folder" : "cannot unmark the folder");
  }
  std::vector<std::string> listed = ReadList(session);
  const auto found = std::find(listed.begin(), listed.end(), folder.entryId);
  // An entry is added only on --list and only when missing, so marking twice does not list a
  // folder twice. Marking without --list leaves an existing entry alone, while unmark removes it
  // without needing a flag. The list is written back only when it changed.
  if (mark && args.list && found == listed.end()) {
    // This can invalidate found, which must not be used after it.
    listed.push_back(folder.entryId);
    WriteList(session, listed);
  } else if (!mark && found != listed.end()) {
    listed.erase(found);
    WriteList(session, listed);
  }
}

// Builds one JSON item per folder first and then prints either the items themselves or lines made
// from them, so both outputs rest on the same values.
void RunMarks(const MarkArgs& args) {
  const MarkSession session("marks", args.file);
  const std::vector<std::string> listed = ReadList(session);
  nlohmann::json folders = nlohmann::json::array();
  for (const MarkFolder& folder : session.Folders()) {
    std::string store = session.StoreId();
    std::string entry = folder.entryId;
    // Room for one digit and its terminator. The "0" set beforehand makes a flag that the call
    // leaves untouched read as off.
    char hollin[2] = "0", exclude[2] = "0", addInfo[2] = "0", include[2] = "0", noBackup[2] = "0";
    const std::string lastDateStored = ReadText(kPrHollinLastDate, session, folder);
    const std::string sizeStored = ReadText(kPrHollinFolderSize, session, folder);
    const std::string pstFile = ReadText(kPrHollinPstFile, session, folder);
    // Sized from the texts just read, with two bytes more for the terminator and one to spare, so
    // these reads must come before the call that fills the buffers. The item below takes its texts
    // from ReadText's results, not from these buffers.
    std::string lastDate(lastDateStored.size() + 2, '\0');
    std::string size(sizeStored.size() + 2, '\0');
    std::string pst(pstFile.size() + 2, '\0');
    session.Tavmapi().ReadPropertiesFromFolder(store.data(), entry.data(), hollin, exclude, addInfo, lastDate.data(), size.data(),
                             include, pst.data(), noBackup);
    const bool isListed = std::find(listed.begin(), listed.end(), folder.entryId) != listed.end();
    // A missing date and a stored "0" both count as no backup yet; the item then gets an empty
    // date and size 0, whatever size is stored.
    const bool backedUp = !lastDateStored.empty() && lastDateStored != "0";
    nlohmann::json item = {{"path", folder.path.empty() ? "/" : folder.path},
                           {"name", folder.name},
                           {"depth", folder.depth},
                           {"entry_id", folder.entryId},
                           {"marked", hollin[0] == '1'},
                           {"skip", noBackup[0] == '1'},
                           {"include_subfolders", include[0] == '1'},
                           {"exclude_attachments", exclude[0] == '1'},
                           {"add_info", addInfo[0] == '1'},
                           {"target", pstFile.empty() ? "" : HostPathFromWindowsText(pstFile)},
                           {"listed", isListed},
                           {"last_backup", backedUp ? BackupDateText(lastDateStored) : ""},
                           {"last_backup_size", backedUp && !sizeStored.empty() ? std::stoll(sizeStored) : 0}};
    folders.push_back(std::move(item));
  }
  if (args.json) {
    PrintJson({{"file", AbsoluteHostPath(args.file).string()}, {"folders", folders}});
    return;
  }
  for (const auto& f : folders) {
    // Two spaces per level, so a folder at depth 3 starts at column six.
    std::string line(static_cast<std::size_t>(f["depth"].get<int>()) * 2, ' ');
    line += f["depth"] == 0 ? std::string("(top folder)") : f["name"].get<std::string>();
    std::vector<std::string> marks;
    // "skip" takes the place of "marked", and a skip flag on an unmarked folder is not shown.
    if (f["marked"]) marks.push_back(f["skip"] ? "skip" : "marked");
    if (f["include_subfolders"]) marks.push_back("subfolders");
    if (f["exclude_attachments"]) marks.push_back("no attachments");
    if (f["add_info"]) marks.push_back("info");
    if (f["listed"]) marks.push_back("listed");
    if (!f["target"].get<std::string>().empty()) marks.push_back("to " + f["target"].get<std::string>());
    if (!marks.empty()) line += "  [" + fmt::format("{}", fmt::join(marks, ", ")) + "]";
    // The date is empty for a folder without a backup, which hides the size as well.
    if (!f["last_backup"].get<std::string>().empty()) {
      line += "  last backup " + f["last_backup"].get<std::string>() + ", " +
              BytesText(f["last_backup_size"].get<std::int64_t>());
    }
    std::cout << line << "\n";
  }
}

}  // namespace

void AddMarkCommands(CLI::App& app) {
  // The options write into this object and the callbacks read it during parsing, after this
  // function has returned; each callback's copy of the pointer keeps it alive until then.
  auto args = std::make_shared<MarkArgs>();
  CLI::App* mark = app.add_subcommand("mark", "Mark a folder of a PST file for backup, with its settings");
  mark->add_option("file", args->file, "PST file")->required();
  mark->add_option("folder", args->folder, "Folder path below the top folder, e.g. Inbox/Projects (\"/\": the top folder)")
      ->required();
  mark->add_flag("--include-subfolders", args->includeSubfolders, "Back up its subfolders with it");
  mark->add_flag("--exclude-attachments", args->excludeAttachments, "Drop attachments in the backup copies");
  mark->add_flag("--add-info", args->addInfo, "Write the date and size of each backup back onto the folder");
  mark->add_option("--target", args->target, "Backup PST file of this folder (default: the job's)");
  mark->add_flag("--skip", args->skip, "Mark the folder as not to be backed up");
  mark->add_flag("--list", args->list, "Also add it to the store's list of folders to back up, in order");
  mark->footer("Example: quarvel mark ~/mail/enron.pst Inbox --include-subfolders --add-info\n" + ExitStatusHelp());
  mark->callback([args] { RunMark(*args, true); });

  CLI::App* unmark = app.add_subcommand("unmark", "Remove a folder's marks (and its entry in the list)");
  unmark->add_option("file", args->file, "PST file")->required();
  unmark->add_option("folder", args->folder, "Folder path below the top folder")->required();
  unmark->footer("Example: quarvel unmark ~/mail/enron.pst Inbox\n" + ExitStatusHelp());
  unmark->callback([args] { RunMark(*args, false); });

  CLI::App* marks = app.add_subcommand("marks", "Show the folder tree with each folder's marks and last backup");
  marks->add_option("file", args->file, "PST file")->required();
  marks->add_flag("--json", args->json, "As JSON");
  marks->footer("Example: quarvel marks ~/mail/enron.pst --json\n" + ExitStatusHelp());
  marks->callback([args] { RunMarks(*args); });
}

}  // namespace quarvel::cli
