// libFuzzer target: the fuzzer's bytes are a sequence of node database changes (see
// ndb_writer_ops.h); any difference between the written file and the model, or a file that
// fails the check, stops the fuzzer.
#include <cstdio>
#include <cstdlib>

#include "fuzz/ndb_writer_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // long sequences add time, not new paths
  const std::string wrong = pst::fuzz::RunWriterOps(data, size);
  if (!wrong.empty()) {
    std::fprintf(stderr, "writer and model differ: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
