/*
 * Checks a MAPI table in two forms: one built from rows handed over whole, and one that reads rows
 * on demand from a source. Direct tests on five sample rows cover columns, cursor, bookmarks,
 * restrictions, sorting, searching, limits and failures. The same call scripts then run on both
 * forms, results, positions and rows go into transcripts, and the transcripts must be equal. Last,
 * a source that counts reads shows when rows are fetched, completed and held. Expected results
 * rest on the order and the gaps of the sample rows, so a change there reaches much of the file.
 */
#include <gtest/gtest.h>

#include "platform/mapi/tag_array.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/mapi/buffer.h"
#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/table.h"

namespace {

using mapi::PropValue;
using mapi::TableRow;

constexpr ULONG PR_TEST_SIZE = PR_MESSAGE_SIZE;
constexpr ULONG PR_TEST_NAME = PR_DISPLAY_NAME_A;
constexpr ULONG PR_TEST_ID = PR_ENTRYID;
constexpr ULONG PR_TEST_FLAG = PR_HASATTACH;
constexpr ULONG PR_TEST_TIME = PR_LAST_MODIFICATION_TIME;

// Five rows: name, size, id, a flag on some, a time on some; "Echo" has no size.
std::vector<TableRow> SampleRows() {
  // A value that is absent is left out of the row altogether, and a time of 0 means no time. The
  // difference matters for the flag: bravo has one that is false, while Charlie has none, so Exist
  // finds bravo and not Charlie.
  auto row = [](const char* name, std::optional<LONG> size, BYTE id, std::optional<bool> flag, DWORD time) {
    TableRow r = {PropValue::String8(PR_TEST_NAME, name), PropValue::Binary(PR_TEST_ID, mapi::Bytes{0, 0, 0, 0, id})};
    if (size) r.push_back(PropValue::Long(PR_TEST_SIZE, *size));
    if (flag) r.push_back(PropValue::Bool(PR_TEST_FLAG, *flag));
    if (time != 0) r.push_back(PropValue::SysTime(PR_TEST_TIME, FILETIME{time, 0}));
    return r;
  };
  return {row("Alpha", 300, 1, true, 10), row("bravo", 100, 2, false, 20), row("Charlie", 200, 3, std::nullopt, 0),
          row("delta", 100, 4, true, 40), row("Echo", std::nullopt, 5, std::nullopt, 50)};
}

std::vector<std::string> Names(IMAPITable* table) {
  const mapi::TagArray columns{PR_TEST_NAME};
  mapi::RowSet rows;
  // Asks for the name column alone, which makes the name value 0 of a row. EXPECT is used because
  // the function returns a value, and the texts are copied before rows frees them.
  EXPECT_EQ(HrQueryAllRows(table, columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
  std::vector<std::string> names;
  for (ULONG i = 0; i < rows.Count(); ++i) names.emplace_back(rows[i].lpProps[0].Value.lpszA);
  return names;
}

TEST(SnapshotTable, ColumnsInTheOrderSetAndMissingOnesAsNotFoundErrors) {
  auto table = mapi::CreateTable(SampleRows());
  const mapi::TagArray columns{PR_TEST_SIZE, PR_TEST_NAME, PR_SUBJECT_A};
  ASSERT_EQ(table->SetColumns(columns.Get(), 0), S_OK);
  mapi::RowSet rows;
  ASSERT_EQ(table->QueryRows(10, 0, rows.Out()), S_OK);
  ASSERT_EQ(rows.Count(), 5u);
  const SRow& echo = rows[4];
  ASSERT_EQ(echo.cValues, 3u);
  // A column that the row lacks keeps its place and its identifier, with the type changed to
  // PT_ERROR and the reason in err. The row still has 3 values, so a caller can go by position.
  EXPECT_EQ(echo.lpProps[0].ulPropTag, CHANGE_PROP_TYPE(PR_TEST_SIZE, PT_ERROR));
  EXPECT_EQ(echo.lpProps[0].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_STREQ(echo.lpProps[1].Value.lpszA, "Echo");
  EXPECT_EQ(echo.lpProps[2].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_ERROR));
  EXPECT_EQ(rows[0].lpProps[0].Value.l, 300);
}

TEST(SnapshotTable, DefaultColumnsAndTextWidthConversion) {
  auto table = mapi::CreateTable({{PropValue::Unicode(PR_DISPLAY_NAME_W, u"W\u00E9")}});
  mapi::Buffer<SPropTagArray> tags;
  ASSERT_EQ(table->QueryColumns(0, tags.Out()), S_OK);
  ASSERT_EQ(tags->cValues, 1u);
  EXPECT_EQ(tags->aulPropTag[0], PR_DISPLAY_NAME_W);
  // The first column asks for 8-bit text and gets UTF-8, so U+00E9 becomes the two bytes C3 A9.
  // The second names the identifier with no type, and the answer carries the tag of the stored
  // value.
  const mapi::TagArray columns{PR_DISPLAY_NAME_A, PROP_TAG(PT_UNSPECIFIED, 0x3001)};
  mapi::RowSet rows;
  ASSERT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()),
            S_OK);
  EXPECT_STREQ(rows[0].lpProps[0].Value.lpszA, "W\xC3\xA9");
  EXPECT_EQ(rows[0].lpProps[1].ulPropTag, PR_DISPLAY_NAME_W);
}

TEST(SnapshotTable, PagingWithTheCursor) {
  auto table = mapi::CreateTable(SampleRows());
  struct Step {
    LONG ask;
    ULONG flags;
    std::vector<std::string> expect;
  };
  const mapi::TagArray columns{PR_TEST_NAME};
  ASSERT_EQ(table->SetColumns(columns.Get(), 0), S_OK);
  // One cursor runs through the steps, so their order matters. It stands at 2 after the first,
  // stays there for TBL_NOADVANCE, then goes to 4 and 5, where a further read gives no rows and
  // still succeeds. Reading -2 from 5 returns rows 3 and 4 in table order and leaves the cursor at
  // 3; reading -10 from there is cut to the three rows before it.
  const std::vector<Step> steps = {
      {2, 0, {"Alpha", "bravo"}},        {1, TBL_NOADVANCE, {"Charlie"}}, {2, 0, {"Charlie", "delta"}},
      {5, 0, {"Echo"}},                  {1, 0, {}},                      {-2, 0, {"delta", "Echo"}},
      {-10, 0, {"Alpha", "bravo", "Charlie"}}, {0, 0, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    mapi::RowSet rows;
    ASSERT_EQ(table->QueryRows(steps[i].ask, steps[i].flags, rows.Out()), S_OK) << "step " << i;
    std::vector<std::string> names;
    for (ULONG r = 0; r < rows.Count(); ++r) names.emplace_back(rows[r].lpProps[0].Value.lpszA);
    EXPECT_EQ(names, steps[i].expect) << "step " << i;
  }
}

TEST(SnapshotTable, SeekRowFromEachOrigin) {
  auto table = mapi::CreateTable(SampleRows());
  struct Seek {
    BOOKMARK origin;
    LONG rows;
    LONG sought;
    ULONG position;
  };
  // A seek with BOOKMARK_CURRENT starts where the previous one ended. The cursor is held between 0
  // and 5, and sought tells how far it really moved: from 3, asking for 10 moves 2 and ends at 5,
  // and -3 from the beginning moves 0.
  const std::vector<Seek> seeks = {
      {BOOKMARK_BEGINNING, 2, 2, 2}, {BOOKMARK_CURRENT, 1, 1, 3}, {BOOKMARK_CURRENT, 10, 2, 5},
      {BOOKMARK_END, -1, -1, 4},     {BOOKMARK_BEGINNING, -3, 0, 0}, {BOOKMARK_END, 0, 0, 5},
  };
  for (const Seek& s : seeks) {
    LONG sought = 99;
    ASSERT_EQ(table->SeekRow(s.origin, s.rows, &sought), S_OK);
    EXPECT_EQ(sought, s.sought);
    ULONG row = 0, num = 0, den = 0;
    ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, s.position);
    EXPECT_EQ(den, 5u);
  }
  EXPECT_EQ(table->SeekRow(77, 0, nullptr), MAPI_E_INVALID_BOOKMARK);

  BOOKMARK mark = 0;
  // The bookmark is taken at row 3 and the cursor then sent to 0, so ending at 4 shows that the
  // seek counted from the mark.
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 3, nullptr), S_OK);
  ASSERT_EQ(table->CreateBookmark(&mark), S_OK);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  ASSERT_EQ(table->SeekRow(mark, 1, nullptr), S_OK);
  ULONG row = 0, num = 0, den = 0;
  ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 4u);
  EXPECT_EQ(table->FreeBookmark(mark), S_OK);
  EXPECT_EQ(table->FreeBookmark(mark), MAPI_E_INVALID_BOOKMARK);
  // Half of 5 rows is 2.5, and the position is cut to 2.
  ASSERT_EQ(table->SeekRowApprox(1, 2), S_OK);
  ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 2u);
}

