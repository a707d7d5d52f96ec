// quarvel pst check FILE: the structure of a PST file, from the node database (pages, blocks,
// CRCs, signatures, B-tree order and key ranges, reference counts, allocation maps) up to the
// messaging objects (heaps, property and table contexts, table rows against the objects they
// list, entry identifiers). Prints every problem, one a line, and exits 1 when there is any;
// exits 0 and prints nothing when the file is sound.
#include <iostream>

#include "cli/pst_commands.h"
#include "pst/messaging/store_check.h"
#include "pst/ndb/check.h"

namespace quarvel::cli {

void AddPstCheckCommand(CLI::App& pst) {
  auto* cmd = pst.add_subcommand("check", "Check the structure of a PST file; list every problem");
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "PST file")->required();
  cmd->callback([file] {
    const std::filesystem::path path(*file);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) Fail(path, "no such file");
    const pst::CheckReport report = pst::CheckNodeDatabaseFile(path);
    std::vector<std::string> problems = report.problems;
    if (report.ok()) {
      auto db = pst::NodeDatabase::Open(path);
      if (!db.ok()) {
        problems.push_back(db.status().message());
      } else {
        for (auto& p : pst::CheckStore(**db)) problems.push_back(std::move(p));
      }
    }
    for (const auto& p : problems) std::cout << p << '\n';
    std::cout.flush();
    if (!problems.empty()) throw CLI::RuntimeError(1);
  });
}

}  // namespace quarvel::cli
