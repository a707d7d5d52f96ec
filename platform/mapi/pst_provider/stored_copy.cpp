#include "platform/mapi/pst_provider/stored_copy.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/pst_provider/message_copy.h"
#include "platform/mapi/pst_provider/prop_stream.h"
#include "platform/mapi/pst_provider/pst_new_message.h"
#include "platform/mapi/pst_provider/pst_values.h"
#include "pst/messaging/name_id_map_writer.h"
#include "pst/messaging/stored_value.h"
#include "pst/messaging/table_templates.h"

namespace mapi::pst_provider {
namespace {

constexpr std::uint16_t kFirstNamedId = 0x8000;
// Embedded messages nested deeper than this are taken for a damaged file's loop.
constexpr int kMaxDepth = 64;

// A value kept in a subnode that GetProps reads whole: a failure to read it fails the copy.
bool IsPlainLarge(const pst::PcRecord& record) {
  return InSubnode(record) && IsStreamType(record.tag()) && !pst::IsMultiValued(record.type);
}

bool IsText(std::uint16_t type) {
  const std::uint16_t base = pst::BaseType(type);
  return base == PT_UNICODE || base == PT_STRING8;
}

// A stored value as the copy through MAPI values takes it: whether it has a MAPI form at all
// (values of unknown types and values that cannot be read have none), and the writer's input
// of it (none for errors).
struct Converted {
  bool readable = false;
  std::optional<pst::PropertyInput> input;
};

// Binary values and text are handed over as read (text in its stored form, 8-bit text with
// the code page it is read in), without the MAPI form between: the writer keeps text that is
// already in the target's form byte for byte and converts the rest as the MAPI form would.
Converted Convert(const pst::PropertyValue& value, std::uint32_t codePage) {
  const std::uint16_t type = value.type();
  if (type == PT_BINARY || IsText(type)) {
    auto bytes = value.ReadAll();
    if (!bytes.ok()) return {};
    // A multi-valued text that is not a well-formed multi-value has no MAPI form.
    if (pst::IsMultiValued(type) && !pst::PropertyValue(value.tag(), bytes.value()).MultiValues().ok()) return {};
    if (type == PT_BINARY) return {true, pst::PropertyInput{value.tag(), std::move(bytes).value()}};
    return {true, pst::StoredTextProp(value.tag(), std::move(bytes).value(), codePage)};
  }
  const std::optional<PropValue> mapi = ToMapiValue(value, codePage);
  if (!mapi) return {};
  if (mapi->IsError()) return {true, std::nullopt};
  return {true, ToPropertyInput(*mapi)};
}

// Whether Convert gives value a MAPI form the copy takes (readable, not an error). Values held
// in memory of the single-valued types are decided on their size, as Convert decides them,
// without building the value; the others go through Convert, with the code page codePage()
// gives (asked for only then).
//
// DecidedBySize is that decision for a single-valued value of `size` bytes held in memory;
// std::nullopt for the types it does not decide.
std::optional<bool> DecidedBySize(std::uint16_t type, std::uint64_t size) {
  switch (type) {
    case PT_BINARY:
    case PT_UNICODE:
      return true;
    case PT_BOOLEAN:
      return size > 0;
    case PT_I2:
      return size >= 2;
    case PT_LONG:
    case PT_R4:
      return size >= 4;
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME:
      return size >= 8;
    case PT_CLSID:
      return size >= 16;
    default:
      return std::nullopt;
  }
}

template <class CodePage>
bool ConvertsToInput(const pst::PropertyValue& value, CodePage codePage) {
  const std::uint16_t type = value.type();
  if (!value.in_subnode() && !pst::IsMultiValued(type)) {
    if (const std::optional<bool> decided = DecidedBySize(type, value.size())) return *decided;
  }
  const Converted converted = Convert(value, codePage());
  return converted.readable && converted.input.has_value();
}

class Reader {
 public:
  explicit Reader(const pst::NameIdMap& names) : _names(names) {}

