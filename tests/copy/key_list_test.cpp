// The key list of a target folder: loading its stored form, the rules of adding keys, the form
// it is written back in, and reading it from a folder through MAPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "copy/key_record_set.h"
#include "copy/source_folder_key.h"
#include "copy/source_folder_key_container.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

// The stored record of message `n` at time `time`.
std::array<BYTE, 32> Record(BYTE n, std::uint64_t time) {
  std::array<BYTE, 32> record{};
  record[20] = n;
  for (int i = 0; i < 8; ++i) record[31 - i] = static_cast<BYTE>(time >> (8 * i));
  return record;
}

std::vector<BYTE> Value(std::initializer_list<std::array<BYTE, 32>> records) {
  std::vector<BYTE> value;
  for (const auto& r : records) value.insert(value.end(), r.begin(), r.end());
  return value;
}

std::unique_ptr<SourceFolderKey> Key(const TAVTraceNetNS::TraceRef& trace, BYTE n, DWORD low) {
  std::vector<BYTE> id(24, 0);
  id[20] = n;
  return std::make_unique<SourceFolderKey>(trace, SBinary{24, id.data()}, FILETIME{low, 0x01C6B7E2});
}

class KeyListTest : public testing::Test {
 protected:
  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
  SourceFolderKeyContainer _keys{_trace};
};

TEST_F(KeyListTest, TheByteCountDecidesHowManyRecordsLoad) {
  const std::vector<BYTE> three = Value({Record(1, 10), Record(2, 20), Record(3, 30)});
  const struct {
    std::size_t bytes;
    std::size_t keys;
  } cases[] = {{96, 3}, {95, 0}, {0, 0}, {64, 2}, {33, 0}};
  for (const auto& c : cases) {
    SourceFolderKeyContainer keys(_trace);
    keys.LoadFromValue(std::span(three).first(c.bytes));
    EXPECT_EQ(keys.Count(), c.keys) << c.bytes;
  }
  EXPECT_TRUE(_trace->Has("Prop has a bad format : no items"));
}

TEST_F(KeyListTest, ARepeatedRecordEndsTheLoadingAndKeepsTheKeysBeforeIt) {
  _keys.LoadFromValue(Value({Record(1, 10), Record(2, 20), Record(1, 10), Record(3, 30)}));
  EXPECT_EQ(_keys.Count(), 2u);
  EXPECT_TRUE(_trace->HasPart("An exception occured: "));
}

TEST_F(KeyListTest, AKnownKeyIsNotAddedTwiceAndANewVersionIsANewKey) {
  EXPECT_EQ(_keys.AddKey(Key(_trace, 1, 100)), S_OK);
  EXPECT_EQ(_keys.AddKey(Key(_trace, 1, 100)), S_OK);
  EXPECT_EQ(_keys.AddKey(nullptr), S_OK);
  EXPECT_EQ(_keys.Count(), 1u);
  EXPECT_TRUE(_keys.Exists(*Key(_trace, 1, 100)));
  EXPECT_FALSE(_keys.Exists(*Key(_trace, 1, 101)));
  EXPECT_FALSE(_keys.Exists(*Key(_trace, 2, 100)));

  EXPECT_EQ(_keys.AddKey(Key(_trace, 1, 101)), S_OK);
  EXPECT_EQ(_keys.Count(), 2u);
  const std::vector<BYTE> stored = _keys.StoredValue();
  ASSERT_EQ(stored.size(), 64u);
  SourceFolderKeyContainer reloaded(_trace);
  reloaded.LoadFromValue(stored);
  EXPECT_TRUE(reloaded.Exists(*Key(_trace, 1, 100)));
  EXPECT_TRUE(reloaded.Exists(*Key(_trace, 1, 101)));
  const std::string dump = _keys.ToString();
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2);
}

TEST_F(KeyListTest, LoadedAndNewKeysAreWrittenTogetherAsExactRecords) {
  const std::vector<BYTE> loaded = Value({Record(7, 0x01C6B7E200000005ull)});
  _keys.LoadFromValue(loaded);
  EXPECT_TRUE(_keys.Exists(*Key(_trace, 7, 5)));
  _keys.AddKey(Key(_trace, 8, 6));
  const std::vector<BYTE> stored = _keys.StoredValue();
  ASSERT_EQ(stored.size(), 64u);
  const bool firstIsLoaded = std::equal(loaded.begin(), loaded.end(), stored.begin());
  const auto loadedAt = stored.begin() + (firstIsLoaded ? 0 : 32);
  EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), loadedAt));
  const auto newAt = stored.begin() + (firstIsLoaded ? 32 : 0);
  const auto added = Record(8, 0x01C6B7E200000006ull);
  EXPECT_TRUE(std::equal(added.begin(), added.end(), newAt));
}

