// The whole-key calls of the registry (RegReadValues, RegReadSubkeys, RegEditValues): they give
// what the value-by-value calls give, make their edits as one transaction, and write nothing
// when an edit changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/registry.h"
#include "tests/platform/win32/child_process.h"

namespace {

using quarvel::test::ChildProcess;
using win32::RegistryChange;
using win32::RegistrySubkey;
using win32::RegistryValue;
using win32::UniqueHKey;

// Every test works on this one path under HKEY_CURRENT_USER and none deletes it. The counts and
// exact lists expected below hold only if the key does not exist when a test starts.
constexpr const char* kKey = "Software\\Whole\\Key";

// Opens the key if it exists and creates it, with any missing parents, if not. That is how the
// tests get a second handle with fewer rights to a key already filled. A failure is recorded but
// does not stop the test.
UniqueHKey Create(const char* path, REGSAM sam = KEY_ALL_ACCESS) {
  UniqueHKey key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, sam, nullptr, key.put(), nullptr), ERROR_SUCCESS)
      << path;
  return key;
}

LONG Set(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data) {
  return RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// REG_SZ data is stored with its terminator, so "a" becomes {'a', 0} and "" becomes a single zero
// byte, not empty data.
std::vector<BYTE> Text(const std::string& text) {
  std::vector<BYTE> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

std::vector<BYTE> Dword(DWORD value) {
  std::vector<BYTE> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The values of a key as RegEnumValueA gives them, one by one.
std::vector<RegistryValue> Enumerated(HKEY key) {
  // This is the independent reading that the whole-key calls are compared with. Any result but
  // success ends the list, so a value must have a name under 256 characters and at most 1024 bytes
  // of data to be seen.
  std::vector<RegistryValue> values;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The call overwrites both lengths with what it stored, so they are set back to the full
    // buffer sizes for each value.
    DWORD nameLength = sizeof name;
    DWORD type = 0;
    std::vector<BYTE> data(1024);
    DWORD size = static_cast<DWORD>(data.size());
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    // Cut to the bytes really stored; otherwise the padding would make every comparison of data
    // fail.
    data.resize(size);
    values.push_back(RegistryValue{std::string(name, nameLength), type, data});
  }
  return values;
}

// A plan with no edits: whatever error comes back is then due to the key or the handle, not to a
// change.
std::vector<RegistryChange> NoChange(const std::vector<RegistryValue>&) { return {}; }

ULONGLONG LastWritten(HKEY key) {
  FILETIME written{};
  EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &written),
            ERROR_SUCCESS);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 4294967298.
  return (static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

// A key of every value type, and subkeys with and without values.
void Populate() {
  // The names go in unsorted and in mixed case, while the tests expect them back sorted without
  // regard to case: "", alpha, Beta, empty, Zeta. An ASSERT that fails here leaves only this
  // function, not the calling test.
  UniqueHKey key = Create(kKey);
  ASSERT_EQ(Set(key.get(), "Zeta", REG_SZ, Text("last")), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), "alpha", REG_DWORD, Dword(0xFFFFFFFE)), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), "Beta", REG_BINARY, {1, 0, 2}), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), "empty", REG_BINARY, {}), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), "", REG_SZ, Text("")), ERROR_SUCCESS);
  UniqueHKey b = Create((std::string(kKey) + "\\b-sub").c_str());
  ASSERT_EQ(Set(b.get(), "x", REG_DWORD, Dword(7)), ERROR_SUCCESS);
  ASSERT_EQ(Set(b.get(), "W", REG_SZ, Text("w")), ERROR_SUCCESS);
  Create((std::string(kKey) + "\\A-none").c_str());
  // Creating the deeper key also creates c-sub, which gets no values of its own; "hidden" lies one
  // level below it.
  UniqueHKey c = Create((std::string(kKey) + "\\c-sub\\deeper").c_str());
  ASSERT_EQ(Set(c.get(), "hidden", REG_DWORD, Dword(1)), ERROR_SUCCESS);
}

TEST(RegistryWholeKey, ReadsGiveWhatEnumerationGives) {
  Populate();
  UniqueHKey key = Create(kKey);
  std::vector<RegistryValue> values;
  ASSERT_EQ(win32::RegReadValues(HKEY_CURRENT_USER, kKey, &values), ERROR_SUCCESS);
  EXPECT_EQ(values, Enumerated(key.get()));
  ASSERT_EQ(values.size(), 5u);
  // Index 1, because the unnamed value sorts first.
  EXPECT_EQ(values[1].name, "alpha");
  EXPECT_EQ(values[1].data, Dword(0xFFFFFFFE));
  std::vector<RegistryValue> throughHandle;
  // With a null path the call reads the key of the handle itself.
  ASSERT_EQ(win32::RegReadValues(key.get(), nullptr, &throughHandle), ERROR_SUCCESS);
  EXPECT_EQ(throughHandle, values);

  std::vector<RegistrySubkey> subkeys;
  ASSERT_EQ(win32::RegReadSubkeys(HKEY_CURRENT_USER, kKey, &subkeys), ERROR_SUCCESS);
  ASSERT_EQ(subkeys.size(), 3u);
  const char* names[] = {"A-none", "b-sub", "c-sub"};
  for (std::size_t i = 0; i < subkeys.size(); ++i) {
    EXPECT_EQ(subkeys[i].name, names[i]);
    UniqueHKey sub;
    ASSERT_EQ(RegOpenKeyExA(key.get(), names[i], 0, KEY_READ, sub.put()), ERROR_SUCCESS);
    EXPECT_EQ(subkeys[i].values, Enumerated(sub.get())) << names[i];
  }
  EXPECT_EQ(subkeys[1].values.size(), 2u);
  EXPECT_TRUE(subkeys[2].values.empty());  // values of deeper keys are not read
}