  // The properties of one object (message or attachment) a copy takes.
  pst::Result<std::vector<pst::PropertyInput>> Properties(pst::PropertyContext& pc, std::uint32_t codePage) {
    std::vector<pst::PropertyInput> out;
    out.reserve(pc.records().size());
    for (const pst::PcRecord& record : pc.records()) {
      if (record.type == PT_OBJECT || IsTargetOwned(record.id)) continue;
      const bool large = IsPlainLarge(record);
      auto value = pc.Load(record);
      if (!value.ok()) {
        if (large) return value.status();
        continue;
      }
      Converted converted = Convert(value.value(), codePage);
      if (!converted.readable && large) return pst::Corrupt("property " + std::to_string(record.id) + " cannot be read");
      if (!converted.input || !Named(record.id)) continue;
      out.push_back(std::move(*converted.input));
    }
    return out;
  }

  pst::Result<pst::MessageInput> Message(pst::Message& message, int depth = 0) {
    if (depth > kMaxDepth) return pst::Corrupt("embedded messages nest deeper than " + std::to_string(kMaxDepth) + " levels");
    pst::MessageInput input;
    const std::uint32_t codePage = message.code_page();
    PST_ASSIGN_OR_RETURN(input.properties, Properties(message.properties(), codePage));
    bool flags = false;
    for (const pst::PropertyInput& p : input.properties) flags = flags || pst::PropIdOf(p.tag) == PROP_ID(PR_MESSAGE_FLAGS);
    if (!flags) input.properties.push_back(pst::Int32Prop(PR_MESSAGE_FLAGS, static_cast<std::int32_t>(MSGFLAG_UNSENT)));
    PST_ASSIGN_OR_RETURN(input.recipients, Recipients(message, codePage));
    PST_ASSIGN_OR_RETURN(const std::vector<pst::Nid> attachments, message.AttachmentIds());
    input.attachments.reserve(attachments.size());
    for (const pst::Nid nid : attachments) {
      PST_ASSIGN_OR_RETURN(pst::Attachment attachment, message.OpenAttachment(nid));
      PST_ASSIGN_OR_RETURN(pst::AttachmentInput copied, Attachment(attachment, codePage, depth));
      input.attachments.push_back(std::move(copied));
    }
    return input;
  }

  std::map<std::uint16_t, pst::NamedProperty> TakeNames() { return std::move(_used); }

 private:
  // False for a named property id the source's map does not name (such values are left out);
  // records the name of the others.
  bool Named(std::uint16_t id) {
    if (id < kFirstNamedId) return true;
    if (_used.count(id) != 0) return true;
    const pst::NamedProperty* named = _names.Find(id);
    if (named == nullptr) return false;
    _used.emplace(id, *named);
    return true;
  }

  // The rows of the recipient table as a recipient table of MAPI rows copies them: every value
  // but errors, row identifiers and what the writer computes; no rows at all when no row holds
  // a value other than its identifiers.
  pst::Result<std::vector<std::vector<pst::PropertyInput>>> Recipients(pst::Message& message, std::uint32_t codePage) {
    PST_ASSIGN_OR_RETURN(std::vector<pst::Recipient> rows, message.Recipients());
    std::vector<std::vector<pst::PropertyInput>> out;
    out.reserve(rows.size());
    bool anyColumn = false;
    for (const pst::Recipient& row : rows) {
      std::vector<pst::PropertyInput> values;
      for (const pst::PropertyValue& value : row.properties) {
        const std::uint16_t id = value.id();
        Converted converted = Convert(value, codePage);
        if (!converted.readable) continue;
        if (id != PROP_ID(PR_ROWID) && id != PROP_ID(PR_INSTANCE_KEY)) anyColumn = true;
        if (!converted.input || IsRecipientTableOwned(id) || !Named(id)) continue;
        std::optional<pst::PropertyInput>& input = converted.input;
        // A table row holds one value per id: a later one replaces an earlier one.
        bool replaced = false;
        for (pst::PropertyInput& earlier : values) {
          if (pst::PropIdOf(earlier.tag) == id) {
            earlier = std::move(*input);
            replaced = true;
            break;
          }
        }
        if (!replaced) values.push_back(std::move(*input));
      }
      out.push_back(std::move(values));
    }
    if (!anyColumn) out.clear();
    return out;
  }