// Restrictions are built in a small arena that owns their values.
struct Arena {
  // An SRestriction holds raw pointers into these. Each item has its own allocation, so the
  // addresses handed out stay good when a vector grows; strings stored directly would move, and a
  // short one carries its characters with it. The arena must outlive the call that takes the
  // restriction.
  std::vector<std::unique_ptr<SPropValue>> values;
  std::vector<std::unique_ptr<std::vector<SRestriction>>> lists;
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<mapi::Bytes>> bytes;

  SPropValue* Text(ULONG tag, const std::string& text) {
    texts.push_back(std::make_unique<std::string>(text));
    auto v = std::make_unique<SPropValue>();
    v->ulPropTag = tag;
    v->Value.lpszA = texts.back()->data();
    values.push_back(std::move(v));
    return values.back().get();
  }
  SPropValue* Long(ULONG tag, LONG value) {
    auto v = std::make_unique<SPropValue>();
    v->ulPropTag = tag;
    v->Value.l = value;
    values.push_back(std::move(v));
    return values.back().get();
  }
  SPropValue* Bool(ULONG tag, bool value) {
    auto v = std::make_unique<SPropValue>();
    v->ulPropTag = tag;
    v->Value.b = value ? 1 : 0;
    values.push_back(std::move(v));
    return values.back().get();
  }
  SPropValue* Bin(ULONG tag, mapi::Bytes b) {
    bytes.push_back(std::make_unique<mapi::Bytes>(std::move(b)));
    auto v = std::make_unique<SPropValue>();
    v->ulPropTag = tag;
    v->Value.bin = SBinary{static_cast<ULONG>(bytes.back()->size()), bytes.back()->data()};
    values.push_back(std::move(v));
    return values.back().get();
  }
  SPropValue* Time(ULONG tag, DWORD low) {
    auto v = std::make_unique<SPropValue>();
    v->ulPropTag = tag;
    v->Value.ft = FILETIME{low, 0};
    values.push_back(std::move(v));
    return values.back().get();
  }
  SRestriction* List(std::vector<SRestriction> items) {
    lists.push_back(std::make_unique<std::vector<SRestriction>>(std::move(items)));
    return lists.back()->data();
  }
};

