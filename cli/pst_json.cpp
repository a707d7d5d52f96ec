/*
 * Turns property values into JSON or one line of text, and writes JSON piece by piece. Both
 * property forms get their value from ValueToJson, which decodes single values, and multi-valued
 * ones element by element, through Element; a value that cannot be decoded comes back as an error
 * status. JsonWriter is independent of this: it tracks open containers on a stack to place commas
 * and indents, and relies on its caller to pair the calls correctly.
 */
#include "cli/pst_json.h"

#include <cmath>
#include <cstdio>

#include "pst/ltp/le.h"
#include "pst/ltp/text.h"

namespace quarvel::cli {
namespace {

using namespace pst::prop_type;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its year. 1970-01-01 becomes
  // 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year.
  z += 719468;
  // Rounds down for negative days too, where plain division would round towards zero; 146097 days
  // make 400 years.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 are January and February of the next calendar year, which the
  // last step adds. Day 306 gives month 10 and thus January 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

pst::Result<nlohmann::ordered_json> Element(std::uint16_t base, const pst::Bytes& b, std::uint32_t code_page) {
  // Fixed-size types must have exactly their size, which also keeps the reads below inside the
  // buffer.
  auto need = [&](std::size_t n) -> pst::Status {
    if (b.size() != n) return pst::Corrupt("value of " + pst::TypeName(base) + " has " + std::to_string(b.size()) + " bytes");
    return pst::Status::Ok();
  };
  switch (base) {
    case kInt16:
      PST_RETURN_IF_ERROR(need(2));
      return nlohmann::ordered_json(static_cast<std::int16_t>(pst::le::U16(b.data())));
    case kInt32:
    case kError:
      PST_RETURN_IF_ERROR(need(4));
      return nlohmann::ordered_json(static_cast<std::int32_t>(pst::le::U32(b.data())));
    case kBoolean:
      // Looser than the other types: the first byte decides, and extra bytes are ignored.
      if (b.empty()) return pst::Corrupt("boolean value without bytes");
      return nlohmann::ordered_json(b[0] != 0);
    // Currency is written as its raw 64-bit integer, without scaling.
    case kInt64:
    case kCurrency:
      PST_RETURN_IF_ERROR(need(8));
      return nlohmann::ordered_json(static_cast<std::int64_t>(pst::le::U64(b.data())));
    case kFloat:
    case kDouble:
    case kAppTime:
    case kSysTime:
      break;
    case kString8:
    case kUnicode:
      return nlohmann::ordered_json(pst::TextToUtf8(base, b, code_page));
    case kGuid: {
      PST_RETURN_IF_ERROR(need(16));
      pst::Guid g{};
      std::copy(b.begin(), b.end(), g.begin());
      return nlohmann::ordered_json(pst::GuidToString(g));
    }
    default:
      // Binary data and types without a case of their own become hex text, so they do not fail.
      return nlohmann::ordered_json(HexOf(b));
  }
  // Types decoded through PropertyValue's accessors.
  pst::PropertyValue v(pst::MakeTag(0, base), b);
  if (base == kSysTime) {
    PST_ASSIGN_OR_RETURN(const std::int64_t t, v.AsInt64());
    return nlohmann::ordered_json(FileTimeToIso(static_cast<std::uint64_t>(t)));
  }
  PST_ASSIGN_OR_RETURN(const double d, v.AsDouble());
  // JSON has no NaN or infinities: they are written as the strings JavaScript prints for them.
  if (std::isnan(d)) return nlohmann::ordered_json("NaN");
  if (std::isinf(d)) return nlohmann::ordered_json(d > 0 ? "Infinity" : "-Infinity");
  return nlohmann::ordered_json(d);
}

}  // namespace

std::string FileTimeToIso(std::uint64_t filetime) {
  // FILETIME counts 100 ns since 1601-01-01; 11644473600 s lie between it and 1970.
  const std::uint64_t seconds = filetime / 10000000;
  const std::uint64_t fraction = filetime % 10000000;
  const std::int64_t unix_seconds = static_cast<std::int64_t>(seconds) - 11644473600LL;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 second gives day 0 and
  // rest -1, corrected to day -1 and 86399, or 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  // Padded to seven digits, since the unit is 100 ns: 5000000 gives ".5000000", and 1 gives
  // ".0000001".
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%07llu", static_cast<unsigned long long>(fraction));
    out += buf;
  }
  return out + "Z";
}

