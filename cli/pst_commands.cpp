/*
 * Registers the `pst` command group and gives its subcommands one shared way to open a file and to
 * fail.
 */
#include "cli/pst_commands.h"

#include <iostream>

namespace quarvel::cli {

void Fail(const std::filesystem::path& file, const std::string& reason) {
  // Puts output already written ahead of the error line.
  std::cout.flush();
  // Messages of the node database already start with the file's path.
  const bool named = reason.rfind(file.string(), 0) == 0;
  std::cerr << "quarvel pst: " << (named ? "" : file.string() + ": ") << reason << std::endl;
  throw CLI::RuntimeError(1);
}

std::unique_ptr<pst::PstFile> OpenPstOrFail(const std::filesystem::path& file) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined does not throw; it is reported as
  // missing.
  if (!std::filesystem::exists(file, ec)) Fail(file, "no such file");
  if (std::filesystem::is_directory(file, ec)) Fail(file, "is a directory, not a PST file");
  auto opened = pst::PstFile::Open(file);
  if (!opened.ok()) Fail(file, opened.status().message());
  return std::move(opened).value();
}

void AddPstCommands(CLI::App& app) {
  CLI::App* pst = app.add_subcommand("pst", "Work on PST files directly: folder tree, full dump, make, check");
  // `pst` alone, without a subcommand, is a usage error.
  pst->require_subcommand(1);
  AddPstTreeCommand(*pst);
  AddPstDumpCommand(*pst);
  AddPstMakeCommand(*pst);
  AddPstCheckCommand(*pst);
}

}  // namespace quarvel::cli