// The records of many keys (the index grows many times): each is found, none is added twice,
// and they come back in the order they were added.
TEST(KeyRecordSetTest, ManyRecordsAreFoundOnceInTheOrderAdded) {
  KeyRecordSet set;
  constexpr std::uint64_t kCount = 20000;
  std::vector<KeyRecordSet::Record> added;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    added.push_back(Record(static_cast<BYTE>(i % 7), i * 977));
    ASSERT_TRUE(set.Insert(added.back())) << i;
  }
  EXPECT_EQ(set.Size(), kCount);
  for (std::uint64_t i = 0; i < kCount; i += 3) EXPECT_FALSE(set.Insert(added[i])) << i;
  EXPECT_EQ(set.Size(), kCount);
  EXPECT_EQ(set.Records(), added);
  for (const auto& record : added) ASSERT_TRUE(set.Contains(record));
  EXPECT_FALSE(set.Contains(Record(1, 5)));
  KeyRecordSet reserved;
  reserved.Reserve(100);
  EXPECT_FALSE(reserved.Contains(added[0]));
  EXPECT_TRUE(reserved.Insert(added[0]));
  EXPECT_TRUE(reserved.Contains(added[0]));
}

// A key of an identifier of another size than 24 bytes stays a key of its own: not the same as
// the record it is stored as, which is written zero-filled after the records of the usual keys.
TEST_F(KeyListTest, AKeyOfAShorterIdentifierIsItsOwnKeyAndIsWrittenZeroFilled) {
  std::vector<BYTE> shortId(23, 0);
  shortId[20] = 9;
  auto shortKey = std::make_unique<SourceFolderKey>(_trace, SBinary{23, shortId.data()}, FILETIME{7, 0});
  _keys.LoadFromValue(Value({Record(9, 7)}));
  EXPECT_FALSE(_keys.Exists(*shortKey));
  _keys.AddKey(std::move(shortKey));
  _keys.AddKey(Key(_trace, 3, 4));
  EXPECT_EQ(_keys.Count(), 3u);
  EXPECT_EQ(_keys.StoredValue(), Value({Record(9, 7), Record(3, 0x01C6B7E200000004ull), Record(9, 7)}));
}

class KeyListFolderTest : public SourceStoreTest {};

TEST_F(KeyListFolderTest, AFolderWithoutAListLoadsNoneAndAnEmptyListWritesNothing) {
  SourceFolderKeyContainer keys(_trace);
  EXPECT_EQ(keys.LoadBackupedEIDsFromFolder(Top()), S_OK);
  EXPECT_EQ(keys.Count(), 0u);
  EXPECT_TRUE(_trace->Has("Prop is null : no items"));
  EXPECT_TRUE(_trace->Has("There are no EIDs of items backuped here"));
  EXPECT_EQ(keys.LoadBackupedEIDsFromFolder(nullptr), E_INVALIDARG);

  mapi::testing::FailFromNthCall("IMAPIFolder::SetProps", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(keys.WriteBackupedEIDsToFolder(Top()), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SetProps"), 0u);
  EXPECT_EQ(keys.WriteBackupedEIDsToFolder(nullptr), E_INVALIDARG);
}

TEST_F(KeyListFolderTest, FailuresOfTheStoreAreReturned) {
  SourceFolderKeyContainer keys(_trace);
  mapi::testing::FailNthCall("IMAPIFolder::GetProps", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(keys.LoadBackupedEIDsFromFolder(Top()), MAPI_E_CALL_FAILED);

  keys.AddKey(Key(_trace, 1, 1));
  mapi::testing::FailNthCall("IMAPIFolder::SetProps", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(keys.WriteBackupedEIDsToFolder(Top()), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->HasPart("80004005"));
}

// What is written reads back as the same records, in order: the usual keys (handed to the
// store where the list keeps them) and a list with a key of another size (encoded).
TEST_F(KeyListFolderTest, TheWrittenListReadsBackRecordForRecord) {
  SourceFolderKeyContainer keys(_trace);
  keys.LoadFromValue(Value({Record(1, 10), Record(2, 20)}));
  keys.AddKey(Key(_trace, 3, 4));
  ASSERT_EQ(keys.WriteBackupedEIDsToFolder(Top()), S_OK);
  SourceFolderKeyContainer reloaded(_trace);
  ASSERT_EQ(reloaded.LoadBackupedEIDsFromFolder(Top()), S_OK);
  EXPECT_EQ(reloaded.StoredValue(), Value({Record(1, 10), Record(2, 20), Record(3, 0x01C6B7E200000004ull)}));

  std::vector<BYTE> shortId(23, 0);
  shortId[20] = 9;
  reloaded.AddKey(std::make_unique<SourceFolderKey>(_trace, SBinary{23, shortId.data()}, FILETIME{7, 0}));
  ASSERT_EQ(reloaded.WriteBackupedEIDsToFolder(Top()), S_OK);
  SourceFolderKeyContainer again(_trace);
  ASSERT_EQ(again.LoadBackupedEIDsFromFolder(Top()), S_OK);
  EXPECT_EQ(again.StoredValue(), Value({Record(1, 10), Record(2, 20), Record(3, 0x01C6B7E200000004ull), Record(9, 7)}));
}

}  // namespace
}  // namespace QuarvelBackup::test
