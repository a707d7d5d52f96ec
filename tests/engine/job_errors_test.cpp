/*
 * Checks the text that each engine exception hands to the host, and the hexadecimal form of result
 * codes used in some of those texts. A table pairs a function that raises one exception with the
 * text expected from it, and a single loop runs all the rows. The raising function catches the
 * error as std::runtime_error, the way a host would, and passes its text back for comparison.
 * Texts are compared in full, so a change of wording, punctuation or spacing in the engine needs
 * the same change here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/hex_text.h"
#include "engine/job_errors.h"
#include "platform/mapi/mapi_errors.h"

namespace QuarvelBackup {
namespace {

// Raises the error and returns its text, checking that the host can catch it as the standard
// library's runtime_error.
template <typename Error, typename... Args>
std::function<std::string()> Raise(Args... args) {
  // The arguments are captured by copy because the function runs only later, in the loop, when
  // Raise has long returned. String literals arrive as pointers, which stay valid for the whole
  // program.
  return [=] {
    try {
      throw Error(args...);
    } catch (const std::runtime_error& error) {
      // Catching by reference keeps the thrown object's real type, so the cast succeeds only if it
      // is Error or derived from it. Catching by value would cut it down to runtime_error.
      EXPECT_NE(dynamic_cast<const Error*>(&error), nullptr);
      return std::string(error.what());
    }
  };
}

TEST(JobErrors, EachClassCarriesItsText) {
  const struct {
    const char* name;
    // Each Raise call yields a lambda of a different type; std::function gives them one type, so
    // they fit in the same array.
    std::function<std::string()> raise;
    // Some expected texts show how a value is derived. For free space, D:\Save gives 'D:', the
    // part before the backslash, while Save has no backslash and is kept whole.
    std::string text;
  } cases[] = {
      {"HaltJobException", Raise<HaltJobException>(), "The backup has been stopped"},
      {"CannotInitializeMAPIException",
       Raise<CannotInitializeMAPIException>(HexResult(MAPI_E_LOGON_FAILED)), "80040111"},
      {"CreateProfileException",
       Raise<CreateProfileException>(ErrorTexts::CreateProfile("QUARVEL_PROFILE_1")),
       "Can not create the temporary 'QUARVEL_PROFILE_1' profile."},
      {"CannotAddPSTFileException (open)",
       Raise<CannotAddPSTFileException>(ErrorTexts::CannotOpenFile(MAPI_E_NOT_FOUND)),
       "Cannot open the specified file, err : 8004010F"},
      {"CannotAddPSTFileException (target)",
       Raise<CannotAddPSTFileException>(ErrorTexts::FileNotAddedToProfile("D:\\b\\a.pst")),
       "The file can not be added to the profile : D:\\b\\a.pst"},
      {"AddSourcePSTException",
       Raise<AddSourcePSTException>(ErrorTexts::AddSourcePst("C:\\a.pst", "P")),
       "Can not add the pst file C:\\a.pst to 'P' profile."},
      {"AddSourcePSTException (none)", Raise<AddSourcePSTException>(ErrorTexts::kNoPstSource),
       "No PST source given"},
      {"CanNotCreateBackupDirectoryException", Raise<CanNotCreateBackupDirectoryException>("D:\\b"),
       "D:\\b"},
      {"CannotGetMAPISessionException",
       Raise<CannotGetMAPISessionException>(ErrorTexts::kSessionNotRetrieved),
       "The MAPI session can not be retrieved"},
      {"MigrateFileAlreadyExistsException", Raise<MigrateFileAlreadyExistsException>("C:\\a_2003.pst"),
       "C:\\a_2003.pst"},
      {"CanNotDeleteBackupFileException", Raise<CanNotDeleteBackupFileException>("x"), "x"},
      {"CanNotCopyOriginalFileException", Raise<CanNotCopyOriginalFileException>("y"), "y"},
      {"NotEnoughFreeSpaceException",
       Raise<NotEnoughFreeSpaceException>(ErrorTexts::NotEnoughFreeSpace("D:\\Save")), "'D:'"},
      {"NotEnoughFreeSpaceException (no backslash)",
       Raise<NotEnoughFreeSpaceException>(ErrorTexts::NotEnoughFreeSpace("Save")), "'Save'"},
      {"ErrorWhileGettingFolderBackupStatusPSTException",
       Raise<ErrorWhileGettingFolderBackupStatusPSTException>(ErrorTexts::kFolderBackupStatus),
       "An error occured while reading the folder backup property."},
      {"ErrorBackupFolderRoutinesFailureException",
       Raise<ErrorBackupFolderRoutinesFailureException>(ErrorTexts::kBackupFolderRoutines),
       "An error occured while backuping folders."},
      {"SourceAndTargetAreSameFile",
       Raise<SourceAndTargetAreSameFile>(ErrorTexts::SourceAndTargetSame("C:\\a.pst")),
       "The source PST file and target PST file have are the same file : C:\\a.pst"},
      {"ErrorWhileEmptyingTargetPSTException",
       Raise<ErrorWhileEmptyingTargetPSTException>(ErrorTexts::kEmptyingTarget),
       "A problem occured while trying to empty the target PST file."},
      {"ErrorWhileInsertingTargetPSTToProfileException",
       Raise<ErrorWhileInsertingTargetPSTToProfileException>(ErrorTexts::kInsertingTarget),
       "A problem occured while trying to add a target PST to the profile."},
      {"CannotGetMAPIMsgStorePtrException",
       Raise<CannotGetMAPIMsgStorePtrException>(ErrorTexts::TargetStoreNotRetrieved(E_FAIL)),
       "The target MsgStore LPMDB wasn't retrieved... Error n\xC2\xB0 80004005"},
      {"SourcePSTAlreadyInUNICODEFormatException",
       Raise<SourcePSTAlreadyInUNICODEFormatException>(ErrorTexts::AlreadyUnicode(E_INVALIDARG)),
       "The source PST file is already in outlook 2003 format (UNICODE)80070057"},
      {"ErrorRenamingNewPersonalFolderNameException",
       Raise<ErrorRenamingNewPersonalFolderNameException>(),
       "Exception of type 'ErrorRenamingNewPersonalFolderNameException' was thrown."},
      {"CanNotAddPSTSourceException", Raise<CanNotAddPSTSourceException>("a"), "a"},
      {"CanNotCopyFolderException", Raise<CanNotCopyFolderException>("b"), "b"},
      {"PSTDoesNotExistException", Raise<PSTDoesNotExistException>("c"), "c"},
      {"PSTNotAccessibleException", Raise<PSTNotAccessibleException>("d"), "d"},
      {"ErrorCountElementsRoutinesFailureException",
       Raise<ErrorCountElementsRoutinesFailureException>("e"), "e"},
      {"CannotAddPSTToProfile", Raise<CannotAddPSTToProfile>("f"), "f"},
      {"DeleteProfileException", Raise<DeleteProfileException>("g"), "g"},
  };
  // The name goes into the failure message because some classes appear in more than one row, with
  // different texts.
  for (const auto& c : cases) EXPECT_EQ(c.raise(), c.text) << c.name;
}

TEST(HexResult, IsUpperCaseWithoutPrefixOrLeadingZeros) {
  EXPECT_EQ(HexResult(MAPI_E_LOGON_FAILED), "80040111");
  // Zero still gives one digit, not an empty text.
  EXPECT_EQ(HexResult(0), "0");
  EXPECT_EQ(HexResult(0x1A), "1A");
  // A negative code is written as its 32-bit pattern: -1 has all bits set, which makes eight F
  // digits and no minus sign.
  EXPECT_EQ(HexResult(-1), "FFFFFFFF");
}

}  // namespace
}  // namespace QuarvelBackup
