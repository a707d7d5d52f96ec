/*
 * Interprets raw property values without looking at their tag, so the caller must pick the
 * function that matches the property's type.
 */
#include "folders/marking_values.h"

namespace QuarvelBackup {

std::optional<bool> LongFlagValue(const SPropValue& value) {
  if (value.Value.l == 1) return true;
  if (value.Value.l == 0) return false;
  return std::nullopt;
}

bool BooleanFlagValue(const SPropValue& value) { return value.Value.b != 0; }

ULONG ListedFolderCount(ULONG byteCount) { return byteCount / kListedFolderIdSize; }

}  // namespace QuarvelBackup
