/*
 * Runs the Win32 file, directory, attribute and disk-space calls on real files in a temporary home
 * and checks the outcome from the host side. Tests build a host path under the fixture's
 * directory, turn it into Windows text with Win, make the call, then look at the file with plain
 * C++ or POSIX means. GetLastError must be read before the next call can replace it. The sharing
 * tests need a second process: it takes the file, signals that it is ready and holds on until
 * released, so the parent's attempts fall between those two points.
 */
#include "platform/win32/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/last_error.h"
#include "platform/win32/paths.h"
#include "tests/platform/win32/child_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using quarvel::test::ChildProcess;
using quarvel::test::Home;

// The Windows text (Z: form) of a host path.
std::string Win(const fs::path& host) { return win32::WindowsPathFromHost(host.string()).value(); }

// Replaces earlier content. The stream closes on return, so the bytes are in the file before a
// test opens it through Win32. The parent directory must already exist.
void WriteHostFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Copies the bytes unchanged, white space included. A missing file gives an empty string too, so
// tests that care about existence ask for it separately.
std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The caller owns the raw handle. Failure is INVALID_HANDLE_VALUE, not null, and the last error is
// left for the test to read.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class Files : public testing::Test {
 protected:
  // Runs before each test; drive_c is not made here, so tests that write there from the host side
  // create it themselves.
  void SetUp() override {
    dir = Home() / "files";
    fs::create_directories(dir);
  }
  fs::path dir;
};

TEST_F(Files, WriteSeekReadAndSize) {
  const std::string path = Win(dir / "a.bin");
  win32::UniqueHandle file(Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(file) << win32::LastErrorText();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), "hello world", 11, &written, nullptr));
  EXPECT_EQ(written, 11u);
  // The write left the position at 11; offset 6 is the "w" of "world".
  EXPECT_EQ(SetFilePointer(file.get(), 6, nullptr, FILE_BEGIN), 6u);
  char buffer[16] = {};
  DWORD read = 0;
  // Asks for 16 bytes with 5 left: a short read succeeds and reports the smaller count. The next
  // read, at the end, succeeds with 0.
  ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buffer, read), "world");
  ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);  // end of file
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
  EXPECT_EQ(size.QuadPart, 11);
  // Starts at a value other than 0 to prove that the call fills in the high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file.get(), &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(FlushFileBuffers(file.get()));
  // 11 - 5 = 6, then one step back gives 5. SetEndOfFile cuts at the current position, which
  // leaves "hello".
  EXPECT_EQ(SetFilePointer(file.get(), -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(file.get(), -1, nullptr, FILE_CURRENT), 5u);
  EXPECT_TRUE(SetEndOfFile(file.get()));
  file.reset();
  EXPECT_EQ(ReadHostFile(dir / "a.bin"), "hello");
}

