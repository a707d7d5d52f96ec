// Reading the JSON of docs/pst-json.md back, for `quarvel pst make`: property values (the
// inverse of ValueToJson, pst_json.h; text comes back as UTF-8, which the writer stores in the
// file's text form, every other value in its stored bytes), and the document itself as a
// stream of events, so that a reading holds one message at a time instead of the document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A handler for nlohmann::json::sax_parse that reads a pst dump document in one of two ways.
// Its message arrays are the "messages" and "associated_messages" arrays of a folder object:
// the document's "root" object and, below it, every object in a folder's "folders" array. They
// are numbered 0, 1, ... in the order their arrays start, the same numbers on every reading of
// the same text, so that a second reading can find what the first one learnt about them.
//  - Outline(): builds the document's "store" and "root" (duplicate keys: the last one counts,
//    as in a parsed document) with each message array replaced by MessageArrayMark(n); the
//    rest of the document and the messages themselves are read past. The outline of a dump is
//    its folder tree and store, however many messages it holds.
//  - Messages(wants, take): builds nothing but the elements of the message arrays that
//    wants(n) accepts, one at a time, and hands each to take(n, element) as soon as it is
//    complete (an element of any JSON type: checking its shape is the taker's). Exceptions of
//    take end the reading and leave sax_parse.
// A reading of text that is not JSON ends with sax_parse returning false and error() saying why
// in the words nlohmann::json::parse would throw.
class DumpDocumentReader final : public nlohmann::json::json_sax_t {
 public:
  using Wants = std::function<bool(std::size_t array)>;
  using Take = std::function<void(std::size_t array, nlohmann::json element)>;

  static DumpDocumentReader Outline();
  static DumpDocumentReader Messages(Wants wants, Take take);

  // The placeholder of message array `array` in an outline, and the number of a placeholder
  // (nullopt for any value the JSON text itself can hold).
  static nlohmann::json MessageArrayMark(std::size_t array);
  static std::optional<std::size_t> MessageArrayOf(const nlohmann::json& value);

  // REQUIRES: an Outline() reader whose sax_parse returned true. Leaves the reader empty.
  nlohmann::json TakeOutline();
  const std::string& error() const { return _error; }

  bool null() override;
  bool boolean(bool value) override;
  bool number_integer(number_integer_t value) override;
  bool number_unsigned(number_unsigned_t value) override;
  bool number_float(number_float_t value, const string_t& text) override;
  bool string(string_t& value) override;
  bool binary(binary_t& value) override;
  bool start_object(std::size_t elements) override;
  bool key(string_t& key) override;
  bool end_object() override;
  bool start_array(std::size_t elements) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) override;

 private:
  // What an open container of the document is.
  enum class Kind : std::uint8_t {
    kDocument,  // the document object
    kFolder,    // a folder object
    kFolders,   // a folder's "folders" array
    kMessages,  // a message array
    kKept,      // anything else an outline keeps (store, folder properties, ...)
    kSkipped,   // anything else
  };
  enum class Shape : std::uint8_t { kObject, kArray, kValue };
  struct Frame {
    Kind kind;
    bool built;            // open in _outline
    std::size_t array;     // kMessages: its number
    std::string key;       // kDocument, kFolder: the key whose value comes next
  };

  // Builds one JSON value from events, as nlohmann::json::parse would.
  class Builder {
   public:
    void Value(nlohmann::json value);
    void Begin(nlohmann::json container);
    void Key(std::string key);
    void End() { _open.pop_back(); }
    bool open() const { return !_open.empty(); }
    nlohmann::json Take();

   private:
    nlohmann::json& Slot();
    nlohmann::json _root;
    std::vector<nlohmann::json*> _open;
    nlohmann::json* _key_slot = nullptr;
  };

  DumpDocumentReader(bool outline, Wants wants, Take take)
      : _outline_mode(outline), _wants(std::move(wants)), _take(std::move(take)) {}

  Kind KindOfNext(Shape shape) const;
  bool InElement() const { return _element_depth > 0; }
  bool AtMessageArray() const { return !_frames.empty() && _frames.back().kind == Kind::kMessages; }
  bool Scalar(nlohmann::json&& value);
  bool WantsScalar() const;
  bool Open(Shape shape);
  bool Close();

  bool _outline_mode;
  Wants _wants;
  Take _take;
  std::vector<Frame> _frames;  // the containers open outside message elements
  std::size_t _next_array = 0;
  Builder _outline;
  // Inside an element of a message array: how many containers of it are open, and whether it
  // is being built (else it is read past).
  std::size_t _element_depth = 0;
  bool _building = false;
  Builder _element;
  std::string _error;
};

}  // namespace quarvel::cli
