// The value renderings of the pst tools' JSON: times, base64, typed values, the writer.
#include "cli/pst_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>

namespace quarvel::cli {
namespace {

using namespace pst::prop_type;

// FILETIME counts 100 ns ticks from 1601, so a tick count ending in 1234567 prints seven decimals,
// while one that divides by 10,000,000 prints no fraction at all.
TEST(PstJson, FileTimesAsIsoUtc) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "1601-01-01T00:00:00Z"},
      {116444736000000000ull, "1970-01-01T00:00:00Z"},
      {125963012961234567ull, "2000-02-29T12:34:56.1234567Z"},
      {2650467743990000000ull, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [filetime, iso] : cases) EXPECT_EQ(FileTimeToIso(filetime), iso) << filetime;
}

TEST(PstJson, Base64) {
  // Lengths 0 to 6 go twice through the padding cases; the bytes FF FE FD split into 63, 63, 59,
  // 61, which also checks '/' and bytes above 7F.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Of(pst::Bytes(in.begin(), in.end())), out) << in;
}

// The low `n` bytes of `v`, lowest first: Le(0x80000000, 4) gives 00 00 00 80. `n` may be at most
// 8, since a wider shift of a 64-bit value is undefined.
pst::Bytes Le(std::uint64_t v, std::size_t n) {
  pst::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(PstJson, ValuesByType) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t nan_bits = 0;
  std::memcpy(&nan_bits, &nan, sizeof nan);
  struct Case {
    std::uint16_t type;
    pst::Bytes bytes;
    const char* json;
  };
  // The least obvious inputs: a multi-valued string holds a count (1), then the offset of each
  // text from the start (8), then the text. A GUID's first three groups are little-endian, so 86
  // 03 02 00 reads 00020386, and its last eight bytes keep their order.
  const std::vector<Case> cases = {
      {kInt16, Le(0xFFFF, 2), "-1"},
      {kInt32, Le(0x80000000, 4), "-2147483648"},
      {kBoolean, {1}, "true"},
      {kInt64, Le(0x8000000000000000ull, 8), "-9223372036854775808"},
      {kDouble, Le(nan_bits, 8), "\"NaN\""},
      {kSysTime, Le(116444736000000000ull, 8), "\"1970-01-01T00:00:00Z\""},
      {kBinary, {0x00, 0xAB}, "\"00ab\""},
      {kUnicode, {'h', 0, 'i', 0}, "\"hi\""},
      {kString8, {'c', 0xE9}, "\"c\xC3\xA9\""},
      {kGuid, {0x86, 0x03, 0x02, 0x00, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46},
       "\"00020386-0000-0000-c000-000000000046\""},
      {kInt16 | kMultiValued, {1, 0, 2, 0}, "[1,2]"},
      {kUnicode | kMultiValued, {1, 0, 0, 0, 8, 0, 0, 0, 'a', 0}, "[\"a\"]"},
      {kObject, {1, 2, 3, 4, 5, 6, 7, 8}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pst::TypeName(c.type));
    // Code page 1252 matters to the PT_STRING8 case: its byte E9 is é there, which is C3 A9 in
    // UTF-8.
    auto json = ValueToJson(pst::PropertyValue(pst::MakeTag(0x1234, c.type), c.bytes), 1252);
    ASSERT_TRUE(json.ok()) << json.status().message();
    EXPECT_EQ(json->dump(), c.json);
  }
  // Two bytes are too short for a 32-bit integer and must give an error, not a number.
  EXPECT_EQ(ValueToJson(pst::PropertyValue(pst::MakeTag(1, kInt32), {1, 2}), 1252).status().code(),
            pst::Code::kCorrupt);
}

TEST(PstJson, WriterNestsAndSeparates) {
  std::ostringstream out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.Value(1);
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.Value("x");
  w.BeginObject();
  w.EndObject();
  // Both chunks must end up in one string, with no comma between them.
  w.BeginRawString();
  w.RawChunk("Zm9v");
  w.RawChunk("YmFy");
  w.EndRawString();
  w.EndArray();
  w.EndObject();
  w.Finish();
  // Comparing parsed values leaves the writer free in its whitespace, while a missing or extra
  // comma still fails the parse.
  EXPECT_EQ(nlohmann::json::parse(out.str()),
            nlohmann::json::parse(R"({"a": 1, "empty": [], "list": ["x", {}, "Zm9vYmFy"]})"));
}

}  // namespace
}  // namespace quarvel::cli
