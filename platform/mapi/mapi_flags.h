// Flag values and other constants of the MAPI calls and interfaces.
#pragma once

#include "platform/win32/win32_types.h"

// MAPIInitialize (MAPIINIT_0::ulFlags).
inline constexpr ULONG MAPI_INIT_VERSION = 0;
// MAPIInitialize accepts just the three flag bits defined here: 0x00010009, for example, passes,
// while 0x00000002 is answered with MAPI_E_UNKNOWN_FLAGS. A new flag must also be added to its
// kKnown mask.
inline constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;
inline constexpr ULONG MAPI_NO_COINIT = 0x00000008;
inline constexpr ULONG MAPI_NT_SERVICE = 0x00010000;

// MAPILogonEx.
inline constexpr ULONG MAPI_LOGON_UI = 0x00000001;
// Bit values are unique only within one call's group. 0x00000002 here is also MAPI_CREATE and
// MDB_TEMPORARY's neighbours reuse other logon bits, so a constant must not be carried over to
// another call.
inline constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
inline constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
inline constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
inline constexpr ULONG MAPI_EXTENDED = 0x00000020;
inline constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
inline constexpr ULONG MAPI_SERVICE_UI_ALWAYS = 0x00002000;
inline constexpr ULONG MAPI_NO_MAIL = 0x00008000;
inline constexpr ULONG MAPI_PASSWORD_UI = 0x00020000;
inline constexpr ULONG MAPI_TIMEOUT_SHORT = 0x00100000;

// Generic flags of the interfaces.
inline constexpr ULONG MAPI_MODIFY = 0x00000001;
// Same number as MAPI_MODIFY but used the other way round: MAPI_MODIFY is a request passed to an
// open call, this is a bit read back from PR_ACCESS.
inline constexpr ULONG MAPI_ACCESS_MODIFY = 0x00000001;
inline constexpr ULONG MAPI_CREATE = 0x00000002;
inline constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
// Shares 0x00000008 with MAPI_DEFERRED_ERRORS, so the called method decides which of the two the
// bit means.
inline constexpr ULONG MAPI_DIALOG = 0x00000008;
inline constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
inline constexpr ULONG MAPI_ASSOCIATED = 0x00000040;
inline constexpr ULONG MAPI_FORCE_ACCESS = 0x00080000;
inline constexpr ULONG MAPI_UNICODE = 0x80000000;
// Zero, so OR-ing it into a flags argument leaves MAPI_UNICODE clear and asks for 8-bit strings.
// This matches the unsuffixed tags in mapi_tags.h, which are aliases of the _A forms.
inline constexpr ULONG fMapiUnicode = 0;

// IMAPIProp::SaveChanges.
inline constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
inline constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
inline constexpr ULONG FORCE_SAVE = 0x00000004;

// IMAPIProp::CopyTo / CopyProps, IMAPIFolder::CopyMessages / CopyFolder.
inline constexpr ULONG MAPI_MOVE = 0x00000001;
// Has the value of FOLDER_DIALOG and MESSAGE_DIALOG; given to CopyFolder or CopyMessages it asks
// for a dialog, not for keeping existing data.
inline constexpr ULONG MAPI_NOREPLACE = 0x00000002;
inline constexpr ULONG MAPI_DECLINE_OK = 0x00000004;
inline constexpr ULONG MAPI_NOREPLACE_ALL = MAPI_NOREPLACE;
inline constexpr ULONG FOLDER_MOVE = 0x00000001;
inline constexpr ULONG COPY_SUBFOLDERS = 0x00000010;
inline constexpr ULONG FOLDER_DIALOG = 0x00000002;
inline constexpr ULONG MESSAGE_MOVE = 0x00000001;
inline constexpr ULONG MESSAGE_DIALOG = 0x00000002;

// IMAPIFolder::CreateFolder, DeleteFolder, EmptyFolder, DeleteMessages.
inline constexpr ULONG FOLDER_ROOT = 0;
// Folder types are numbers to compare with ==, not bits; FOLDER_ROOT is 0 and could not be found
// with a mask.
inline constexpr ULONG FOLDER_GENERIC = 1;
inline constexpr ULONG FOLDER_SEARCH = 2;
inline constexpr ULONG OPEN_IF_EXISTS = 0x00000001;
inline constexpr ULONG DEL_FOLDERS = 0x00000004;
inline constexpr ULONG DEL_MESSAGES = 0x00000008;
// Same bit as DEL_MESSAGES: DeleteFolder reads it as permission to delete the messages,
// EmptyFolder as including associated items.
inline constexpr ULONG DEL_ASSOCIATED = 0x00000008;
inline constexpr ULONG DELETE_HARD_DELETE = 0x00000010;

