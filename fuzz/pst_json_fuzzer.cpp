// libFuzzer target: makes a PST file from the fuzzer's bytes as `quarvel pst make` does from
// a pst dump document, then reads the made file back in full. Documents that are not JSON or
// not of the dump's shape must end in PstMakeError; crashes, hangs, other exceptions and
// undefined behaviour are what the fuzzer looks for, and a file made without an error that
// fails the node database or store checks (reported, then the fuzzer stops). The files are made in a directory of
// this process under $TMPDIR (or /tmp) and removed after each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/pst_make.h"
#include "pst/messaging/store_check.h"
#include "pst/ndb/check.h"
#include "pst/ndb/node_database.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/walk.h"

namespace {

std::filesystem::path WorkDir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path d = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                              ("quarvel-json-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A file made without an error must pass both checks.
void CheckMade(const std::filesystem::path& file) {
  std::vector<std::string> problems = pst::CheckNodeDatabaseFile(file).problems;
  if (problems.empty()) {
    auto db = pst::NodeDatabase::Open(file);
    if (db.ok()) {
      problems = pst::CheckStore(**db);
    } else {
      problems.push_back(db.status().message());
    }
  }
  if (problems.empty()) return;
  for (const std::string& problem : problems) std::fprintf(stderr, "made file: %s\n", problem.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = WorkDir() / "made.pst";
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + ".partial", ec);
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  bool made = false;
  try {
    quarvel::cli::MakePstFromJson(json, "input.json", file, quarvel::cli::PstMakeOptions{size % 2 == 1, 3});
    made = true;
  } catch (const quarvel::cli::PstMakeError&) {
  }
  if (made) CheckMade(file);
  if (std::filesystem::exists(file, ec)) {
    auto made = pst::PstFile::Open(file);
    if (made.ok()) (void)pst::WalkAll(**made);
  }
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + ".partial", ec);
  return 0;
}
