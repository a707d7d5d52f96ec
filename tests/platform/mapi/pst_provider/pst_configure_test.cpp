// ConfigureMsgService of the PST services: the sections it writes for a good file, and the
// files it refuses, each with its code and a reason.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pst_service_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

// Each test creates a message service, configures it on a PST path and checks the result code, the
// registry-style sections of the profile or the stores that a logon then lists. Data runs one way:
// CreateService gives the service's MAPIUID, Configure ties it to a file, MAPILogonEx on profile
// "Pst" fills _session, and the stores table yields the entry identifiers that OpenMsgStore takes.
// Configuration therefore comes before the logon in the tests that list stores. The last two tests
// add file locks, to see how an open store and a foreign writer shut each other out.
class PstConfigureTest : public PstServiceTest {};

// Goes from the service to its provider: the service's provider table holds the PR_PROVIDER_UID
// that names the second section to read.
TEST_F(PstConfigureTest, EnronWritesProviderAndServiceSections) {
  for (const char* kind : {"MSPST MS", "MSUPST MS"}) {
    SCOPED_TRACE(kind);
    const MAPIUID service = CreateService(kind);
    const std::string path = WindowsPath(quarvel::test::EnronPst());
    ASSERT_EQ(Configure(service, path), S_OK) << Provider(kind)->LastFailure();

    // A Unicode file: the service section holds the display name as Unicode text only.
    const std::string servicePath = SectionPath("Pst", service);
    // Value names are property tags in hex, type first: 001e3001 is type 001e (8-bit string) with
    // identifier 3001 (display name), and 001f3001 is the same property as Unicode.
    EXPECT_FALSE(ReadValue(servicePath, "001e3001").has_value());
    ASSERT_TRUE(ReadValue(servicePath, "001f3001").has_value());

    ComPtr<IMAPITable> providers;
    // AdminProviders takes a pointer to a non-const MAPIUID, so the const service is copied.
    MAPIUID uid = service;
    ComPtr<IProviderAdmin> admin;
    ASSERT_EQ(_services->AdminProviders(&uid, 0, admin.Out()), S_OK);
    ASSERT_EQ(admin->GetProviderTable(0, providers.Out()), S_OK);
    RowSet keep;
    auto rows = AllRows(providers.Get(), {PR_PROVIDER_UID}, &keep);
    // An ASSERT, because rows[0][0] is read next and must exist.
    ASSERT_EQ(rows.size(), 1u);
    const std::string providerPath = SectionPath("Pst", UidOf(rows[0][0]));
    auto storedPath = ReadValue(providerPath, "001e6700");
    ASSERT_TRUE(storedPath.has_value());
    EXPECT_EQ(storedPath->Text(), path);
    // Type 0102 is binary and 0fff is the entry identifier, the value a store is later opened by.
    auto entryId = ReadValue(providerPath, "01020fff");
    ASSERT_TRUE(entryId.has_value());
    EXPECT_GT(entryId->data.size(), 36u);
    // The provider section does hold an 8-bit name, unlike the service section checked above.
    EXPECT_TRUE(ReadValue(providerPath, "001e3001").has_value());
  }
}

// Two services of different kinds on one file must list equal entry identifiers, so the identifier
// may depend on neither the service nor its kind.
TEST_F(PstConfigureTest, SameFileGivesSameStoreIdentifier) {
  const std::string path = WindowsPath(quarvel::test::EnronPst());
  const MAPIUID first = CreateService("MSUPST MS");
  ASSERT_EQ(Configure(first, path), S_OK);
  ASSERT_EQ(Configure(first, path), S_OK);  // configuring again on the same file succeeds
  const MAPIUID second = CreateService("MSPST MS");
  ASSERT_EQ(Configure(second, path), S_OK);
  ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_ENTRYID, PR_MDB_PROVIDER}, &keep);
  // Three Configure calls but two rows: the repeated call on the first service must not add
  // another store.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(BytesOf(rows[0][0]), BytesOf(rows[1][0]));
  EXPECT_EQ(BytesOf(rows[0][1]), Bytes(MSPST_UID_PROVIDER.ab, MSPST_UID_PROVIDER.ab + 16));
}

