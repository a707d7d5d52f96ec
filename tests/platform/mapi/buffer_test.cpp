/*
 * Checks the MAPI allocation functions and the owners built on them. A block from
 * MAPIAllocateBuffer can carry further blocks from MAPIAllocateMore, which go when it is freed.
 * Buffer and RowSet free what they hold at the end of their scope, so tests that use them make no
 * free call. Several checks preset an output pointer to 1 to prove that a failed call clears it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/mapi/buffer.h"
#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

namespace {

TEST(MapiBuffers, ChildrenAreFreedWithTheirParent) {
  // Under ASan a leak or a double free here fails the test.
  void* parent = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(64, &parent), S_OK);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(parent) % 16, 0u);
  // The sizes run 1, 101, up to 901. They are all odd, so the alignment cannot come from the sizes
  // themselves.
  for (int i = 0; i < 10; ++i) {
    void* child = nullptr;
    ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>(i * 100 + 1), parent, &child), S_OK);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(child) % 16, 0u);
    // Filling the whole block lets ASan notice one that is shorter than requested.
    std::memset(child, 0xAB, static_cast<std::size_t>(i * 100 + 1));
  }
  EXPECT_EQ(MAPIFreeBuffer(parent), 0u);
}

TEST(MapiBuffers, ZeroSizeAndNullArguments) {
  void* p = nullptr;
  // A request for zero bytes still gives a real block, which has to be freed like any other.
  ASSERT_EQ(MAPIAllocateBuffer(0, &p), S_OK);
  EXPECT_NE(p, nullptr);
  MAPIFreeBuffer(p);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
  EXPECT_EQ(MAPIAllocateBuffer(8, nullptr), MAPI_E_INVALID_PARAMETER);
  void* child = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPIAllocateMore(8, nullptr, &child), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(child, nullptr);
}

TEST(MapiBuffers, MoreOnAChildIsRefused) {
  void* parent = nullptr;
  void* child = nullptr;
  void* grandchild = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(16, &parent), S_OK);
  ASSERT_EQ(MAPIAllocateMore(16, parent, &child), S_OK);
  // A child cannot be a parent, so all further blocks must hang on the first one.
  EXPECT_EQ(MAPIAllocateMore(16, child, &grandchild), MAPI_E_INVALID_PARAMETER);
  MAPIFreeBuffer(parent);
}

TEST(MapiBuffers, OwnersFreeOnScopeExitAndMove) {
  mapi::Buffer<SPropValue> a = mapi::Buffer<SPropValue>::Allocate();
  ASSERT_TRUE(a);
  mapi::Buffer<SPropValue> b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  void** slot = b.OutVoid();  // frees what b held
  EXPECT_EQ(*slot, nullptr);
  // The slot is the pointer inside b, so the new block belongs to b at once.
  ASSERT_EQ(MAPIAllocateBuffer(32, slot), S_OK);
  EXPECT_TRUE(b);

  // A row set with two rows whose values have child blocks.
  void* set = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(2)), &set), S_OK);
  auto* rows = static_cast<SRowSet*>(set);
  rows->cRows = 2;
  // Each row's property array is a block of its own and its text a child of that array. Freeing
  // the set alone would leak them, so the owner has to free the rows as well.
  for (ULONG i = 0; i < 2; ++i) {
    void* props = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), &props), S_OK);
    rows->aRow[i].cValues = 1;
    rows->aRow[i].lpProps = static_cast<SPropValue*>(props);
    rows->aRow[i].lpProps->ulPropTag = PR_DISPLAY_NAME_A;
    void* text = nullptr;
    // Six bytes hold the five letters and the terminator.
    ASSERT_EQ(MAPIAllocateMore(6, props, &text), S_OK);
    std::memcpy(text, "hello", 6);
    rows->aRow[i].lpProps->Value.lpszA = static_cast<char*>(text);
  }
  mapi::RowSet owner(rows);
  EXPECT_EQ(owner.Count(), 2u);
  EXPECT_STREQ(owner[1].lpProps->Value.lpszA, "hello");
}

TEST(MapiBuffers, AllocationFailureFromFaultInjection) {
  mapi::testing::FailNthCall("MAPIAllocateBuffer", 1, MAPI_E_NOT_ENOUGH_MEMORY);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPIAllocateBuffer(8, &p), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(MAPIAllocateBuffer(8, &p), S_OK);
  MAPIFreeBuffer(p);
  mapi::testing::ClearFaults();
}

TEST(MapiBuffers, ScDupPropsetCopiesDeeply) {
  char text[] = "original";
  BYTE bytes[] = {1, 2, 3};
  SPropValue source[2] = {};
  source[0].ulPropTag = PR_DISPLAY_NAME_A;
  source[0].Value.lpszA = text;
  source[1].ulPropTag = PR_ENTRYID;
  source[1].Value.bin = SBinary{3, bytes};
  mapi::Buffer<SPropValue> copy;
  ASSERT_EQ(ScDupPropset(2, source, MAPIAllocateBuffer, copy.Out()), S_OK);
  // The source is changed after copying; a copy that shared its text or bytes would show the
  // change.
  text[0] = 'X';
  bytes[0] = 9;
  EXPECT_STREQ(copy[0].Value.lpszA, "original");
  ASSERT_EQ(copy[1].Value.bin.cb, 3u);
  EXPECT_EQ(copy[1].Value.bin.lpb[0], 1);
  // PT_UNSPECIFIED matches any type, so identifier 0x0FFF alone finds the PR_ENTRYID entry.
  EXPECT_EQ(PpropFindProp(copy.Get(), 2, PROP_TAG(PT_UNSPECIFIED, 0x0FFF)), &copy[1]);
  EXPECT_EQ(PpropFindProp(copy.Get(), 2, PR_SUBJECT_A), nullptr);
}

}  // namespace
