/*
 * Checks property contexts, heap B-trees and text conversion against data whose bytes are known.
 * The builders of `memory_node.h` lay out a heap, the reader opens it, and the tests compare
 * decoded values, raw bytes and error codes with what went in. `Render` turns any value into text
 * through the typed accessors, so one table of cases can cover inline, heap and subnode storage
 * alike.
 */
#include "pst/ltp/property_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pst/ltp/bth.h"
#include "pst/ltp/text.h"
#include "tests/pst/ltp/memory_node.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  // The bytes repeat only every 256, and neither 8000 nor 8176 is a multiple of that, so a skipped
  // or repeated block shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

Bytes DoubleBytes(double d) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return U64(bits);
}

// A multi-valued variable-size value: count, offsets, then the pieces.
Bytes MultiVariable(const std::vector<Bytes>& pieces) {
  Bytes head = U32(static_cast<std::uint32_t>(pieces.size()));
  // Offsets count from the start of the whole value, so the first piece begins after the count and
  // the offset table. For "ab", "" and "c" that is 4 + 12 = 16, and the offsets are 16, 20 and 20;
  // an empty piece shares its offset with the next one.
  std::uint32_t at = 4 + 4 * static_cast<std::uint32_t>(pieces.size());
  Bytes data;
  for (const auto& p : pieces) {
    head = Concat({head, U32(at)});
    at += static_cast<std::uint32_t>(p.size());
    data = Concat({data, p});
  }
  return Concat({head, data});
}

struct TypeCase {
  const char* name;
  TestProperty prop;
  std::string expected;  // the value as the case's check renders it
};

// Renders a value the way each case expects to see it, through the typed accessors.
std::string Render(const PropertyValue& v) {
  const std::uint16_t type = v.type();
  if (IsMultiValued(type)) {
    auto values = v.MultiValues();
    if (!values.ok()) return "error: " + values.status().message();
    std::string out;
    for (const auto& e : *values) {
      // An empty element between others still shows, as in "ab||c".
      if (!out.empty()) out += "|";
      if (BaseType(type) == kUnicode || BaseType(type) == kString8) {
        out += TextToUtf8(BaseType(type), e);
      } else if (BaseType(type) == kInt32) {
        out += std::to_string(static_cast<std::int32_t>(e[0] | e[1] << 8 | e[2] << 16 | e[3] << 24));
      } else {
        out += std::to_string(e.size()) + " bytes";
      }
    }
    return out;
  }
  switch (type) {
    case kInt16:
    case kInt32:
    case kError:
    case kBoolean:
    case kInt64:
    case kCurrency:
    case kSysTime:
      // Narrow types must be sign-extended: the 16-bit 0xFFFE reads as -2. Currency and time
      // values appear as raw integers, with no scaling.
      return std::to_string(*v.AsInt64());
    case kFloat:
    case kDouble:
    case kAppTime:
      // `std::to_string` prints six decimals, hence "1.500000" for 1.5.
      return std::to_string(*v.AsDouble());
    case kUnicode:
    case kString8:
      return *v.AsUtf8();
    default: {
      auto all = v.ReadAll();
      // Shows only the size and where the value is stored; the calling test compares the bytes
      // themselves.
      return std::to_string(all->size()) + " bytes" + (v.in_subnode() ? " in subnode" : "");
    }
  }
}