TEST_F(PstConfigureTest, RefusedFilesFailWithCodeAndReason) {
  const std::filesystem::path dir = TempDir();
  const auto notPst = dir / "notes.pst";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is configured.
  std::ofstream(notPst) << "These are plain notes, not a personal folders file.\n";
  // A copy of enron cut short inside its B-trees.
  const auto damaged = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "damaged.pst");
  // The first 4096 bytes stay, so the file still begins as a PST does and must be refused as
  // damaged, not as a foreign file.
  std::filesystem::resize_file(damaged, 4096);
  const auto passworded = quarvel::test::CopyInto(quarvel::test::SharedFixture("passworded.pst"), dir, "pw.pst");

  struct Case {
    std::string path;
    HRESULT expect;
    // Text that must occur somewhere in LastFailure, not the whole message. It tells apart cases
    // that share a code, such as the two with MAPI_E_CORRUPT_STORE.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {WindowsPath(notPst), MAPI_E_CORRUPT_STORE, "not a PST file"},
      {WindowsPath(damaged), MAPI_E_CORRUPT_STORE, "damaged"},
      {WindowsPath(passworded), MAPI_E_NO_ACCESS, "password"},
      {WindowsPath(dir / "no-such-folder" / "new.pst"), MAPI_E_NOT_FOUND, "could not be created"},
      {"Q:\\unmapped\\x.pst", MAPI_E_NOT_FOUND, "names no file"},
      {"", MAPI_E_INVALID_PARAMETER, "PR_PST_PATH_A"},
  };
  // One service takes every case in turn, so the empty stores table at the end covers all the
  // refusals together.
  const MAPIUID service = CreateService("MSUPST MS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Configure(service, c.path), c.expect);
    EXPECT_NE(Provider()->LastFailure().find(c.reason), std::string::npos) << Provider()->LastFailure();
  }
  // Nothing was configured: the profile lists no store.
  ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
  // Starts at a wrong value, so a call that returned S_OK without writing the count would fail the
  // check for 0.
  ULONG count = 99;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

// Here only the file is missing, while its folder exists. The service kind picks the format, seen
// in which display name value is written: 001e3001 for "MSPST MS", 001f3001 for "MSUPST MS".
TEST_F(PstConfigureTest, MissingFileIsCreatedInTheServicesFormat) {
  const std::filesystem::path dir = TempDir();
  struct Case {
    const char* kind;
    const char* file;
    const char* nameValue;   // the service section's display name value
    const char* otherValue;  // the one it must not hold
  };
  const std::vector<Case> cases = {{"MSPST MS", "ansi.pst", "001e3001", "001f3001"},
                                   {"MSUPST MS", "unicode.pst", "001f3001", "001e3001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto file = dir / c.file;
    const MAPIUID service = CreateService(c.kind);
    ASSERT_EQ(Configure(service, WindowsPath(file)), S_OK) << Provider(c.kind)->LastFailure();
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(ReadValue(SectionPath("Pst", service), c.nameValue).has_value());
    EXPECT_FALSE(ReadValue(SectionPath("Pst", service), c.otherValue).has_value());
    // Configuring again opens the file made the first time.
    const auto size = std::filesystem::file_size(file);
    ASSERT_EQ(Configure(service, WindowsPath(file)), S_OK);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    // An independent reader takes the new file.
    const auto out = dir / (std::string(c.file) + ".readpst");
    // readpst writes into an existing directory and does not make it.
    std::filesystem::create_directories(out);
    // The quotes keep a path with spaces in one piece. The tool must be installed: the shell's
    // status for an unknown command is not 0 and fails the test.
    const std::string command = "readpst -q -o '" + out.string() + "' '" + file.string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The new stores open through a logon, each with an empty top folder.
  ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_ENTRYID}, &keep);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // Only a reference: the bytes behind id.lpb belong to the row, so rows and keep must outlive
    // the loop.
    const SBinary& id = row[0].Value.bin;
    ComPtr<IMsgStore> store;
    ASSERT_EQ(_session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, store.Out()), S_OK);
    Buffer<SPropValue> top;
    ASSERT_EQ(HrGetOneProp(store.Get(), PR_IPM_SUBTREE_ENTRYID, top.Out()), S_OK);
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    ASSERT_EQ(store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb), nullptr, 0, &type,
                               unk.Out()),
              S_OK);
    Buffer<SPropValue> count;
    // These casts are unchecked and hold only because the entry identifier opened is that of a
    // folder.
    ASSERT_EQ(HrGetOneProp(static_cast<IMAPIProp*>(static_cast<IMAPIFolder*>(unk.Get())), PR_CONTENT_COUNT, count.Out()), S_OK);
    EXPECT_EQ(count->Value.l, 0);
  }
}

