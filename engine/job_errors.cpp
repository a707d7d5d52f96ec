/*
 * Builds the job's error messages from paths, profile names and result codes. Two of the texts for
 * a source that could not be opened also ask InUseNote whether another process holds the file.
 */
#include "engine/job_errors.h"

#include "engine/hex_text.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/files.h"

namespace QuarvelBackup::ErrorTexts {

std::string CreateProfile(const std::string& profileName) {
  return "Can not create the temporary '" + profileName + "' profile.";
}

std::string InUseNote(const std::string& path, HRESULT result) {
  // The busy code is tested first, so the file itself is probed only for other results; with the
  // default S_OK the probe alone decides.
  return result == MAPI_E_BUSY || win32::FileInUse(path) ? " The file is in use by another process." : "";
}

std::string AddSourcePst(const std::string& path, const std::string& profileName, HRESULT result) {
  return "Can not add the pst file " + path + " to '" + profileName + "' profile." + InUseNote(path, result);
}

std::string CannotOpenFileOf(const std::string& path, HRESULT result) {
  const std::string note = InUseNote(path, result);
  // The path is added only together with the note, which brings its own leading space: "err :
  // 80070020: C:\a.pst The file is in use by another process."
  return note.empty() ? CannotOpenFile(result) : CannotOpenFile(result) + ": " + path + note;
}

std::string CannotOpenFile(HRESULT result) {
  return "Cannot open the specified file, err : " + HexResult(result);
}

std::string FileNotAddedToProfile(const std::string& path) {
  return "The file can not be added to the profile : " + path;
}

std::string SourceAndTargetSame(const std::string& sourcePath) {
  return "The source PST file and target PST file have are the same file : " + sourcePath;
}

std::string TargetStoreNotRetrieved(HRESULT result) {
  // The two escaped bytes are the degree sign in UTF-8.
  return "The target MsgStore LPMDB wasn't retrieved... Error n\xC2\xB0 " + HexResult(result);
}

std::string AlreadyUnicode(HRESULT result) {
  return "The source PST file is already in outlook 2003 format (UNICODE)" + HexResult(result);
}

std::string NotEnoughFreeSpace(const std::string& targetDirectory) {
  // For "D:\Backup" find returns 2, giving "'D:'"; without a backslash it returns npos and substr
  // keeps the whole text.
  return "'" + targetDirectory.substr(0, targetDirectory.find('\\')) + "'";
}

}  // namespace QuarvelBackup::ErrorTexts
