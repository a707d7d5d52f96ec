// Making a PST file from the JSON of docs/pst-json.md (what `quarvel pst dump --json` writes),
// the work of `quarvel pst make` apart from its command line, so that it can be driven with any
// bytes (the JSON fuzzer does).
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarvel::cli {

// Why a document could not be made into a file: `file` is the document or the PST file the
// reason is about (a reason of the node database may already start with the file's path).
class PstMakeError : public std::runtime_error {
 public:
  PstMakeError(std::filesystem::path file, const std::string& reason)
      : std::runtime_error(reason), _file(std::move(file)) {}
  const std::filesystem::path& file() const { return _file; }

 private:
  std::filesystem::path _file;
};

struct PstMakeOptions {
  bool ansi = false;              // an 8-bit file instead of a Unicode one
  std::size_t commit_every = 100;  // commit after this many messages; 0: once at the end
};

// Makes `path` (which must not exist) from the JSON text `json`, named `from` in errors. The
// document is read twice, as a stream each time: once for its store and folder tree (the text
// is checked to be JSON and a pst dump document before any file is made), once for its
// messages, each written as soon as it is read and then dropped, so that memory holds the
// folder tree and one message, not the document. The file is created under `path`.partial and
// linked to `path` once it holds an empty store, so that a run stopped early leaves no file
// without one. Throws PstMakeError for any input that is not JSON or not a pst dump document,
// and for failures of the writer; a file made before the failure is left in place.
void MakePstFromJson(std::string_view json, const std::filesystem::path& from, const std::filesystem::path& path,
                     const PstMakeOptions& options);

// The same from a stream that can be read from its start twice (a file, not a pipe): each
// reading seeks it to its start.
void MakePstFromJson(std::istream& json, const std::filesystem::path& from, const std::filesystem::path& path,
                     const PstMakeOptions& options);

}  // namespace quarvel::cli
