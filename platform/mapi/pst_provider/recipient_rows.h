// Changes of a stored message's recipient table that the PST writer does not offer itself:
// replacing and removing rows (by row id) and replacing the whole table. The table is read,
// changed and written again through the writer's node database, and the message's properties
// are saved again so that its size follows.
// REQUIRES: the caller holds the open file's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pst/messaging/pst_writer.h"


namespace mapi::pst_provider {

// One change of a recipient row: row_id names the row (MODRECIP_MODIFY, MODRECIP_REMOVE);
// values (given form: text as UTF-8) replace the row's values, none when removing.
struct RecipientChange {
  enum class Kind { kAdd, kModify, kRemove };
  Kind kind = Kind::kAdd;
  std::uint32_t row_id = 0;
  std::vector<pst::PropertyInput> values;
};

// Applies changes in order to message's recipient table (replaceAll: the table starts empty).
// kNotFound when a change names a row the table does not hold; nothing is written then.
pst::Status ChangeRecipients(pst::PstWriter& writer, pst::Nid message, bool replaceAll,
                             const std::vector<RecipientChange>& changes);

}  // namespace mapi::pst_provider