  pst::Result<pst::AttachmentInput> Attachment(pst::Attachment& attachment, std::uint32_t codePage, int depth) {
    pst::AttachmentInput input;
    PST_ASSIGN_OR_RETURN(input.properties, Properties(attachment.properties(), codePage));
    bool embedded = false;
    for (const pst::PropertyInput& p : input.properties) {
      embedded = embedded || (p.tag == PR_ATTACH_METHOD && p.value.size() == 4 &&
                              p.value[0] == static_cast<std::uint8_t>(ATTACH_EMBEDDED_MSG) && p.value[1] == 0 && p.value[2] == 0 && p.value[3] == 0);
    }
    if (!embedded) return input;
    PST_ASSIGN_OR_RETURN(pst::Message message, attachment.OpenEmbeddedMessage());
    PST_ASSIGN_OR_RETURN(pst::MessageInput copied, Message(message, depth + 1));
    input.embedded = std::make_shared<pst::MessageInput>(std::move(copied));
    return input;
  }

  const pst::NameIdMap& _names;
  std::map<std::uint16_t, pst::NamedProperty> _used;
};

bool SameName(const pst::NamedProperty& a, const pst::NamedProperty& b) {
  return a.guid == b.guid && a.is_string == b.is_string && (a.is_string ? a.name == b.name : a.lid == b.lid);
}

bool IsString8(std::uint16_t type) { return pst::BaseType(type) == PT_STRING8; }

// Whether a message read as stored is the message the copy through the writer makes of it
// (stored_copy.h), recording the named ids it uses.
// Values a mail client stores with a message or an attachment that the copy through the writer
// leaves out because this provider answers them itself (object type, access, the attachment's
// number, whether there are attachments, the record key): a copy as stored keeps them as they
// are. A reader through this provider sees the same values either way; other readers see what
// the mail client wrote.
bool IsKeptAsStored(std::uint16_t id) {
  static constexpr ULONG kKept[] = {PROP_ID(PR_OBJECT_TYPE), PROP_ID(PR_ACCESS), PROP_ID(PR_ACCESS_LEVEL),
                                    PROP_ID(PR_ATTACH_NUM),  PROP_ID(PR_HASATTACH), PROP_ID(PR_RECORD_KEY)};
  return std::find(std::begin(kKept), std::end(kKept), id) != std::end(kKept);
}

class AsStoredCheck {
 public:
  explicit AsStoredCheck(const pst::NameIdMap& names) : _names(names) {}

  // REQUIRES: row is empty; it receives the message's contents table row (see Properties) when the
  // message may be copied as stored.
  bool Message(pst::Message& message, std::vector<pst::PropertyInput>& row) {
    // The code page matters only to values that go through Convert: read it once, when one does.
    std::optional<std::uint32_t> cached;
    const auto codePage = [&message, &cached] {
      if (!cached) cached = message.code_page();
      return *cached;
    };
    pst::PropertyContext& pc = message.properties();
    if (!Properties(pc, codePage, PROP_ID(PR_MESSAGE_SIZE), &row)) return false;
    const std::optional<std::uint32_t> flags = Int32(pc, PR_MESSAGE_FLAGS);
    if (!flags || !Int32(pc, PR_MESSAGE_SIZE) || !Has(pc, PR_LAST_MODIFICATION_TIME)) return false;
    if (!Recipients(message, codePage)) return false;
    auto attachments = message.AttachmentIds();
    if (!attachments.ok()) return false;
    if (((*flags & MSGFLAG_HASATTACH) != 0) != !attachments->empty()) return false;
    for (const pst::Nid nid : attachments.value()) {
      auto attachment = message.OpenAttachment(nid);
      if (!attachment.ok() || attachment->is_embedded_message()) return false;
      if (!Properties(attachment->properties(), codePage, PROP_ID(PR_ATTACH_SIZE), nullptr)) return false;
      if (!Int32(attachment->properties(), PR_RENDERING_POSITION)) return false;
    }
    return true;
  }

