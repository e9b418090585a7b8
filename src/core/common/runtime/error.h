#pragma once
// Failures as values. An `Error` is either empty (success) or refers to an immutable record with a
// fixed text, an optional cause and an identity. Sentinel errors are made once with
// `Error::Sentinel` and compared by identity through `Is`; wrapped errors (`Errorf` with %w, or
// `Wrap`) keep their cause so that `Is` and `Unwrap` can reach it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvane {

// Structured facts an error carries beside its text (a protocol's error code and which side
// sent it): a layer derives its own record from this and finds it again with DetailOf.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // no error

  // A new error with a fixed text and no cause; each call has its own identity.
  static Error New(std::string text);
  // A package-level error value: compare with `Is`. `timeout` marks deadline errors.
  static Error Sentinel(std::string text, bool timeout = false, bool temporary = false);
  // An error whose text is `text` and whose cause is `cause` (the %w of a format).
  static Error Wrap(std::string text, Error cause);
  // An error for a system errno with the system's own text, lower-cased first letter.
  static Error FromErrno(int errnum);
  // Several errors as one: the texts of the non-empty members in order, one per line; `Is`
  // matches each member. No error when every member is empty.
  static Error Join(std::vector<Error> errs);
  // An error with a fixed text, a detail record and an optional cause.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                          Error cause = Error());

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Text() const;
  std::string String() const { return Text(); }
  // The wrapped cause, or no error.
  Error Unwrap() const;
  // The members of a joined error (empty for any other error).
  const std::vector<Error>& Joined() const;
  // True when this error or one of its causes is marked as a timeout.
  bool Timeout() const;
  bool Temporary() const;

  // Identity comparison (same record), not text comparison.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }
  // The errno of this record (not of its causes); 0 when not made from a system call.
  int Errno() const;
  // This record's detail (not its causes'); nullptr when it has none.
  const ErrorDetail* Detail() const;

  struct Impl;

 private:
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string text;
  Error cause;
  bool timeout = false;
  bool temporary = false;
  int errnum = 0;             // set by ErrnoError
  std::vector<Error> joined;  // the members of a joined error
  std::shared_ptr<const ErrorDetail> detail;
};

// True when err or any error in its cause chain is target (by identity).
bool Is(const Error& err, const Error& target);

inline bool operator==(const Error& a, const Error& b) { return a.SameAs(b); }

// The first detail of type T in err's cause chain (joined members included), or nullptr.
template <typename T>
const T* DetailOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* d = dynamic_cast<const T*>(e.Detail())) return d;
    for (const Error& m : e.Joined())
      if (const T* d = DetailOf<T>(m)) return d;
  }
  return nullptr;
}

// Platform texts that other code and peers compare against.
namespace errors {
extern const Error EOF_;              // "EOF"
extern const Error UnexpectedEOF;     // "unexpected EOF"
extern const Error ShortBuffer;       // "short buffer"
extern const Error ShortWrite;        // "short write"
extern const Error ClosedPipe;        // "io: read/write on closed pipe"
extern const Error NetClosing;        // "use of closed network connection"
extern const Error Timeout;           // "i/o timeout" (timeout trait)
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded" (timeout trait)
extern const Error Unsupported;       // "operation not supported"
}  // namespace errors

// An error from a system call's errno, with the system's own text ("connection refused").
Error ErrnoError(int errnum);
// The same, prefixed with the operation and address: "<op> <addr>: <text>", keeping the errno error
// as cause.
Error OpError(std::string_view op, std::string_view net, std::string_view addr, const Error& cause);
// The errno behind an error made by ErrnoError (searching the cause chain), or 0.
int ErrnoOf(const Error& err);

namespace detail {
// Reports an access to the value of a Result that holds an error, then aborts.
[[noreturn]] void ResultValueMissing(const Error& err);
}  // namespace detail

// A value or an error. `Result<void>` is not used: functions without a value return `Error`.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  // Reaching the value of an error is a bug of the caller. Builds with _GLIBCXX_ASSERTIONS (the
  // test build) stop there with the error's text; others leave the access unchecked.
  T& value() & { return (Check(), *value_); }
  const T& value() const& { return (Check(), *value_); }
  T&& value() && { return (Check(), std::move(*value_)); }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

  T& operator*() & { return (Check(), *value_); }
  const T& operator*() const& { return (Check(), *value_); }
  T&& operator*() && { return (Check(), std::move(*value_)); }
  T* operator->() { return (Check(), &*value_); }
  const T* operator->() const { return (Check(), &*value_); }

 private:
  void Check() const {
#ifdef _GLIBCXX_ASSERTIONS
    if (!value_.has_value()) [[unlikely]]
      detail::ResultValueMissing(err_);
#endif
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace torvane
