// Property types, the tag helpers and the property tags this system uses. A tag is the property
// identifier in the high 16 bits and the property type in the low 16 bits.
#pragma once

#include "platform/win32/win32_types.h"

// Property types.
inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
// Aliases have identical values, so a switch over types can list only one name of each pair.
inline constexpr ULONG PT_SHORT = PT_I2;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_I4 = PT_LONG;
inline constexpr ULONG PT_R4 = 0x0004;
inline constexpr ULONG PT_FLOAT = PT_R4;
inline constexpr ULONG PT_DOUBLE = 0x0005;
inline constexpr ULONG PT_R8 = PT_DOUBLE;
inline constexpr ULONG PT_CURRENCY = 0x0006;
inline constexpr ULONG PT_APPTIME = 0x0007;
// In returned properties this type replaces the requested one when a value could not be supplied;
// the identifier stays and Value.err holds the reason. Check for it before reading any other
// member.
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_LONGLONG = PT_I8;
inline constexpr ULONG PT_STRING8 = 0x001E;
// Text in UTF-16, read from Value.lpszW; PT_STRING8 uses Value.lpszA. Reading the wrong member
// misinterprets the pointer.
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_CLSID = 0x0048;
inline constexpr ULONG PT_BINARY = 0x0102;

// OR-ed into a single-value type to form its array type: MV_FLAG | PT_LONG is 0x1003. The
// combinations defined below are those for which the _PV union has an MV member; PT_BOOLEAN,
// PT_ERROR and PT_OBJECT have none.
inline constexpr ULONG MV_FLAG = 0x1000;
inline constexpr ULONG PT_MV_I2 = MV_FLAG | PT_I2;
inline constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
inline constexpr ULONG PT_MV_R4 = MV_FLAG | PT_R4;
inline constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
inline constexpr ULONG PT_MV_CURRENCY = MV_FLAG | PT_CURRENCY;
inline constexpr ULONG PT_MV_APPTIME = MV_FLAG | PT_APPTIME;
inline constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
inline constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
inline constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;
inline constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
inline constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
inline constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;

inline constexpr ULONG PROP_TYPE_MASK = 0x0000FFFF;

// The type comes first, the identifier second: PROP_TAG(PT_STRING8, 0x3001) is 0x3001001E. Nothing
// is masked, so a type wider than 16 bits would spill into the identifier.
constexpr ULONG PROP_TAG(ULONG ulPropType, ULONG ulPropID) { return (ulPropID << 16) | ulPropType; }
constexpr ULONG PROP_TYPE(ULONG ulPropTag) { return ulPropTag & PROP_TYPE_MASK; }
// ULONG is unsigned, so identifiers from 0x8000 up come out without sign extension: 0x80010003
// gives 0x8001.
constexpr ULONG PROP_ID(ULONG ulPropTag) { return ulPropTag >> 16; }
// Keeps the identifier and swaps the type, for example 0x3001001E with PT_UNICODE becomes
// 0x3001001F. The new type must fit in 16 bits because it is not masked.
constexpr ULONG CHANGE_PROP_TYPE(ULONG ulPropTag, ULONG ulPropType) {
  return (ulPropTag & 0xFFFF0000u) | ulPropType;
}
// Looks at bit 12 of the type half only. PR_BODY_A (0x1000001E) is therefore single-valued
// although its identifier is 0x1000.
constexpr bool MVI_PROP(ULONG ulPropTag) { return (ulPropTag & MV_FLAG) != 0; }

inline constexpr ULONG PROP_ID_NULL = 0;
inline constexpr ULONG PROP_ID_INVALID = 0xFFFF;
// Evaluates to 0x00000001, not 0, because the type half is PT_NULL. It serves as a placeholder in
// tag lists and column sets.
inline constexpr ULONG PR_NULL = PROP_TAG(PT_NULL, PROP_ID_NULL);

// Object identity.
inline constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
// Holds one of the object type numbers from MAPI_STORE to MAPI_FORMINFO.
inline constexpr ULONG PR_OBJECT_TYPE = PROP_TAG(PT_LONG, 0x0FFE);
inline constexpr ULONG PR_STORE_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFB);
inline constexpr ULONG PR_STORE_RECORD_KEY = PROP_TAG(PT_BINARY, 0x0FFA);
inline constexpr ULONG PR_RECORD_KEY = PROP_TAG(PT_BINARY, 0x0FF9);
inline constexpr ULONG PR_MAPPING_SIGNATURE = PROP_TAG(PT_BINARY, 0x0FF8);
inline constexpr ULONG PR_ACCESS_LEVEL = PROP_TAG(PT_LONG, 0x0FF7);
inline constexpr ULONG PR_INSTANCE_KEY = PROP_TAG(PT_BINARY, 0x0FF6);
// A mask of permitted operations, unlike PR_ACCESS_LEVEL, which tells how the object was opened.
inline constexpr ULONG PR_ACCESS = PROP_TAG(PT_LONG, 0x0FF4);
inline constexpr ULONG PR_PARENT_ENTRYID = PROP_TAG(PT_BINARY, 0x0E09);
inline constexpr ULONG PR_SEARCH_KEY = PROP_TAG(PT_BINARY, 0x300B);

