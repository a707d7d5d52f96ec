// Interface identifiers of the MAPI interfaces, and the well-known MAPI UIDs this system uses.
#pragma once

#include "platform/mapi/mapi_types.h"

// {000203xx-0000-0000-C000-000000000046}: the MAPI interface family.
constexpr GUID MapiInterfaceId(DWORD data1) {
  return GUID{data1, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

inline constexpr IID IID_IUnknown = MapiInterfaceId(0x00000000);
inline constexpr IID IID_IMAPISession = MapiInterfaceId(0x00020300);
inline constexpr IID IID_IMAPITable = MapiInterfaceId(0x00020301);
inline constexpr IID IID_IMAPIProp = MapiInterfaceId(0x00020303);
inline constexpr IID IID_IProfSect = MapiInterfaceId(0x00020304);
inline constexpr IID IID_IMsgStore = MapiInterfaceId(0x00020306);
inline constexpr IID IID_IMessage = MapiInterfaceId(0x00020307);
inline constexpr IID IID_IAttachment = MapiInterfaceId(0x00020308);
inline constexpr IID IID_IAttach = IID_IAttachment;
inline constexpr IID IID_IMAPIContainer = MapiInterfaceId(0x0002030B);
inline constexpr IID IID_IMAPIFolder = MapiInterfaceId(0x0002030C);
inline constexpr IID IID_IProfAdmin = MapiInterfaceId(0x0002031C);
inline constexpr IID IID_IMsgServiceAdmin = MapiInterfaceId(0x0002031D);
inline constexpr IID IID_IProviderAdmin = MapiInterfaceId(0x00020325);

// The section opener held by a service-administration object (see IOpenSectionHack). The value
// is this system's own.
inline constexpr IID IID_IOpenSectionHack = {
    0x6A1F3C20, 0x51D4, 0x4E0B, {0x9B, 0x7E, 0x2C, 0x44, 0x18, 0xA0, 0x5D, 0x01}};

// PR_MDB_PROVIDER of personal-folders (PST) stores.
inline constexpr MAPIUID MSPST_UID_PROVIDER = {
    {0x4E, 0x49, 0x54, 0x41, 0xF9, 0xBF, 0xB8, 0x01, 0x00, 0xAA, 0x00, 0x37, 0xD9, 0x6E, 0x00, 0x00}};

// Identifier of a profile's global section (holds PR_PROFILE_NAME_A).
inline constexpr MAPIUID pbGlobalProfileSectionGuid = {
    {0x13, 0xDB, 0xB0, 0xC8, 0xAA, 0x05, 0x10, 0x1A, 0x9B, 0xB0, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};