TEST_F(PstConfigureTest, AStoreOpenForWritingKeepsOtherProcessesOut) {
  const std::filesystem::path dir = TempDir();
  const auto file = dir / "written.pst";
  const MAPIUID service = CreateService("MSUPST MS");
  ASSERT_EQ(Configure(service, WindowsPath(file)), S_OK);
  ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_ENTRYID}, &keep);
  ASSERT_EQ(rows.size(), 1u);
  const SBinary& id = rows[0][0].Value.bin;
  ComPtr<IMsgStore> store;
  ASSERT_EQ(_session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MDB_WRITE, store.Out()), S_OK);
  // Another process can take no lock on the file, not even a reader's.
  const auto tryLock = [&](short type) {
    // The child opens the file itself, as a lock conflicts only between separate open file
    // descriptions. It leaves by _exit, so no test teardown or inherited stream buffer runs twice.
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      // Zeroed fields matter: start 0 and length 0 cover the whole file, and F_OFD_SETLK requires
      // l_pid to be 0.
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A failed open also counts as no lock. The final EXPECT_TRUE rules that reading out, since
    // the same open succeeds there.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // Read locks can coexist, so a refused one shows that the store holds a write lock.
  EXPECT_FALSE(tryLock(F_RDLCK));
  // In this process the file is shared: configuring it again uses the open file.
  EXPECT_EQ(Configure(service, WindowsPath(file)), S_OK);
  // The session stays logged on, so the lock must end with the store, not with the session.
  store.Reset();
  EXPECT_TRUE(tryLock(F_RDLCK));
}

// The reverse case: the writer is elsewhere. Configuring and listing come before the lock is
// taken, since id is needed to try OpenMsgStore under it.
TEST_F(PstConfigureTest, FileWrittenByAnotherProcessIsRefused) {
  const std::filesystem::path dir = TempDir();
  const auto file = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "busy.pst");
  // Taken before the first Configure, so the comparison at the end covers configuring, both
  // refusals and the read-only open.
  const std::string before = quarvel::test::Sha256OfFile(file);
  const MAPIUID service = CreateService("MSUPST MS");
  ASSERT_EQ(Configure(service, WindowsPath(file)), S_OK);
  ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_ENTRYID}, &keep);
  ASSERT_EQ(rows.size(), 1u);
  const SBinary& id = rows[0][0].Value.bin;

  // An exclusive open-file-description lock, as a writer elsewhere holds it.
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(Configure(service, WindowsPath(file)), MAPI_E_BUSY);
  EXPECT_NE(Provider()->LastFailure().find("in use by another process"), std::string::npos) << Provider()->LastFailure();
  ComPtr<IMsgStore> store;
  EXPECT_EQ(_session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MDB_WRITE, store.Out()),
            MAPI_E_BUSY);
  // A refused open must hand back no object; the same pointer is filled by the next open.
  EXPECT_FALSE(store);
  ::close(fd);

  // Closing fd dropped the write lock, and without MDB_WRITE the store opens for reading.
  EXPECT_EQ(_session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, store.Out()), S_OK);
  // While this process reads the file, a writer elsewhere cannot lock it.
  const int writer = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // F_OFD_SETLK does not wait: a conflict returns -1 at once. The same write lock request
  // succeeded earlier, when no store was open.
  EXPECT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), -1);
  ::close(writer);
  // Released before hashing, so that anything written on closing would show too.
  store.Reset();
  EXPECT_EQ(quarvel::test::Sha256OfFile(file), before);
}

}  // namespace
}  // namespace mapi::test