TEST(PropertyContext, DecodesEveryStorageOfEveryType) {
  const std::vector<TypeCase> cases = {
      {"I2 inline, negative", {0x0001, kInt16, U16(0xFFFE)}, "-2"},
      {"LONG inline", {0x0002, kInt32, U32(0x12345678)}, "305419896"},
      {"ERROR inline", {0x0003, kError, U32(0x8004010F)}, "-2147221233"},
      {"BOOLEAN inline", {0x0004, kBoolean, Bytes{1}}, "1"},
      {"FLOAT inline", {0x0005, kFloat, U32(0x3FC00000)}, "1.500000"},
      {"DOUBLE in heap", {0x0006, kDouble, DoubleBytes(-2.25)}, "-2.250000"},
      {"APPTIME in heap", {0x0007, kAppTime, DoubleBytes(36526.5)}, "36526.500000"},
      {"I8 in heap", {0x0008, kInt64, U64(0x0102030405060708ull)}, "72623859790382856"},
      {"CURRENCY in heap", {0x0009, kCurrency, U64(123450000)}, "123450000"},
      {"SYSTIME in heap", {0x000A, kSysTime, U64(0x01C0A2B3C4D5E6F7ull)}, std::to_string(0x01C0A2B3C4D5E6F7ll)},
      {"CLSID in heap", {0x000B, kGuid, Pattern(16)}, "16 bytes"},
      {"UNICODE in heap", {0x000C, kUnicode, Utf16("Hello")}, "Hello"},
      {"UNICODE empty", {0x000D, kUnicode, Bytes{}}, ""},
      {"STRING8 windows-1252", {0x000E, kString8, Bytes{'c', 0x80, 0xE9}}, "c\xE2\x82\xAC\xC3\xA9"},
      {"BINARY in heap", {0x000F, kBinary, Pattern(100)}, "100 bytes"},
      {"BINARY in subnode, large", {0x0010, kBinary, Pattern(20000)}, "20000 bytes in subnode"},
      {"UNICODE in subnode, small", {0x0011, kUnicode, Utf16("sub"), true}, "sub"},
      {"MV_LONG in heap", {0x0012, kInt32 | kMultiValued, Concat({U32(1), U32(0xFFFFFFFF), U32(3)})}, "1|-1|3"},
      {"MV_UNICODE in heap", {0x0013, kUnicode | kMultiValued, MultiVariable({Utf16("ab"), Utf16(""), Utf16("c")})},
       "ab||c"},
      {"MV_BINARY in subnode", {0x0014, kBinary | kMultiValued, MultiVariable({Pattern(3), Pattern(5000)}), true},
       "3 bytes|5000 bytes"},
      {"MV_CLSID in heap", {0x0015, kGuid | kMultiValued, Pattern(32)}, "16 bytes|16 bytes"},
      {"OBJECT reference in heap", {0x0016, kObject, Concat({U32(0x8025), U32(1234)})}, "8 bytes"},
      {"SVREID in heap", {0x0017, kServerId, Pattern(21)}, "21 bytes"},
  };
  std::vector<TestProperty> props;
  for (const auto& c : cases) props.push_back(c.prop);
  // All the cases share one node, so each lookup must pick its record from among the others.
  // Blocks of 8000 bytes spread the 20000-byte value over three.
  auto pc = PropertyContext::Open(MakePropertyContext(0x21, props, 8000));
  ASSERT_TRUE(pc.ok()) << pc.status().message();
  ASSERT_EQ(pc->records().size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = pc->Get(c.prop.id);
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->tag(), MakeTag(c.prop.id, c.prop.type));
    EXPECT_EQ(Render(*v), c.expected);
    auto all = v->ReadAll();
    ASSERT_TRUE(all.ok());
    // For inline values this also checks that the record's 4-byte field is cut to the type's
    // width: 2 bytes for `kInt16`, 1 for `kBoolean`.
    EXPECT_EQ(*all, c.prop.value);
  }
  EXPECT_EQ(pc->Get(0x7777).status().code(), Code::kNotFound);
}

TEST(PropertyContext, LargeValueIsReadInRangesAcrossBlocks) {
  const Bytes data = Pattern(50000);
  auto pc = PropertyContext::Open(MakePropertyContext(0x21, {{0x3701, kBinary, data}}, 8176));
  ASSERT_TRUE(pc.ok());
  auto v = pc->Get(0x3701);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->in_subnode());
  EXPECT_EQ(v->size(), data.size());
  // Takes 176 bytes from the first block, up to 8176, and 324 from the second.
  auto piece = v->Read(8000, 500);  // spans the first two blocks
  ASSERT_TRUE(piece.ok());
  EXPECT_EQ(*piece, Bytes(data.begin() + 8000, data.begin() + 8500));
  // Only 10 of the 100 bytes asked for exist; the short read is a success, not an error.
  auto tail = v->Read(49990, 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 10u);
}

