/*
 * Turns JSON back into the bytes and events a PST is made from. PropertyFromJson parses the tag,
 * takes the property type out of it and lets Element encode one value, or each item of an array,
 * with FromHex and IsoToFileTime doing the text forms. DumpDocumentReader reacts to parser events:
 * its frame stack tracks where in the folder tree the parser is, and KindOfNext classifies each
 * new value from the frame on top. Open, Close, key and the scalar handlers then route events to
 * one of two Builders, for the outline or for the current message, or drop them. Message arrays
 * are numbered in both modes by the same steps, which lets the two readings agree.
 */
#include "cli/pst_json_input.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/prop_types.h"
#include "pst/ltp/write_le.h"
#include "pst/messaging/name_id_map.h"

namespace quarvel::cli {
namespace {

using namespace pst::prop_type;

pst::Status Bad(pst::PropTag tag, const std::string& what) {
  return pst::Status(pst::Code::kInvalidArgument, "property " + pst::HexNumber(tag) + ": " + what);
}

// Days from 1970-01-01 to the civil date y-m-d.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of a year, then splits them into
  // 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; yoe
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Encodes one value of single-valued type `base`. PropertyFromJson calls it once for a plain
// property and once per array item for a multi-valued one. A null, which stands for an absent
// "value", fails the shape check of each case.
pst::Result<pst::Bytes> Element(pst::PropTag tag, std::uint16_t base, const nlohmann::json& v) {
  pst::Bytes out;
  switch (base) {
    case kInt16:
      if (!v.is_number_integer()) return Bad(tag, "expects an integer");
      // The cast keeps the low 16 bits, so -1 and 65535 give the same stored value; the 32-bit
      // case below works alike.
      pst::PutU16(out, static_cast<std::uint16_t>(v.get<std::int64_t>()));
      return out;
    case kInt32:
    case kError:
      if (!v.is_number_integer()) return Bad(tag, "expects an integer");
      pst::PutU32(out, static_cast<std::uint32_t>(v.get<std::int64_t>()));
      return out;
    case kBoolean:
      if (!v.is_boolean()) return Bad(tag, "expects true or false");
      return pst::Bytes{static_cast<std::uint8_t>(v.get<bool>())};
    case kInt64:
    case kCurrency:
      if (!v.is_number_integer()) return Bad(tag, "expects an integer");
      // Unsigned JSON numbers above the signed maximum keep their 64 bits through both casts.
      pst::PutU64(out, static_cast<std::uint64_t>(v.get<std::int64_t>()));
      return out;
    case kFloat:
    case kDouble:
    case kAppTime: {
      double d = 0;
      if (v.is_number()) {
        d = v.get<double>();
      } else if (v == "NaN") {
        d = std::numeric_limits<double>::quiet_NaN();
      } else if (v == "Infinity" || v == "-Infinity") {
        d = v == "Infinity" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      } else {
        return Bad(tag, "expects a number");
      }
      if (base == kFloat) {
        const float f = static_cast<float>(d);
        std::uint32_t bits = 0;
        // Copies the bit pattern; a cast to an integer would convert the value, and reading
        // through a cast pointer would break the aliasing rules.
        std::memcpy(&bits, &f, sizeof bits);
        pst::PutU32(out, bits);
      } else {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        pst::PutU64(out, bits);
      }
      return out;
    }
    case kSysTime: {
      if (!v.is_string()) return Bad(tag, "expects an ISO-8601 time");
      PST_ASSIGN_OR_RETURN(const std::uint64_t t, IsoToFileTime(v.get<std::string>()));
      pst::PutU64(out, t);
      return out;
    }
    case kString8:
    case kUnicode: {
      if (!v.is_string()) return Bad(tag, "expects a string");
      const std::string s = v.get<std::string>();
      // The string's own bytes, with no terminating zero added.
      return pst::Bytes(s.begin(), s.end());
    }
    case kGuid: {
      pst::Guid g{};
      if (!v.is_string() || !pst::GuidFromString(v.get<std::string>(), g)) return Bad(tag, "expects a GUID");
      return pst::Bytes(g.begin(), g.end());
    }
    // Known types without a case above are given as hex.
    default:
      if (!v.is_string()) return Bad(tag, "expects hex bytes");
      return FromHex(v.get<std::string>());
  }
}

}  // namespace

pst::Result<std::uint64_t> IsoToFileTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %d also accepts fewer digits, signs and leading blanks, so the consumed length must be exactly
  // 19: "2001-1-30T12:44:00Z" matches six fields but stops at 18 and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19) {
    return pst::Status(pst::Code::kInvalidArgument, "\"" + text + "\" is not an ISO-8601 UTC time");
  }
  std::uint64_t fraction = 0;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    // Digits past the seventh are read but dropped, since a FILETIME counts units of 100 ns.
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
      if (digits < 7) fraction = fraction * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    // Pads a short fraction to seven digits: ".5" becomes 5000000 units, half a second.
    for (; digits < 7; ++digits) fraction *= 10;
  }
  // Exactly one character, the Z, may remain. The length test comes first and keeps text[at] in
  // range.
  if (at + 1 != text.size() || text[at] != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return pst::Status(pst::Code::kInvalidArgument, "\"" + text + "\" is not an ISO-8601 UTC time");
  }
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Moves the epoch from 1970 to 1601, where FILETIME starts: 1970-01-01T00:00:00Z gives
  // 11644473600 seconds, hence 116444736000000000 units.
  const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s + 11644473600LL;
  return static_cast<std::uint64_t>(seconds) * 10000000ULL + fraction;
}

