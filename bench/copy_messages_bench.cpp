// Copying enron.pst's messages through the PST message service, timed against `readpst -o` of
// the same file in the same run.
//
// Usage: copy_messages_bench [PST_FILE] [RUNS] [per-message|per-folder|contents]
//
// Sets up its own QUARVEL_HOME, a profile with the source file and a new Unicode target file,
// and copies every message of every folder with IMAPIFolder::CopyMessages: one call per message
// as the backup engine makes them (per-message, the default) or one call per folder. The copies
// join the target's groups of changes; each run ends with the target folder's SaveChanges, so
// its time includes the last commit. `contents` times instead what a backup without changes
// reads of every folder: its contents table with the engine's columns (PR_ENTRYID,
// PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME), and prints the peak resident size. When the
// target cannot be made, it times the source half of the copy instead: every message opened
// with its properties, recipients and attachment data.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"
#include "platform/mapi/tag_array.h"
#include "platform/win32/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

bool AddService(IMsgServiceAdmin* services, const char* kind, const std::string& windowsPath) {
  if (FAILED(services->CreateMsgService(kind, nullptr, 0, 0))) return false;
  mapi::ComPtr<IMAPITable> table;
  if (FAILED(services->GetMsgServiceTable(0, table.Out()))) return false;
  const mapi::TagArray columns{PR_SERVICE_UID};
  mapi::RowSet rows;
  if (FAILED(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out())) || rows.Count() == 0) return false;
  MAPIUID uid{};
  const SBinary& bin = rows[rows.Count() - 1].lpProps[0].Value.bin;
  std::copy(bin.lpb, bin.lpb + 16, uid.ab);
  std::string path = windowsPath;
  SPropValue prop{};
  prop.ulPropTag = PR_PST_PATH_A;
  prop.Value.lpszA = path.data();
  const HRESULT hr = services->ConfigureMsgService(&uid, 0, 0, 1, &prop);
  if (FAILED(hr)) std::fprintf(stderr, "ConfigureMsgService %s: 0x%08X\n", windowsPath.c_str(), static_cast<unsigned>(hr));
  return SUCCEEDED(hr);
}

mapi::ComPtr<IMAPIFolder> OpenFolder(IMsgStore* store, const SBinary& id) {
  mapi::ComPtr<IUnknown> unk;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS, &type, unk.Out()))) return {};
  return mapi::ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.Detach()));
}

// Every folder of the store below the top folder (CONVENIENT_DEPTH), as entry identifiers.
std::vector<std::vector<BYTE>> Folders(IMsgStore* store) {
  std::vector<std::vector<BYTE>> out;
  mapi::Buffer<SPropValue> top;
  if (FAILED(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, top.Out()))) return out;
  out.emplace_back(top->Value.bin.lpb, top->Value.bin.lpb + top->Value.bin.cb);
  auto folder = OpenFolder(store, top->Value.bin);
  mapi::ComPtr<IMAPITable> table;
  if (!folder || FAILED(folder->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()))) return out;
  const mapi::TagArray columns{PR_ENTRYID};
  mapi::RowSet rows;
  if (FAILED(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()))) return out;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SBinary& bin = rows[i].lpProps[0].Value.bin;
    out.emplace_back(bin.lpb, bin.lpb + bin.cb);
  }
  return out;
}

// Copies every message of folder into destination, with one CopyMessages call per message or
// one for all; returns the number of messages copied.
std::size_t CopyAll(IMAPIFolder* folder, IMAPIFolder* destination, bool perMessage) {
  mapi::ComPtr<IMAPITable> contents;
  if (FAILED(folder->GetContentsTable(0, contents.Out()))) return 0;
  const mapi::TagArray columns{PR_ENTRYID};
  mapi::RowSet rows;
  if (FAILED(HrQueryAllRows(contents.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()))) return 0;
  std::vector<SBinary> ids;
  for (ULONG i = 0; i < rows.Count(); ++i) ids.push_back(rows[i].lpProps[0].Value.bin);
  HRESULT hr = S_OK;
  if (perMessage) {
    for (std::size_t i = 0; i < ids.size() && SUCCEEDED(hr); ++i) {
      ENTRYLIST one{1, &ids[i]};
      hr = folder->CopyMessages(&one, nullptr, destination, 0, nullptr, 0);
    }
  } else {
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    hr = folder->CopyMessages(&list, nullptr, destination, 0, nullptr, 0);
  }
  if (FAILED(hr)) {
    mapi::Buffer<MAPIERROR> error;
    folder->GetLastError(hr, 0, error.Out());
    std::fprintf(stderr, "CopyMessages: 0x%08X %s\n", static_cast<unsigned>(hr), error ? error->lpszError : "");
  }
  return SUCCEEDED(hr) ? ids.size() : 0;
}

