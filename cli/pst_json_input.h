// Reading property values back from the JSON of docs/pst-json.md, for `quarvel pst make`: the
// inverse of ValueToJson (pst_json.h). Text comes back as UTF-8 (the writer stores it in the
// file's text form), every other value in its stored bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "pst/ltp/property_context_writer.h"
#include "pst/ndb/node.h"
#include "pst/status.h"

namespace quarvel::cli {

// The FILETIME of "2001-01-30T12:44:00Z" or "2009-05-11T19:17:18.5450000Z"; kInvalidArgument
// for anything else.
pst::Result<std::uint64_t> IsoToFileTime(const std::string& text);
pst::Result<pst::Bytes> FromHex(const std::string& text);
pst::Result<pst::Bytes> FromBase64(const std::string& text);

// The value of one PROPERTY object ({"tag", "type", "value"}); the tag's type must match
// "type" when that is given. kInvalidArgument naming the tag for values of the wrong shape.
pst::Result<pst::PropertyInput> PropertyFromJson(const nlohmann::json& property);

}  // namespace quarvel::cli
