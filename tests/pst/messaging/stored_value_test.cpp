// Values given in stored form: text kept byte for byte when it is already in the file's form,
// converted when it is not, and the same stored value as the UTF-8 path gives for the same text.
#include "pst/messaging/stored_value.h"

#include <gtest/gtest.h>

#include "pst/ltp/text.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/property_ids.h"
#include "tests/pst/messaging/memory_node_writer.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

// Unqualified kUnicode and kString8 are property types from prop_type, while Format::kUnicode
// names a file format, so the two must not be swapped. Each pair shares a property id and differs
// in type alone, which lets a test see a conversion in the tag.
constexpr PropTag kSubjectW = MakeTag(0x0037, kUnicode);
constexpr PropTag kSubjectA = MakeTag(0x0037, kString8);
constexpr PropTag kKeywordsW = MakeTag(0x1000, kMultiValued | kUnicode);
constexpr PropTag kKeywordsA = MakeTag(0x1000, kMultiValued | kString8);

// Splits each code unit low byte first, so U+20AC becomes AC 20. Units are not checked for
// pairing, so a lone surrogate such as D800 passes through as 00 D8.
Bytes Utf16(std::u16string_view text) {
  Bytes out;
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The expected tag is held apart from the given one because converting the text also changes its
// type: kSubjectW given to an 8-bit file comes back as kSubjectA, while kSubjectA given to a
// Unicode file stays as it is.
struct Case {
  const char* name;
  Format format;
  PropertyInput given;
  PropTag stored_tag;
  Bytes stored;
};

TEST(StoredValueTest, StoredFormTextIsKeptOrConverted) {
  // The lone surrogate literals are split before the b because b is a hex digit and would
  // otherwise extend the escape. In the windows-1252 row the euro sign maps to 0x80 and U+4E2D,
  // which has no equivalent there, becomes a question mark. Byte 0x81 has no character in
  // windows-1252, so its row shows that kept text is not decoded and encoded again.
  const Case cases[] = {
      {"utf16 into unicode, trailing NUL dropped", Format::kUnicode, StoredTextProp(kSubjectW, Utf16(u"Caf\u00E9\u20AC\0")),
       kSubjectW, Utf16(u"Caf\u00E9\u20AC")},
      {"utf16 with a lone surrogate kept", Format::kUnicode, StoredTextProp(kSubjectW, Utf16(u"a\xD800" u"b")), kSubjectW,
       Utf16(u"a\xD800" u"b")},
      {"odd trailing byte dropped", Format::kUnicode, StoredTextProp(kSubjectW, Bytes{'a', 0, 'b'}), kSubjectW,
       Bytes{'a', 0}},
      {"utf16 into 8-bit becomes windows-1252", Format::kAnsi, StoredTextProp(kSubjectW, Utf16(u"Caf\u00E9\u20AC\u4E2D")),
       kSubjectA, Bytes{'C', 'a', 'f', 0xE9, 0x80, '?'}},
      {"8-bit kept in a unicode file", Format::kUnicode, StoredTextProp(kSubjectA, Bytes{0x81, 'x', 0xE9, 0}, 1252),
       kSubjectA, Bytes{0x81, 'x', 0xE9}},
      {"8-bit of another code page kept", Format::kAnsi, StoredTextProp(kSubjectA, Bytes{0xC0, 0xE9}, 1251), kSubjectA,
       Bytes{0xC0, 0xE9}},
      {"utf-8 code page becomes windows-1252", Format::kAnsi, StoredTextProp(kSubjectA, Of("Caf\xC3\xA9"), kCodePageUtf8),
       kSubjectA, Bytes{'C', 'a', 'f', 0xE9}},
      {"multi-valued utf16 kept", Format::kUnicode,
       StoredTextProp(kKeywordsW, EncodeMultiValue(kUnicode, {Utf16(u"\u00E9t\u00E9"), Utf16(u"")})), kKeywordsW,
       EncodeMultiValue(kUnicode, {Utf16(u"\u00E9t\u00E9"), Utf16(u"")})},
      {"multi-valued utf16 into 8-bit", Format::kAnsi,
       StoredTextProp(kKeywordsW, EncodeMultiValue(kUnicode, {Utf16(u"\u00E9t\u00E9"), Utf16(u"x")})), kKeywordsA,
       EncodeMultiValue(kString8, {Bytes{0xE9, 't', 0xE9}, Bytes{'x'}})},
      {"non-text value unchanged", Format::kUnicode, PropertyInput{tags::PR_MESSAGE_FLAGS, {1, 0, 0, 0}, TextForm::kStored},
       tags::PR_MESSAGE_FLAGS, Bytes{1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = ToStored(c.given, c.format);
    ASSERT_TRUE(stored.ok()) << stored.status().message();
    EXPECT_EQ(stored->tag, c.stored_tag);
    EXPECT_EQ(stored->value, c.stored);
    // Converting the result again changes nothing.
    auto again = ToStored(*stored, c.format);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->tag, stored->tag);
    // This matters most for the 8-bit results: 43 61 66 E9 is not valid UTF-8, so ToStored has to
    // take its own output as already stored.
    EXPECT_EQ(again->value, stored->value);
  }
}

TEST(StoredValueTest, StoredFormGivesWhatUtf8Gives) {
  // The samples cover empty text, ASCII, characters with and without a windows-1252 equivalent,
  // and a surrogate pair. For the 8-bit format only agreement is required, so both paths must
  // replace unmappable characters alike, down to the number of bytes.
  const std::u16string texts[] = {u"", u"plain", u"Caf\u00E9 \u20AC \u4E2D\u6587", u"\U0001F600 smile"};
  for (const Format format : {Format::kUnicode, Format::kAnsi}) {
    for (const std::u16string& text : texts) {
      const Bytes utf16 = Utf16(text);
      // Deriving the UTF-8 from the same bytes keeps the two inputs from drifting apart when a
      // sample is changed.
      const std::string utf8 = Utf16LeToUtf8(utf16);
      auto from_utf8 = ToStored(TextProp(kSubjectW, utf8), format);
      auto from_stored = ToStored(StoredTextProp(kSubjectW, utf16), format);
      ASSERT_TRUE(from_utf8.ok() && from_stored.ok());
      EXPECT_EQ(from_stored->tag, from_utf8->tag) << utf8;
      EXPECT_EQ(from_stored->value, from_utf8->value) << utf8;
    }
  }
}

TEST(StoredValueTest, MalformedStoredMultiValueIsRefused) {
  // Read as a little-endian count, these bytes announce nine strings, yet nothing follows. Unlike
  // the odd trailing byte of a single value, this is an error and not trimmed.
  auto stored = ToStored(StoredTextProp(kKeywordsW, Bytes{9, 0, 0, 0}), Format::kUnicode);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.status().code(), Code::kInvalidArgument);
}

TEST(StoredValueTest, WriterStoresStoredFormTextOfMessagesRecipientsAndAttachments) {
  for (const Format format : {Format::kUnicode, Format::kAnsi}) {
    auto writer = PstWriter::CreateOn(std::make_unique<MemoryNodeWriter>(format));
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    auto folder = (*writer)->CreateFolder((*writer)->top_folder(), "Inbox");
    ASSERT_TRUE(folder.ok());
    MessageInput message;
    // The accented letters used here all exist in windows-1252, so one set of expected strings
    // serves both formats.
    message.properties = {StoredTextProp(kSubjectW, Utf16(u"R\u00E9sum\u00E9")),
                          StoredTextProp(MakeTag(0x001A, kString8), Of("IPM.Note"))};
    message.recipients = {{StoredTextProp(MakeTag(0x3001, kUnicode), Utf16(u"Zo\u00EB"))}};
    message.attachments = {{{StoredTextProp(MakeTag(0x3707, kUnicode), Utf16(u"\u00E9.txt"))}, nullptr}};
    auto nid = (*writer)->CreateMessage(*folder, message);
    ASSERT_TRUE(nid.ok()) << nid.status().message();
    ASSERT_TRUE((*writer)->Commit().ok());

    // Reading goes through the writer's own database, so the writer has to outlive everything
    // opened from it here.
    NodeDatabase& db = (*writer)->database();
    auto read = Message::Open(db, *nid);
    ASSERT_TRUE(read.ok()) << read.status().message();
    // The accessors return UTF-8 whichever form was stored, hence C3 A9 for U+00E9.
    EXPECT_EQ(read->subject(), "R\xC3\xA9sum\xC3\xA9");
    EXPECT_EQ(read->message_class(), "IPM.Note");
    auto recipients = read->Recipients();
    ASSERT_TRUE(recipients.ok());
    ASSERT_EQ(recipients->size(), 1u);
    EXPECT_EQ((*recipients)[0].display_name(), "Zo\xC3\xAB");
    auto attachments = read->AttachmentIds();
    ASSERT_TRUE(attachments.ok());
    // The count is asserted before element 0 is used, since an empty list would make the index
    // invalid.
    ASSERT_EQ(attachments->size(), 1u);
    auto attachment = read->OpenAttachment((*attachments)[0]);
    ASSERT_TRUE(attachment.ok());
    EXPECT_EQ(attachment->filename(), "\xC3\xA9.txt");
  }
}

}  // namespace
}  // namespace pst::test