// Reads every message of the folder in full; returns the number of messages.
std::size_t ReadAll(IMsgStore* store, IMAPIFolder* folder) {
  mapi::ComPtr<IMAPITable> contents;
  if (FAILED(folder->GetContentsTable(0, contents.Out()))) return 0;
  const mapi::TagArray columns{PR_ENTRYID};
  mapi::RowSet rows;
  if (FAILED(HrQueryAllRows(contents.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()))) return 0;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SBinary& id = rows[i].lpProps[0].Value.bin;
    mapi::ComPtr<IUnknown> unk;
    ULONG type = 0;
    if (FAILED(store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, unk.Out()))) continue;
    auto* message = static_cast<IMessage*>(unk.Get());
    ULONG count = 0;
    mapi::Buffer<SPropValue> props;
    message->GetProps(nullptr, 0, &count, props.Out());
    mapi::ComPtr<IMAPITable> recipients;
    mapi::RowSet recipientRows;
    if (SUCCEEDED(message->GetRecipientTable(0, recipients.Out()))) {
      HrQueryAllRows(recipients.Get(), nullptr, nullptr, nullptr, 0, recipientRows.Out());
    }
    mapi::ComPtr<IMAPITable> attachments;
    mapi::RowSet attachRows;
    const mapi::TagArray num{PR_ATTACH_NUM};
    if (SUCCEEDED(message->GetAttachmentTable(0, attachments.Out())) &&
        SUCCEEDED(HrQueryAllRows(attachments.Get(), num.Get(), nullptr, nullptr, 0, attachRows.Out()))) {
      for (ULONG a = 0; a < attachRows.Count(); ++a) {
        mapi::ComPtr<IAttach> attach;
        if (FAILED(message->OpenAttach(attachRows[a].lpProps[0].Value.ul, nullptr, 0, attach.Out()))) continue;
        mapi::Buffer<SPropValue> all;
        ULONG n = 0;
        attach->GetProps(nullptr, 0, &n, all.Out());
      }
    }
  }
  return rows.Count();
}