// IMAPIProp::GetNamesFromIDs / GetIDsFromNames (MAPINAMEID::ulKind).
inline constexpr ULONG MNID_ID = 0;
// Selects the member of MAPINAMEID::Kind: lpwstrName for MNID_STRING, lID for MNID_ID.
inline constexpr ULONG MNID_STRING = 1;

// Object types (lpulObjType of OpenEntry, PR_OBJECT_TYPE).
inline constexpr ULONG MAPI_STORE = 0x00000001;
// Object types are consecutive numbers. MAPI_FOLDER (3) has the bits of MAPI_STORE (1) and
// MAPI_ADDRBOOK (2), so only an equality test tells them apart.
inline constexpr ULONG MAPI_ADDRBOOK = 0x00000002;
inline constexpr ULONG MAPI_FOLDER = 0x00000003;
inline constexpr ULONG MAPI_ABCONT = 0x00000004;
inline constexpr ULONG MAPI_MESSAGE = 0x00000005;
inline constexpr ULONG MAPI_MAILUSER = 0x00000006;
inline constexpr ULONG MAPI_ATTACH = 0x00000007;
inline constexpr ULONG MAPI_DISTLIST = 0x00000008;
inline constexpr ULONG MAPI_PROFSECT = 0x00000009;
inline constexpr ULONG MAPI_STATUS = 0x0000000A;
inline constexpr ULONG MAPI_SESSION = 0x0000000B;
inline constexpr ULONG MAPI_FORMINFO = 0x0000000C;

// IMAPISession::OpenMsgStore.
inline constexpr ULONG MDB_NO_DIALOG = 0x00000001;
// Write access to a store is asked for with this bit. MAPI_MODIFY has the value 1, which
// OpenMsgStore takes as MDB_NO_DIALOG.
inline constexpr ULONG MDB_WRITE = 0x00000004;
inline constexpr ULONG MDB_TEMPORARY = 0x00000020;
inline constexpr ULONG MDB_NO_MAIL = 0x00000080;

// IMsgStore::StoreLogoff.
inline constexpr ULONG LOGOFF_NO_WAIT = 0x00000001;
inline constexpr ULONG LOGOFF_ORDERLY = 0x00000002;
inline constexpr ULONG LOGOFF_PURGE = 0x00000004;
inline constexpr ULONG LOGOFF_ABORT = 0x00000008;
inline constexpr ULONG LOGOFF_QUIET = 0x00000010;

// IMsgServiceAdmin::CreateMsgService / ConfigureMsgService, IProfAdmin::CreateProfile.
inline constexpr ULONG SERVICE_UI_ALWAYS = 0x00000002;
inline constexpr ULONG SERVICE_UI_ALLOWED = 0x00000010;
inline constexpr ULONG MAPI_DEFAULT_SERVICES = 0x00000001;

// PR_RESOURCE_TYPE of providers.
inline constexpr ULONG MAPI_STORE_PROVIDER = 33;
// Compare for equality: 33, 34 and 36 all contain bit 0x20, so a mask test would confuse the
// providers.
inline constexpr ULONG MAPI_AB_PROVIDER = 34;
inline constexpr ULONG MAPI_TRANSPORT_PROVIDER = 36;

// PR_RESOURCE_FLAGS of stores and services.
inline constexpr ULONG STATUS_DEFAULT_STORE = 0x00000004;
inline constexpr ULONG SERVICE_SINGLE_COPY = 0x00000002;
inline constexpr ULONG SERVICE_PRIMARY_IDENTITY = 0x00000008;

// Message flags (PR_MESSAGE_FLAGS).
inline constexpr ULONG MSGFLAG_READ = 0x00000001;
// Message flags are independent bits of one value: a read message with an attachment has 0x01 |
// 0x10 = 0x11.
inline constexpr ULONG MSGFLAG_UNMODIFIED = 0x00000002;
inline constexpr ULONG MSGFLAG_SUBMIT = 0x00000004;
inline constexpr ULONG MSGFLAG_UNSENT = 0x00000008;
inline constexpr ULONG MSGFLAG_HASATTACH = 0x00000010;
inline constexpr ULONG MSGFLAG_FROMME = 0x00000020;
inline constexpr ULONG MSGFLAG_ASSOCIATED = 0x00000040;

// Recipient types (PR_RECIPIENT_TYPE) and IMessage::ModifyRecipients.
inline constexpr ULONG MAPI_ORIG = 0;
inline constexpr ULONG MAPI_TO = 1;
inline constexpr ULONG MAPI_CC = 2;
inline constexpr ULONG MAPI_BCC = 3;
// These go in the flags argument of ModifyRecipients, whereas the MAPI_TO group above holds values
// of a property. MAPI_CC and MODRECIP_ADD are both 2 but are not interchangeable.
inline constexpr ULONG MODRECIP_ADD = 0x00000002;
inline constexpr ULONG MODRECIP_MODIFY = 0x00000004;
inline constexpr ULONG MODRECIP_REMOVE = 0x00000008;

