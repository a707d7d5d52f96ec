/*
 * Checks the value type that stands between MAPI's raw SPropValue and the C++ code, then the
 * functions that treat a vector of such values as the properties of one object. Values are built,
 * turned into an SPropValue array and read back. The property functions take tags or raw values,
 * work on the vector and report per entry what they could not do. Data that does not fit becomes
 * an error value or a problem entry, so one bad property does not spoil the others.
 */
#include <gtest/gtest.h>

#include "platform/mapi/tag_array.h"

#include "platform/mapi/buffer.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/prop_value.h"

namespace {

using mapi::PropValue;

// Every value survives the trip to SPropValue (with MAPIAllocateMore data) and back.
TEST(PropValue, RoundTripsThroughSPropValue) {
  // The list holds edge cases on purpose: negative numbers, one beyond 32 bits, a character
  // outside the 16-bit range, an empty binary and empty elements inside multi-values. The checks
  // below use positions 1 and 10, so new entries belong at the end.
  const std::vector<PropValue> values = {
      PropValue::Long(PR_MESSAGE_SIZE, -5),
      PropValue::Bool(PR_HASATTACH, true),
      PropValue::I8(PROP_TAG(PT_I8, 0x6601), 0x123456789LL),
      PropValue::Double(PROP_TAG(PT_DOUBLE, 0x6602), 2.5),
      PropValue::SysTime(PR_LAST_MODIFICATION_TIME, FILETIME{0x5A3F1000, 0x01C6B7E2}),
      PropValue::String8(PR_DISPLAY_NAME_A, "Boîte"),
      PropValue::Unicode(PR_DISPLAY_NAME_W, u"Bo\u00EEte \U0001F600"),
      PropValue::Binary(PR_ENTRYID, mapi::Bytes{0, 0, 0, 0, 1, 2}),
      PropValue::Binary(PR_RECORD_KEY, mapi::Bytes{}),
      PropValue::Guid(PROP_TAG(PT_CLSID, 0x6603), IID_IMAPIFolder),
      PropValue::Error(PR_SUBJECT_A, MAPI_E_NOT_FOUND),
      PropValue::Make(PROP_TAG(PT_MV_STRING8, 0x6604), std::vector<std::string>{"a", "", "ccc"}),
      PropValue::Make(PROP_TAG(PT_MV_BINARY, 0x6605), std::vector<mapi::Bytes>{{1}, {}, {2, 3}}),
      PropValue::Make(PROP_TAG(PT_MV_LONG, 0x6606), std::vector<std::int64_t>{1, -2, 3}),
      PropValue::Make(PROP_TAG(PT_MV_UNICODE, 0x6607), std::vector<std::u16string>{u"x", u"yz"}),
  };
  ULONG count = 0;
  mapi::Buffer<SPropValue> array;
  ASSERT_EQ(mapi::PropValuesToArray(values, &count, array.Out()), S_OK);
  ASSERT_EQ(count, values.size());
  // An error value keeps its identifier and changes only the type: 0x0037001E becomes 0x0037000A.
  EXPECT_EQ(array[10].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_ERROR));
  EXPECT_EQ(array[10].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(array[1].Value.b, 1);
  EXPECT_EQ(mapi::PropValuesFromArray(array.Get(), count), values);
}

TEST(PropValue, MakeRefusesDataOfAnotherKind) {
  // The tag promises text but the data is an integer. The result is an error value under the same
  // identifier, so nobody reads the number as a string pointer.
  const PropValue v = PropValue::Make(PR_DISPLAY_NAME_A, std::int64_t{1});
  EXPECT_EQ(v.Tag(), CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, PT_ERROR));
  EXPECT_EQ(v.AsError(), MAPI_E_INVALID_TYPE);
}

TEST(PropValue, UnknownTypeFromMapiBecomesAnError) {
  SPropValue raw{};
  // 0x0999 is no type MAPI defines, so there is no telling which member of the union is valid.
  raw.ulPropTag = PROP_TAG(0x0999, 0x6600);
  EXPECT_EQ(PropValue::FromSPropValue(raw).AsError(), MAPI_E_INVALID_TYPE);
}