pst::Result<pst::Bytes> FromHex(const std::string& text) {
  // An even length is what makes text[i + 1] valid in the loop. Empty text gives empty bytes.
  if (text.size() % 2 != 0) return pst::Status(pst::Code::kInvalidArgument, "hex text of odd length");
  pst::Bytes out;
  out.reserve(text.size() / 2);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    // Tested before the shift, as -1 marks a character that is no hex digit.
    if (hi < 0 || lo < 0) return pst::Status(pst::Code::kInvalidArgument, "not hex text");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

pst::Result<pst::Bytes> FromBase64(const std::string& text) {
  pst::Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return pst::Status(pst::Code::kInvalidArgument, "not base64 text");
    // Appends six bits; `bits` counts those not yet written out. For "TWE=", 19 and 22 make 1238
    // with 12 bits, and 1238 >> 4 is 0x4D; adding 4 leaves 10 bits and yields 0x61; '=' then ends
    // the loop and the two spare bits are dropped. Older bits shifted off the top of `acc` have
    // been written already.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

pst::Result<pst::PropertyInput> PropertyFromJson(const nlohmann::json& property) {
  if (!property.is_object() || !property.contains("tag") || !property["tag"].is_string()) {
    return pst::Status(pst::Code::kInvalidArgument, "a property without a \"tag\"");
  }
  const std::string tag_text = property["tag"].get<std::string>();
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(tag_text.c_str(), &end, 16);
  // Ten characters that strtoul consumes to the end: base 16 accepts the 0x prefix, and the length
  // leaves eight digits for it.
  if (tag_text.size() != 10 || end == nullptr || *end != '\0') {
    return pst::Status(pst::Code::kInvalidArgument, "property tag \"" + tag_text + "\" is not 0x and 8 hex digits");
  }
  const auto tag = static_cast<pst::PropTag>(parsed);
  const std::uint16_t type = pst::PropTypeOf(tag);
  // A type outside the known set has no shape to check, so its bytes pass through as hex, ahead of
  // the multi-value test.
  if (!pst::IsKnownType(type)) {
    if (!property.contains("value") || !property["value"].is_string()) return Bad(tag, "expects hex bytes");
    PST_ASSIGN_OR_RETURN(pst::Bytes raw, FromHex(property["value"].get<std::string>()));
    return pst::PropertyInput{tag, std::move(raw)};
  }
  const nlohmann::json& value = property.contains("value") ? property["value"] : nlohmann::json();
  if (!pst::IsMultiValued(type)) {
    PST_ASSIGN_OR_RETURN(pst::Bytes bytes, Element(tag, type, value));
    return pst::PropertyInput{tag, std::move(bytes)};
  }
  if (!value.is_array()) return Bad(tag, "expects an array");
  std::vector<pst::Bytes> pieces;
  for (const auto& v : value) {
    PST_ASSIGN_OR_RETURN(pst::Bytes piece, Element(tag, pst::BaseType(type), v));
    pieces.push_back(std::move(piece));
  }
  // Items are encoded separately first, because EncodeMultiValue needs them all to lay out the
  // value; one bad item fails the whole property.
  return pst::PropertyInput{tag, pst::EncodeMultiValue(pst::BaseType(type), pieces)};
}

}  // namespace quarvel::cli

namespace quarvel::cli {

// A binary value marks a message array: JSON text cannot hold one.
nlohmann::json DumpDocumentReader::MessageArrayMark(std::size_t array) {
  // The array number travels as the subtype of an empty binary, which MessageArrayOf reads back.
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type{}, static_cast<std::uint64_t>(array));
}

std::optional<std::size_t> DumpDocumentReader::MessageArrayOf(const nlohmann::json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype()) return std::nullopt;
  return static_cast<std::size_t>(value.get_binary().subtype());
}