SRestriction Content(ULONG fuzzy, SPropValue* value) {
  SRestriction r{};
  r.rt = RES_CONTENT;
  r.res.resContent = SContentRestriction{fuzzy, value->ulPropTag, value};
  return r;
}
SRestriction Property(ULONG relop, SPropValue* value) {
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = SPropertyRestriction{relop, value->ulPropTag, value};
  return r;
}
SRestriction Exist(ULONG tag) {
  SRestriction r{};
  r.rt = RES_EXIST;
  r.res.resExist = SExistRestriction{0, tag, 0};
  return r;
}
SRestriction Combine(ULONG rt, Arena& arena, std::vector<SRestriction> items) {
  SRestriction r{};
  r.rt = rt;
  // Taken before the move below, after which items can no longer be asked for its size.
  const ULONG n = static_cast<ULONG>(items.size());
  SRestriction* list = arena.List(std::move(items));
  if (rt == RES_AND) r.res.resAnd = SAndRestriction{n, list};
  if (rt == RES_OR) r.res.resOr = SOrRestriction{n, list};
  // A NOT has no count, so only the first item is used and the caller has to pass exactly one; an
  // empty list would leave it nothing to point at.
  if (rt == RES_NOT) r.res.resNot = SNotRestriction{0, list};
  return r;
}

struct RestrictCase {
  std::string name;
  std::function<SRestriction(Arena&)> build;
  std::vector<std::string> expect;
};

void PrintTo(const RestrictCase& c, std::ostream* os) { *os << c.name; }

class TableRestrict : public testing::TestWithParam<RestrictCase> {};

TEST_P(TableRestrict, SelectsTheMatchingRows) {
  auto table = mapi::CreateTable(SampleRows());
  Arena arena;
  SRestriction restriction = GetParam().build(arena);
  ASSERT_EQ(table->Restrict(&restriction, 0), S_OK);
  arena = Arena();  // the table keeps its own copy
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(Names(table.Get()), GetParam().expect);
  EXPECT_EQ(count, GetParam().expect.size());
}