  std::map<std::uint16_t, pst::NamedProperty> TakeNames() { return std::move(_used); }

 private:
  // Every value of pc is one the copy through the writer takes as it is (`keptSize`, the size
  // the writer would compute, excepted). With `row`, it also receives the values of the
  // contents table row, as stored: those of the heap, and those in subnodes only for the
  // table's columns.
  template <class CodePage>
  bool Properties(pst::PropertyContext& pc, CodePage codePage, std::uint16_t keptSize,
                  std::vector<pst::PropertyInput>* row) {
    std::vector<pst::PropTag> columns;
    if (row != nullptr) row->reserve(pc.records().size());
    for (const pst::PcRecord& record : pc.records()) {
      if (record.type == PT_OBJECT || IsString8(record.type) || !Named(record.id)) return false;
      if (IsTargetOwned(record.id) && record.id != keptSize && !IsKeptAsStored(record.id)) return false;
      auto value = pc.Load(record);
      if (!value.ok()) return false;
      const bool inSubnode = InSubnode(record);
      if (inSubnode && !pst::IsMultiValued(record.type)) {
        // Text or binary data in a subnode: copied as its checked blocks, without decoding.
        if (!pc.node()->OpenSubnode(record.value_hnid).ok()) return false;
      } else if (!ConvertsToInput(value.value(), codePage)) {
        return false;
      }
      if (row == nullptr) continue;
      if (inSubnode) {
        if (columns.empty()) columns = pst::ColumnsFor(pst::ContentsColumns(), pst::Format::kUnicode);
        if (std::find(columns.begin(), columns.end(), record.tag()) == columns.end()) continue;
      }
      auto bytes = value->TakeAll();
      if (!bytes.ok()) return false;
      row->push_back(pst::PropertyInput{record.tag(), std::move(bytes).value()});
    }
    return true;
  }

  // Every value of the recipient table is one the copy through the writer takes as it is, and
  // some row holds a value other than its identifiers (when there are rows). Cells are checked
  // where the table keeps them, without copying them; a row with a value that is decided only
  // by reading it (in a subnode, multi-valued, or of a type not decided by its size) is read
  // as values instead.
  template <class CodePage>
  bool Recipients(pst::Message& message, CodePage codePage) {
    auto table = message.OpenRecipientTable();
    if (!table.ok()) return table.status().code() == pst::Code::kNotFound;
    bool anyColumn = false;
    for (std::size_t r = 0; r < table->RowCount(); ++r) {
      auto row = table->RowView(r);
      if (!row.ok()) return false;
      bool whole = false;
      for (const pst::ColumnDesc& column : table->columns()) {
        auto cell = table->LocateCell(row.value(), column);
        if (!cell.ok()) return false;
        if (!cell->present) continue;
        const std::uint16_t type = pst::PropTypeOf(column.tag);
        const std::uint16_t id = pst::PropIdOf(column.tag);
        if (!Recipient(id, type)) return false;
        const std::optional<bool> decided =
            cell->in_subnode || pst::IsMultiValued(type) ? std::nullopt : DecidedBySize(type, cell->size);
        if (!decided) {
          whole = true;
          break;
        }
        if (!*decided) return false;
        if (id != PROP_ID(PR_ROWID) && id != PROP_ID(PR_INSTANCE_KEY)) anyColumn = true;
      }
      if (!whole) continue;
      auto read = table->ReadRow(r);
      if (!read.ok()) return false;
      auto values = table->RowValues(read.value());
      if (!values.ok()) return false;
      for (const pst::PropertyValue& value : values.value()) {
        const std::uint16_t id = value.id();
        if (!Recipient(id, value.type()) || !ConvertsToInput(value, codePage)) return false;
        if (id != PROP_ID(PR_ROWID) && id != PROP_ID(PR_INSTANCE_KEY)) anyColumn = true;
      }
    }
    return table->RowCount() == 0 || anyColumn;
  }