TEST(RegistryWholeKey, ErrorsAreThoseOfTheCallsTheyReplace) {
  Populate();
  std::vector<RegistryValue> values;
  std::vector<RegistrySubkey> subkeys;
  EXPECT_EQ(win32::RegReadValues(HKEY_CURRENT_USER, "Software\\Missing", &values), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32::RegReadSubkeys(HKEY_CURRENT_USER, "Software\\Missing", &subkeys), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32::RegEditValues(HKEY_CURRENT_USER, "Software\\Missing", NoChange), ERROR_FILE_NOT_FOUND);
  // The literal holds two backslashes in a row, which makes an empty path component.
  EXPECT_EQ(win32::RegReadValues(HKEY_CURRENT_USER, "Software\\\\Bad", &values), ERROR_BAD_PATHNAME);
  EXPECT_EQ(win32::RegReadValues(nullptr, kKey, &values), ERROR_INVALID_HANDLE);
  EXPECT_EQ(win32::RegReadValues(HKEY_CURRENT_USER, kKey, nullptr), ERROR_INVALID_PARAMETER);

  // Without a path the handle's rights count.
  UniqueHKey enumerateOnly = Create(kKey, KEY_ENUMERATE_SUB_KEYS);
  // The handle lacks KEY_QUERY_VALUE, so its values are refused, yet listing its subkeys together
  // with their values succeeds.
  EXPECT_EQ(win32::RegReadValues(enumerateOnly.get(), nullptr, &values), ERROR_ACCESS_DENIED);
  EXPECT_EQ(win32::RegReadSubkeys(enumerateOnly.get(), nullptr, &subkeys), ERROR_SUCCESS);
  UniqueHKey readOnly = Create(kKey, KEY_READ);
  // The plan asks for no change, and the edit is still refused: the right to write is needed
  // whatever the plan returns.
  EXPECT_EQ(win32::RegEditValues(readOnly.get(), nullptr, NoChange), ERROR_ACCESS_DENIED);

  UniqueHKey doomed = Create("Software\\Whole\\Doomed");
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Whole\\Doomed"), ERROR_SUCCESS);
  // The handle stays open after its key is gone, so the error is that of a deleted key, not of a
  // path that isn't found.
  EXPECT_EQ(win32::RegReadValues(doomed.get(), nullptr, &values), ERROR_KEY_DELETED);
  EXPECT_EQ(win32::RegEditValues(doomed.get(), nullptr, NoChange), ERROR_KEY_DELETED);
}

TEST(RegistryWholeKey, AnEditPlaysItsChangesInOrder) {
  Populate();
  UniqueHKey key = Create(kKey);
  const std::vector<RegistryValue> before = Enumerated(key.get());
  // Collects the values from each call of the plan; the checks allow it to be called more than
  // once but not to be skipped.
  std::vector<std::vector<RegistryValue>> seen;
  const LONG rc = win32::RegEditValues(HKEY_CURRENT_USER, kKey, [&](const std::vector<RegistryValue>& values) {
    seen.push_back(values);
    return std::vector<RegistryChange>{
        {"ZETA", false, REG_SZ, Text("changed")},    // replaces Zeta, keeps its case
        {"Beta", true, REG_NONE, {}},                // removed...
        {"beta", false, REG_DWORD, Dword(5)},        // ...and set again
        {"new", false, REG_BINARY, {9}},             // set...
        {"NEW", true, REG_NONE, {}},                 // ...and removed
        {"missing", true, REG_NONE, {}},             // nothing to remove
        {"cut", false, REG_SZ, {'a', 0, 'b', 0}},    // kept up to its first NUL
    };
  });
  ASSERT_EQ(rc, ERROR_SUCCESS);
  ASSERT_FALSE(seen.empty());
  for (const auto& values : seen) EXPECT_EQ(values, before);  // the plan is given the values held
  const std::vector<RegistryValue> expected = {
      {"", REG_SZ, Text("")},
      {"alpha", REG_DWORD, Dword(0xFFFFFFFE)},
      {"beta", REG_DWORD, Dword(5)},
      {"cut", REG_SZ, Text("a")},
      {"empty", REG_BINARY, {}},
      {"Zeta", REG_SZ, Text("changed")},
  };
  // Beta takes the new spelling "beta" because it was removed before being set, whereas Zeta was
  // only overwritten and keeps its own.
  EXPECT_EQ(Enumerated(key.get()), expected);
}