// Reads folder's contents table with the columns a backup reads; returns the number of rows.
std::size_t ReadContents(IMAPIFolder* folder) {
  mapi::ComPtr<IMAPITable> contents;
  if (FAILED(folder->GetContentsTable(0, contents.Out()))) return 0;
  const mapi::TagArray columns{PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME};
  mapi::RowSet rows;
  if (FAILED(HrQueryAllRows(contents.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()))) return 0;
  return rows.Count();
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeReadpst(const std::string& pst) {
  const auto out = std::filesystem::temp_directory_path() / ("copy-bench-readpst-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out);
  const auto start = Clock::now();
  const std::string command = "readpst -q -o '" + out.string() + "' '" + pst + "' > /dev/null 2>&1";
  const int rc = std::system(command.c_str());
  const double seconds = Seconds(start);
  std::filesystem::remove_all(out);
  return rc == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pst = argc > 1 ? argv[1] : "../shared/fixtures/enron.pst";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string mode = argc > 3 ? argv[3] : "per-message";
  const bool perMessage = mode != "per-folder";
  const bool contentsOnly = mode == "contents";
  const auto home = std::filesystem::temp_directory_path() / ("copy-bench-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("QUARVEL_HOME", home.c_str(), 1);
  const std::string source = win32::WindowsPathFromHost(std::filesystem::absolute(pst).string()).value_or("");
  const std::string target = win32::WindowsPathFromHost((home / "target.pst").string()).value_or("");

  if (FAILED(MAPIInitialize(nullptr))) return 1;
  mapi::ComPtr<IProfAdmin> admin;
  mapi::ComPtr<IMsgServiceAdmin> services;
  if (FAILED(MAPIAdminProfiles(0, admin.Out())) || FAILED(admin->CreateProfile("Bench", nullptr, 0, 0)) ||
      FAILED(admin->AdminServices("Bench", nullptr, 0, 0, services.Out())) ||
      !AddService(services.Get(), "MSUPST MS", source)) {
    std::fprintf(stderr, "cannot configure %s\n", pst.c_str());
    return 1;
  }
  const bool haveTarget = AddService(services.Get(), "MSUPST MS", target);
  mapi::ComPtr<IMAPISession> session;
  if (FAILED(MAPILogonEx(0, "Bench", "", MAPI_EXTENDED | MAPI_NEW_SESSION, session.Out()))) return 1;
  mapi::ComPtr<IMAPITable> table;
  session->GetMsgStoresTable(0, table.Out());
  const mapi::TagArray columns{PR_ENTRYID};
  mapi::RowSet rows;
  HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  std::vector<mapi::ComPtr<IMsgStore>> stores;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SBinary& id = rows[i].lpProps[0].Value.bin;
    mapi::ComPtr<IMsgStore> store;
    if (SUCCEEDED(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, i == 0 ? 0 : 0x14, store.Out()))) {
      stores.push_back(std::move(store));
    }
  }
  if (stores.empty()) return 1;

  const bool copy = haveTarget && stores.size() > 1 && !contentsOnly;
  mapi::ComPtr<IMAPIFolder> destination;
  if (copy) {
    mapi::Buffer<SPropValue> top;
    if (SUCCEEDED(HrGetOneProp(stores[1].Get(), PR_IPM_SUBTREE_ENTRYID, top.Out()))) {
      destination = OpenFolder(stores[1].Get(), top->Value.bin);
    }
  }
  double best = 1e9;
  std::size_t messages = 0;
  // With a target, each run copies into a fresh subfolder of its top folder.
  mapi::ComPtr<IMAPIFolder> targetTop = std::move(destination);
  for (int run = 0; run < runs; ++run) {
    if (targetTop) {
      const std::string name = "Run " + std::to_string(run + 1);
      if (FAILED(targetTop->CreateFolder(FOLDER_GENERIC, name.c_str(), nullptr, nullptr, 0, destination.Out()))) break;
    }
    const auto start = Clock::now();
    messages = 0;
    for (auto& id : Folders(stores[0].Get())) {
      SBinary bin{static_cast<ULONG>(id.size()), id.data()};
      auto folder = OpenFolder(stores[0].Get(), bin);
      if (!folder) continue;
      messages += contentsOnly  ? ReadContents(folder.Get())
                  : destination ? CopyAll(folder.Get(), destination.Get(), perMessage) : ReadAll(stores[0].Get(), folder.Get());
    }
    if (destination && FAILED(destination->SaveChanges(0))) std::fprintf(stderr, "SaveChanges of the target failed\n");
    best = std::min(best, Seconds(start));
  }
  double readpst = 1e9;
  for (int run = 0; run < runs; ++run) {
    const double s = TimeReadpst(pst);
    if (s >= 0) readpst = std::min(readpst, s);
  }
  const char* what = contentsOnly ? "contents tables (PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME)"
                     : !targetTop ? "MAPI read of every message (no target: creating PST files is not available)"
                     : perMessage ? "CopyMessages, one call per message"
                                  : "CopyMessages, one call per folder";
  std::printf("%s: %zu messages\n", what, messages);
  std::printf("ours     %8.3f s (best of %d)\n", best, runs);
  std::printf("readpst  %8.3f s (best of %d)\n", readpst, runs);
  std::printf("ratio    %8.2f\n", best / readpst);
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) std::printf("peak RSS %8ld KB\n", usage.ru_maxrss);
  stores.clear();
  session->Logoff(0, 0, 0);
  session.Reset();
  services.Reset();
  admin.Reset();
  MAPIUninitialize();
  std::filesystem::remove_all(home);
  return 0;
}