const auto kN = PR_TEST_NAME;
// An absent value fails a comparison, even RELOP_NE: Echo has no size, so "not 100" gives Alpha
// and Charlie only. Text order goes by character code, not alphabet: below "C" there is Alpha
// alone, because the lower-case b of bravo comes after C, and Charlie is longer than "C" with the
// same start. An AND of nothing keeps all five rows and an OR of nothing keeps none. The last
// argument turns case names into test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableRestrict,
    testing::Values(
        RestrictCase{"FullStringExact", [](Arena& a) { return Content(FL_FULLSTRING, a.Text(kN, "Alpha")); }, {"Alpha"}},
        RestrictCase{"FullStringCaseMatters", [](Arena& a) { return Content(FL_FULLSTRING, a.Text(kN, "alpha")); }, {}},
        RestrictCase{"FullStringIgnoreCase",
                     [](Arena& a) { return Content(FL_FULLSTRING | FL_IGNORECASE, a.Text(kN, "ALPHA")); }, {"Alpha"}},
        RestrictCase{"Substring", [](Arena& a) { return Content(FL_SUBSTRING, a.Text(kN, "lph")); }, {"Alpha"}},
        RestrictCase{"SubstringIgnoreCaseLoose",
                     [](Arena& a) { return Content(FL_SUBSTRING | FL_IGNORECASE | FL_LOOSE, a.Text(kN, "LPH")); },
                     {"Alpha"}},
        RestrictCase{"SubstringIgnoreCase",
                     [](Arena& a) { return Content(FL_SUBSTRING | FL_IGNORECASE, a.Text(kN, "A")); },
                     {"Alpha", "bravo", "Charlie", "delta"}},
        RestrictCase{"Prefix", [](Arena& a) { return Content(FL_PREFIX, a.Text(kN, "Ch")); }, {"Charlie"}},
        RestrictCase{"PrefixLongerThanValue", [](Arena& a) { return Content(FL_PREFIX, a.Text(kN, "Echoes")); }, {}},
        RestrictCase{"BinaryContentOnEntryId",
                     [](Arena& a) {
                       return Content(FL_SUBSTRING | FL_IGNORECASE | FL_LOOSE, a.Bin(PR_TEST_ID, {0, 0, 0, 0, 3}));
                     },
                     {"Charlie"}},
        RestrictCase{"EqualLong", [](Arena& a) { return Property(RELOP_EQ, a.Long(PR_TEST_SIZE, 100)); },
                     {"bravo", "delta"}},
        RestrictCase{"NotEqualSkipsAbsent", [](Arena& a) { return Property(RELOP_NE, a.Long(PR_TEST_SIZE, 100)); },
                     {"Alpha", "Charlie"}},
        RestrictCase{"LessThan", [](Arena& a) { return Property(RELOP_LT, a.Long(PR_TEST_SIZE, 200)); },
                     {"bravo", "delta"}},
        RestrictCase{"LessOrEqual", [](Arena& a) { return Property(RELOP_LE, a.Long(PR_TEST_SIZE, 200)); },
                     {"bravo", "Charlie", "delta"}},
        RestrictCase{"GreaterThan", [](Arena& a) { return Property(RELOP_GT, a.Long(PR_TEST_SIZE, 200)); }, {"Alpha"}},
        RestrictCase{"GreaterOrEqual", [](Arena& a) { return Property(RELOP_GE, a.Long(PR_TEST_SIZE, 200)); },
                     {"Alpha", "Charlie"}},
        RestrictCase{"BooleanTrue", [](Arena& a) { return Property(RELOP_EQ, a.Bool(PR_TEST_FLAG, true)); },
                     {"Alpha", "delta"}},
        RestrictCase{"TextOrder", [](Arena& a) { return Property(RELOP_LT, a.Text(kN, "C")); }, {"Alpha"}},
        RestrictCase{"TimeOrder", [](Arena& a) { return Property(RELOP_GE, a.Time(PR_TEST_TIME, 40)); },
                     {"delta", "Echo"}},
        RestrictCase{"BinaryEqual", [](Arena& a) { return Property(RELOP_EQ, a.Bin(PR_TEST_ID, {0, 0, 0, 0, 2})); },
                     {"bravo"}},
        RestrictCase{"Exist", [](Arena&) { return Exist(PR_TEST_FLAG); }, {"Alpha", "bravo", "delta"}},
        RestrictCase{"ExistAnyType", [](Arena&) { return Exist(PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_TEST_SIZE))); },
                     {"Alpha", "bravo", "Charlie", "delta"}},
        RestrictCase{"NotExist", [](Arena& a) { return Combine(RES_NOT, a, {Exist(PR_TEST_SIZE)}); }, {"Echo"}},
        RestrictCase{"And",
                     [](Arena& a) {
                       // bravo also has size 100, but its flag is false, so the second condition
                       // is what removes it.
                       return Combine(RES_AND, a,
                                      {Property(RELOP_EQ, a.Long(PR_TEST_SIZE, 100)),
                                       Property(RELOP_EQ, a.Bool(PR_TEST_FLAG, true))});
                     },
                     {"delta"}},
        RestrictCase{"Or",
                     [](Arena& a) {
                       return Combine(RES_OR, a,
                                      {Content(FL_FULLSTRING, a.Text(kN, "Echo")),
                                       Property(RELOP_GT, a.Long(PR_TEST_SIZE, 250))});
                     },
                     {"Alpha", "Echo"}},
        RestrictCase{"EmptyAndIsTrue", [](Arena& a) { return Combine(RES_AND, a, {}); },
                     {"Alpha", "bravo", "Charlie", "delta", "Echo"}},
        RestrictCase{"EmptyOrIsFalse", [](Arena& a) { return Combine(RES_OR, a, {}); }, {}},
        RestrictCase{"NotOfOr",
                     [](Arena& a) {
                       // The OR takes Alpha and bravo, so the NOT leaves the other three. The
                       // inner Combine puts its list in the same arena, which keeps both levels
                       // alive.
                       return Combine(RES_NOT, a,
                                      {Combine(RES_OR, a,
                                               {Content(FL_PREFIX | FL_IGNORECASE, a.Text(kN, "a")),
                                                Content(FL_PREFIX | FL_IGNORECASE, a.Text(kN, "b"))})});
                     },
                     {"Charlie", "delta", "Echo"}}),
    [](const testing::TestParamInfo<RestrictCase>& info) { return info.param.name; });

TEST(SnapshotTable, RestrictRejectsMalformedAndCanBeRemoved) {
  auto table = mapi::CreateTable(SampleRows());
  SRestriction bad{};
  bad.rt = RES_PROPERTY;
  bad.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_TEST_SIZE, nullptr};
  EXPECT_EQ(table->Restrict(&bad, 0), MAPI_E_INVALID_PARAMETER);
  bad.rt = 0x77;
  EXPECT_EQ(table->Restrict(&bad, 0), MAPI_E_INVALID_PARAMETER);

  Arena arena;
  SRestriction one = Content(FL_FULLSTRING, arena.Text(kN, "Alpha"));
  ASSERT_EQ(table->Restrict(&one, 0), S_OK);
  EXPECT_EQ(Names(table.Get()).size(), 1u);
  // A null restriction removes the current one and all five rows return, so the filter hid them
  // and did not discard them.
  ASSERT_EQ(table->Restrict(nullptr, 0), S_OK);
  EXPECT_EQ(Names(table.Get()).size(), 5u);
}

