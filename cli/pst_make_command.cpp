// quarvel pst make FILE --from JSON [--ansi] [--commit-every N]: a new PST file (Unicode
// unless --ansi) made from a document in the shape `quarvel pst dump --json` writes
// (docs/pst-json.md); the work is MakePstFromJson (pst_make.h), which reads the document twice.
// A document that cannot be read twice (standard input, a pipe) is first copied to a temporary
// file, which is unlinked as soon as it is open, so that it goes away however the run ends.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/pst_commands.h"
#include "cli/pst_make.h"

namespace quarvel::cli {
namespace {

// `in` (the document `from`) copied to an open temporary file of TMPDIR (or /tmp) that has no
// name any more.
std::unique_ptr<std::fstream> Spooled(std::istream& in, const std::filesystem::path& from) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "quarvel-pst-make-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) Fail(dir, "cannot hold a copy of the document: no temporary file");
  ::close(fd);
  auto spool = std::make_unique<std::fstream>(name, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  std::filesystem::remove(name, ec);
  if (!*spool) Fail(dir, "cannot hold a copy of the document: the temporary file does not open");
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) Fail(from, "cannot be read");
    if (!spool->write(chunk.data(), in.gcount())) Fail(dir, "cannot hold a copy of the document (is the disk full?)");
  }
  if (!spool->flush()) Fail(dir, "cannot hold a copy of the document (is the disk full?)");
  return spool;
}

}  // namespace

void AddPstMakeCommand(CLI::App& pst) {
  auto* cmd = pst.add_subcommand("make", "Make a new PST file from the JSON that `pst dump --json` writes");
  auto file = std::make_shared<std::string>();
  auto from = std::make_shared<std::string>();
  auto ansi = std::make_shared<bool>(false);
  auto commit_every = std::make_shared<std::size_t>(100);
  cmd->add_option("FILE", *file, "PST file to create (must not exist)")->required();
  cmd->add_option("--from", *from, "JSON document (docs/pst-json.md); - for standard input")->required();
  cmd->add_flag("--ansi", *ansi, "Make an 8-bit file instead of a Unicode one");
  cmd->add_option("--commit-every", *commit_every, "Commit after this many messages (0: once at the end)");
  cmd->callback([file, from, ansi, commit_every] {
    const std::filesystem::path path(*file);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) Fail(path, "exists already; pst make does not overwrite files");
    std::unique_ptr<std::istream> json;
    if (*from == "-") {
      json = Spooled(std::cin, "standard input");
    } else {
      auto in = std::make_unique<std::ifstream>(*from, std::ios::binary);
      if (!*in) Fail(*from, "cannot be read");
      if (std::filesystem::is_regular_file(*from, ec)) {
        json = std::move(in);
      } else {
        json = Spooled(*in, *from);
      }
    }
    try {
      MakePstFromJson(*json, *from, path, PstMakeOptions{*ansi, *commit_every});
    } catch (const PstMakeError& e) {
      Fail(e.file(), e.what());
    }
  });
}

}  // namespace quarvel::cli
