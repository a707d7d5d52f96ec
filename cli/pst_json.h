// Rendering PST property values for the `quarvel pst` tools: the JSON value of each property
// type (docs/pst-json.md), and a small streaming JSON writer so that a whole store never has to
// be held in memory.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pst/ltp/property_value.h"
#include "pst/messaging/name_id_map.h"

namespace quarvel::cli {

// "2001-05-10T12:34:56Z", with seven fractional digits when the FILETIME has any.
std::string FileTimeToIso(std::uint64_t filetime);
std::string HexOf(const pst::Bytes& bytes);  // lower-case, no separators
std::string Base64Of(const pst::Bytes& bytes);
std::string TagText(pst::PropTag tag);  // "0x0037001F"

// The JSON value of a property (see docs/pst-json.md); text as UTF-8 in `code_page` for 8-bit.
// Fails for values that cannot be decoded.
pst::Result<nlohmann::ordered_json> ValueToJson(const pst::PropertyValue& value, std::uint32_t code_page);

// The JSON object of one property: tag, type, named-property identity, value.
pst::Result<nlohmann::ordered_json> PropertyToJson(const pst::PropertyValue& value, const pst::NameIdMap& names,
                                           std::uint32_t code_page);

// One-line text form of a property for the text dump.
pst::Result<std::string> PropertyToText(const pst::PropertyValue& value, const pst::NameIdMap& names,
                                        std::uint32_t code_page);

// Writes JSON as it goes: objects and arrays opened and closed explicitly, one member or
// element a line, indented.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : _out(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // REQUIRES: inside an object; the next call writes its value
  void Value(const nlohmann::ordered_json& value);
  // A string value written in pieces (already JSON-safe text, e.g. base64).
  void BeginRawString();
  void RawChunk(std::string_view text);
  void EndRawString();
  void Finish() { _out << '\n'; }

 private:
  void BeforeValue();
  void NewLine();

  std::ostream& _out;
  std::vector<bool> _first;  // per open container: nothing written in it yet
  bool _after_key = false;
};

}  // namespace quarvel::cli
