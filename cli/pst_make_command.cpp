// quarvel pst make FILE --from JSON [--ansi] [--commit-every N]: a new PST file (Unicode
// unless --ansi) made from a document in the shape `quarvel pst dump --json` writes
// (docs/pst-json.md); the work is MakePstFromJson (pst_make.h).
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/pst_commands.h"
#include "cli/pst_make.h"

namespace quarvel::cli {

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
    std::string text;
    if (*from == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(*from, std::ios::binary);
      if (!in) Fail(*from, "cannot be read");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    try {
      MakePstFromJson(text, *from, path, PstMakeOptions{*ansi, *commit_every});
    } catch (const PstMakeError& e) {
      Fail(e.file(), e.what());
    }
  });
}

}  // namespace quarvel::cli