// Common to many objects.
inline constexpr ULONG PR_ROWID = PROP_TAG(PT_LONG, 0x3000);
inline constexpr ULONG PR_DISPLAY_NAME_A = PROP_TAG(PT_STRING8, 0x3001);
// The _A and _W tags share an identifier and differ only in type, so they name one property in two
// encodings. Compare with PROP_ID when either form will do.
inline constexpr ULONG PR_DISPLAY_NAME_W = PROP_TAG(PT_UNICODE, 0x3001);
// The unsuffixed name means the 8-bit form, so its value is read from lpszA.
inline constexpr ULONG PR_DISPLAY_NAME = PR_DISPLAY_NAME_A;
inline constexpr ULONG PR_ADDRTYPE_A = PROP_TAG(PT_STRING8, 0x3002);
inline constexpr ULONG PR_ADDRTYPE_W = PROP_TAG(PT_UNICODE, 0x3002);
inline constexpr ULONG PR_EMAIL_ADDRESS_A = PROP_TAG(PT_STRING8, 0x3003);
inline constexpr ULONG PR_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x3003);
inline constexpr ULONG PR_COMMENT_A = PROP_TAG(PT_STRING8, 0x3004);
inline constexpr ULONG PR_COMMENT_W = PROP_TAG(PT_UNICODE, 0x3004);
inline constexpr ULONG PR_DEPTH = PROP_TAG(PT_LONG, 0x3005);
inline constexpr ULONG PR_PROVIDER_DISPLAY_A = PROP_TAG(PT_STRING8, 0x3006);
inline constexpr ULONG PR_CREATION_TIME = PROP_TAG(PT_SYSTIME, 0x3007);
inline constexpr ULONG PR_LAST_MODIFICATION_TIME = PROP_TAG(PT_SYSTIME, 0x3008);
// The meaning of the bits depends on the row: STATUS_DEFAULT_STORE applies to stores, the SERVICE_
// flags to message services.
inline constexpr ULONG PR_RESOURCE_FLAGS = PROP_TAG(PT_LONG, 0x3009);
inline constexpr ULONG PR_PROVIDER_DLL_NAME_A = PROP_TAG(PT_STRING8, 0x300A);
inline constexpr ULONG PR_PROVIDER_UID = PROP_TAG(PT_BINARY, 0x300C);
inline constexpr ULONG PR_PROVIDER_ORDINAL = PROP_TAG(PT_LONG, 0x300D);

// Messages.
inline constexpr ULONG PR_MESSAGE_CLASS_A = PROP_TAG(PT_STRING8, 0x001A);
inline constexpr ULONG PR_MESSAGE_CLASS_W = PROP_TAG(PT_UNICODE, 0x001A);
inline constexpr ULONG PR_SUBJECT_A = PROP_TAG(PT_STRING8, 0x0037);
inline constexpr ULONG PR_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG PR_CLIENT_SUBMIT_TIME = PROP_TAG(PT_SYSTIME, 0x0039);
inline constexpr ULONG PR_SENDER_NAME_A = PROP_TAG(PT_STRING8, 0x0C1A);
inline constexpr ULONG PR_SENDER_NAME_W = PROP_TAG(PT_UNICODE, 0x0C1A);
inline constexpr ULONG PR_SENDER_EMAIL_ADDRESS_A = PROP_TAG(PT_STRING8, 0x0C1F);
inline constexpr ULONG PR_SENDER_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x0C1F);
inline constexpr ULONG PR_RECIPIENT_TYPE = PROP_TAG(PT_LONG, 0x0C15);
inline constexpr ULONG PR_DISPLAY_TO_A = PROP_TAG(PT_STRING8, 0x0E04);
inline constexpr ULONG PR_DISPLAY_TO_W = PROP_TAG(PT_UNICODE, 0x0E04);
inline constexpr ULONG PR_MESSAGE_DELIVERY_TIME = PROP_TAG(PT_SYSTIME, 0x0E06);
// A mask of MSGFLAG_ bits; test single bits rather than the whole value.
inline constexpr ULONG PR_MESSAGE_FLAGS = PROP_TAG(PT_LONG, 0x0E07);
inline constexpr ULONG PR_MESSAGE_SIZE = PROP_TAG(PT_LONG, 0x0E08);
inline constexpr ULONG PR_HASATTACH = PROP_TAG(PT_BOOLEAN, 0x0E1B);
inline constexpr ULONG PR_BODY_A = PROP_TAG(PT_STRING8, 0x1000);
inline constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
// Compressed bytes, which must be decompressed before they can be read as RTF.
inline constexpr ULONG PR_RTF_COMPRESSED = PROP_TAG(PT_BINARY, 0x1009);
// Typed as binary, so the length comes from bin.cb and no terminator may be assumed.
inline constexpr ULONG PR_HTML = PROP_TAG(PT_BINARY, 0x1013);
// PT_OBJECT properties carry no value in SPropValue; recipients and attachments are reached
// through their tables.
inline constexpr ULONG PR_MESSAGE_RECIPIENTS = PROP_TAG(PT_OBJECT, 0x0E12);
inline constexpr ULONG PR_MESSAGE_ATTACHMENTS = PROP_TAG(PT_OBJECT, 0x0E13);