TEST(PropertyContext, TypedAccessorRefusesOtherType) {
  auto pc = PropertyContext::Open(MakePropertyContext(0x21, {{0x0037, kUnicode, Utf16("x")}}));
  ASSERT_TRUE(pc.ok());
  auto v = pc->Get(0x0037);
  ASSERT_TRUE(v.ok());
  // The value is not converted to the type asked for, and a single value is not treated as a list
  // of one.
  EXPECT_EQ(v->AsInt32().status().code(), Code::kInvalidArgument);
  EXPECT_EQ(v->MultiValues().status().code(), Code::kInvalidArgument);
}

TEST(BTreeOnHeap, IndexLevelsAreWalkedAndSearched) {
  HeapBuilder heap(kHeapClientBTree, 2000);  // small pages: the tree spans several
  std::vector<Bytes> records;
  // Keys are the multiples of 3 up to 2997 and each entry is the record's number, so there are
  // gaps to search for and every entry can be worked out from its key.
  for (std::uint32_t i = 0; i < 1000; ++i) records.push_back(Concat({U32(i * 3), U16(static_cast<std::uint16_t>(i))}));
  const Hid header = AddBTree(heap, 4, 2, records, 10);  // 100 leaves, 10 index items, a root
  heap.SetRoot(header);
  auto h = Heap::Open(std::make_shared<MemoryNode>(0x61, heap.Pages()));
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_GT(h->page_count(), 1u);
  auto tree = BTreeOnHeap::Open(*h, h->user_root());
  ASSERT_TRUE(tree.ok()) << tree.status().message();
  EXPECT_EQ(tree->header().index_levels, 2);
  std::uint32_t seen = 0;
  ASSERT_TRUE(tree->ForEach([&seen](const std::uint8_t* key, const std::uint8_t* entry) {
                    // `seen` doubles as the expected position, so this checks the order as well as
                    // the contents. All keys fit in 16 bits, so comparing two bytes is enough.
                    EXPECT_EQ(key[0] | key[1] << 8, static_cast<int>((seen * 3) & 0xFFFF));
                    EXPECT_EQ(entry[0] | entry[1] << 8, static_cast<int>(seen));
                    ++seen;
                    return Status::Ok();
                  }).ok());
  EXPECT_EQ(seen, 1000u);
  auto found = tree->Find(2997);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, U16(999));
  EXPECT_EQ(tree->Find(0).value(), U16(0));
  // 4501 lies beyond the last key, while 301 below falls between 300 and 303; both must miss
  // instead of returning a neighbour.
  EXPECT_EQ(tree->Find(1500 * 3 + 1).status().code(), Code::kNotFound);
  EXPECT_EQ(tree->Find(301).status().code(), Code::kNotFound);
}

TEST(PropertyText, ConvertsUtf16AndWindows1252) {
  const Bytes surrogate = {0x3D, 0xD8, 0x00, 0xDE, 'a', 0, 0, 0};  // U+1F600 'a' NUL
  // The terminating NUL is not part of the result. The literal is split because a hex escape would
  // otherwise take in the 'a' as another digit.
  EXPECT_EQ(Utf16LeToUtf8(surrogate), "\xF0\x9F\x98\x80" "a");
  const Bytes lone = {0x00, 0xD8, 'b', 0};
  // A high surrogate without its partner becomes U+FFFD, and the character after it is kept.
  EXPECT_EQ(Utf16LeToUtf8(lone), "\xEF\xBF\xBD" "b");
  // Only the first 6 bytes are expected, as the conversion back adds no terminator.
  EXPECT_EQ(Utf8ToUtf16Le("\xF0\x9F\x98\x80" "a"), Bytes(surrogate.begin(), surrogate.begin() + 6));
  // The euro sign and é have windows-1252 bytes; the third character, U+4E00, has none and becomes
  // '?'.
  EXPECT_EQ(Utf8ToWindows1252("\xE2\x82\xAC\xC3\xA9\xE4\xB8\x80"), (Bytes{0x80, 0xE9, '?'}));
  // Byte 0x81 stands for no character in windows-1252, so it becomes U+FFFD.
  EXPECT_EQ(CodePageToUtf8(Bytes{0x81, 'x', 0}, 1252), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace pst::test
