// libFuzzer target: opens the fuzzer's bytes as a PST file held in memory and reads all of it,
// first every node of the node database (data streams and subnodes), then, when the messaging
// layer is built, every messaging object. Errors are expected; crashes, hangs and undefined
// behaviour are what the fuzzer looks for.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pst/ndb/file.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/walk.h"
#ifdef QUARVEL_FUZZ_MESSAGING
#include "pst/messaging/pst_file.h"
#include "pst/messaging/walk.h"
#endif

namespace {

std::unique_ptr<pst::NodeDatabase> OpenInMemory(const std::uint8_t* data, std::size_t size) {
  auto db = pst::NodeDatabase::Open(std::make_unique<pst::MemoryFile>(pst::Bytes(data, data + size)));
  return db.ok() ? std::move(db).value() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto db = OpenInMemory(data, size)) {
    (void)pst::WalkNodeDatabase(*db);
  }
#ifdef QUARVEL_FUZZ_MESSAGING
  if (auto db = OpenInMemory(data, size)) {
    auto file = pst::PstFile::Open(std::move(db));
    if (file.ok()) (void)pst::WalkAll(**file);
  }
#endif
  return 0;
}