TEST(SnapshotTable, SortTableOnSeveralKeysWithAbsentValuesLast) {
  auto table = mapi::CreateTable(SampleRows());
  // The macro declares a struct with room for two keys, which is why it is cast to the general
  // type below. Sizes give bravo and delta at 100, Charlie at 200 and Alpha at 300; the second
  // key, descending by name, puts delta before bravo. Echo has no size and goes last.
  SizedSSortOrderSet(2, sort) = {2, 0, 0, {{PR_TEST_SIZE, TABLE_SORT_ASCEND}, {PR_TEST_NAME, TABLE_SORT_DESCEND}}};
  ASSERT_EQ(table->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  EXPECT_EQ(Names(table.Get()), (std::vector<std::string>{"delta", "bravo", "Charlie", "Alpha", "Echo"}));
  mapi::Buffer<SSortOrderSet> order;
  ASSERT_EQ(table->QuerySortOrder(order.Out()), S_OK);
  EXPECT_EQ(order->cSorts, 2u);
}

TEST(SnapshotTable, FindRowForwardAndBackward) {
  auto table = mapi::CreateTable(SampleRows());
  Arena arena;
  SRestriction hundred = Property(RELOP_EQ, arena.Long(PR_TEST_SIZE, 100));
  // The cursor is left on the row that matched: 1 for bravo from the front, and 3 for delta from
  // the end backward.
  ASSERT_EQ(table->FindRow(&hundred, BOOKMARK_BEGINNING, 0), S_OK);
  ULONG row = 0, num = 0, den = 0;
  table->QueryPosition(&row, &num, &den);
  EXPECT_EQ(row, 1u);
  ASSERT_EQ(table->FindRow(&hundred, BOOKMARK_END, DIR_BACKWARD), S_OK);
  table->QueryPosition(&row, &num, &den);
  EXPECT_EQ(row, 3u);
  SRestriction none = Property(RELOP_EQ, arena.Long(PR_TEST_SIZE, 7));
  // A search that finds nothing must leave the cursor where the last one put it, at 3.
  EXPECT_EQ(table->FindRow(&none, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);
  table->QueryPosition(&row, &num, &den);
  EXPECT_EQ(row, 3u);
}

struct LimitCase {
  std::size_t rows;
  LONG limit;
  HRESULT expect;
};

class QueryAllRowsLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(QueryAllRowsLimit, RowLimitGivesTableTooBig) {
  std::vector<TableRow> rows;
  for (std::size_t i = 0; i < GetParam().rows; ++i) rows.push_back({PropValue::Long(PR_TEST_SIZE, static_cast<LONG>(i))});
  auto table = mapi::CreateTable(std::move(rows));
  // HrQueryAllRows starts at the beginning whatever the cursor.
  table->SeekRow(BOOKMARK_END, 0, nullptr);
  mapi::RowSet set;
  EXPECT_EQ(HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, GetParam().limit, set.Out()), GetParam().expect);
  if (GetParam().expect == S_OK) {
    // With no rows at all the set must still be allocated and hold a count of 0; an empty set and
    // a missing one are different answers.
    ASSERT_TRUE(set);
    EXPECT_EQ(set.Count(), GetParam().rows);
  } else {
    EXPECT_FALSE(set);
  }
}

// The limit is inclusive: 50 rows pass a limit of 50 and 51 do not. A limit of 0 means no limit,
// so 300 rows pass.
INSTANTIATE_TEST_SUITE_P(Cases, QueryAllRowsLimit,
                         testing::Values(LimitCase{0, 0, S_OK}, LimitCase{0, 50, S_OK}, LimitCase{50, 50, S_OK},
                                         LimitCase{51, 50, MAPI_E_TABLE_TOO_BIG}, LimitCase{51, 200, S_OK},
                                         LimitCase{300, 0, S_OK}, LimitCase{201, 200, MAPI_E_TABLE_TOO_BIG}));

TEST(SnapshotTable, InjectedFailures) {
  auto table = mapi::CreateTable(SampleRows());
  mapi::testing::FailNthCall("IMAPITable::QueryRows", 1, MAPI_E_CALL_FAILED);
  mapi::RowSet set;
  EXPECT_EQ(HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, set.Out()), MAPI_E_CALL_FAILED);
  EXPECT_FALSE(set);
  EXPECT_EQ(HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, set.Out()), S_OK);
  // Two allocations succeed before this one fails, so the failure comes while the row set is being
  // built, and still the caller must get no set.
  mapi::testing::FailNthCall("MAPIAllocateMore", 3, MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, set.Out()), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(set);
  // Faults are kept outside the table, so what remains is cleared here or it could hit a later
  // test. The checks above are EXPECTs, so this line is reached even when one fails.
  mapi::testing::ClearFaults();
}

