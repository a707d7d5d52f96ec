// Every input kept in fuzz/corpus (the seeds, and inputs the fuzzer once crashed on) opens and
// walks to the end or stops with a clear error, under the sanitizers too.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pst/ndb/file.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/walk.h"

namespace pst {
namespace {

TEST(FuzzCorpus, EveryKeptInputGivesAResultOrAClearError) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUARVEL_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(std::move(bytes)));
    const Status status = db.ok() ? WalkNodeDatabase(**db).status() : db.status();
    if (status.ok()) continue;
    EXPECT_TRUE(status.code() == Code::kNotPst || status.code() == Code::kCorrupt ||
                status.code() == Code::kUnsupported)
        << entry.path() << ": " << status.message();
    EXPECT_FALSE(status.message().empty()) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace pst