TEST(RegistryWholeKey, AnEditThatChangesNothingWritesNothing) {
  Populate();
  UniqueHKey key = Create(kKey);
  const ULONGLONG before = LastWritten(key.get());
  const std::vector<RegistryValue> values = Enumerated(key.get());
  // Setting every value to what it holds (REG_SZ with or without its NUL, or with bytes after
  // it) and removing absent ones.
  const LONG rc = win32::RegEditValues(key.get(), nullptr, [](const std::vector<RegistryValue>&) {
    return std::vector<RegistryChange>{
        {"zeta", false, REG_SZ, {'l', 'a', 's', 't'}},
        {"alpha", false, REG_DWORD, Dword(0xFFFFFFFE)},
        {"BETA", false, REG_BINARY, {1, 0, 2}},
        {"empty", false, REG_BINARY, {}},
        {"", false, REG_SZ, {0, 'x'}},
        {"absent", true, REG_NONE, {}},
    };
  });
  EXPECT_EQ(rc, ERROR_SUCCESS);
  // Equal values alone would not prove this, as rewriting the same data also moves the key's last
  // write time.
  EXPECT_EQ(LastWritten(key.get()), before);
  EXPECT_EQ(Enumerated(key.get()), values);

  // The same type with other data, or other type with the same bytes, is a change.
  for (const RegistryChange& change : {RegistryChange{"alpha", false, REG_DWORD, Dword(1)},
                                       RegistryChange{"Beta", false, REG_NONE, {1, 0, 2}}}) {
    // Read anew in each round, because the edit of the round before has moved the time.
    const ULONGLONG earlier = LastWritten(key.get());
    ASSERT_EQ(win32::RegEditValues(key.get(), nullptr, [&](const auto&) { return std::vector{change}; }),
              ERROR_SUCCESS);
    EXPECT_NE(LastWritten(key.get()), earlier) << change.name;
  }
}

TEST(RegistryWholeKey, AnInvalidChangeChangesNothing) {
  Populate();
  UniqueHKey key = Create(kKey);
  const std::vector<RegistryValue> values = Enumerated(key.get());
  // One character more than the 16383 a value name may have.
  const std::string longName(16384, 'n');
  // The first bad change gives a REG_DWORD two bytes instead of four.
  for (const RegistryChange& bad : {RegistryChange{"alpha", false, REG_DWORD, {1, 2}},
                                    RegistryChange{longName, false, REG_SZ, Text("x")}}) {
    EXPECT_EQ(win32::RegEditValues(key.get(), nullptr,
                                   [&](const auto&) {
                                     // The valid removal comes first, so if changes were applied
                                     // before all were checked, Zeta would be missing afterwards.
                                     return std::vector<RegistryChange>{{"Zeta", true, REG_NONE, {}}, bad};
                                   }),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Enumerated(key.get()), values);
  }
}

TEST(RegistryWholeKey, NoWriteComesBetweenAnEditsPlanAndItsChanges) {
  // A child's edit adds one to a counter; while it plans, this process sets the counter. Had
  // that write come between, the edit would overwrite it with a value planned on the old one:
  // it must wait, and land after the edit.
  UniqueHKey key = Create(kKey);
  ASSERT_EQ(Set(key.get(), "n", REG_DWORD, Dword(0)), ERROR_SUCCESS);
  ChildProcess child([](ChildProcess& self) {
    const LONG rc = win32::RegEditValues(HKEY_CURRENT_USER, kKey, [&](const std::vector<RegistryValue>& values) {
      // Signalled from inside the plan, so the parent goes on when the edit has read its values
      // but not yet written any.
      self.SignalReady();
      self.WaitForRelease();
      DWORD n = 0;
      for (const RegistryValue& v : values)
        if (v.name == "n") std::memcpy(&n, v.data.data(), 4);
      return std::vector<RegistryChange>{{"n", false, REG_DWORD, Dword(n + 1)}};
    });
    return rc == ERROR_SUCCESS ? 0 : 1;
  });
  ASSERT_TRUE(child.WaitReady());
  std::atomic<bool> written{false};
  // The write needs a thread of its own: it blocks until the child's edit ends, and the child
  // waits for the Release made by this thread. Done here directly, the two would wait for each
  // other.
  std::thread writer([&] {
    UniqueHKey own;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, own.put()) == ERROR_SUCCESS &&
        Set(own.get(), "n", REG_DWORD, Dword(100)) == ERROR_SUCCESS)
      written = true;
  });
  // Give the write time to land (it must not, while the child plans).
  for (int i = 0; i < 40 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  child.Release();
  // Joined only after Release, without which the writer could not finish.
  writer.join();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(written);
  // The edit writes 0 + 1 = 1 and the waiting write then puts 100. Had the 100 landed during the
  // plan, the edit would have replaced it and left 1.
  EXPECT_EQ(Enumerated(key.get()), (std::vector<RegistryValue>{{"n", REG_DWORD, Dword(100)}}));
}

}  // namespace
