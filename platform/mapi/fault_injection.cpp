/*
 * Keeps a mutex-guarded table of call counts and pending faults per method name. Arming adds a
 * fault at an absolute call number; Check counts the call and returns the code of the first fault
 * that matches, or S_OK. A method without an entry passes uncounted.
 */
#include "platform/mapi/fault_injection.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Fault {
  ULONG atCall;  // call number (counted per method) that fails first
  HRESULT code;
  bool sticky;   // every later call fails too
};

struct MethodFaults {
  ULONG calls = 0;
  std::vector<Fault> faults;
};

// Process-wide switchboard; only tests arm it.
struct Switchboard {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  // The transparent comparator lets Check search by string_view without building a std::string.
  std::map<std::string, MethodFaults, std::less<>> methods;
};

Switchboard& Board() {
  static Switchboard board;
  return board;
}

void Arm(const std::string& method, ULONG n, HRESULT code, bool sticky) {
  Switchboard& board = Board();
  std::lock_guard lock(board.mutex);
  MethodFaults& entry = board.methods[method];
  // The relative n becomes absolute: after 3 counted calls, n = 2 gives atCall 5; n = 0 is taken
  // as 1.
  entry.faults.push_back(Fault{entry.calls + (n == 0 ? 1 : n), code, sticky});
  board.armed.store(true, std::memory_order_release);
}

}  // namespace

namespace mapi::testing {

void FailNthCall(const std::string& method, ULONG n, HRESULT code) { Arm(method, n, code, false); }

void FailFromNthCall(const std::string& method, ULONG n, HRESULT code) {
  Arm(method, n, code, true);
}

void ClearFaults() {
  Switchboard& board = Board();
  std::lock_guard lock(board.mutex);
  board.methods.clear();
  board.armed.store(false, std::memory_order_release);
}

ULONG CallCount(const std::string& method) {
  Switchboard& board = Board();
  std::lock_guard lock(board.mutex);
  auto it = board.methods.find(method);
  return it == board.methods.end() ? 0 : it->second.calls;
}

}  // namespace mapi::testing

namespace mapi::fault {

HRESULT Check(const char* method) {
  Switchboard& board = Board();
  // The flag stays true after one-shot faults are used up, so counting goes on until ClearFaults.
  if (!board.armed.load(std::memory_order_acquire)) return S_OK;
  std::lock_guard lock(board.mutex);
  auto it = board.methods.find(std::string_view(method));
  if (it == board.methods.end()) return S_OK;
  MethodFaults& entry = it->second;
  const ULONG call = ++entry.calls;
  for (auto f = entry.faults.begin(); f != entry.faults.end(); ++f) {
    if (f->atCall == call || (f->sticky && call >= f->atCall)) {
      const HRESULT code = f->code;
      // Erasing invalidates f, so the code is copied first and the loop ends here.
      if (!f->sticky) entry.faults.erase(f);
      return code;
    }
  }
  return S_OK;
}

}  // namespace mapi::fault