// Attachments.
inline constexpr ULONG PR_ATTACH_SIZE = PROP_TAG(PT_LONG, 0x0E20);
// Identifies an attachment within its own message only, and is the number used to open it.
inline constexpr ULONG PR_ATTACH_NUM = PROP_TAG(PT_LONG, 0x0E21);
inline constexpr ULONG PR_ATTACH_DATA_BIN = PROP_TAG(PT_BINARY, 0x3701);
// Shares identifier 0x3701 with PR_ATTACH_DATA_BIN. The attachment method decides which applies:
// ATTACH_BY_VALUE uses the binary form, ATTACH_EMBEDDED_MSG the object form.
inline constexpr ULONG PR_ATTACH_DATA_OBJ = PROP_TAG(PT_OBJECT, 0x3701);
inline constexpr ULONG PR_ATTACH_FILENAME_A = PROP_TAG(PT_STRING8, 0x3704);
inline constexpr ULONG PR_ATTACH_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3704);
inline constexpr ULONG PR_ATTACH_METHOD = PROP_TAG(PT_LONG, 0x3705);
// The full file name; PR_ATTACH_FILENAME_A is the short form, so prefer this one when both are
// present.
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_A = PROP_TAG(PT_STRING8, 0x3707);
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3707);
inline constexpr ULONG PR_RENDERING_POSITION = PROP_TAG(PT_LONG, 0x370B);
inline constexpr ULONG PR_ATTACH_MIME_TAG_A = PROP_TAG(PT_STRING8, 0x370E);

// Folders and containers.
inline constexpr ULONG PR_FOLDER_TYPE = PROP_TAG(PT_LONG, 0x3601);
inline constexpr ULONG PR_CONTENT_COUNT = PROP_TAG(PT_LONG, 0x3602);
inline constexpr ULONG PR_CONTENT_UNREAD = PROP_TAG(PT_LONG, 0x3603);
inline constexpr ULONG PR_SUBFOLDERS = PROP_TAG(PT_BOOLEAN, 0x360A);
inline constexpr ULONG PR_CONTAINER_CLASS_A = PROP_TAG(PT_STRING8, 0x3613);
inline constexpr ULONG PR_CONTAINER_CLASS_W = PROP_TAG(PT_UNICODE, 0x3613);
inline constexpr ULONG PR_CONTAINER_CLASS = PR_CONTAINER_CLASS_A;
// Associated items are counted here and not in PR_CONTENT_COUNT.
inline constexpr ULONG PR_ASSOC_CONTENT_COUNT = PROP_TAG(PT_LONG, 0x3617);

// Message stores.
inline constexpr ULONG PR_DEFAULT_STORE = PROP_TAG(PT_BOOLEAN, 0x3400);
inline constexpr ULONG PR_STORE_SUPPORT_MASK = PROP_TAG(PT_LONG, 0x340D);
inline constexpr ULONG PR_STORE_STATE = PROP_TAG(PT_LONG, 0x340E);
// Compared with MSPST_UID_PROVIDER, its 16 bytes tell whether a store is a personal-folders file.
inline constexpr ULONG PR_MDB_PROVIDER = PROP_TAG(PT_BINARY, 0x3414);
// Its bits tell which of the special-folder entry identifiers below are valid, so check it before
// relying on them.
inline constexpr ULONG PR_VALID_FOLDER_MASK = PROP_TAG(PT_LONG, 0x35DF);
inline constexpr ULONG PR_IPM_SUBTREE_ENTRYID = PROP_TAG(PT_BINARY, 0x35E0);
inline constexpr ULONG PR_IPM_OUTBOX_ENTRYID = PROP_TAG(PT_BINARY, 0x35E2);
inline constexpr ULONG PR_IPM_WASTEBASKET_ENTRYID = PROP_TAG(PT_BINARY, 0x35E3);
inline constexpr ULONG PR_IPM_SENTMAIL_ENTRYID = PROP_TAG(PT_BINARY, 0x35E4);
inline constexpr ULONG PR_VIEWS_ENTRYID = PROP_TAG(PT_BINARY, 0x35E5);
inline constexpr ULONG PR_COMMON_VIEWS_ENTRYID = PROP_TAG(PT_BINARY, 0x35E6);
inline constexpr ULONG PR_FINDER_ENTRYID = PROP_TAG(PT_BINARY, 0x35E7);

