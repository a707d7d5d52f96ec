/*
 * Checks the per-thread error code, the texts that go with it, and how the home directory is
 * picked from environment variables. A failed call can leave a detailed text beside its code, and
 * a later SetLastError replaces both.
 */
#include "platform/win32/last_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/win32/files.h"
#include "platform/win32/home.h"
#include "tests/support/temp_home.h"

namespace {

TEST(LastError, SetAndGet) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(win32::LastErrorText(), "Access is denied.");
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), 0u);
}

TEST(LastError, AFailureLeavesATextUntilTheNextSetLastError) {
  EXPECT_FALSE(DeleteFileA("C:\\no-such-file.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  const std::string text = win32::LastErrorText();
  // rfind with position 0 matches only at the start, so the text may go on after the quoted path.
  EXPECT_EQ(text.rfind("DeleteFileA 'C:\\no-such-file.txt'", 0), 0u) << text;
  // Setting the same code again still drops the detailed text, and the plain system text takes its
  // place.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32::LastErrorText(), "The system cannot find the file specified.");
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_SHARING_VIOLATION);
  // Starts at 99 so that a 0 afterwards must have come from the new thread.
  DWORD other = 99;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(LastError, SystemTexts) {
  EXPECT_EQ(win32::SystemErrorText(ERROR_SHARING_VIOLATION),
            "The process cannot access the file because it is being used by another process.");
  EXPECT_EQ(win32::SystemErrorText(ERROR_KEY_DELETED),
            "Illegal operation attempted on a registry key that has been marked for deletion.");
  EXPECT_EQ(win32::SystemErrorText(424242), "Error 424242");
}

TEST(Home, DefaultsFollowXdg) {
  const std::string saved = quarvel::test::Home().string();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Copied because the later setenv calls may invalidate the getenv pointer, which is afterwards
  // only compared with null.
  const std::string savedXdg = xdg != nullptr ? xdg : "";
  unsetenv("QUARVEL_HOME");
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(win32::QuarvelHome(), "/data/home/quarvel");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    std::string expected = home;
    // Avoids a doubled slash: "/root" and "/root/" both expect "/root/.local/share/quarvel".
    if (expected.back() != '/') expected += '/';
    EXPECT_EQ(win32::QuarvelHome(), expected + ".local/share/quarvel");
  }
  setenv("QUARVEL_HOME", "", 1);  // empty: ignored too
  EXPECT_NE(win32::QuarvelHome(), "");
  if (xdg != nullptr) {
    setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  setenv("QUARVEL_HOME", saved.c_str(), 1);
  EXPECT_EQ(win32::QuarvelHome(), saved);
}

}  // namespace
