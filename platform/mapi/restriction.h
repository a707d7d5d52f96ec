// Evaluation of MAPI restrictions and ordering of property values, over rows in their
// mapi::PropValue form (the table uses them; a store provider may too).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/mapi/prop_value.h"

namespace mapi {

// Whether row satisfies restriction. A property the row lacks (or holds as PT_ERROR) satisfies
// nothing but RES_NOT of it and is absent for RES_EXIST. RES_CONTENT compares text
// (PT_STRING8/PT_UNICODE, by characters) or bytes (PT_BINARY); FL_IGNORECASE folds ASCII
// letters; FL_LOOSE is treated as FL_IGNORECASE. RES_PROPERTY compares values of the same
// kind (integers, floating point, times, text, bytes, GUIDs); RELOP_RE is not supported and
// matches nothing. RES_SUBRESTRICTION matches nothing; RES_COMMENT evaluates its
// restriction. Malformed input (null pointers, unknown types) matches nothing.
bool RowMatches(const SRestriction& restriction, const std::vector<PropValue>& row);

// Checks that a restriction is well-formed (known types, non-null pointers where needed) to a
// depth of 64: MAPI_E_INVALID_PARAMETER, MAPI_E_TOO_COMPLEX or S_OK.
HRESULT ValidateRestriction(const SRestriction& restriction);

// Compares two values of the same kind: negative, 0 or positive; nullopt when they cannot be
// compared (different kinds, errors). Text compares by bytes of UTF-8, or case-folded with
// ignoreCase.
std::optional<int> ComparePropValues(const PropValue& a, const PropValue& b, bool ignoreCase = false);

// A deep copy of a restriction in the C++ form the table keeps.
class RestrictionCopy {
 public:
  explicit RestrictionCopy(const SRestriction& source);
  RestrictionCopy(const RestrictionCopy&) = delete;
  RestrictionCopy& operator=(const RestrictionCopy&) = delete;
  ~RestrictionCopy();
  bool Matches(const std::vector<PropValue>& row) const;

 private:
  struct Node;
  std::unique_ptr<Node> _root;
};

}  // namespace mapi
