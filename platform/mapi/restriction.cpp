/*
 * Evaluates a MAPI restriction tree against a row of property values, and orders two property
 * values against each other. The caller's SRestriction is first copied into a tree of nodes, and
 * matching then walks that tree recursively, looking up each property in the row and comparing it.
 * Bad input is recorded as a flag on the copied node instead of being reported, so matching has no
 * error path. Validation is a separate walk over the raw structure that returns an HRESULT. Both
 * walks share one depth limit, so a restriction that validates is not cut short when copied.
 */
#include "platform/mapi/restriction.h"

#include <algorithm>
#include <cstring>

#include "platform/mapi/mapi_flags.h"

namespace mapi {

namespace {

// The root counts as depth 0 and the tests are "depth > kMaxDepth", so 65 nested levels are
// accepted and the next one is refused. This bounds the stack used by the recursion in Copy,
// Validate and Matches.
constexpr int kMaxDepth = 64;

// Works on UTF-8 one byte at a time: the bytes of a multi-byte character are all 0x80 or above, so
// they fall outside A to Z and stay intact.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(std::string text) {
  for (char& c : text) c = FoldAscii(c);
  return text;
}

bool IsText(const PropValue& v) { return v.Type() == PT_STRING8 || v.Type() == PT_UNICODE; }

int Sign(long double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
std::uint64_t FileTimeValue(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

template <class T>
int Compare3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The row's value for a property identifier (ignoring PT_ERROR values), or null.
const PropValue* RowValue(const std::vector<PropValue>& row, ULONG tag) {
  for (const PropValue& v : row) {
    // Only the identifier is compared, so a tag asking for PT_STRING8 also finds the property held
    // as PT_UNICODE. The result points into row and is valid only while row is unchanged.
    if (v.Id() == PROP_ID(tag) && !v.IsError()) return &v;
  }
  return nullptr;
}

bool Relate(ULONG relop, int cmp) {
  switch (relop) {
    case RELOP_LT:
      return cmp < 0;
    case RELOP_LE:
      return cmp <= 0;
    case RELOP_GT:
      return cmp > 0;
    case RELOP_GE:
      return cmp >= 0;
    case RELOP_EQ:
      return cmp == 0;
    case RELOP_NE:
      return cmp != 0;
    // RELOP_RE ends here too: Validate accepts it, but it holds for no comparison.
    default:
      return false;
  }
}

// The single values of a property: itself, or the elements of a multi-valued one.
std::vector<PropValue> Instances(const PropValue& v) {
  if (!MVI_PROP(v.Tag())) return {v};
  std::vector<PropValue> out;
  // Elements get the tag without MV_FLAG, so that they compare as ordinary values: type 0x1003
  // (PT_MV_LONG) becomes 0x0003 (PT_LONG).
  const ULONG single = CHANGE_PROP_TYPE(v.Tag(), PROP_TYPE(v.Tag()) & ~MV_FLAG);
  std::visit(
      [&](const auto& items) {
        using T = std::decay_t<decltype(items)>;
        // Only the multi-valued alternatives are listed. A single string or binary value must stay
        // out, or it would be split into its characters or bytes. An empty multi-valued property
        // gives no elements, so no content or property test on it matches.
        if constexpr (std::is_same_v<T, std::vector<std::int64_t>> ||
                      std::is_same_v<T, std::vector<double>> ||
                      std::is_same_v<T, std::vector<FILETIME>> ||
                      std::is_same_v<T, std::vector<std::string>> ||
                      std::is_same_v<T, std::vector<std::u16string>> ||
                      std::is_same_v<T, std::vector<Bytes>> || std::is_same_v<T, std::vector<GUID>>) {
          for (const auto& item : items) out.push_back(PropValue::Make(single, item));
        }
      },
      v.Value());
  return out;
}

ULONG ValueSize(const PropValue& v) {
  switch (v.Type()) {
    case PT_I2:
      return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR:
      return 4;
    case PT_BOOLEAN:
      return 2;
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME:
      return 8;
    case PT_CLSID:
      return 16;
    case PT_STRING8:
      // Text sizes include the terminator: "abc" counts 4 bytes here and 8 as PT_UNICODE. Binary
      // values have none to count.
      return static_cast<ULONG>(v.AsString8()->size() + 1);
    case PT_UNICODE:
      return static_cast<ULONG>((v.AsUnicode()->size() + 1) * 2);
    case PT_BINARY:
      return static_cast<ULONG>(v.AsBinary()->size());
    default:
      return 0;
  }
}

bool ContentMatches(const PropValue& rowValue, const PropValue& pattern, ULONG fuzzy) {
  // The low 16 bits select the kind of match; the flags such as FL_IGNORECASE lie above them and
  // are tested separately.
  const ULONG mode = fuzzy & 0xFFFF;
  if (IsText(rowValue) && IsText(pattern)) {
    const bool fold = (fuzzy & (FL_IGNORECASE | FL_LOOSE)) != 0;
    // Both sides become UTF-8, so an 8-bit pattern can match a Unicode value and the reverse. An
    // empty pattern matches every text as a substring or prefix.
    std::string text = *rowValue.AsUtf8();
    std::string needle = *pattern.AsUtf8();
    if (fold) {
      text = Folded(std::move(text));
      needle = Folded(std::move(needle));
    }
    switch (mode) {
      case FL_FULLSTRING:
        return text == needle;
      case FL_SUBSTRING:
        return text.find(needle) != std::string::npos;
      case FL_PREFIX:
        return text.compare(0, needle.size(), needle) == 0 && text.size() >= needle.size();
      default:
        return false;
    }
  }
  const Bytes* hay = rowValue.AsBinary();
  const Bytes* needle = pattern.AsBinary();
  if (hay == nullptr || needle == nullptr) return false;
  switch (mode) {
    case FL_FULLSTRING:
      return *hay == *needle;
    case FL_SUBSTRING:
      return std::search(hay->begin(), hay->end(), needle->begin(), needle->end()) != hay->end();
    case FL_PREFIX:
      // The size test must come first: std::equal reads as many bytes from hay as needle has.
      return hay->size() >= needle->size() && std::equal(needle->begin(), needle->end(), hay->begin());
    default:
      return false;
  }
}

}  // namespace

std::optional<int> ComparePropValues(const PropValue& a, const PropValue& b, bool ignoreCase) {
  if (a.IsError() || b.IsError()) return std::nullopt;
  // Text is handled before the check of variant alternatives below, which would otherwise reject
  // PT_STRING8 against PT_UNICODE.
  if (IsText(a) && IsText(b)) {
    std::string x = *a.AsUtf8();
    std::string y = *b.AsUtf8();
    if (ignoreCase) {
      x = Folded(std::move(x));
      y = Folded(std::move(y));
    }
    const int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const auto& da = a.Value();
  const auto& db = b.Value();
  // Integer 3 against double 3.5 gives a difference of -0.5, hence -1. Past this block both values
  // hold the same alternative, which is what lets the branches below read b with the accessor that
  // succeeded for a.
  if (da.index() != db.index()) {
    // Integers against floating point compare by value.
    auto num = [](const PropValue& v) -> std::optional<long double> {
      if (auto i = v.AsInteger()) return static_cast<long double>(*i);
      if (auto d = v.AsDouble()) return static_cast<long double>(*d);
      return std::nullopt;
    };
    auto x = num(a);
    auto y = num(b);
    if (x && y) return Sign(*x - *y);
    return std::nullopt;
  }
  if (auto x = a.AsInteger()) return Compare3(*x, *b.AsInteger());
  if (auto x = a.AsDouble()) return Compare3(*x, *b.AsDouble());
  if (auto x = a.AsSysTime()) return Compare3(FileTimeValue(*x), FileTimeValue(*b.AsSysTime()));
  if (const Bytes* x = a.AsBinary()) {
    const Bytes* y = b.AsBinary();
    // When one value is the beginning of the other, the shorter sorts first: {1, 2} comes before
    // {1, 2, 0}.
    if (std::lexicographical_compare(x->begin(), x->end(), y->begin(), y->end())) return -1;
    if (std::lexicographical_compare(y->begin(), y->end(), x->begin(), x->end())) return 1;
    return 0;
  }
  if (const auto* x = std::get_if<GUID>(&da)) {
    const GUID& y = std::get<GUID>(db);
    // Orders GUIDs by their bytes in memory, which is consistent but is not the numeric order of
    // their fields on a little-endian machine.
    const int c = std::memcmp(x, &y, sizeof(GUID));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// One restriction of the copied tree. The meaning of op, tag and number depends on rt, and Matches
// uses value and the first child without testing for them, so Copy must fill them in or set
// malformed.
struct RestrictionCopy::Node {
  ULONG rt = RES_SUBRESTRICTION;
  bool malformed = false;
  ULONG op = 0;     // relop, fuzzy level, bitmask relation
  ULONG tag = 0;    // property tag (ulPropTag, ulPropTag1)
  ULONG tag2 = 0;   // second tag (RES_COMPAREPROPS)
  ULONG number = 0; // mask (RES_BITMASK), size (RES_SIZE)
  std::optional<PropValue> value;
  std::vector<std::unique_ptr<Node>> children;

  // Returns a node in every case, never null, so parents can store the result unchecked and the
  // fault stays local: under RES_OR the other children can still match, while under RES_AND the
  // whole test fails.
  static std::unique_ptr<Node> Copy(const SRestriction* source, int depth) {
    auto node = std::make_unique<Node>();
    if (source == nullptr || depth > kMaxDepth) {
      node->malformed = true;
      return node;
    }
    node->rt = source->rt;
    const auto& r = source->res;
    switch (source->rt) {
      case RES_AND:
      case RES_OR: {
        const ULONG n = source->rt == RES_AND ? r.resAnd.cRes : r.resOr.cRes;
        const SRestriction* list = source->rt == RES_AND ? r.resAnd.lpRes : r.resOr.lpRes;
        // A null list is accepted with a count of zero. An empty RES_AND then matches every row
        // and an empty RES_OR none.
        if (n > 0 && list == nullptr) {
          node->malformed = true;
          break;
        }
        for (ULONG i = 0; i < n; ++i) node->children.push_back(Copy(&list[i], depth + 1));
        break;
      }
      case RES_NOT:
        // A null operand still adds a child, marked malformed, so RES_NOT can rely on
        // children.front().
        node->children.push_back(Copy(r.resNot.lpRes, depth + 1));
        break;
      case RES_CONTENT:
        node->op = r.resContent.ulFuzzyLevel;
        node->tag = r.resContent.ulPropTag;
        if (r.resContent.lpProp == nullptr) {
          node->malformed = true;
        } else {
          node->value = PropValue::FromSPropValue(*r.resContent.lpProp);
        }
        break;
      case RES_PROPERTY:
        node->op = r.resProperty.relop;
        node->tag = r.resProperty.ulPropTag;
        if (r.resProperty.lpProp == nullptr) {
          node->malformed = true;
        } else {
          node->value = PropValue::FromSPropValue(*r.resProperty.lpProp);
        }
        break;
      case RES_COMPAREPROPS:
        node->op = r.resCompareProps.relop;
        node->tag = r.resCompareProps.ulPropTag1;
        node->tag2 = r.resCompareProps.ulPropTag2;
        break;
      case RES_BITMASK:
        node->op = r.resBitMask.relBMR;
        node->tag = r.resBitMask.ulPropTag;
        node->number = r.resBitMask.ulMask;
        break;
      case RES_SIZE:
        node->op = r.resSize.relop;
        node->tag = r.resSize.ulPropTag;
        node->number = r.resSize.cb;
        break;
      case RES_EXIST:
        node->tag = r.resExist.ulPropTag;
        break;
      case RES_SUBRESTRICTION:
        break;
      case RES_COMMENT:
        if (r.resComment.lpRes != nullptr) {
          node->children.push_back(Copy(r.resComment.lpRes, depth + 1));
        }
        break;
      default:
        node->malformed = true;
        break;
    }
    return node;
  }

  bool Matches(const std::vector<PropValue>& row) const {
    if (malformed) return false;
    switch (rt) {
      case RES_AND:
        for (const auto& child : children) {
          if (!child->Matches(row)) return false;
        }
        return true;
      case RES_OR:
        for (const auto& child : children) {
          if (child->Matches(row)) return true;
        }
        return false;
      case RES_NOT:
        // The operand's flag is tested first because a malformed node returns false, which the
        // negation would otherwise turn into a match for every row.
        return !children.front()->malformed && !children.front()->Matches(row);
      case RES_CONTENT: {
        const PropValue* v = RowValue(row, tag);
        if (v == nullptr) return false;
        // One matching element is enough for a multi-valued property.
        for (const PropValue& item : Instances(*v)) {
          if (ContentMatches(item, *value, op)) return true;
        }
        return false;
      }
      case RES_PROPERTY: {
        const PropValue* v = RowValue(row, tag);
        if (v == nullptr) return false;
        for (const PropValue& item : Instances(*v)) {
          auto cmp = ComparePropValues(item, *value);
          // With RELOP_NE, a property holding {1, 2} matches a test against 1, because the element
          // 2 differs. Values that cannot be compared satisfy no operator, RELOP_NE included.
          if (cmp && Relate(op, *cmp)) return true;
        }
        return false;
      }
      case RES_COMPAREPROPS: {
        const PropValue* a = RowValue(row, tag);
        const PropValue* b = RowValue(row, tag2);
        if (a == nullptr || b == nullptr) return false;
        auto cmp = ComparePropValues(*a, *b);
        // The first tag is the left operand: RELOP_LT holds when the value of tag is below that of
        // tag2.
        return cmp && Relate(op, *cmp);
      }
      case RES_BITMASK: {
        const PropValue* v = RowValue(row, tag);
        if (v == nullptr) return false;
        auto i = v->AsInteger();
        if (!i) return false;
        // The cast keeps the low 32 bits, the width of the mask. A value of 6 with mask 2 leaves
        // 2, so BMR_NEZ matches and BMR_EQZ does not.
        const bool zero = (static_cast<ULONG>(*i) & number) == 0;
        return op == BMR_EQZ ? zero : (op == BMR_NEZ ? !zero : false);
      }
      case RES_SIZE: {
        const PropValue* v = RowValue(row, tag);
        if (v == nullptr) return false;
        // The property's size is the left operand: a size of 8 with RELOP_GT and a number of 6
        // matches.
        return Relate(op, Compare3(ValueSize(*v), number));
      }
      case RES_EXIST:
        return RowValue(row, tag) != nullptr;
      case RES_COMMENT:
        // A comment without a restriction has no child and matches every row.
        return children.empty() || children.front()->Matches(row);
      default:
        return false;
    }
  }
};

RestrictionCopy::RestrictionCopy(const SRestriction& source) : _root(Node::Copy(&source, 0)) {}
// Defined here because destroying the unique_ptr needs the complete Node type, which the header
// only declares.
RestrictionCopy::~RestrictionCopy() = default;

bool RestrictionCopy::Matches(const std::vector<PropValue>& row) const { return _root->Matches(row); }

bool RowMatches(const SRestriction& restriction, const std::vector<PropValue>& row) {
  // Copies the whole tree on each call; to test many rows, keep one RestrictionCopy and call its
  // Matches.
  return RestrictionCopy(restriction).Matches(row);
}

namespace {

// Returns the first failure found, depth first. S_OK means well-formed, not that a row can match:
// RES_SUBRESTRICTION passes here yet matches nothing.
HRESULT Validate(const SRestriction* r, int depth) {
  if (r == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (depth > kMaxDepth) return MAPI_E_TOO_COMPLEX;
  switch (r->rt) {
    case RES_AND:
    case RES_OR: {
      const ULONG n = r->rt == RES_AND ? r->res.resAnd.cRes : r->res.resOr.cRes;
      const SRestriction* list = r->rt == RES_AND ? r->res.resAnd.lpRes : r->res.resOr.lpRes;
      if (n > 0 && list == nullptr) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < n; ++i) {
        if (HRESULT hr = Validate(&list[i], depth + 1); FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case RES_NOT:
      return Validate(r->res.resNot.lpRes, depth + 1);
    case RES_CONTENT:
      return r->res.resContent.lpProp == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK;
    case RES_PROPERTY:
      // The relation codes are unsigned and run without gaps from RELOP_LT (0) to RELOP_RE, so one
      // upper bound rejects every unknown code.
      if (r->res.resProperty.lpProp == nullptr || r->res.resProperty.relop > RELOP_RE) {
        return MAPI_E_INVALID_PARAMETER;
      }
      return S_OK;
    case RES_COMPAREPROPS:
    case RES_SIZE:
      return (r->rt == RES_SIZE ? r->res.resSize.relop : r->res.resCompareProps.relop) > RELOP_RE
                 ? MAPI_E_INVALID_PARAMETER
                 : S_OK;
    case RES_BITMASK:
      return r->res.resBitMask.relBMR > BMR_NEZ ? MAPI_E_INVALID_PARAMETER : S_OK;
    case RES_EXIST:
    case RES_SUBRESTRICTION:
      return S_OK;
    case RES_COMMENT:
      // A null restriction is valid here, unlike under RES_NOT, in line with how Copy treats the
      // two.
      return r->res.resComment.lpRes == nullptr ? S_OK : Validate(r->res.resComment.lpRes, depth + 1);
    default:
      return MAPI_E_INVALID_PARAMETER;
  }
}

}  // namespace

HRESULT ValidateRestriction(const SRestriction& restriction) { return Validate(&restriction, 0); }

}  // namespace mapi
