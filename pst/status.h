// Error values of the PST library. Nothing in pst/ throws for bad input: every fallible call
// returns a Status or a Result<T> whose message says what is wrong and where (file offset,
// block or node identifier).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pst {

enum class Code {
  kOk = 0,
  kIoError,        // the operating system refused a read, write or sync
  kNotPst,         // the file is not a PST file at all (magic, size)
  kCorrupt,        // a structure fails a check: CRC, signature, bounds, cycle, unknown type
  kUnsupported,    // a valid feature this library does not handle
  kNotFound,       // a node, block, property or row that does not exist
  kPasswordProtected,
  kLocked,         // held by another process
  kReadOnly,       // a change asked of a file opened for reading
  kInvalidArgument,
  kNoSpace,
};

class Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : _code(code), _message(std::move(message)) {}

  static Status Ok() { return {}; }

  bool ok() const { return _code == Code::kOk; }
  Code code() const { return _code; }
  const std::string& message() const { return _message; }
  const Status& status() const { return *this; }  // lets macros take a Status or a Result

 private:
  Code _code = Code::kOk;
  std::string _message;
};

inline Status Corrupt(std::string message) { return {Code::kCorrupt, std::move(message)}; }
inline Status NotFound(std::string message) { return {Code::kNotFound, std::move(message)}; }

// A value or the Status that says why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : _state(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : _state(std::move(status)) {}  // NOLINT: REQUIRES !status.ok()

  bool ok() const { return std::holds_alternative<T>(_state); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(_state);
  }
  // REQUIRES: ok().
  T& value() & { return std::get<T>(_state); }
  const T& value() const& { return std::get<T>(_state); }
  T&& value() && { return std::get<T>(std::move(_state)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> _state;
};

}  // namespace pst

// Propagates a failed Status or Result from an expression.
#define PST_RETURN_IF_ERROR(expr)                       \
  do {                                                  \
    auto pst_status_ = (expr);                          \
    if (!pst_status_.ok()) return pst_status_.status(); \
  } while (false)

#define PST_CONCAT_INNER_(a, b) a##b
#define PST_CONCAT_(a, b) PST_CONCAT_INNER_(a, b)
// PST_ASSIGN_OR_RETURN(auto x, Foo()): x is Foo()'s value, or the enclosing function returns
// Foo()'s Status.
#define PST_ASSIGN_OR_RETURN(lhs, expr) PST_ASSIGN_OR_RETURN_IMPL_(PST_CONCAT_(pst_result_, __LINE__), lhs, expr)
#define PST_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.status();              \
  lhs = std::move(tmp).value()