// Profiles, message services and providers.
inline constexpr ULONG PR_DEFAULT_PROFILE = PROP_TAG(PT_BOOLEAN, 0x3D04);
inline constexpr ULONG PR_SERVICE_NAME_A = PROP_TAG(PT_STRING8, 0x3D09);
inline constexpr ULONG PR_SERVICE_NAME = PR_SERVICE_NAME_A;
inline constexpr ULONG PR_SERVICE_DLL_NAME_A = PROP_TAG(PT_STRING8, 0x3D0A);
// An 8-bit string in spite of the missing _A suffix.
inline constexpr ULONG PR_SERVICE_ENTRY_NAME = PROP_TAG(PT_STRING8, 0x3D0B);
inline constexpr ULONG PR_SERVICE_UID = PROP_TAG(PT_BINARY, 0x3D0C);
inline constexpr ULONG PR_SERVICE_EXTRA_UIDS = PROP_TAG(PT_BINARY, 0x3D0D);
inline constexpr ULONG PR_SERVICES = PROP_TAG(PT_BINARY, 0x3D0E);
// A multi-valued string: the tag is 0x3D0F101E and the value is read from MVszA, not lpszA.
inline constexpr ULONG PR_SERVICE_SUPPORT_FILES_A = PROP_TAG(PT_MV_STRING8, 0x3D0F);
inline constexpr ULONG PR_SERVICE_DELETE_FILES_A = PROP_TAG(PT_MV_STRING8, 0x3D10);
inline constexpr ULONG PR_PROFILE_NAME_A = PROP_TAG(PT_STRING8, 0x3D12);
inline constexpr ULONG PR_RESOURCE_TYPE = PROP_TAG(PT_LONG, 0x3E03);
inline constexpr ULONG PR_STORE_PROVIDERS = PROP_TAG(PT_BINARY, 0x3D00);

// Personal-folders (PST) service: path of the file, in the provider's profile section.
inline constexpr ULONG PR_PST_PATH_A = PROP_TAG(PT_STRING8, 0x6700);
inline constexpr ULONG PR_PST_PATH_W = PROP_TAG(PT_UNICODE, 0x6700);
// Unsuffixed alias of the 8-bit path; use PR_PST_PATH_W for the UTF-16 form.
inline constexpr ULONG PR_PST_PATH = PR_PST_PATH_A;
inline constexpr ULONG PR_PST_REMEMBER_PW = PROP_TAG(PT_BOOLEAN, 0x6701);
inline constexpr ULONG PR_PST_PW_SZ_OLD_A = PROP_TAG(PT_STRING8, 0x6703);
inline constexpr ULONG PR_PST_PW_SZ_NEW_A = PROP_TAG(PT_STRING8, 0x6704);

// Folder-marking properties of this product (stored on PST folders).
inline constexpr ULONG PR_PSTPLUGIN = 0x70010003;
inline constexpr ULONG PR_HOLLIN = 0x70020003;
inline constexpr ULONG PR_HOLLIN_EXCLUDEATT = 0x70030003;
inline constexpr ULONG PR_HOLLIN_ADDINFO = 0x70040003;
// The low half 001E is PT_STRING8, so the date is stored as text and not as a FILETIME; the folder
// size below is text as well.
inline constexpr ULONG PR_HOLLIN_LASTDATE = 0x7005001E;
inline constexpr ULONG PR_HOLLIN_FOLDERSIZE = 0x7006001E;
// Type 000B is PT_BOOLEAN, read from Value.b. The identifier 0x7007 is not used in this list.
inline constexpr ULONG PR_HOLLIN_INCLUDESUB = 0x7008000B;
inline constexpr ULONG PR_HOLLIN_NOBACKUP = 0x7009000B;
// Type 0102 is PT_BINARY, so the value is a counted byte block with its length in bin.cb.
inline constexpr ULONG PR_HOLLIN_FOLDERSEID = 0x700B0102;
inline constexpr ULONG PR_HOLLIN_PSTFILE = 0x700C001E;
inline constexpr ULONG PR_HOLLIN_BACKUPEDITEMS = 0x700D0102;
