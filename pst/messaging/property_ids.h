// Property tags the messaging layer reads (MAPI names).
#pragma once

#include "pst/ltp/prop_types.h"

namespace pst::tags {

using namespace pst::prop_type;

// A tag holds the property id in its high 16 bits and the type in its low 16, so this one is
// 0x001A001F. Text tags name the Unicode type here; the writer passes them through StoredTag to
// get the tag for the file's own format.
inline constexpr PropTag PR_MESSAGE_CLASS = MakeTag(0x001A, kUnicode);
inline constexpr PropTag PR_SUBJECT = MakeTag(0x0037, kUnicode);
inline constexpr PropTag PR_RECIPIENT_TYPE = MakeTag(0x0C15, kInt32);
inline constexpr PropTag PR_MESSAGE_FLAGS = MakeTag(0x0E07, kInt32);
inline constexpr PropTag PR_MESSAGE_SIZE = MakeTag(0x0E08, kInt32);
inline constexpr PropTag PR_RECORD_KEY = MakeTag(0x0FF9, kBinary);
inline constexpr PropTag PR_BODY = MakeTag(0x1000, kUnicode);
inline constexpr PropTag PR_DISPLAY_NAME = MakeTag(0x3001, kUnicode);
inline constexpr PropTag PR_ADDRTYPE = MakeTag(0x3002, kUnicode);
inline constexpr PropTag PR_EMAIL_ADDRESS = MakeTag(0x3003, kUnicode);
inline constexpr PropTag PR_IPM_SUBTREE_ENTRYID = MakeTag(0x35E0, kBinary);
inline constexpr PropTag PR_IPM_WASTEBASKET_ENTRYID = MakeTag(0x35E3, kBinary);
inline constexpr PropTag PR_FINDER_ENTRYID = MakeTag(0x35E7, kBinary);
// The writer keeps this count, the unread count and PR_SUBFOLDERS itself, and SetFolderProperties
// refuses a caller's value for them.
inline constexpr PropTag PR_CONTENT_COUNT = MakeTag(0x3602, kInt32);
inline constexpr PropTag PR_CONTENT_UNREAD = MakeTag(0x3603, kInt32);
inline constexpr PropTag PR_SUBFOLDERS = MakeTag(0x360A, kBoolean);
inline constexpr PropTag PR_CONTAINER_CLASS = MakeTag(0x3613, kUnicode);
inline constexpr PropTag PR_ATTACH_DATA = MakeTag(0x3701, kBinary);      // PR_ATTACH_DATA_BIN
// The same id as PR_ATTACH_DATA, 0x3701, under the object type: a lookup by id alone finds either,
// so the type has to be looked at to tell them apart.
inline constexpr PropTag PR_ATTACH_DATA_OBJ = MakeTag(0x3701, kObject);
inline constexpr PropTag PR_ATTACH_FILENAME = MakeTag(0x3704, kUnicode);
inline constexpr PropTag PR_ATTACH_METHOD = MakeTag(0x3705, kInt32);
inline constexpr PropTag PR_ATTACH_LONG_FILENAME = MakeTag(0x3707, kUnicode);
inline constexpr PropTag PR_ATTACH_SIZE = MakeTag(0x0E20, kInt32);
inline constexpr PropTag PR_MESSAGE_CODEPAGE = MakeTag(0x3FFD, kInt32);
inline constexpr PropTag PR_INTERNET_CPID = MakeTag(0x3FDE, kInt32);
inline constexpr PropTag PR_LTP_ROW_ID = MakeTag(0x67F2, kInt32);
inline constexpr PropTag PR_LTP_ROW_VER = MakeTag(0x67F3, kInt32);
inline constexpr PropTag PR_PST_PASSWORD = MakeTag(0x67FF, kInt32);

// PR_ATTACH_METHOD values.
inline constexpr int ATTACH_BY_VALUE = 1;
// WriteAttachmentObject sets this method when the attachment is a message stored below the
// attachment's own node.
inline constexpr int ATTACH_EMBEDDED_MSG = 5;

}  // namespace pst::tags
