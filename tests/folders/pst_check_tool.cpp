// pst_check_tool FILE...: the structure check of `quarvel pst check` on each file; prints every
// problem and exits 1 when there is one. The folder tests run it on the files a job wrote.
#include <iostream>

#include "pst/messaging/store_check.h"
#include "pst/ndb/check.h"
#include "pst/ndb/node_database.h"

int main(int argc, char** argv) {
  int problems = 0;
  for (int i = 1; i < argc; ++i) {
    const pst::CheckReport report = pst::CheckNodeDatabaseFile(argv[i]);
    for (const auto& p : report.problems) {
      std::cout << argv[i] << ": " << p << '\n';
      ++problems;
    }
    if (!report.ok()) continue;
    auto db = pst::NodeDatabase::Open(argv[i]);
    if (!db.ok()) {
      std::cout << argv[i] << ": " << db.status().message() << '\n';
      ++problems;
      continue;
    }
    for (const auto& p : pst::CheckStore(**db)) {
      std::cout << argv[i] << ": " << p << '\n';
      ++problems;
    }
  }
  return problems == 0 ? 0 : 1;
}
