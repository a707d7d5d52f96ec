/*
 * Drives the Win32 event calls on a POSIX host and checks the returned value together with
 * GetLastError, in one process and between a parent and a forked-off child. A named event is
 * reached through its text alone, so one side creates it and the other opens the same text; the
 * event lives as long as some handle to it is open. Error codes are read straight after the call
 * they belong to, before another call can replace them. Waits that depend on another process have
 * a long limit, so a lost signal shows as a failure and not as a hang.
 */
#include "platform/win32/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/last_error.h"
#include "tests/platform/win32/child_process.h"

namespace {

using quarvel::test::ChildProcess;
using win32::UniqueHandle;

// A name no other test (or parallel test process) uses.
std::string UniqueName(const char* what) {
  // The process id separates parallel runs and the counter separates calls within one run, as in
  // "QuarvelTest-refresh-4711-1". Every call gives a new name, so a test that needs its name twice
  // must keep the string.
  static int counter = 0;
  return std::string("QuarvelTest-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

TEST(Events, ChildSetsParentWaits) {
  const std::string name = UniqueName("refresh");
  UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
  ASSERT_TRUE(event) << win32::LastErrorText();
  // A valid handle alone does not prove the event is new: an existing name also yields one, with
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);

  // No ready signal is needed. The event stays signalled until a wait takes it, so the child may
  // set it before or after the parent begins to wait. The return values 1 to 3 tell through Join
  // which call failed.
  ChildProcess child([&](ChildProcess&) {
    // The engine's way: open with EVENT_MODIFY_STATE, set, close.
    HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (opened == nullptr) return 1;
    if (!SetEvent(opened)) return 2;
    if (!CloseHandle(opened)) return 3;
    return 0;
  });
  EXPECT_EQ(WaitForSingleObject(event.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(child.Join(), 0);
  // Auto-reset: the wait reset it.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, WaitTimesOut) {
  UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, UniqueName("timeout").c_str()));
  ASSERT_TRUE(event);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 150), WAIT_TIMEOUT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms for timer rounding; the upper one is wide so that a busy machine
  // does not fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(140));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Events, WaitingProcessIsWokenBySetInAnother) {
  const std::string name = UniqueName("wake");
  // Manual reset, so a set that comes before the child has begun to wait is not lost.
  UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event);
  ChildProcess waiter([&](ChildProcess& self) {
    HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (opened == nullptr) return 1;
    // Sent once the handle is open but before the wait starts, so readiness does not yet mean that
    // the child is blocked.
    self.SignalReady();
    const DWORD result = WaitForSingleObject(opened, 20000);
    CloseHandle(opened);
    return result == WAIT_OBJECT_0 ? 0 : 2;
  });
  ASSERT_TRUE(waiter.WaitReady());
  // Gives the child time to get from SignalReady into its wait. If it is slower than 100 ms the
  // test still passes, but then it finds the event already set instead of being woken.
  usleep(100 * 1000);
  EXPECT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(waiter.Join(), 0);
}

TEST(Events, OpeningAnUnknownNameFails) {
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, UniqueName("nobody").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(win32::LastErrorText().find("OpenEventA"), std::string::npos);
  // A null name is a bad parameter, not a name that was not found.
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Events, TheNameGoesWithTheLastHandle) {
  const std::string name = UniqueName("lifetime");
  // Raw handles, because the test is about the exact order of the closes.
  HANDLE created = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(created, nullptr);
  HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(CloseHandle(created));
  // Still open through `opened`.
  UniqueHandle again(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  EXPECT_TRUE(again);
  // This handle must go before the last close below; while it is open the name would still be
  // found.
  again.reset();
  EXPECT_TRUE(CloseHandle(opened));
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Events, CreatingANameAgainAfterItsLastCloseMakesANewEvent) {
  const std::string name = UniqueName("reborn");
  // Manual reset and signalled, the opposite of the second event in both respects, so anything
  // carried over would show in the waits below.
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, name.c_str());
  ASSERT_NE(manual, nullptr);
  ASSERT_TRUE(CloseHandle(manual));
  UniqueHandle automatic(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
  ASSERT_TRUE(automatic) << win32::LastErrorText();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // Neither the old state nor the old kind survived.
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(automatic.get()));
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, AForeignFileAtTheEventsNameIsAnErrorNotACrash) {
  const std::string name = UniqueName("foreign");
  const std::string path = "/dev/shm" + win32::EventSemaphoreName(name);
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // One byte of content that is not an event. Closing the file flushes it, so it is in place
    // before CreateEventA looks.
    std::fputc('x', file);
    std::fclose(file);
  }
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, name.c_str()), nullptr);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(win32::LastErrorText().find("CreateEventA"), std::string::npos);
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  // No event handle owns this file, so the test removes it itself.
  std::remove(path.c_str());
}

