// FolderParams: the backup settings of one source folder, as its marking properties give them.
// A new record has no target file and every flag false. Never written back to the store.
#pragma once

#include <string>

namespace QuarvelBackup {

struct FolderParams {
  // PR_HOLLIN_PSTFILE: path of the target PST file; empty selects the job's default target.
  std::string _PSTTarget;
  // PR_HOLLIN_INCLUDESUB: the backup descends into the subfolders.
  bool _recurseSubFolders = false;
  // PR_HOLLIN_NOBACKUP: the folder is skipped.
  bool _noBackup = false;
  // PR_HOLLIN_EXCLUDEATT: the target copies lose their attachments.
  bool _deleteAttachments = false;
  // PR_HOLLIN_ADDINFO: date and size of the backup are written back onto the source folder.
  bool _addInfos = false;
  // PR_HOLLIN: the folder carries its own mark.
  bool _hollin = false;
};

}  // namespace QuarvelBackup
