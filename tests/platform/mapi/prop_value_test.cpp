#include <gtest/gtest.h>

#include "platform/mapi/buffer.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_value.h"

namespace {

using mapi::PropValue;

// Every value survives the trip to SPropValue (with MAPIAllocateMore data) and back.
TEST(PropValue, RoundTripsThroughSPropValue) {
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
  EXPECT_EQ(array[10].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_ERROR));
  EXPECT_EQ(array[10].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(array[1].Value.b, 1);
  EXPECT_EQ(mapi::PropValuesFromArray(array.Get(), count), values);
}

TEST(PropValue, MakeRefusesDataOfAnotherKind) {
  const PropValue v = PropValue::Make(PR_DISPLAY_NAME_A, std::int64_t{1});
  EXPECT_EQ(v.Tag(), CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, PT_ERROR));
  EXPECT_EQ(v.AsError(), MAPI_E_INVALID_TYPE);
}

TEST(PropValue, UnknownTypeFromMapiBecomesAnError) {
  SPropValue raw{};
  raw.ulPropTag = PROP_TAG(0x0999, 0x6600);
  EXPECT_EQ(PropValue::FromSPropValue(raw).AsError(), MAPI_E_INVALID_TYPE);
}

TEST(PropValue, TextConversions) {
  EXPECT_EQ(mapi::Utf16ToUtf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(mapi::Utf8ToUtf16("\xC3\xA9\xF0\x9F\x98\x80"), u"\u00E9\U0001F600");
  EXPECT_EQ(mapi::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(mapi::Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(mapi::Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