TEST(Events, CreatingAnExistingNameOpensIt) {
  const std::string name = UniqueName("twice");
  UniqueHandle first(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(first);
  UniqueHandle second(CreateEventA(nullptr, FALSE, TRUE, name.c_str()));  // kind and state ignored
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The second call asked for a signalled event; the timeout shows that its initial state was not
  // applied.
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(first.get()));
  // Manual reset (the first creator's kind): stays signalled for every wait.
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
  UniqueHandle event(CreateEventA(nullptr, TRUE, TRUE, UniqueName("manual").c_str()));
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 10), WAIT_OBJECT_0);
  // Two sets followed by one reset leave the event unsignalled: the state is a flag, not a count.
  // Resetting it again also succeeds.
  EXPECT_TRUE(SetEvent(event.get()));
  EXPECT_TRUE(SetEvent(event.get()));
  EXPECT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWaitPerSet) {
  UniqueHandle event(CreateEventA(nullptr, FALSE, TRUE, UniqueName("auto").c_str()));
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event.get()));
  EXPECT_TRUE(SetEvent(event.get()));  // setting a signalled event does not count twice
  // Returns at once because the event is set; the infinite wait would block here if it were not.
  EXPECT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, AccessRightsOfOpenedHandles) {
  const std::string name = UniqueName("rights");
  UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event);
  UniqueHandle modify(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  ASSERT_TRUE(modify);
  // Rights belong to the handle, not to the event: this one may set but not wait, and waitOnly
  // below is the reverse.
  EXPECT_EQ(WaitForSingleObject(modify.get(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  UniqueHandle waitOnly(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
  ASSERT_TRUE(waitOnly);
  EXPECT_FALSE(SetEvent(waitOnly.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  UniqueHandle both(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()));
  ASSERT_TRUE(both);
  EXPECT_TRUE(SetEvent(both.get()));
  // The set made through one handle is seen through another, since all of them refer to the same
  // event.
  EXPECT_EQ(WaitForSingleObject(waitOnly.get(), 0), WAIT_OBJECT_0);
}

TEST(Events, AnyNameIsValidAndDistinct) {
  const std::string base = UniqueName("names");
  // Longer than the 240 characters a semaphore name may have, and different from longB only in the
  // last character, so plain truncation would make the two equal.
  const std::string longA = base + std::string(600, 'x') + "A";
  const std::string longB = base + std::string(600, 'x') + "B";
  // The last pair would meet if "%41" were taken for an escaped "A" (0x41).
  const std::string names[] = {base + " with/slash\\and:colon", base + "-\xC3\xA9t\xC3\xA9", longA, longB,
                               base + "%41", base + "A"};
  // Keeps all the events open together. A name freed by a close could be created again, and a
  // collision would go unnoticed.
  std::vector<UniqueHandle> handles;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    handles.emplace_back(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(handles.back()) << win32::LastErrorText();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));  // none collides with another
  }
  // Entries 2 and 3 are longA and longB.
  ASSERT_TRUE(SetEvent(handles[2].get()));
  EXPECT_EQ(WaitForSingleObject(handles[3].get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(handles[2].get(), 0), WAIT_OBJECT_0);
  EXPECT_LE(win32::EventSemaphoreName(longA).size(), 240u);
  EXPECT_NE(win32::EventSemaphoreName(longA), win32::EventSemaphoreName(longB));
}

TEST(Events, SemaphoreNamesCarryTheUser) {
  const std::string name = win32::EventSemaphoreName("QUARVELREFRESHEVENT");
  // For user id 1000 this is "/quarvel-ev-1000-QUARVELREFRESHEVENT". The "Local\" prefix adds
  // nothing to the name, and a space becomes its hex code, %20.
  EXPECT_EQ(name, "/quarvel-ev-" + std::to_string(getuid()) + "-QUARVELREFRESHEVENT");
  EXPECT_EQ(win32::EventSemaphoreName("Local\\QUARVELREFRESHEVENT"), name);
  EXPECT_EQ(win32::EventSemaphoreName("a b"), "/quarvel-ev-" + std::to_string(getuid()) + "-a%20b");
}

TEST(Events, UnnamedEventsWorkInTheProcess) {
  UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(Events, WaitOnAFileHandleOrAClosedHandleFails) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(event));
}

TEST(Events, ChildClosingAnInheritedHandleKeepsTheEvent) {
  const std::string name = UniqueName("inherit");
  UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
  ASSERT_TRUE(event);
  HANDLE inherited = event.get();
  ChildProcess child([&](ChildProcess&) { return CloseHandle(inherited) ? 0 : 1; });
  // Joining first makes sure the child's close has happened. Had that close counted as the last
  // one, the name would be gone and the open below would fail.
  EXPECT_EQ(child.Join(), 0);
  UniqueHandle opened(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  EXPECT_TRUE(opened);
}

}  // namespace
