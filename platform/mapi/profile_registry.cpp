/*
 * Translates between profile names, section UIDs and property tags and the registry names that
 * stand for them. Writing produces lower-case hex, while reading accepts either case and gives
 * nullopt for a wrong length or a character that is not a hex digit, so unrelated keys and values
 * can be told apart.
 */
#include "platform/mapi/profile_registry.h"

#include <cstdio>

#include "platform/mapi/mapi_tags.h"

namespace mapi {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ProfileKeyPath(const std::string& profileName) {
  return std::string(kProfilesKey) + "\\" + profileName;
}

std::string SectionKeyName(const MAPIUID& uid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  name.reserve(32);
  for (BYTE b : uid.ab) {
    name.push_back(kDigits[b >> 4]);
    name.push_back(kDigits[b & 0x0F]);
  }
  return name;
}

std::optional<MAPIUID> SectionUidFromKeyName(const std::string& name) {
  if (name.size() != 32) return std::nullopt;
  MAPIUID uid{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = HexValue(name[2 * i]);
    const int low = HexValue(name[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uid.ab[i] = static_cast<BYTE>((high << 4) | low);
  }
  return uid;
}

std::string PropValueName(ULONG propTag) {
  // Type first, then identifier: PR_DISPLAY_NAME_A (0x3001001E) is "001e3001".
  char text[9];
  std::snprintf(text, sizeof text, "%04x%04x", PROP_TYPE(propTag), PROP_ID(propTag));
  return text;
}

std::optional<ULONG> PropTagFromValueName(const std::string& name) {
  if (name.size() != 8) return std::nullopt;
  ULONG tag = 0;
  for (char c : name) {
    const int v = HexValue(c);
    if (v < 0) return std::nullopt;
    tag = (tag << 4) | static_cast<ULONG>(v);
  }
  // The name carries the type first, so the halves swap: "001e3001" accumulates to 0x001E3001, and
  // PROP_TAG(0x001E, 0x3001) gives 0x3001001E.
  return PROP_TAG(tag >> 16, tag & 0xFFFF);
}

}  // namespace mapi