  // Whether a recipient's value of this id and type may be copied as stored, as far as they
  // decide it.
  bool Recipient(std::uint16_t id, std::uint16_t type) {
    if (IsString8(type) || !Named(id)) return false;
    return id == PROP_ID(PR_ROWID) || !IsRecipientTableOwned(id);
  }

  static bool Has(pst::PropertyContext& pc, ULONG tag) {
    auto value = pc.Get(static_cast<std::uint16_t>(PROP_ID(tag)));
    return value.ok() && value->tag() == tag;
  }

  static std::optional<std::uint32_t> Int32(pst::PropertyContext& pc, ULONG tag) {
    auto value = pc.Get(static_cast<std::uint16_t>(PROP_ID(tag)));
    if (!value.ok() || value->tag() != tag) return std::nullopt;
    auto bytes = value->ReadAll();
    if (!bytes.ok() || bytes->size() != 4) return std::nullopt;
    const Bytes& b = bytes.value();
    return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  }

  bool Named(std::uint16_t id) {
    if (id < kFirstNamedId || _used.count(id) != 0) return true;
    const pst::NamedProperty* named = _names.Find(id);
    if (named == nullptr) return false;
    _used.emplace(id, *named);
    return true;
  }

  const pst::NameIdMap& _names;
  std::map<std::uint16_t, pst::NamedProperty> _used;
};

using IdTable = OpenPst::NamedIdTable;

// Whether the target's map gives each named id of copy to the same name.
enum class NamesFit { kYes, kMissing, kNo };

// REQUIRES: target's file mutex is held.
NamesFit FitNames(const RawMessage& copy, const StoreContext& source, StoreContext& target) {
  if (copy.names.empty() || source.pst == target.pst) return NamesFit::kYes;
  IdTable& ids = target.pst->CopiedNamedIds(source.pst);
  const pst::NameIdMap& map = target.pst->File().names();
  bool missing = false;
  for (const auto& [id, named] : copy.names) {
    if (const auto it = ids.find(id); it != ids.end()) {
      if (it->second != id) return NamesFit::kNo;
      continue;
    }
    const std::uint16_t known = named.is_string ? map.FindId(named.guid, named.name) : map.FindId(named.guid, named.lid);
    if (known == id) {
      ids[id] = id;
    } else if (known != 0) {
      return NamesFit::kNo;
    } else {
      missing = true;
    }
  }
  return missing ? NamesFit::kMissing : NamesFit::kYes;
}

// Gives target the names of source's map after those it has, in order, when its map is the
// first part of source's (a new backup target): then both give each name the same id. Does
// nothing for other maps. REQUIRES: neither file mutex is held; two different files.
pst::Status ShareNames(StoreContext& source, StoreContext& target) {
  std::scoped_lock both(source.pst->Mutex(), target.pst->Mutex());
  // The entry every new map holds under the last id is not one of the names given in order.
  const auto ordered = [](const std::map<std::uint16_t, pst::NamedProperty>& entries) {
    std::vector<std::pair<std::uint16_t, pst::NamedProperty>> out;
    for (const auto& entry : entries) {
      if (entry.first != pst::kNameIdFirstEntryId) out.push_back(entry);
    }
    return out;
  };
  const auto from = ordered(source.pst->File().names().entries());
  const auto into = ordered(target.pst->File().names().entries());
  if (into.size() >= from.size()) return pst::Status::Ok();
  for (std::size_t i = 0; i < into.size(); ++i) {
    if (from[i].first != into[i].first || !SameName(from[i].second, into[i].second)) return pst::Status::Ok();
  }
  const std::vector<std::pair<std::uint16_t, pst::NamedProperty>> rest(from.begin() + static_cast<std::ptrdiff_t>(into.size()),
                                                                       from.end());
  bool shared = true;
  const pst::Status status = target.pst->Apply(
      [&]() -> pst::Status {
        std::vector<pst::NamedProperty> names;
        names.reserve(rest.size());
        for (const auto& entry : rest) names.push_back(entry.second);
        PST_ASSIGN_OR_RETURN(const std::vector<std::uint16_t> given, target.pst->Writer()->NamedPropertyIds(names));
        for (std::size_t i = 0; i < rest.size(); ++i) {
          if (given[i] != rest[i].first) {
            shared = false;
            return pst::Status(pst::Code::kUnsupported, "the target gives the names other ids");
          }
        }
        return pst::Status::Ok();
      },
      {.storeChanged = true});
  if (!shared) return pst::Status::Ok();
  PST_RETURN_IF_ERROR(status);
  // The map is read again later: the ids registered are known now.
  IdTable& ids = target.pst->CopiedNamedIds(source.pst);
  for (const auto& entry : rest) ids[entry.first] = entry.first;
  return pst::Status::Ok();
}

// Replaces the source's named property ids of props by the target's; a value whose id becomes
// that of an earlier one replaces it (as SetProps does).
void Remap(std::vector<pst::PropertyInput>& props, const IdTable& ids) {
  bool any = false;
  for (pst::PropertyInput& p : props) {
    const std::uint16_t id = pst::PropIdOf(p.tag);
    if (id < kFirstNamedId) continue;
    p.tag = pst::MakeTag(ids.at(id), pst::PropTypeOf(p.tag));
    any = true;
  }
  if (!any) return;
  std::unordered_map<std::uint16_t, std::size_t> at;
  std::vector<pst::PropertyInput> kept;
  kept.reserve(props.size());
  for (pst::PropertyInput& p : props) {
    const auto [it, fresh] = at.emplace(pst::PropIdOf(p.tag), kept.size());
    if (fresh) {
      kept.push_back(std::move(p));
    } else {
      kept[it->second] = std::move(p);
    }
  }
  props = std::move(kept);
}

void Remap(pst::MessageInput& message, const IdTable& ids) {
  Remap(message.properties, ids);
  for (auto& recipient : message.recipients) Remap(recipient, ids);
  for (auto& attachment : message.attachments) {
    Remap(attachment.properties, ids);
    if (attachment.embedded) Remap(*attachment.embedded, ids);
  }
}

// Fills ids with the target's id of every name of names, registering those the target's map
// lacks as one change. REQUIRES: target's file mutex is held.
pst::Status MapNames(StoreContext& target, const std::map<std::uint16_t, pst::NamedProperty>& names, IdTable& ids) {
  std::vector<std::pair<std::uint16_t, const pst::NamedProperty*>> missing;
  const pst::NameIdMap& map = target.pst->File().names();
  for (const auto& [id, named] : names) {
    if (ids.count(id) != 0) continue;
    const std::uint16_t known = named.is_string ? map.FindId(named.guid, named.name) : map.FindId(named.guid, named.lid);
    if (known != 0) {
      ids[id] = known;
    } else {
      missing.emplace_back(id, &named);
    }
  }
  if (missing.empty()) return pst::Status::Ok();
  std::vector<std::uint16_t> registered;
  PST_RETURN_IF_ERROR(target.pst->Apply(
      [&]() -> pst::Status {
        std::vector<pst::NamedProperty> names;
        names.reserve(missing.size());
        for (const auto& entry : missing) names.push_back(*entry.second);
        PST_ASSIGN_OR_RETURN(registered, target.pst->Writer()->NamedPropertyIds(names));
        return pst::Status::Ok();
      },
      {.storeChanged = true}));
  for (std::size_t i = 0; i < missing.size(); ++i) ids[missing[i].first] = registered[i];
  return pst::Status::Ok();
}

}  // namespace

pst::Result<StoredMessage> ReadStoredMessage(StoreContext& source, pst::Message& message) {
  Reader reader(source.pst->File().names());
  StoredMessage out;
  PST_ASSIGN_OR_RETURN(out.input, reader.Message(message));
  out.names = reader.TakeNames();
  return out;
}

HRESULT WriteStoredMessage(StoredMessage copy, const StoreContext& source, StoreContext& target,
                           std::uint32_t folderNid, std::string* why) {
  const auto fail = [why](HRESULT hr, const std::string& text) {
    if (why != nullptr) *why = text;
    return hr;
  };
  std::lock_guard lock(target.pst->Mutex());
  if (!copy.names.empty()) {
    if (source.pst == target.pst) {
      IdTable same;
      for (const auto& entry : copy.names) same.emplace(entry.first, entry.first);
      Remap(copy.input, same);
    } else {
      IdTable& ids = target.pst->CopiedNamedIds(source.pst);
      const pst::Status mapped = MapNames(target, copy.names, ids);
      if (!mapped.ok()) return fail(HrFromStatus(mapped), "GetIDsFromNames: " + mapped.message());
      Remap(copy.input, ids);
    }
  }
  if (const HRESULT hr = fault::Check("IMessage::SaveChanges"); FAILED(hr)) return hr;
  pst::PstWriter& writer = *target.pst->Writer();
  const pst::Status status = target.pst->Apply(
      [&]() -> pst::Status { return writer.CreateMessage(folderNid, copy.input).status(); },
      {.durable = true, .bytes = SizeOf(copy.input)});
  if (!status.ok()) return fail(HrFromStatus(status), "IMessage::SaveChanges: " + status.message());
  return S_OK;
}

bool MayCopyAsStored(StoreContext& source, StoreContext& target) {
  return source.unicode && target.unicode && target.writable && target.pst->Writer() != nullptr;
}

pst::Result<std::optional<RawMessage>> ReadRawMessage(StoreContext& source, std::uint32_t nid,
                                                      std::string* damage) {
  const std::optional<RawMessage> none;
  auto tree = source.pst->File().database().ReadStoredTree(nid);
  if (!tree.ok()) {
    if (tree.status().code() == pst::Code::kNotFound) return tree.status();
    if (damage != nullptr && tree.status().code() == pst::Code::kCorrupt) *damage = tree.status().message();
    return none;  // the copy through the writer reads it again and reports what it finds
  }
  auto shared = std::make_shared<const pst::StoredTree>(std::move(tree).value());
  auto message = pst::Message::OpenNode(std::shared_ptr<pst::Node>(pst::OpenStoredNode(shared)));
  if (!message.ok()) return none;
  AsStoredCheck check(source.pst->File().names());
  std::vector<pst::PropertyInput> row;
  if (!check.Message(message.value(), row)) return none;
  return std::optional<RawMessage>(RawMessage{std::move(shared), std::move(row), check.TakeNames()});
}

HRESULT WriteRawMessage(const RawMessage& copy, StoreContext& source, StoreContext& target, std::uint32_t folderNid,
                        std::string* why, bool* fallBack) {
  *fallBack = false;
  const auto fail = [why](HRESULT hr, const std::string& text) {
    if (why != nullptr) *why = text;
    return hr;
  };
  for (bool shared = false;; shared = true) {
    {
      std::lock_guard lock(target.pst->Mutex());
      const NamesFit fit = FitNames(copy, source, target);
      if (fit == NamesFit::kYes) {
        if (FAILED(fault::Check("StoredCopy::AsStored"))) {
          *fallBack = true;
          return S_OK;
        }
        if (const HRESULT hr = fault::Check("IMessage::SaveChanges"); FAILED(hr)) return hr;
        pst::PstWriter& writer = *target.pst->Writer();
        const pst::Status status = target.pst->Apply(
            [&]() -> pst::Status { return writer.AddStoredMessage(folderNid, *copy.tree, &copy.row).status(); },
            {.durable = true, .bytes = static_cast<std::size_t>(copy.tree->StoredBytes())});
        if (status.code() == pst::Code::kUnsupported) {
          *fallBack = true;  // encodings the writer cannot turn into each other: nothing was written
          return S_OK;
        }
        if (!status.ok()) return fail(HrFromStatus(status), "IMessage::SaveChanges: " + status.message());
        return S_OK;
      }
      if (fit == NamesFit::kNo || shared) {
        *fallBack = true;
        return S_OK;
      }
    }
    const pst::Status status = ShareNames(source, target);
    if (!status.ok()) return fail(HrFromStatus(status), "GetIDsFromNames: " + status.message());
  }
}

}  // namespace mapi::pst_provider
