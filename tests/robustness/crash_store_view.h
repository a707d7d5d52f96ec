// What the robustness tests read of a PST file after a job was killed or failed: the problems
// the node database and store checks find, and the messages of each folder, for comparing a
// source before and after a job and a target against its source.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarvel::test {

// Every problem the node database check and the store check find; empty when the file is sound.
// A file that cannot be opened gives one problem.
std::vector<std::string> PstProblems(const std::filesystem::path& file);

// One line per problem, for failure messages.
std::string JoinLines(const std::vector<std::string>& lines);

struct FolderMessages {
  // Per message: subject and body, which a copy keeps (sorted; repeated when messages repeat).
  std::vector<std::string> texts;
  // Per message: a digest of every stored property value, its recipients and its attachments'
  // data (sorted), which change when anything of the message changes.
  std::vector<std::string> digests;
};

// The messages of every folder below the top folder, by folder path ("Inbox/Old"). Throws
// std::runtime_error naming the file and the fault when the file cannot be read.
std::map<std::string, FolderMessages> ReadFolderMessages(const std::filesystem::path& file);

// What of `source` is missing in `target`: each folder path of the source whose messages (by
// subject and body) are not all in the target's folder of that path. Repeats in the target are
// allowed.
std::vector<std::string> MissingInTarget(const std::map<std::string, FolderMessages>& source,
                                         const std::map<std::string, FolderMessages>& target);

// What a source lost or changed of its messages since `before` was read: each folder path that
// is gone, and each folder whose messages (by their digests) differ. Empty when all is as it was.
std::vector<std::string> ChangedMessages(const std::map<std::string, FolderMessages>& before,
                                         const std::map<std::string, FolderMessages>& now);

// Every problem of the file as PstProblems gives them, then its message changes since `before`;
// empty when the file is sound and its messages are those of `before`.
std::vector<std::string> DamageSince(const std::filesystem::path& file,
                                     const std::map<std::string, FolderMessages>& before);

// The whole content of a text file ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& file);

// True in the AddressSanitizer build (or when QUARVEL_SANITIZED is set), where the kill loops
// run fewer rounds: every job and call there is several times slower.
bool SanitizedBuild();

}  // namespace quarvel::test
