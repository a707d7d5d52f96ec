// Node database commits: 4 KiB node writes per second, with a Commit after every write and
// with one Commit per 100 or 1000 writes, on a real file in the temporary directory (so each
// Commit pays its two syncs); and the same with each write under its own savepoint (taken
// before it, released after it), as a caller that groups atomic changes does. And a growing
// file: new nodes of three blocks each, every one read back right after it is written, one
// Commit per 100 (the writer's own reads, its joined writes, its B-trees as they grow).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "pst/ndb/node_writer.h"

namespace {

std::filesystem::path BenchFile() {
  return std::filesystem::temp_directory_path() / ("ndb_commit_bench_" + std::to_string(::getpid()) + ".pst");
}

// A new Unicode file at path for one benchmark run; null (the run skipped) when it cannot be made.
std::unique_ptr<pst::NodeWriter> NewWriter(benchmark::State& state, const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto writer = pst::NodeWriter::Create(path, pst::Format::kUnicode);
  if (!writer.ok()) {
    state.SkipWithError(writer.status().message().c_str());
    return nullptr;
  }
  return std::move(writer).value();
}

// Commits what is left, reports the items and the file's size, and removes the file.
void Finish(benchmark::State& state, std::unique_ptr<pst::NodeWriter> writer, const std::filesystem::path& path) {
  if (!writer->Commit().ok()) state.SkipWithError("Commit failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  writer.reset();
  std::filesystem::remove(path);
}

void WriteNodes(benchmark::State& state) {
  const auto per_commit = static_cast<int>(state.range(0));
  const bool savepoints = state.range(1) != 0;
  const auto path = BenchFile();
  auto writer = NewWriter(state, path);
  if (!writer) return;
  pst::Bytes data(4096, 0x5a);
  std::uint32_t index = 0;
  int pending = 0;
  for (auto _ : state) {
    // 200 distinct nodes, rewritten in turn: the file reaches a steady size.
    const pst::Nid nid = pst::MakeNid(pst::NidType::kNormalMessage, 0x10000 + index++ % 200);
    data[0] = static_cast<std::uint8_t>(index);
    pst::SavepointId savepoint = 0;
    if (savepoints) {
      auto taken = writer->Savepoint();
      if (!taken.ok()) state.SkipWithError("Savepoint failed");
      savepoint = taken.ok() ? *taken : 0;
    }
    if (!writer->PutStream(nid, {}, data).ok()) state.SkipWithError("PutStream failed");
    if (savepoints && !writer->ReleaseSavepoint(savepoint).ok()) state.SkipWithError("ReleaseSavepoint failed");
    if (++pending == per_commit) {
      if (!writer->Commit().ok()) state.SkipWithError("Commit failed");
      pending = 0;
    }
  }
  Finish(state, std::move(writer), path);
}

void GrowFile(benchmark::State& state) {
  const auto path = BenchFile();
  auto writer = NewWriter(state, path);
  if (!writer) return;
  const std::size_t max = writer->MaxBlockData();
  std::vector<pst::Bytes> blocks{pst::Bytes(max, 1), pst::Bytes(max, 2), pst::Bytes(1000, 3)};
  std::uint32_t index = 0;
  for (auto _ : state) {
    const pst::Nid nid = pst::MakeNid(pst::NidType::kNormalMessage, 0x10000 + index++);
    blocks[2][0] = static_cast<std::uint8_t>(index);
    if (!writer->PutData(nid, {}, blocks).ok()) state.SkipWithError("PutData failed");
    auto node = writer->OpenNode(nid);
    if (!node.ok() || !(*node)->ReadAll().ok()) state.SkipWithError("reading the node back failed");
    if (index % 100 == 0 && !writer->Commit().ok()) state.SkipWithError("Commit failed");
  }
  Finish(state, std::move(writer), path);
}

BENCHMARK(GrowFile)->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK(WriteNodes)
    ->ArgsProduct({{1, 100, 1000}, {0, 1}})
    ->ArgNames({"writes_per_commit", "savepoints"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
