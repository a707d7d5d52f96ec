// libFuzzer target: makes a PST file from the fuzzer's bytes as `quarvel pst make` does from
// a pst dump document, then reads the made file back in full. Documents that are not JSON or
// not of the dump's shape must end in PstMakeError; crashes, hangs, other exceptions and
// undefined behaviour are what the fuzzer looks for. The files are made in a directory of
// this process under $TMPDIR (or /tmp) and removed after each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/pst_make.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = WorkDir() / "made.pst";
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + ".partial", ec);
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  try {
    quarvel::cli::MakePstFromJson(json, "input.json", file, quarvel::cli::PstMakeOptions{size % 2 == 1, 3});
  } catch (const quarvel::cli::PstMakeError&) {
  }
  if (std::filesystem::exists(file, ec)) {
    auto made = pst::PstFile::Open(file);
    if (made.ok()) (void)pst::WalkAll(**made);
  }
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + ".partial", ec);
  return 0;
}