TEST_F(Files, TraceFileAppendPattern) {
  // The folder-property library's trace file: open an existing file for writing without sharing,
  // seek to its end, append.
  fs::create_directories(Home() / "drive_c");
  WriteHostFile(Home() / "drive_c" / "TAVMAPI.txt", "line 1\n");
  for (const char* line : {"line 2\n", "line 3\n"}) {
    // Sharing is 0, so the handle must be closed in each pass or the next open would fail with a
    // sharing violation.
    HANDLE file = CreateFileA("C:\\TAVMAPI.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << win32::LastErrorText();
    // A new handle starts at position 0; without this seek each line would overwrite the start of
    // the file.
    ASSERT_NE(SetFilePointer(file, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    EXPECT_TRUE(CloseHandle(file));
  }
  EXPECT_EQ(ReadHostFile(Home() / "drive_c" / "TAVMAPI.txt"), "line 1\nline 2\nline 3\n");
}

TEST_F(Files, TraceFileIsNeverCreatedByOpenExisting) {
  HANDLE file = CreateFileA("C:\\TAVMAPI.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  // File not found, and not path not found: the drive resolves and only the file is absent.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(Home() / "drive_c" / "TAVMAPI.txt"));
}

TEST_F(Files, DispositionsAndTheirErrors) {
  const std::string path = Win(dir / "d.txt");
  // A missing file and a missing parent directory give different errors.
  EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Open(Win(dir / "missing" / "d.txt"), GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  win32::UniqueHandle created(Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS));
  ASSERT_TRUE(created);
  // OPEN_ALWAYS succeeds either way, and the last error tells which case it was: ERROR_SUCCESS for
  // a new file, ERROR_ALREADY_EXISTS for one that was there.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  WriteFile(created.get(), "abc", 3, nullptr, nullptr);
  // Opened without sharing, so it has to be closed before the file can be opened again.
  created.reset();

  win32::UniqueHandle opened(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS));
  ASSERT_TRUE(opened);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  opened.reset();
  EXPECT_EQ(ReadHostFile(dir / "d.txt"), "abc");

  // As a failure the code is ERROR_FILE_EXISTS, while the dispositions that accept an existing
  // file report ERROR_ALREADY_EXISTS with a valid handle.
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  win32::UniqueHandle truncated(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  truncated.reset();
  EXPECT_EQ(fs::file_size(dir / "d.txt"), 0u);

  // Truncating needs GENERIC_WRITE, so this fails on its arguments and not on the file. A
  // disposition of 0 is no valid value either.
  EXPECT_EQ(Open(path, GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Open(path, GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Files, FailuresNameTheCallAndThePath) {
  // No drive Q: is mapped, so the failure concerns the path and not the file.
  EXPECT_EQ(Open("Q:\\nowhere.pst", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_NE(win32::LastErrorText().find("CreateFileA 'Q:\\nowhere.pst'"), std::string::npos) << win32::LastErrorText();

  const std::string path = Win(dir / "absent.pst");
  EXPECT_EQ(Open(path, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  const std::string text = win32::LastErrorText();
  EXPECT_NE(text.find(path), std::string::npos) << text;
  // The message carries the host path as well as the Windows one, so a user can find the file
  // under either.
  EXPECT_NE(text.find((dir / "absent.pst").string()), std::string::npos) << text;
  EXPECT_NE(text.find("cannot find the file"), std::string::npos) << text;
}

TEST_F(Files, HandleAccessIsEnforced) {
  WriteHostFile(dir / "r.txt", "data");
  win32::UniqueHandle reader(Open(Win(dir / "r.txt"), GENERIC_READ, FILE_SHARE_READ));
  ASSERT_TRUE(reader);
  DWORD n = 0;
  // The access asked for at open limits the handle, whatever the file's own permissions allow.
  EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Flushing counts as a write operation and needs a handle opened for writing.
  EXPECT_FALSE(FlushFileBuffers(reader.get()));
  win32::UniqueHandle writer(Open(Win(dir / "w.txt"), GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(writer);
  char c;
  EXPECT_FALSE(ReadFile(writer.get(), &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, DirectoriesDoNotOpenAsFiles) {
  EXPECT_EQ(Open(Win(dir), GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  // On Windows a directory opens only with FILE_FLAG_BACKUP_SEMANTICS, which Open does not pass.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, SeekingBeforeTheStartFails) {
  win32::UniqueHandle file(Open(Win(dir / "s"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(file);
  // INVALID_SET_FILE_POINTER is 0xFFFFFFFF, which can also be the low half of a real position, so
  // only the last error settles that this failed.
  EXPECT_EQ(SetFilePointer(file.get(), -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
}

TEST_F(Files, PositionsBeyondFourGigabytes) {
  win32::UniqueHandle file(Open(Win(dir / "big"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(file);
  // The high half counts units of 2^32, so the target is 4294967296 + 16 = 4294967312. The call
  // returns the low half, 16, and writes the high half back.
  LONG high = 1;  // 4 GiB + 16
  EXPECT_EQ(SetFilePointer(file.get(), 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(SetEndOfFile(file.get()));  // sparse
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(file.get(), &sizeHigh), 16u);
  EXPECT_EQ(sizeHigh, 1u);
  // Without a high part, a position beyond 32 bits fails.
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  LARGE_INTEGER distance{};
  // From the end, 4294967312 - 16 = 4294967296, a position that SetFilePointerEx returns whole, in
  // 64 bits.
  distance.QuadPart = -16;
  LARGE_INTEGER position{};
  ASSERT_TRUE(SetFilePointerEx(file.get(), distance, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 4294967296LL);
}

TEST_F(Files, InvalidHandles) {
  DWORD n = 0;
  char c = 0;
  // Both INVALID_HANDLE_VALUE and null are refused with the same error, as is a handle that has
  // been closed.
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE file = Open(Win(dir / "h"), GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_FALSE(CloseHandle(file));  // a closed handle stays invalid
  EXPECT_FALSE(WriteFile(file, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- sharing ----

TEST_F(Files, ExclusiveOpenFailsWhileAnotherProcessHoldsTheFile) {
  WriteHostFile(dir / "held.pst", "pst");
  const std::string path = Win(dir / "held.pst");
  // The child opens the file itself, so the hold belongs to another process. It signals only after
  // the open has succeeded; 1 means it never got the file.
  ChildProcess child([&](ChildProcess& self) {
    HANDLE held = Open(path, GENERIC_READ | GENERIC_WRITE, 0);
    if (held == INVALID_HANDLE_VALUE) return 1;
    self.SignalReady();
    self.WaitForRelease();
    CloseHandle(held);
    return 0;
  });
  ASSERT_TRUE(child.WaitReady());

  EXPECT_EQ(Open(path, GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_NE(win32::LastErrorText().find("in use by another process"), std::string::npos) << win32::LastErrorText();
  EXPECT_NE(win32::LastErrorText().find(path), std::string::npos) << win32::LastErrorText();
  // The probe's second try, reading only without sharing, fails too; so does a shared reader.
  EXPECT_EQ(Open(path, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Offering full sharing does not help: the holder allowed none, and both sides have to agree.
  EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Nor can it be deleted, moved or copied meanwhile.
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA(path.c_str(), Win(dir / "moved.pst").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The source cannot be read, and the check below shows that the refused copy leaves no empty
  // destination behind.
  EXPECT_FALSE(CopyFileA(path.c_str(), Win(dir / "copy.pst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(fs::exists(dir / "copy.pst"));

  child.Release();
  // Once the child has ended its handle is closed, so the open that follows cannot race with the
  // release.
  EXPECT_EQ(child.Join(), 0);
  win32::UniqueHandle after(Open(path, GENERIC_READ | GENERIC_WRITE, 0));
  EXPECT_TRUE(after) << win32::LastErrorText();
}

TEST_F(Files, ExclusiveOpenFailsWhileThePstProviderHoldsTheFile) {
  // The PST library's scheme: F_OFD_SETLK with F_RDLCK while reading, F_WRLCK while writing.
  WriteHostFile(dir / "store.pst", "pst");
  const std::string path = Win(dir / "store.pst");
  // A provider that reads and one that writes refuse exclusive opens alike; they differ only for a
  // reader that shares reading.
  for (short type : {static_cast<short>(F_RDLCK), static_cast<short>(F_WRLCK)}) {
    SCOPED_TRACE(type == F_RDLCK ? "F_RDLCK" : "F_WRLCK");
    ChildProcess child([&](ChildProcess& self) {
      // A read lock needs a descriptor open for reading, a write lock one open for writing.
      const int fd = open((dir / "store.pst").c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      // Zeroed start and length, with SEEK_SET, cover the whole file however long it grows.
      // F_OFD_SETLK also requires l_pid to be 0.
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) return 1;
      self.SignalReady();
      self.WaitForRelease();
      close(fd);
      return 0;
    });
    ASSERT_TRUE(child.WaitReady());
    EXPECT_EQ(Open(path, GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Open(path, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    win32::UniqueHandle reader(Open(path, GENERIC_READ, FILE_SHARE_READ));
    EXPECT_EQ(reader.valid(), type == F_RDLCK);  // readers share with a reading provider only
    // Closed before the child of the next pass tries for its write lock, which this reader would
    // block.
    reader.reset();
    child.Release();
    EXPECT_EQ(child.Join(), 0);
  }
}

TEST_F(Files, OurLocksAreThoseThePstProviderSees) {
  WriteHostFile(dir / "probe.pst", "pst");
  // The reverse of the test above: here the Win32 side holds the file and the child probes it with
  // the provider's own lock calls.
  win32::UniqueHandle held(Open(Win(dir / "probe.pst"), GENERIC_READ, FILE_SHARE_READ));
  ASSERT_TRUE(held);
  ChildProcess child([&](ChildProcess&) {
    // Open for both reading and writing, because both kinds of lock are tried on it.
    const int fd = open((dir / "probe.pst").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const bool readOk = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    // Asking again on the same descriptor would turn its own read lock into a write lock, so a
    // refusal can only come from the parent's handle.
    lock.l_type = F_WRLCK;
    const bool writeRefused = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) != 0;
    return readOk && writeRefused ? 0 : 1;
  });
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(Files, TwoHandlesOfOneProcessShareAsWindowsDoes) {
  WriteHostFile(dir / "s.txt", "x");
  const std::string path = Win(dir / "s.txt");
  {
    // Plain F_SETLK locks belong to the process and could not tell two of its handles apart, so
    // this behaviour needs something finer. Each block closes its handles before the next begins.
    win32::UniqueHandle a(Open(path, GENERIC_READ, FILE_SHARE_READ));
    win32::UniqueHandle b(Open(path, GENERIC_READ, FILE_SHARE_READ));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    // Reading would be fine, but the open handles share only reading and this one also wants to
    // write.
    EXPECT_EQ(Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  {
    win32::UniqueHandle a(Open(path, GENERIC_READ | GENERIC_WRITE, 0));
    ASSERT_TRUE(a);
    // The new open allows everything, but the first handle shares nothing.
    EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  }
  {
    win32::UniqueHandle a(Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    win32::UniqueHandle b(Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
  }
}

TEST_F(Files, ReadOnlyFileOpensForReadingWithoutSharing) {
  // Root may write any file: then the check runs in a child that is the user "nobody".
  const fs::path shared = quarvel::test::MakeTempDir();
  // The test's home holds the directory: the other user must be able to pass through it.
  fs::permissions(quarvel::test::Home(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  // Mode 0755: the other user can list and enter the directory but not change it.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  WriteHostFile(shared / "ro.pst", "pst");
  // Mode 0444 takes write access from the owner too, so the check also holds when the tests run as
  // an ordinary user who owns the file.
  fs::permissions(shared / "ro.pst", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string path = Win(shared / "ro.pst");
  // Returns the number of the step that failed, or 0. In the root case this becomes the child's
  // result.
  auto check = [&]() -> int {
    if (Open(path, GENERIC_READ | GENERIC_WRITE, 0) != INVALID_HANDLE_VALUE) return 1;
    // Must be access denied, not a sharing violation: a caller can then tell a read-only file from
    // one in use, and try again for reading only.
    if (GetLastError() != static_cast<DWORD>(ERROR_ACCESS_DENIED)) return 2;
    HANDLE reader = Open(path, GENERIC_READ, 0);
    if (reader == INVALID_HANDLE_VALUE) return 3;
    // Held with F_RDLCK: another exclusive open fails, a shared reader does not.
    if (Open(path, GENERIC_READ, 0) != INVALID_HANDLE_VALUE) return 4;
    HANDLE shared_reader = Open(path, GENERIC_READ, FILE_SHARE_READ);
    if (shared_reader == INVALID_HANDLE_VALUE) return 5;
    CloseHandle(shared_reader);
    CloseHandle(reader);
    return 0;
  };
  if (geteuid() == 0) {
    ChildProcess child([&](ChildProcess&) {
      // The group goes first: once the user id is no longer root, the process may not change its
      // group. This happens in a child because the change cannot be undone, and 10 stays clear of
      // the step numbers of check.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
      return check();
    });
    EXPECT_EQ(child.Join(), 0);
  } else {
    EXPECT_EQ(check(), 0);
  }
  fs::remove_all(shared);
}

// ---- copy, move, delete ----

TEST_F(Files, CopyNeverOverwritesWhenAskedNotTo) {
  WriteHostFile(dir / "src.pst", "source bytes");
  WriteHostFile(dir / "dst.pst", "keep me");
  const std::string src = Win(dir / "src.pst");
  // The last argument, TRUE, means fail if the destination exists; with FALSE the same copy
  // replaces it.
  EXPECT_FALSE(CopyFileA(src.c_str(), Win(dir / "dst.pst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadHostFile(dir / "dst.pst"), "keep me");

  EXPECT_TRUE(CopyFileA(src.c_str(), Win(dir / "new.pst").c_str(), TRUE)) << win32::LastErrorText();
  EXPECT_EQ(ReadHostFile(dir / "new.pst"), "source bytes");
  EXPECT_TRUE(CopyFileA(src.c_str(), Win(dir / "dst.pst").c_str(), FALSE));
  EXPECT_EQ(ReadHostFile(dir / "dst.pst"), "source bytes");
  // A copy takes over the source's modification time instead of the time of copying.
  EXPECT_EQ(fs::last_write_time(dir / "dst.pst"), fs::last_write_time(dir / "src.pst"));
}

TEST_F(Files, CopyFailures) {
  WriteHostFile(dir / "src.pst", "s");
  const std::string src = Win(dir / "src.pst");
  EXPECT_FALSE(CopyFileA(Win(dir / "none.pst").c_str(), Win(dir / "x.pst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Copying a file onto itself must fail before the destination is emptied, as that would destroy
  // the source; the content is checked next.
  EXPECT_FALSE(CopyFileA(src.c_str(), src.c_str(), FALSE));
  EXPECT_EQ(ReadHostFile(dir / "src.pst"), "s");
  EXPECT_FALSE(CopyFileA(src.c_str(), Win(dir / "no" / "dir.pst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CopyFileA(src.c_str(), "Q:\\x.pst", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, CopyOfALargerFile) {
  // 3145745 bytes: the odd 17 at the end leave a partial last block for a copy that works in
  // chunks.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The cast keeps the low 8 bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, all 256 byte values
  // occur, zero included.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteHostFile(dir / "large.bin", content);
  EXPECT_TRUE(CopyFileA(Win(dir / "large.bin").c_str(), Win(dir / "large2.bin").c_str(), TRUE));
  EXPECT_EQ(ReadHostFile(dir / "large2.bin"), content);
}

TEST_F(Files, MoveRenamesAndNeverOverwritesUnlessAsked) {
  WriteHostFile(dir / "a", "A");
  WriteHostFile(dir / "b", "B");
  EXPECT_FALSE(MoveFileA(Win(dir / "a").c_str(), Win(dir / "b").c_str()));
  // A refused move reports ERROR_ALREADY_EXISTS, where a refused copy reports ERROR_FILE_EXISTS.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ReadHostFile(dir / "b"), "B");
  EXPECT_TRUE(MoveFileA(Win(dir / "a").c_str(), Win(dir / "c").c_str()));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(ReadHostFile(dir / "c"), "A");
  // The content "A" has gone from a to c and now replaces "B".
  EXPECT_TRUE(MoveFileExA(Win(dir / "c").c_str(), Win(dir / "b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadHostFile(dir / "b"), "A");
  EXPECT_FALSE(MoveFileA(Win(dir / "gone").c_str(), Win(dir / "d").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  fs::create_directories(dir / "sub");
  // Directories can be moved by the same call.
  EXPECT_TRUE(MoveFileA(Win(dir / "sub").c_str(), Win(dir / "sub2").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "sub2"));
}

TEST_F(Files, DeleteFile) {
  WriteHostFile(dir / "del", "x");
  EXPECT_TRUE(DeleteFileA(Win(dir / "del").c_str()));
  EXPECT_FALSE(fs::exists(dir / "del"));
  EXPECT_FALSE(DeleteFileA(Win(dir / "del").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // DeleteFileA is for files only; a directory gives access denied and stays.
  EXPECT_FALSE(DeleteFileA(Win(dir).c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A file open in this process without sharing cannot be deleted either.
  win32::UniqueHandle held(Open(Win(dir / "held"), GENERIC_WRITE, 0, CREATE_NEW));
  ASSERT_TRUE(held);
  EXPECT_FALSE(DeleteFileA(Win(dir / "held").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The same delete succeeds after the close, so the open handle was the only obstacle.
  held.reset();
  EXPECT_TRUE(DeleteFileA(Win(dir / "held").c_str()));
}

// ---- directories and attributes ----

TEST_F(Files, CreateDirectoryOneLevel) {
  EXPECT_TRUE(CreateDirectoryA(Win(dir / "one").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(Win(dir / "one").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Makes only the last level: x does not exist, so y cannot be made.
  EXPECT_FALSE(CreateDirectoryA(Win(dir / "x" / "y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryA(Win(dir / "one").c_str()));
  EXPECT_FALSE(fs::exists(dir / "one"));
}

TEST_F(Files, CreateDirectoryWithAllParents) {
  // Ends in a backslash on purpose; the trailing separator must not count as another, empty level.
  const std::string deep = "C:\\Backup\\C\\Mail\\deep\\";
  // This call returns the error code itself, not a BOOL.
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(Home() / "drive_c" / "Backup" / "C" / "Mail" / "deep"));
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(win32::CreateDirectoryWithParents(deep.c_str()));  // accepts an existing directory
  EXPECT_TRUE(win32::CreateDirectoryWithParents("C:\\Other\\Level"));
  // The drive letter is matched without regard to case.
  EXPECT_TRUE(win32::DirectoryExists("c:\\Other\\Level"));

  WriteHostFile(Home() / "drive_c" / "file", "x");
  // A file in the way gives ERROR_FILE_EXISTS, a directory already there ERROR_ALREADY_EXISTS.
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, "C:\\file", nullptr), ERROR_FILE_EXISTS);
  EXPECT_FALSE(win32::CreateDirectoryWithParents("C:\\file\\below"));
  // Only full paths are accepted, so nothing depends on a current directory.
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, "relative\\dir", nullptr), ERROR_BAD_PATHNAME);
  EXPECT_FALSE(win32::CreateDirectoryWithParents("Q:\\x"));
  EXPECT_NE(win32::LastErrorText().find("Q:\\x"), std::string::npos);
}

TEST_F(Files, CreateDirectoryDoesNotMakeAMissingDriveRoot) {
  // Maps D: to a host directory that does not exist, much like a drive that is not mounted.
  // Creating it would put a backup in the wrong place on the host.
  ASSERT_EQ(win32::SetDriveMapping("D:", (Home() / "absent-drive").string()), ERROR_SUCCESS);
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, "D:\\Save", nullptr), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(Home() / "absent-drive"));
  // The mapping is not set again: the root is looked up at each call, so the drive works as soon
  // as its directory appears.
  fs::create_directories(Home() / "absent-drive");
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, "D:\\Save\\2007", nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(Home() / "absent-drive" / "Save" / "2007"));
}

TEST_F(Files, AttributesAndExistence) {
  WriteHostFile(dir / "f.pst", "12345");
  EXPECT_EQ(GetFileAttributesA(Win(dir).c_str()), FILE_ATTRIBUTE_DIRECTORY);
  // FILE_ATTRIBUTE_NORMAL stands for no other attribute, so it gives way to
  // FILE_ATTRIBUTE_READONLY once the write permission is removed below.
  EXPECT_EQ(GetFileAttributesA(Win(dir / "f.pst").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesA(Win(dir / "none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA(Win(dir / "none" / "x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  fs::permissions(dir / "f.pst", fs::perms::owner_read);
  EXPECT_EQ(GetFileAttributesA(Win(dir / "f.pst").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(PathFileExistsA(Win(dir).c_str()));
  EXPECT_FALSE(PathFileExistsA(Win(dir / "none").c_str()));

  EXPECT_TRUE(win32::FileExists(Win(dir / "f.pst")));
  // FileExists wants a file, unlike PathFileExistsA, which also accepts a directory.
  EXPECT_FALSE(win32::FileExists(Win(dir)));
  EXPECT_FALSE(win32::FileExists("Q:\\f.pst"));
  EXPECT_TRUE(win32::DirectoryExists(Win(dir)));
  EXPECT_FALSE(win32::DirectoryExists(Win(dir / "f.pst")));
  // The fallback 0 differs from the expected 5, so a missing value fails the check.
  EXPECT_EQ(win32::FileLength(Win(dir / "f.pst")).value_or(0), 5u);
  EXPECT_FALSE(win32::FileLength(Win(dir / "none")).has_value());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, FreeSpaceOfARealDirectory) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  ULARGE_INTEGER free{};
  ASSERT_TRUE(GetDiskFreeSpaceExA(Win(dir).c_str(), &available, &total, &free)) << win32::LastErrorText();
  // Hides the namespace alias fs for the rest of this test. The word struct is needed because a
  // function has the same name.
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
  // statvfs counts blocks in units of f_frsize, not f_bsize. With 4096 and 1000000 blocks the
  // total is 4096000000 bytes; the 64-bit type keeps large disks from overflowing.
  const ULONGLONG unit = fs.f_frsize;
  EXPECT_EQ(total.QuadPart, unit * fs.f_blocks);
  // Other programs may use the disk between the two calls, so up to 64 MiB of difference is
  // accepted. The smaller value is subtracted from the larger because the unsigned result would
  // otherwise wrap.
  const auto near = [](ULONGLONG a, ULONGLONG b) { return (a > b ? a - b : b - a) < 64ULL * 1024 * 1024; };
  EXPECT_TRUE(near(available.QuadPart, unit * fs.f_bavail)) << available.QuadPart << " vs " << unit * fs.f_bavail;
  EXPECT_TRUE(near(free.QuadPart, unit * fs.f_bfree));
  // Space kept back for root counts as free but not as available to the caller.
  EXPECT_LE(available.QuadPart, free.QuadPart);
  // Outputs may be null; a drive letter alone works too.
  EXPECT_TRUE(GetDiskFreeSpaceExA("C:\\", &available, nullptr, nullptr));
  EXPECT_TRUE(GetDiskFreeSpaceExA("C:", nullptr, nullptr, nullptr));
}

TEST_F(Files, FreeSpaceOfAPathThatDoesNotExist) {
  ULARGE_INTEGER available{};
  EXPECT_FALSE(GetDiskFreeSpaceExA(Win(dir / "none").c_str(), &available, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // An unmapped drive is a path error, a missing directory below a valid one a file error.
  EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &available, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, UniqueHandleOwnsAndMoves) {
  HANDLE raw = Open(Win(dir / "u"), GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  {
    win32::UniqueHandle a(raw);
    win32::UniqueHandle b(std::move(a));
    // Looks at the moved-from owner on purpose: it must be empty, or both would close the same
    // handle.
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.get(), raw);
    EXPECT_GE(win32::FileDescriptor(raw), 0);
  }
  // The block's end has already closed it through b, so a second close fails.
  EXPECT_FALSE(CloseHandle(raw));  // closed by the owner
  // INVALID_HANDLE_VALUE counts as empty, so the result of a failed CreateFileA can be wrapped and
  // tested directly.
  win32::UniqueHandle invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(invalid);
  EXPECT_EQ(win32::FileDescriptor(nullptr), -1);
}

}  // namespace