std::string HexOf(const pst::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string Base64Of(const pst::Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for each group of three bytes or part of one, filled with "=" beforehand, so
  // the padding is whatever the code below leaves untouched.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, o += 4) {
    const std::uint32_t n = (static_cast<std::uint32_t>(in[i]) << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  // One byte left sets two characters and two bytes set three: the single byte 0x4D gives "TQ==".
  if (rest > 0) {
    const std::uint32_t n = (static_cast<std::uint32_t>(in[whole]) << 16) | (rest == 2 ? in[whole + 1] << 8 : 0);
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string TagText(pst::PropTag tag) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", tag);
  return buf;
}

pst::Result<nlohmann::ordered_json> ValueToJson(const pst::PropertyValue& value, std::uint32_t code_page) {
  const std::uint16_t type = value.type();
  if (type == kObject) return nlohmann::ordered_json(nullptr);  // the embedded message is written beside
  if (pst::IsMultiValued(type)) {
    PST_ASSIGN_OR_RETURN(const std::vector<pst::Bytes> elements, value.MultiValues());
    // Created as an array explicitly, so a property with no elements is written as [] and not
    // null. One bad element fails the whole value.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& e : elements) {
      PST_ASSIGN_OR_RETURN(nlohmann::ordered_json j, Element(pst::BaseType(type), e, code_page));
      array.push_back(std::move(j));
    }
    return array;
  }
  PST_ASSIGN_OR_RETURN(const pst::Bytes bytes, value.ReadAll());
  return Element(type, bytes, code_page);
}

pst::Result<nlohmann::ordered_json> PropertyToJson(const pst::PropertyValue& value, const pst::NameIdMap& names,
                                           std::uint32_t code_page) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tag"] = TagText(value.tag());
  j["type"] = pst::TypeName(value.type());
  // Ids from 0x8000 up are named properties. One without an entry in the map is still written,
  // just without "named".
  if (const pst::NamedProperty* named = value.id() >= 0x8000 ? names.Find(value.id()) : nullptr) {
    nlohmann::ordered_json n = {{"guid", pst::GuidToString(named->guid)}};
    if (named->is_string) {
      n["name"] = named->name;
    } else {
      n["lid"] = named->lid;
    }
    j["named"] = std::move(n);
  }
  PST_ASSIGN_OR_RETURN(nlohmann::ordered_json v, ValueToJson(value, code_page));
  j["value"] = std::move(v);
  return j;
}

pst::Result<std::string> PropertyToText(const pst::PropertyValue& value, const pst::NameIdMap& names,
                                        std::uint32_t code_page) {
  std::string line = TagText(value.tag()) + " " + pst::TypeName(value.type());
  if (const pst::NamedProperty* named = value.id() >= 0x8000 ? names.Find(value.id()) : nullptr) {
    line += " {" + pst::GuidToString(named->guid) + "}/" +
            (named->is_string ? named->name : "0x" + [&] {
              char buf[12];
              std::snprintf(buf, sizeof buf, "%04X", named->lid);
              return std::string(buf);
            }());
  }
  PST_ASSIGN_OR_RETURN(const nlohmann::ordered_json v, ValueToJson(value, code_page));
  // The value is dumped as compact JSON, so line breaks inside text are escaped and the property
  // stays on one line. Invalid UTF-8 is replaced; the default handler would throw.
  return line + " = " + v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Indents two spaces per open container, so callers must push or pop `_first` before calling it.
void JsonWriter::NewLine() {
  _out << '\n';
  for (std::size_t i = 0; i < _first.size(); ++i) _out << "  ";
}

// Decides what goes before a value: nothing after a key, which has already placed comma and
// indent; in an array a comma, unless it is the first element, and a new line; nothing at the top
// level.
void JsonWriter::BeforeValue() {
  if (_after_key) {
    _after_key = false;
    return;
  }
  if (!_first.empty()) {
    if (!_first.back()) _out << ',';
    _first.back() = false;
    NewLine();
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  _out << '{';
  _first.push_back(true);
}

// Popped before the new line, so the bracket lines up with the line that opened it; an empty
// object stays "{}". A container must be open.
void JsonWriter::EndObject() {
  const bool empty = _first.back();
  _first.pop_back();
  if (!empty) NewLine();
  _out << '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  _out << '[';
  _first.push_back(true);
}

void JsonWriter::EndArray() {
  const bool empty = _first.back();
  _first.pop_back();
  if (!empty) NewLine();
  _out << ']';
}

// Places the comma for the whole member and sets `_after_key`, so that the value following it adds
// none.
void JsonWriter::Key(std::string_view key) {
  if (!_first.back()) _out << ',';
  _first.back() = false;
  NewLine();
  _out << nlohmann::ordered_json(std::string(key)).dump() << ": ";
  _after_key = true;
}

// Written on one line even when it is an object or array itself.
void JsonWriter::Value(const nlohmann::ordered_json& value) {
  BeforeValue();
  _out << value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Between begin and end the chunks go out unescaped, and the writer's state does not change, so
// nothing but RawChunk may be called.
void JsonWriter::BeginRawString() {
  BeforeValue();
  _out << '"';
}
void JsonWriter::RawChunk(std::string_view text) { _out << text; }
void JsonWriter::EndRawString() { _out << '"'; }

}  // namespace quarvel::cli
