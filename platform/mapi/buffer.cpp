/*
 * Frees the row set or address list an owner holds before it takes over another's pointer.
 */
#include "platform/mapi/buffer.h"

#include "platform/mapi/mapi_util.h"

namespace mapi {

RowSet& RowSet::operator=(RowSet&& other) noexcept {
  // Without this test, a self-move would free the rows and leave null.
  if (this != &other) {
    Reset();
    _rows = std::exchange(other._rows, nullptr);
  }
  return *this;
}

void RowSet::Reset() {
  if (LPSRowSet rows = std::exchange(_rows, nullptr)) FreeProws(rows);
}

AdrList& AdrList::operator=(AdrList&& other) noexcept {
  if (this != &other) {
    Reset();
    _list = std::exchange(other._list, nullptr);
  }
  return *this;
}

void AdrList::Reset() {
  if (LPADRLIST list = std::exchange(_list, nullptr)) FreePadrlist(list);
}

}  // namespace mapi