TEST(PropValue, TextConversions) {
  // U+00E9 takes two bytes. U+1F600 is a surrogate pair in UTF-16 and has to become one sequence
  // of four bytes, not two of three.
  EXPECT_EQ(mapi::Utf16ToUtf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(mapi::Utf8ToUtf16("\xC3\xA9\xF0\x9F\x98\x80"), u"\u00E9\U0001F600");
  // The literal is split because a hex escape runs on as long as hex digits follow: "\xFFb" would
  // be read as a single escape.
  EXPECT_EQ(mapi::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  // Each byte of the broken sequence gets its own replacement character, so two bytes give two.
  EXPECT_EQ(mapi::Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
  // A high surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(mapi::Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(PropBag, GetPropsFindsByTagIdentifierOrOtherTextWidth) {
  const std::vector<PropValue> stored = {PropValue::Unicode(PR_DISPLAY_NAME_W, u"Name"),
                                         PropValue::Long(PR_MESSAGE_SIZE, 10),
                                         PropValue::Error(PR_SUBJECT_A, MAPI_E_NOT_ENOUGH_MEMORY)};
  // One request for each way to match: other text width, identifier alone (0x0E08 is that of
  // PR_MESSAGE_SIZE), an error in the store, an absent property, and another integer type.
  const mapi::TagArray tags{PR_DISPLAY_NAME_A, PROP_TAG(PT_UNSPECIFIED, 0x0E08), PR_SUBJECT_A, PR_BODY_A, CHANGE_PROP_TYPE(PR_MESSAGE_SIZE, PT_I8)};
  ULONG count = 0;
  mapi::Buffer<SPropValue> values;
  ASSERT_EQ(mapi::GetPropsFrom(stored, tags.Get(), 0, &count, values.Out()),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 5u);
  EXPECT_STREQ(values[0].Value.lpszA, "Name");
  EXPECT_EQ(values[1].ulPropTag, PR_MESSAGE_SIZE);
  EXPECT_EQ(values[2].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_ERROR));
  // The stored entry holds MAPI_E_NOT_ENOUGH_MEMORY, but asking for the text gives
  // MAPI_E_NOT_FOUND: the stored code is not passed on.
  EXPECT_EQ(values[2].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[3].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[4].Value.err, MAPI_E_NOT_FOUND) << "no conversion between integer widths";

  // Without a tag array all stored values come back. The error entry is among the three and does
  // not turn the result into a warning.
  ASSERT_EQ(mapi::GetPropsFrom(stored, nullptr, 0, &count, values.Out()), S_OK);
  EXPECT_EQ(count, 3u);
  const mapi::TagArray ansi{PR_DISPLAY_NAME_A};
  // With MAPI_UNICODE the stored wide text comes back under its wide tag although the 8-bit tag
  // was asked for.
  ASSERT_EQ(mapi::GetPropsFrom(stored, ansi.Get(), MAPI_UNICODE, &count, values.Out()),
            S_OK);
  EXPECT_EQ(values[0].ulPropTag, PR_DISPLAY_NAME_W);
}

TEST(PropBag, SetReplacesTheIdentifierAndDeleteReportsAbsentTags) {
  std::vector<PropValue> stored = {PropValue::String8(PR_DISPLAY_NAME_A, "old"), PropValue::Long(PR_MESSAGE_SIZE, 1)};
  char16_t wide[] = u"new";
  SPropValue values[2] = {};
  values[0].ulPropTag = PR_DISPLAY_NAME_W;
  values[0].Value.lpszW = wide;
  // An error value cannot be set. It is reported under its index and leaves the vector alone.
  values[1].ulPropTag = CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_ERROR);
  std::vector<SPropProblem> problems;
  mapi::SetPropsInto(stored, 2, values, &problems);
  ASSERT_EQ(stored.size(), 2u);
  // The old name is removed and the new one appended, so the size moves from index 1 to 0. Code
  // must not rely on positions across a set.
  EXPECT_EQ(stored[1], PropValue::Unicode(PR_DISPLAY_NAME_W, u"new"));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].ulIndex, 1u);
  EXPECT_EQ(problems[0].scode, MAPI_E_INVALID_TYPE);

  problems.clear();
  // PT_UNSPECIFIED deletes by identifier, whatever type is stored, so the wide name matches
  // 0x3001.
  const mapi::TagArray tags{PROP_TAG(PT_UNSPECIFIED, 0x3001), PR_BODY_A};
  mapi::DeletePropsFrom(stored, *tags.Get(), &problems);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].ulPropTag, PR_BODY_A);
  mapi::Buffer<SPropProblemArray> array;
  ASSERT_EQ(mapi::HandOutProblems(problems, array.Out()), S_OK);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->aProblem[0].scode, MAPI_E_NOT_FOUND);
  // No problems means S_OK and a null array, so callers test the pointer before they read
  // cProblem.
  ASSERT_EQ(mapi::HandOutProblems({}, array.Out()), S_OK);
  EXPECT_FALSE(array);
}

}  // namespace
