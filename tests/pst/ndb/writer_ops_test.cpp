// Random sequences of puts, deletes, commits and rollbacks, in both formats and encodings,
// against a plain model (the writer fuzzer's driver with seeded random bytes).
#include <gtest/gtest.h>

#include <random>

#include "fuzz/ndb_writer_ops.h"

namespace pst {
namespace {

TEST(WriterOps, RandomSequencesMatchTheModel) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    Bytes ops(1 + 5 * 200);
    for (auto& b : ops) b = static_cast<std::uint8_t>(random());
    ops[0] = static_cast<std::uint8_t>(seed);
    EXPECT_EQ(fuzz::RunWriterOps(ops.data(), ops.size()), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace pst
