// Damaged copies of enron.pst walked through MAPI: every call returns a code (with a reason
// for failures), never crashes, and the walk ends.
#include <fstream>

#include "pst_service_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

// Flips one 512-byte block in each of seven copies of a PST file, then mounts each copy as a store
// and reads down from its root folder. The test body damages, configures and opens a copy; Walk
// recurses through its folders, and Failed judges the results on the way. Failures add to one
// counter shared by all copies and normally end only the branch they occur in. The test itself
// fails when a failure has just the generic text, an opened table can't be read, or the final
// count is zero.
class PstDamageTest : public PstServiceTest {
 protected:
  // Opens and reads everything below folder; counts the failures met (each with a reason).
  void Walk(IMsgStore* store, IMAPIProp* folderProp, int depth, int* failures) {
    auto* folder = static_cast<IMAPIFolder*>(folderProp);
    // Bounds the recursion if damage makes a folder its own descendant. The root is depth 0, so
    // levels 0 to 19 are read; the assertion leaves only this call, and the caller goes on with
    // the next sibling.
    ASSERT_LT(depth, 20);
    ComPtr<IMAPITable> contents;
    // Returning here also leaves the subfolders unvisited, since the hierarchy is read after the
    // contents.
    if (Failed(folder, folder->GetContentsTable(0, contents.Out()), failures)) return;
    RowSet rows;
    const TagArray columns{PR_ENTRYID};
    ASSERT_EQ(HrQueryAllRows(contents.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SBinary& id = rows[i].lpProps[0].Value.bin;
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      if (Failed(store, store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, unk.Out()), failures)) {
        continue;
      }
      auto* message = static_cast<IMessage*>(unk.Get());
      ComPtr<IMAPITable> attachments;
      RowSet attachRows;
      const TagArray num{PR_ATTACH_NUM};
      if (Failed(message, message->GetAttachmentTable(0, attachments.Out()), failures)) continue;
      ASSERT_EQ(HrQueryAllRows(attachments.Get(), num.Get(), nullptr, nullptr, 0, attachRows.Out()), S_OK);
      for (ULONG a = 0; a < attachRows.Count(); ++a) {
        ComPtr<IAttach> attach;
        if (Failed(message, message->OpenAttach(attachRows[a].lpProps[0].Value.ul, nullptr, 0, attach.Out()), failures)) continue;
        ULONG count = 0;
        Buffer<SPropValue> all;
        // The result is dropped because nothing later in this pass needs the properties; the call
        // still counts a failure and checks its reason.
        Failed(attach.Get(), attach->GetProps(nullptr, 0, &count, all.Out()), failures);
      }
      ComPtr<IMAPITable> recipients;
      Failed(message, message->GetRecipientTable(0, recipients.Out()), failures);
    }
    ComPtr<IMAPITable> hierarchy;
    if (Failed(folder, folder->GetHierarchyTable(0, hierarchy.Out()), failures)) return;
    RowSet children;
    ASSERT_EQ(HrQueryAllRows(hierarchy.Get(), columns.Get(), nullptr, nullptr, 0, children.Out()), S_OK);
    for (ULONG i = 0; i < children.Count(); ++i) {
      const SBinary& id = children[i].lpProps[0].Value.bin;
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      if (Failed(store, store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, unk.Out()), failures)) {
        continue;
      }
      Walk(store, static_cast<IMAPIFolder*>(unk.Get()), depth + 1, failures);
    }
  }

  // object must be the one that returned hr, as it is asked for the error text. Warnings such as
  // MAPI_W_ERRORS_RETURNED pass as success, and a null error is accepted.
  static bool Failed(IMAPIProp* object, HRESULT hr, int* failures) {
    if (SUCCEEDED(hr)) return false;
    ++*failures;
    Buffer<MAPIERROR> error;
    EXPECT_EQ(object->GetLastError(hr, 0, error.Out()), S_OK);
    if (error) {
      EXPECT_STRNE(error->lpszError, "no further information on this error");
    }
    return true;
  }
};

TEST_F(PstDamageTest, DamagedCopiesFailCleanly) {
  const auto dir = TempDir();
  const auto size = std::filesystem::file_size(quarvel::test::EnronPst());
  int totalFailures = 0;
  for (int k = 1; k < 8; ++k) {
    SCOPED_TRACE(k);
    const auto file = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "damaged" + std::to_string(k) + ".pst");
    {
      // Opening with both in and out keeps the existing contents; out alone would truncate the
      // copy. The enclosing block closes the stream, so the damage is written before the service
      // opens the file.
      std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
      // Multiplies before dividing to lose less to rounding: size 1007 with k = 3 gives 3021 / 8 =
      // 377, not 125 * 3 = 375.
      const auto offset = static_cast<std::streamoff>(size * static_cast<unsigned>(k) / 8);
      std::string bytes(512, '\0');
      stream.seekg(offset);
      stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // XOR with a nonzero value changes every byte, whatever it held.
      for (char& c : bytes) c = static_cast<char>(c ^ 0x5A);
      // The stream has one position for reading and writing, now past the block, so it must go
      // back.
      stream.seekp(offset);
      stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const MAPIUID service = CreateService("MSUPST MS");
    if (FAILED(Configure(service, WindowsPath(file)))) {
      EXPECT_FALSE(Provider()->LastFailure().empty());
      ++totalFailures;
      continue;
    }
    if (_session) {
      _session->Logoff(0, 0, 0);
      _session.Reset();
    }
    // The newest store of the profile is this file's.
    ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
    RowSet keep;
    auto rows = AllRows(table.Get(), {PR_ENTRYID}, &keep);
    ASSERT_FALSE(rows.empty());
    const SBinary& id = rows.back()[0].Value.bin;
    ComPtr<IMsgStore> store;
    if (FAILED(_session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, store.Out()))) {
      ++totalFailures;
      continue;
    }
    ComPtr<IUnknown> root;
    ULONG type = 0;
    // An empty entry identifier opens the store's root folder.
    if (Failed(store.Get(), store->OpenEntry(0, nullptr, nullptr, 0, &type, root.Out()), &totalFailures)) continue;
    Walk(store.Get(), static_cast<IMAPIFolder*>(root.Get()), 0, &totalFailures);
  }
  EXPECT_GT(totalFailures, 0) << "no damage was noticed: the test does not reach the checks";
}

}  // namespace
}  // namespace mapi::test