// Both callbacks stay empty here. Calling an empty std::function throws, so the code tests
// _outline_mode before it calls _wants, and _take is reached only for wanted elements.
DumpDocumentReader DumpDocumentReader::Outline() { return DumpDocumentReader(true, nullptr, nullptr); }

DumpDocumentReader DumpDocumentReader::Messages(Wants wants, Take take) {
  return DumpDocumentReader(false, std::move(wants), std::move(take));
}

nlohmann::json DumpDocumentReader::TakeOutline() { return _outline.Take(); }

void DumpDocumentReader::Builder::Value(nlohmann::json value) {
  if (_open.empty()) {
    _root = std::move(value);
  } else {
    Slot() = std::move(value);
  }
}

// Stores the container in its place first and then remembers its address, so children are written
// directly into the tree.
void DumpDocumentReader::Builder::Begin(nlohmann::json container) {
  nlohmann::json& slot = _open.empty() ? _root : Slot();
  slot = std::move(container);
  _open.push_back(&slot);
}

// Creates the member as null or finds the existing one; a repeated key thus has its earlier value
// overwritten.
void DumpDocumentReader::Builder::Key(std::string key) { _key_slot = &(*_open.back())[std::move(key)]; }

// The place of the next value in the innermost open container. An element of an array is
// added at its end; the array grows only once that element is closed, so the pointers to open
// containers stay valid (object members are nodes of a map and never move).
nlohmann::json& DumpDocumentReader::Builder::Slot() {
  nlohmann::json& top = *_open.back();
  if (top.is_array()) {
    top.push_back(nullptr);
    return top.back();
  }
  // Set by Key(), which the parser's event order puts just before the value of a member.
  return *_key_slot;
}

// Drops the pointers into the tree and resets the root, so the same Builder can start on the next
// message.
nlohmann::json DumpDocumentReader::Builder::Take() {
  _open.clear();
  _key_slot = nullptr;
  nlohmann::json out = std::move(_root);
  _root = nullptr;
  return out;
}

// Classifies the value about to start from its parent frame and that frame's last key, so it must
// run before the new frame is pushed. A message array in a subfolder is reached as kDocument,
// kFolder, kFolders, kFolder, kMessages.
DumpDocumentReader::Kind DumpDocumentReader::KindOfNext(Shape shape) const {
  if (_frames.empty()) return shape == Shape::kObject ? Kind::kDocument : Kind::kSkipped;
  const Frame& parent = _frames.back();
  switch (parent.kind) {
    case Kind::kDocument:
      // A "root" of another type is kept as it stands, so the outline still shows what the
      // document held.
      if (parent.key == "root") return shape == Shape::kObject ? Kind::kFolder : Kind::kKept;
      return parent.key == "store" ? Kind::kKept : Kind::kSkipped;
    case Kind::kFolder:
      // Only an array can be a folder list or message array; a "messages" member of another type
      // stays an ordinary value.
      if (shape != Shape::kArray) return Kind::kKept;
      if (parent.key == "folders") return Kind::kFolders;
      if (parent.key == "messages" || parent.key == "associated_messages") return Kind::kMessages;
      return Kind::kKept;
    case Kind::kFolders:
      return shape == Shape::kObject ? Kind::kFolder : Kind::kKept;
    case Kind::kKept:
      // Kept and skipped both pass down to everything inside, so a "messages" array within the
      // store gets no number.
      return Kind::kKept;
    case Kind::kMessages:  // its elements are not frames
    case Kind::kSkipped:
      break;
  }
  return Kind::kSkipped;
}

// Makes the same decision as Scalar, but before a JSON value is made of the event, which spares a
// string copy or allocation for text that is read past. Change the two together.
bool DumpDocumentReader::WantsScalar() const {
  if (InElement()) return _building;
  if (AtMessageArray()) return !_outline_mode && _wants(_frames.back().array);
  return _outline_mode && KindOfNext(Shape::kValue) != Kind::kSkipped;
}