TEST(SnapshotTable, BadArguments) {
  auto table = mapi::CreateTable(SampleRows());
  EXPECT_EQ(table->SetColumns(nullptr, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->QueryRows(1, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->GetRowCount(0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->SeekRowApprox(1, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(HrQueryAllRows(nullptr, nullptr, nullptr, nullptr, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  void* unknown = nullptr;
  EXPECT_EQ(table->QueryInterface(IID_IMAPIFolder, &unknown), MAPI_E_INTERFACE_NOT_SUPPORTED);
  EXPECT_EQ(unknown, nullptr);
  ASSERT_EQ(table->QueryInterface(IID_IMAPITable, &unknown), S_OK);
  // QueryInterface added a reference for the caller, and it has to be given back or the table
  // would never be destroyed.
  static_cast<IUnknown*>(unknown)->Release();
}

// The sample rows read on demand: counts the reads of each row and fails them when asked.
class SampleSource final : public mapi::TableRowSource {
 public:
  std::size_t RowCount() const override { return _rows.size(); }
  HRESULT ReadRow(std::size_t index, TableRow* row) override {
    // Counted before the failure check, so an attempt that fails is counted as well.
    ++reads[index];
    if (failing) return MAPI_E_CORRUPT_DATA;
    *row = _rows[index];
    return S_OK;
  }

  // With byColumns, a row read for columns holds the values of their identifiers only.
  HRESULT ReadColumns(std::size_t index, std::span<const ULONG> columns, TableRow* row) override {
    if (!byColumns) return mapi::TableRowSource::ReadColumns(index, columns, row);
    ++reads[index];
    if (failing) return MAPI_E_CORRUPT_DATA;
    row->clear();
    for (const PropValue& v : _rows[index]) {
      // Compares identifiers without types, so a request for the wide name still gets the 8-bit
      // one and the table can convert it.
      if (std::any_of(columns.begin(), columns.end(), [&v](ULONG c) { return PROP_ID(c) == v.Id(); })) {
        row->push_back(v);
      }
    }
    return S_OK;
  }

  // With plain, a row whose columns hold binary, integer, boolean and time values of their exact
  // tags (or no value of their identifier) is given as plain values, its binary bytes in one
  // buffer of the source that the next read overwrites; any other row is left to ReadColumns.
  HRESULT ReadPlainColumns(std::size_t index, std::span<const ULONG> columns, SPropValue* values) override {
    if (!plain) return S_FALSE;
    // Refilled on each read so that bytes of an earlier row do not survive: a table that kept the
    // pointer and not a copy would then find 0xEE or another row's bytes. The size is ample, as a
    // sample identifier has 5 bytes.
    _bytes.assign(4096, 0xEE);
    std::size_t used = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const ULONG column = columns[c];
      const PropValue* exact = nullptr;
      bool sameId = false;
      for (const PropValue& v : _rows[index]) {
        if (v.Tag() == column) exact = &v;
        sameId = sameId || v.Id() == PROP_ID(column);
      }
      const ULONG type = PROP_TYPE(column);
      SPropValue& out = values[c];
      out = SPropValue{};
      out.ulPropTag = column;
      // The row has the property in another type, for instance 8-bit text where the wide name is
      // asked for. That needs a conversion, so the row is passed on.
      if (exact == nullptr && sameId) return S_FALSE;
      if (exact == nullptr) {
        out.ulPropTag = CHANGE_PROP_TYPE(column, PT_ERROR);
        out.Value.err = MAPI_E_NOT_FOUND;
      } else if (type == PT_BINARY) {
        const mapi::Bytes& bytes = *exact->AsBinary();
        std::copy(bytes.begin(), bytes.end(), _bytes.begin() + static_cast<std::ptrdiff_t>(used));
        out.Value.bin = SBinary{static_cast<ULONG>(bytes.size()), _bytes.data() + used};
        // Moves past the bytes just stored, so that a column asked for twice gets two separate
        // places: 0 to 4 and 5 to 9 for a 5-byte identifier.
        used += bytes.size();
      } else if (type == PT_LONG || type == PT_BOOLEAN || type == PT_SYSTIME) {
        if (HRESULT hr = exact->ToSPropValue(&out, nullptr); FAILED(hr)) return hr;
      } else {
        return S_FALSE;
      }
    }
    // Reached only when the row is given as plain values, so a row passed on with S_FALSE is not
    // counted here as well as in the read that follows.
    ++reads[index];
    return failing ? MAPI_E_CORRUPT_DATA : S_OK;
  }

  std::vector<int> reads = std::vector<int>(5, 0);
  bool failing = false;
  bool byColumns = false;
  bool plain = false;

 private:
  const std::vector<TableRow> _rows = SampleRows();
  std::vector<BYTE> _bytes;
};

// What a table answers to a series of calls: results, positions and the rows returned.
struct Transcript {
  // positions, below, is a plain list of numbers: besides row, numerator and denominator it takes
  // the distances, counts and property tags that a script wants compared.
  std::vector<HRESULT> results;
  std::vector<ULONG> positions;
  std::vector<std::vector<TableRow>> rows;
};

std::vector<TableRow> ReadRows(IMAPITable* table, LONG count, ULONG flags, Transcript* t) {
  mapi::RowSet set;
  t->results.push_back(table->QueryRows(count, flags, set.Out()));
  std::vector<TableRow> rows;
  // The rows are turned into owned values, because the memory behind set is freed on return. When
  // the call gave no set the loop is skipped and an empty list is recorded, which keeps the
  // transcripts in step.
  for (ULONG i = 0; set && i < set.Count(); ++i) rows.push_back(mapi::TableRowFromProps(set[i].lpProps, set[i].cValues));
  t->rows.push_back(rows);
  ULONG row = 0, num = 0, den = 0;
  t->results.push_back(table->QueryPosition(&row, &num, &den));
  t->positions.insert(t->positions.end(), {row, num, den});
  return rows;
}

using Script = std::function<void(IMAPITable*, Transcript*)>;

struct ScriptCase {
  std::string name;
  Script run;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class SourceTable : public testing::TestWithParam<ScriptCase> {};

// A table over a source answers every call as the table over the same rows held.
// So does a source that reads the values of the columns asked for only, and one that gives
// rows as plain values.
TEST_P(SourceTable, AnswersAsTheTableOfTheHeldRows) {
  const std::vector<ULONG> defaults{PR_TEST_NAME, PR_TEST_SIZE};
  auto held = mapi::CreateTable(SampleRows(), defaults);
  Transcript expected;
  GetParam().run(held.Get(), &expected);
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode == 0 ? "rows read whole" : mode == 1 ? "rows read by columns" : "rows read as plain values");
    auto source = std::make_shared<SampleSource>();
    source->byColumns = mode == 1;
    source->plain = mode == 2;
    auto read = mapi::CreateTable(source, defaults, {});
    Transcript actual;
    GetParam().run(read.Get(), &actual);
    EXPECT_EQ(actual.results, expected.results);
    EXPECT_EQ(actual.positions, expected.positions);
    EXPECT_EQ(actual.rows, expected.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SourceTable,
    testing::Values(
        ScriptCase{"PagesForwardAndBack",
                   [](IMAPITable* t, Transcript* s) {
                     // Runs the cursor through 2, 2, 4, 5, 5, 3 and 0: a short read near the end,
                     // an empty one at the end, and two backward, the last cut at the beginning.
                     // The count of 0 goes with TBL_NOADVANCE.
                     for (const LONG n : {2, 0, 2, 5, 1, -2, -10}) ReadRows(t, n, n == 0 ? TBL_NOADVANCE : 0, s);
                     ReadRows(t, 1, TBL_NOADVANCE, s);
                   }},
        ScriptCase{"ColumnsSetBetweenReads",
                   [](IMAPITable* t, Transcript* s) {
                     ReadRows(t, 1, 0, s);
                     const mapi::TagArray columns{PR_TEST_TIME, PR_TEST_ID, PR_SUBJECT_A, PR_TEST_FLAG};
                     s->results.push_back(t->SetColumns(columns.Get(), 0));
                     ReadRows(t, 3, 0, s);
                     // Neither tag matches the stored 8-bit name exactly, so the plain source
                     // declines these rows and the table has to read them another way.
                     const mapi::TagArray unspecified{PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_TEST_NAME)), PR_DISPLAY_NAME_W};
                     s->results.push_back(t->SetColumns(unspecified.Get(), 0));
                     ReadRows(t, 5, 0, s);
                   }},
        ScriptCase{"IdentifiersSizesFlagsAndTimesInPages",
                   [](IMAPITable* t, Transcript* s) {
                     // Columns that the plain source can give for all five rows, as binary,
                     // integer, time and boolean values or as absent. The identifier comes twice,
                     // so its bytes lie in two places of the source's buffer.
                     const mapi::TagArray columns{PR_TEST_ID, PR_TEST_SIZE, PR_TEST_TIME, PR_TEST_FLAG, PR_SUBJECT_A,
                                                  PR_TEST_ID};
                     s->results.push_back(t->SetColumns(columns.Get(), 0));
                     for (const LONG n : {1, 3, 5, -4}) ReadRows(t, n, 0, s);
                   }},
        ScriptCase{"ColumnsNamingOneIdentifierTwice",
                   [](IMAPITable* t, Transcript* s) {
                     const mapi::TagArray columns{PR_TEST_ID, PR_TEST_NAME, PR_TEST_ID, PR_DISPLAY_NAME_W,
                                                  PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_TEST_SIZE)), PR_TEST_SIZE};
                     s->results.push_back(t->SetColumns(columns.Get(), 0));
                     ReadRows(t, 2, 0, s);
                     ReadRows(t, 3, 0, s);
                   }},
        ScriptCase{"SeeksAndBookmarks",
                   [](IMAPITable* t, Transcript* s) {
                     LONG sought = 0;
                     s->results.push_back(t->SeekRow(BOOKMARK_END, -2, &sought));
                     // The distance is -2 here and wraps when cast, the same way for both tables,
                     // so equality still holds.
                     s->positions.push_back(static_cast<ULONG>(sought));
                     BOOKMARK mark = 0;
                     s->results.push_back(t->CreateBookmark(&mark));
                     ReadRows(t, 1, 0, s);
                     s->results.push_back(t->SeekRow(BOOKMARK_BEGINNING, 1, &sought));
                     ReadRows(t, 1, 0, s);
                     s->results.push_back(t->SeekRow(mark, 1, &sought));
                     s->positions.push_back(static_cast<ULONG>(sought));
                     ReadRows(t, 2, 0, s);
                     s->results.push_back(t->SeekRowApprox(1, 3));
                     ReadRows(t, 1, 0, s);
                     s->results.push_back(t->FreeBookmark(mark));
                     s->results.push_back(t->SeekRow(mark, 0, nullptr));
                     ULONG count = 0;
                     s->results.push_back(t->GetRowCount(0, &count));
                     s->positions.push_back(count);
                   }},
        ScriptCase{"RestrictedSortedAndSearched",
                   [](IMAPITable* t, Transcript* s) {
                     ReadRows(t, 2, 0, s);
                     Arena arena;
                     SRestriction sized = Exist(PR_TEST_SIZE);
                     s->results.push_back(t->Restrict(&sized, 0));
                     ReadRows(t, 10, 0, s);
                     SizedSSortOrderSet(1, sort) = {1, 0, 0, {{PR_TEST_SIZE, TABLE_SORT_DESCEND}}};
                     s->results.push_back(t->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0));
                     SRestriction hundred = Property(RELOP_EQ, arena.Long(PR_TEST_SIZE, 100));
                     // Descending by size the order is Alpha, Charlie, then the two rows of 100,
                     // so the search stops at row 2.
                     s->results.push_back(t->FindRow(&hundred, BOOKMARK_BEGINNING, 0));
                     ReadRows(t, 10, 0, s);
                     s->results.push_back(t->Restrict(nullptr, 0));
                     ReadRows(t, 10, 0, s);
                   }},
        ScriptCase{"AllColumns", [](IMAPITable* t, Transcript* s) {
                     mapi::Buffer<SPropTagArray> tags;
                     s->results.push_back(t->QueryColumns(TBL_ALL_COLUMNS, tags.Out()));
                     for (ULONG i = 0; tags && i < tags->cValues; ++i) s->positions.push_back(tags->aulPropTag[i]);
                     ReadRows(t, 10, 0, s);
                   }}),
    [](const auto& info) { return info.param.name; });

// QueryRows reads the rows it returns, each when it returns it; a search reads every row once,
// and the table reads nothing after. A row that cannot be read fails the call that reads it
// and leaves the table as it was.
TEST(SourceTableReads, ReadsOnlyTheRowsItReturnsUntilASearchHoldsThemAll) {
  auto source = std::make_shared<SampleSource>();
  int completions = 0;
  // Ignores the row number and adds a subject, a property no sample row has, so its presence tells
  // that a row went through here.
  auto complete = [&completions](std::size_t, TableRow& row) {
    ++completions;
    row.push_back(PropValue::String8(PR_SUBJECT_A, "completed"));
  };
  auto table = mapi::CreateTable(source, {PR_TEST_NAME}, complete);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 3, nullptr), S_OK);
  EXPECT_EQ(source->reads, (std::vector<int>{0, 0, 0, 0, 0}));
  Transcript t;
  EXPECT_EQ(ReadRows(table.Get(), 1, 0, &t).size(), 1u);
  EXPECT_EQ(source->reads, (std::vector<int>{0, 0, 0, 1, 0}));
  // Both calls below must fail at the source and leave the cursor at 4, where the successful read
  // put it. Their attempts still count: QueryRows tries row 4 and FindRow tries row 0.
  source->failing = true;
  mapi::RowSet set;
  EXPECT_EQ(table->QueryRows(1, 0, set.Out()), MAPI_E_CORRUPT_DATA);
  Arena arena;
  SRestriction hundred = Property(RELOP_EQ, arena.Long(PR_TEST_SIZE, 100));
  EXPECT_EQ(table->FindRow(&hundred, BOOKMARK_BEGINNING, 0), MAPI_E_CORRUPT_DATA);
  source->failing = false;
  ULONG row = 0, num = 0, den = 0;
  ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 4u);
  // A column the row lacks: the row is completed once, and read as completed after.
  const mapi::TagArray columns{PR_TEST_NAME, PR_SUBJECT_A};
  ASSERT_EQ(table->SetColumns(columns.Get(), 0), S_OK);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
    const auto rows = ReadRows(table.Get(), 1, 0, &t);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], PropValue::String8(PR_SUBJECT_A, "completed"));
  }
  EXPECT_EQ(completions, 1);
  // Row 0 has its read from the failed search, row 4 from the failed QueryRows and row 3 from the
  // first good one. The two of row 1 come from the passes above, which completed it once.
  EXPECT_EQ(source->reads, (std::vector<int>{1, 2, 0, 1, 1}));
  // The search reads rows 0, 2, 3 and 4 once more and completes them, which makes 1 + 4 = 5
  // completions. Row 1 is already held as completed and is not read again.
  ASSERT_EQ(table->FindRow(&hundred, BOOKMARK_BEGINNING, 0), S_OK);
  EXPECT_EQ(completions, 5);
  EXPECT_EQ(source->reads, (std::vector<int>{2, 2, 1, 2, 2}));
  EXPECT_EQ(Names(table.Get()).size(), 5u);
  // Names asks for the name column alone, so both columns are set again. The read that follows
  // must leave the counters unchanged, since the rows are now held.
  ASSERT_EQ(table->SetColumns(columns.Get(), 0), S_OK);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  const auto all = ReadRows(table.Get(), 5, 0, &t);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1][1], PropValue::String8(PR_SUBJECT_A, "completed"));
  EXPECT_EQ(source->reads, (std::vector<int>{2, 2, 1, 2, 2}));
}

