// Runs a sequence of node database changes decoded from bytes (puts and deletes of nodes and
// subnodes, commits, rollbacks) against a writer on a file in memory and against a plain
// model of what the file should hold; then checks the file (CheckNodeDatabase) and reads it
// back with the reader. Used by the writer fuzzer and, with seeded random bytes, by tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pst/ndb/check.h"
#include "pst/ndb/file.h"
#include "pst/ndb/node_writer.h"

namespace pst::fuzz {

// "" when the writer and the file agree with the model; otherwise what differs.
inline std::string RunWriterOps(const std::uint8_t* data, std::size_t size) {
  struct NodeModel {
    Bytes data;
    std::map<Nid, Bytes> subnodes;
  };
  using Model = std::map<Nid, NodeModel>;
  if (size < 1) return "";
  const Format format = data[0] & 1 ? Format::kAnsi : Format::kUnicode;
  const Encoding encoding = data[0] & 2 ? Encoding::kNone : Encoding::kPermute;
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* raw = file.get();
  auto created = NodeWriter::Create(std::move(file), format, encoding);
  if (!created.ok()) return "create: " + created.status().message();
  NodeWriter& w = **created;
  Model model;
  Model committed;
  std::size_t pos = 1;
  const auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  const auto content = [&](std::size_t length, std::uint8_t seed) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
  };
  while (pos < size) {
    const std::uint8_t op = next() % 6;
    const Nid nid = MakeNid(NidType::kNormalMessage, 1 + next() % 8);
    const Nid sub_nid = MakeNid(NidType::kAttachment, 1 + next() % 4);
    const std::size_t length = (static_cast<std::size_t>(next()) << 7) % (3 * w.MaxBlockData() + 5);
    const std::uint8_t seed = next();
    const Nid path[] = {sub_nid};
    Status s;
    switch (op) {
      case 0:
        s = w.PutStream(nid, {}, content(length, seed));
        if (s.ok()) model[nid].data = content(length, seed);
        break;
      case 1:
        s = w.PutStream(nid, path, content(length, seed));
        if (s.ok()) model[nid].subnodes[sub_nid] = content(length, seed);
        break;
      case 2:
        s = w.Delete(nid, {});
        if (s.ok() != (model.erase(nid) == 1)) return "delete of " + std::to_string(nid) + ": " + s.message();
        break;
      case 3: {
        s = w.Delete(nid, path);
        const bool present = model.count(nid) && model[nid].subnodes.erase(sub_nid) == 1;
        if (s.ok() != present) return "delete of a subnode: " + s.message();
        break;
      }
      case 4:
        s = w.Commit();
        if (!s.ok()) return "commit: " + s.message();
        committed = model;
        break;
      default:
        s = w.Rollback();
        if (!s.ok()) return "rollback: " + s.message();
        model = committed;
        break;
    }
  }
  if (Status s = w.Commit(); !s.ok()) return "last commit: " + s.message();
  const CheckReport report = CheckNodeDatabase(*raw);
  if (!report.ok()) return "check: " + report.problems.front();
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(raw->data()));
  if (!db.ok()) return "open: " + db.status().message();
  auto all = (*db)->AllNodes();
  if (!all.ok() || all->size() != model.size()) return "the file holds other nodes than the model";
  for (const auto& [nid, expected] : model) {
    auto node = (*db)->OpenNode(nid);
    if (!node.ok()) return "open node: " + node.status().message();
    auto bytes = (*node)->ReadAll();
    if (!bytes.ok() || *bytes != expected.data) return "node " + std::to_string(nid) + ": other data";
    auto ids = (*node)->SubnodeIds();
    if (!ids.ok() || ids->size() != expected.subnodes.size()) return "node " + std::to_string(nid) + ": subnodes";
    for (const auto& [sub, sub_data] : expected.subnodes) {
      auto child = (*node)->OpenSubnode(sub);
      if (!child.ok()) return "open subnode: " + child.status().message();
      auto child_bytes = (*child)->ReadAll();
      if (!child_bytes.ok() || *child_bytes != sub_data) return "subnode: other data";
    }
  }
  return "";
}

}  // namespace pst::fuzz