bool DumpDocumentReader::Scalar(nlohmann::json&& value) {
  if (InElement()) {
    if (_building) _element.Value(std::move(value));
  } else if (AtMessageArray()) {
    // A scalar directly in a message array is a complete element and goes to the taker at once.
    if (!_outline_mode && _wants(_frames.back().array)) _take(_frames.back().array, std::move(value));
  } else if (_outline_mode && KindOfNext(Shape::kValue) != Kind::kSkipped) {
    _outline.Value(std::move(value));
  }
  return true;
}

bool DumpDocumentReader::Open(Shape shape) {
  nlohmann::json container = shape == Shape::kObject ? nlohmann::json::object() : nlohmann::json::array();
  // Must come before the message array test: while an element is open, the top frame is still its
  // array, and a nested container would be taken for a new element.
  if (InElement()) {
    ++_element_depth;
    if (_building) _element.Begin(std::move(container));
    return true;
  }
  if (AtMessageArray()) {
    _element_depth = 1;
    // Decided once per element; the events up to its closing bracket follow this flag.
    _building = !_outline_mode && _wants(_frames.back().array);
    if (_building) _element.Begin(std::move(container));
    return true;
  }
  Frame frame{KindOfNext(shape), false, 0, {}};
  if (frame.kind == Kind::kMessages) {
    // Counted in both modes and whether or not the array is wanted; otherwise the numbers of the
    // two readings would drift apart.
    frame.array = _next_array++;
    // The mark is a finished value, so `built` stays false and Close does not end a container the
    // outline never opened.
    if (_outline_mode) _outline.Value(MessageArrayMark(frame.array));
  } else if (_outline_mode && frame.kind != Kind::kSkipped) {
    frame.built = true;
    _outline.Begin(std::move(container));
  }
  _frames.push_back(std::move(frame));
  return true;
}

bool DumpDocumentReader::Close() {
  if (InElement()) {
    --_element_depth;
    if (_building) {
      _element.End();
      // Depth zero means the element's outermost container has closed. For {"a":[1]} the depth
      // runs 1, 2, 1, 0, and the message is handed over only at the last step.
      if (!InElement()) {
        _building = false;
        _take(_frames.back().array, _element.Take());
      }
    }
    return true;
  }
  // Pairs with the Begin in Open; an unmatched End would pop the parent's pointer.
  if (_frames.back().built) _outline.End();
  _frames.pop_back();
  return true;
}

// Here and in the handlers below, returning true for an unwanted value means "go on parsing";
// false would stop the parser.
bool DumpDocumentReader::null() { return !WantsScalar() || Scalar(nullptr); }
bool DumpDocumentReader::boolean(bool value) { return !WantsScalar() || Scalar(value); }
bool DumpDocumentReader::number_integer(number_integer_t value) { return !WantsScalar() || Scalar(value); }
bool DumpDocumentReader::number_unsigned(number_unsigned_t value) { return !WantsScalar() || Scalar(value); }
bool DumpDocumentReader::number_float(number_float_t value, const string_t&) { return !WantsScalar() || Scalar(value); }
// The parser lets a handler move from its string, so long texts are not copied.
bool DumpDocumentReader::string(string_t& value) { return !WantsScalar() || Scalar(std::move(value)); }
bool DumpDocumentReader::binary(binary_t&) { return true; }  // JSON text has none
bool DumpDocumentReader::start_object(std::size_t) { return Open(Shape::kObject); }
bool DumpDocumentReader::start_array(std::size_t) { return Open(Shape::kArray); }
bool DumpDocumentReader::end_object() { return Close(); }
bool DumpDocumentReader::end_array() { return Close(); }

bool DumpDocumentReader::key(string_t& key) {
  if (InElement()) {
    if (_building) _element.Key(std::move(key));
    return true;
  }
  Frame& frame = _frames.back();
  // The outline's document keeps only "store" and "root".
  if (frame.built && (frame.kind != Kind::kDocument || key == "store" || key == "root")) _outline.Key(key);
  // Needed when messages are read too, as KindOfNext finds the message arrays by these keys.
  if (frame.kind == Kind::kDocument || frame.kind == Kind::kFolder) frame.key = std::move(key);
  return true;
}

bool DumpDocumentReader::parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
  // Saved as text, since the exception belongs to the parser; returning false then ends sax_parse
  // with false.
  _error = ex.what();
  return false;
}

}  // namespace quarvel::cli