// Rows given as plain values: a row that lacks a column is completed through the table's
// completer (and read as completed after), and a row the source fails to give fails the call.
TEST(SourceTableReads, PlainRowsAreCompletedAndTheirFailuresReturned) {
  auto source = std::make_shared<SampleSource>();
  source->plain = true;
  int completions = 0;
  // Called for a row without a requested column. Only Echo lacks a size, so rows 0 to 3 do not
  // come here and the 7 can appear in row 4 alone.
  auto complete = [&completions](std::size_t, TableRow& row) {
    ++completions;
    row.push_back(PropValue::Long(PR_TEST_SIZE, 7));
  };
  auto table = mapi::CreateTable(source, {PR_TEST_ID, PR_TEST_SIZE}, complete);
  Transcript t;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    const auto rows = ReadRows(table.Get(), 5, 0, &t);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (TableRow{PropValue::Binary(PR_TEST_ID, mapi::Bytes{0, 0, 0, 0, 1}),
                                 PropValue::Long(PR_TEST_SIZE, 300)}));
    EXPECT_EQ(rows[4], (TableRow{PropValue::Binary(PR_TEST_ID, mapi::Bytes{0, 0, 0, 0, 5}),
                                 PropValue::Long(PR_TEST_SIZE, 7)}));
  }
  // Two passes and one completion: in the second, row 4 is taken as it was completed.
  EXPECT_EQ(completions, 1);
  source->failing = true;
  mapi::RowSet set;
  // Rows 0 and 1 were complete as given and are not held, so this read has to go to the source and
  // meets the failure.
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  EXPECT_EQ(table->QueryRows(2, 0, set.Out()), MAPI_E_CORRUPT_DATA);
  EXPECT_FALSE(set);
}

}  // namespace