// Attachment methods (PR_ATTACH_METHOD).
inline constexpr ULONG NO_ATTACHMENT = 0;
inline constexpr ULONG ATTACH_BY_VALUE = 1;
inline constexpr ULONG ATTACH_BY_REFERENCE = 2;
inline constexpr ULONG ATTACH_BY_REF_RESOLVE = 3;
inline constexpr ULONG ATTACH_BY_REF_ONLY = 4;
inline constexpr ULONG ATTACH_EMBEDDED_MSG = 5;
inline constexpr ULONG ATTACH_OLE = 6;

// Tables.
inline constexpr ULONG TBL_ALL_COLUMNS = 0x00000001;
// Six constants of this group are 1. Each belongs to a different kind of table call or argument,
// so the value alone does not tell which was meant.
inline constexpr ULONG TBL_ASYNC = 0x00000001;
inline constexpr ULONG TBL_BATCH = 0x00000002;
inline constexpr ULONG TBL_NOADVANCE = 0x00000001;
inline constexpr ULONG TBL_NOWAIT = 0x00000001;
inline constexpr ULONG DIR_BACKWARD = 0x00000001;
inline constexpr ULONG CONVENIENT_DEPTH = 0x00000001;
inline constexpr ULONG SHOW_SOFT_DELETES = 0x00000002;

inline constexpr ULONG TBLSTAT_COMPLETE = 0;
inline constexpr ULONG TBLTYPE_SNAPSHOT = 0;
inline constexpr ULONG TBLTYPE_KEYSET = 1;
inline constexpr ULONG TBLTYPE_DYNAMIC = 2;

inline constexpr ULONG TABLE_SORT_ASCEND = 0x00000000;
// Ascending is 0, so an SSortOrder with a zeroed ulOrder sorts ascending.
inline constexpr ULONG TABLE_SORT_DESCEND = 0x00000001;

// Predefined bookmarks (BOOKMARK values).
inline constexpr ULONG BOOKMARK_BEGINNING = 0;
// The values 0 to 2 are taken by the predefined positions; a created bookmark needs a different
// value to be distinguishable.
inline constexpr ULONG BOOKMARK_CURRENT = 1;
inline constexpr ULONG BOOKMARK_END = 2;

// Restriction types (SRestriction::rt).
inline constexpr ULONG RES_AND = 0x00000000;
inline constexpr ULONG RES_OR = 0x00000001;
// The type decides which member of SRestriction::res is valid, here resNot. The union lists its
// members in another order than these numbers.
inline constexpr ULONG RES_NOT = 0x00000002;
inline constexpr ULONG RES_CONTENT = 0x00000003;
inline constexpr ULONG RES_PROPERTY = 0x00000004;
inline constexpr ULONG RES_COMPAREPROPS = 0x00000005;
inline constexpr ULONG RES_BITMASK = 0x00000006;
inline constexpr ULONG RES_SIZE = 0x00000007;
inline constexpr ULONG RES_EXIST = 0x00000008;
inline constexpr ULONG RES_SUBRESTRICTION = 0x00000009;
inline constexpr ULONG RES_COMMENT = 0x0000000A;

// Relational operators (RES_PROPERTY, RES_COMPAREPROPS, RES_SIZE).
inline constexpr ULONG RELOP_LT = 0;
inline constexpr ULONG RELOP_LE = 1;
inline constexpr ULONG RELOP_GT = 2;
inline constexpr ULONG RELOP_GE = 3;
inline constexpr ULONG RELOP_EQ = 4;
inline constexpr ULONG RELOP_NE = 5;
inline constexpr ULONG RELOP_RE = 6;

// Bit-mask relations (RES_BITMASK).
inline constexpr ULONG BMR_EQZ = 0;
// Tests the property ANDed with ulMask. PR_MESSAGE_FLAGS with mask MSGFLAG_READ and BMR_EQZ finds
// unread messages; with several mask bits, BMR_NEZ matches as soon as one is set.
inline constexpr ULONG BMR_NEZ = 1;

// Fuzzy levels (RES_CONTENT): one of the low-word matches, with any of the high-word modifiers.
inline constexpr ULONG FL_FULLSTRING = 0x00000000;
inline constexpr ULONG FL_SUBSTRING = 0x00000001;
inline constexpr ULONG FL_PREFIX = 0x00000002;
// Modifiers are OR-ed onto one low-word match: FL_SUBSTRING | FL_IGNORECASE is 0x00010001. A
// modifier alone means a full-string match, as FL_FULLSTRING is 0.
inline constexpr ULONG FL_IGNORECASE = 0x00010000;
inline constexpr ULONG FL_IGNORENONSPACE = 0x00020000;
inline constexpr ULONG FL_LOOSE = 0x00040000;
