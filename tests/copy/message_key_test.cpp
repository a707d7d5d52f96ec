// The identity of a backed-up message: the byte conversions, the key text and the exact
// 32-byte record a key is stored as.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "copy/source_folder_key.h"
#include "copy/tool_box.h"
#include "host/capturing_trace.h"

namespace QuarvelBackup::test {
namespace {

TAVTraceNetNS::TraceRef Trace() { return std::make_shared<TAVTraceNetNS::CapturingTrace>(); }

// Takes the high half first, so that calls read like the 64-bit number, while FILETIME itself
// stores the low half first.
FILETIME Time(DWORD high, DWORD low) { return FILETIME{low, high}; }

// Inputs shorter than eight bytes count as the low end of the number: 12 34 gives 0x1234, and no
// bytes give 0. The last case has its top bit set, which shows that the result is unsigned.
TEST(ToolBox, NumbersAreBigEndianBytes) {
  EXPECT_EQ(ToolBox::ToByte(0x01C6B7E25A3F1000ull),
            (std::vector<BYTE>{0x01, 0xC6, 0xB7, 0xE2, 0x5A, 0x3F, 0x10, 0x00}));
  const struct {
    std::vector<BYTE> bytes;
    std::uint64_t value;
  } cases[] = {{{}, 0},
               {{0x12}, 0x12},
               {{0x12, 0x34}, 0x1234},
               {{0x01, 0xC6, 0xB7, 0xE2, 0x5A, 0x3F, 0x10, 0x00}, 0x01C6B7E25A3F1000ull},
               {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFFFFFFFFFEull}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBox::ToInt64(c.bytes), c.value);
  }
  EXPECT_EQ(ToolBox::Revert(std::vector<BYTE>{1, 2, 3}), (std::vector<BYTE>{3, 2, 1}));
  EXPECT_TRUE(ToolBox::Revert({}).empty());
  EXPECT_EQ(ToolBox::ToString(std::vector<BYTE>{0x00, 0xAB, 0x0F}), "00AB0F");
  EXPECT_EQ(&ToolBox::Shared(), &ToolBox::Shared());
}

TEST(SourceFolderKey, RecordHoldsTheIdentifierThenTheTimeMostSignificantFirst) {
  std::vector<BYTE> id(24);
  std::iota(id.begin() + 4, id.end(), BYTE{0x40});  // 00 00 00 00 then 20 bytes
  const SourceFolderKey key(Trace(), SBinary{24, id.data()}, Time(0x01C6B7E2, 0x5A3F1000));
  EXPECT_EQ(key._LastModificationDate, 0x01C6B7E25A3F1000ull);

  std::array<BYTE, 32> record{};
  key.EncodeTo(record);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), record.begin()));
  EXPECT_EQ((std::vector<BYTE>(record.begin() + 24, record.end())),
            (std::vector<BYTE>{0x01, 0xC6, 0xB7, 0xE2, 0x5A, 0x3F, 0x10, 0x00}));

  const std::string text = key.ToString();
  // 24 identifier bytes make 48 hex digits, then come a colon and 16 digits of time: 48 + 1 + 16 =
  // 65. The colon is therefore at index 48.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text.substr(0, 10), "0000000040");
  EXPECT_EQ(text.substr(48), ":01C6B7E25A3F1000");

  const auto loaded = SourceFolderKey::DecodeFrom(Trace(), record);
  EXPECT_EQ(loaded->ToString(), text);
  EXPECT_EQ(loaded->_LastModificationDate, key._LastModificationDate);
  EXPECT_EQ(loaded->_SourceEID.cb(), 24u);
}

TEST(SourceFolderKey, ShortIdentifiersAreZeroFilledAndLongOnesCut) {
  std::vector<BYTE> shortId{0xAA, 0xBB, 0xCC};
  std::array<BYTE, 32> record;
  // Filling the record with 0x77 first shows that EncodeTo writes the zero padding itself and does
  // not rely on a cleared buffer.
  record.fill(0x77);
  SourceFolderKey(Trace(), SBinary{3, shortId.data()}, Time(0, 1)).EncodeTo(record);
  EXPECT_EQ(record[0], 0xAA);
  EXPECT_EQ(record[2], 0xCC);
  EXPECT_TRUE(std::all_of(record.begin() + 3, record.begin() + 24, [](BYTE b) { return b == 0; }));
  EXPECT_EQ(record[31], 0x01);

  // Byte 23 is the last one that fits and byte 24 the first that does not. With a time of 0,
  // record[24] must be 0x00; a 0x11 there would mean that the identifier had run into the time.
  std::vector<BYTE> longId(30, 0x55);
  longId[23] = 0x99;
  longId[24] = 0x11;
  SourceFolderKey(Trace(), SBinary{30, longId.data()}, Time(0, 0)).EncodeTo(record);
  EXPECT_EQ(record[23], 0x99);
  EXPECT_EQ(record[24], 0x00);  // the 25th identifier byte is not stored

  // A key made without an identifier has no digits before the colon, yet its time is still written
  // at the full 16 digits.
  const SourceFolderKey empty(Trace());
  EXPECT_EQ(empty.ToString(), ":0000000000000000");
}

}  // namespace
}  // namespace QuarvelBackup::test
