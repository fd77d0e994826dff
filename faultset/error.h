// Error: the one error value of hullbay, and Result<T> over std::expected.
//
// An Error is a cheap shared handle to an immutable node. A null handle means
// "no error" and appears only inside Result<void> or as an "absent cause".
// Nodes come in a few shapes:
//   - plain:        a text, optionally a declared kind (marker), errno, payload;
//   - wrap:         "message: <cause text>", one cause;
//   - join:         member texts separated by "\n", several causes;
//   - sentinel:     one of the fixed kind values (ErrNotFound(), ...), compared
//                   by identity;
//   - custom:       a sentinel re-worded by WithMessage; its text is the new
//                   message alone and it counts as equal to its sentinel;
//   - collapsed:    the main error's text, with extra errors reachable only by
//                   kind tests and As<T>.
// Kind tests (IsNotFound, ...) and Is()/As<T>() search the whole chain, joins
// included. Resolve() picks the single kind that decides how an error is
// reported: the outermost declared kind wins.
//
// Thread-safety: Error values are immutable and may be shared freely.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace hullbay::faultset {

// The error kinds, in the order resolution relies on. DeadlineExceeded and
// Canceled are the request context's own errors, treated as kinds.
enum class Kind : uint8_t {
  kNone = 0,
  kUnknown,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kResourceExhausted,
  kFailedPrecondition,
  kConflict,
  kNotModified,
  kAborted,
  kOutOfRange,
  kNotImplemented,
  kInternal,
  kUnavailable,
  kDataLoss,
  kUnauthorized,
  kDeadlineExceeded,
  kCanceled,
};

class Error;

namespace detail {
struct Node;
}

class Error {
 public:
  enum class Shape : uint8_t { kPlain, kWrap, kJoin, kSentinel, kCustom, kCollapsed };

  Error() = default;

  // A plain error with the given text (and optionally a declared kind).
  static Error New(std::string text, Kind marker = Kind::kNone);
  // A plain error from a system error number; text is the system's
  // lower-case description (e.g. "no such file or directory").
  static Error Errno(int err);
  // The system error records: a wrap of Errno(err) that names the operation
  // (and the paths) it failed, and that says so (IsSystemRecord). Transports
  // that map an errno to a status code look inside these, and only these,
  // one level deep; a plain Wrap of an errno keeps its errno to itself.
  //   PathError:    "op path: <errno text>"
  //   LinkError:    "op old new: <errno text>"
  //   SyscallError: "syscall: <errno text>"
  static Error PathError(std::string_view op, std::string_view path, int err);
  static Error LinkError(std::string_view op, std::string_view oldpath, std::string_view newpath, int err);
  static Error SyscallError(std::string_view syscall, int err);
  // An error carrying a typed payload that As<T>() finds.
  template <typename T>
  static Error WithPayload(std::string text, T value, Kind marker = Kind::kNone) {
    return MakePayload(std::move(text), marker,
                       std::shared_ptr<const void>(std::make_shared<const T>(std::move(value))),
                       &typeid(T));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text. Empty for a null error.
  const std::string& Text() const;
  // Alias of Text(), reads like the standard error interface.
  const std::string& what() const { return Text(); }

  Shape shape() const;
  // The kind this node itself declares (kNone when it declares none).
  Kind Marker() const;
  // errno of this node, 0 if none.
  int Errno() const;
  // True for a path, link or system-call record (see PathError).
  bool IsSystemRecord() const;
  // Causes this node unwraps to: one for a wrap, the members for a join, the
  // main error and extras for a collapsed error; empty otherwise.
  const std::vector<Error>& Causes() const;
  // The sentinel behind a custom-message error; null otherwise.
  Error CustomSentinel() const;

  // For a sentinel: the same sentinel re-worded; the result's text is `msg`.
  Error WithMessage(std::string msg) const;

  // Identity comparison of nodes.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Raw payload access for As<T>().
  const void* PayloadIf(const std::type_info& t) const;

 private:
  friend Error Wrap(Error cause, std::string msg);
  friend Error Join(std::vector<Error> errs);
  friend Error CollapsedError(Error main, std::vector<Error> extra);
  friend Error MakeSentinel(Kind k, std::string text);
  static Error MakePayload(std::string text, Kind marker, std::shared_ptr<const void> payload,
                           const std::type_info* type);
  static Error MakeRecord(std::string msg, int err);
  explicit Error(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
};

// Wraps `cause` with a message: text "msg: <cause>". A null cause gives a
// null error (nothing to wrap).
Error Wrap(Error cause, std::string msg);
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}
// A plain error with a formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
// Joins errors; null members are dropped; no members gives null; the text is
// the members' texts separated by "\n".
Error Join(std::vector<Error> errs);
// An error whose text is main's, with `extra` reachable by kind tests only.
Error CollapsedError(Error main, std::vector<Error> extra);

// Sentinels, one per kind, created once and compared by identity.
const Error& ErrUnknown();
const Error& ErrInvalidArgument();
const Error& ErrNotFound();
const Error& ErrAlreadyExists();
const Error& ErrPermissionDenied();
const Error& ErrResourceExhausted();
const Error& ErrFailedPrecondition();
const Error& ErrConflict();
const Error& ErrNotModified();
const Error& ErrAborted();
const Error& ErrOutOfRange();
const Error& ErrNotImplemented();
const Error& ErrInternal();
const Error& ErrUnavailable();
const Error& ErrDataLoss();
const Error& ErrUnauthorized();
// The request context's errors: "context canceled", "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();
// The sentinel for a kind (kNone gives a null error).
const Error& SentinelOf(Kind k);

// True when `target` is reachable in err's chain: the same node, or a
// custom-message error of that sentinel.
bool Is(const Error& err, const Error& target);
// True when some error in the chain carries system error number `e`.
bool IsErrno(const Error& err, int e);
// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err);

// Kind tests: true when the kind is anywhere in the chain.
bool IsKind(const Error& err, Kind k);
inline bool IsInvalidArgument(const Error& e) { return IsKind(e, Kind::kInvalidArgument); }
inline bool IsNotFound(const Error& e) { return IsKind(e, Kind::kNotFound); }
inline bool IsAlreadyExists(const Error& e) { return IsKind(e, Kind::kAlreadyExists); }
inline bool IsFailedPrecondition(const Error& e) { return IsKind(e, Kind::kFailedPrecondition); }
inline bool IsNotImplemented(const Error& e) { return IsKind(e, Kind::kNotImplemented); }
inline bool IsUnavailable(const Error& e) { return IsKind(e, Kind::kUnavailable); }
inline bool IsPermissionDenied(const Error& e) { return IsKind(e, Kind::kPermissionDenied); }
inline bool IsConflict(const Error& e) { return IsKind(e, Kind::kConflict); }
inline bool IsNotModified(const Error& e) { return IsKind(e, Kind::kNotModified); }
inline bool IsAborted(const Error& e) { return IsKind(e, Kind::kAborted); }
inline bool IsOutOfRange(const Error& e) { return IsKind(e, Kind::kOutOfRange); }
inline bool IsInternal(const Error& e) { return IsKind(e, Kind::kInternal); }
inline bool IsDataLoss(const Error& e) { return IsKind(e, Kind::kDataLoss); }
inline bool IsUnauthorized(const Error& e) { return IsKind(e, Kind::kUnauthorized); }
inline bool IsResourceExhausted(const Error& e) { return IsKind(e, Kind::kResourceExhausted); }
inline bool IsCanceled(const Error& e) { return IsKind(e, Kind::kCanceled); }
inline bool IsDeadlineExceeded(const Error& e) { return IsKind(e, Kind::kDeadlineExceeded); }

// The sentinel that decides the error's kind, or null when none is found.
Error FirstError(const Error& err);
// Like FirstError, but an error with no recognisable kind gives ErrUnknown();
// a null error gives null.
Error Resolve(const Error& err);
// The kind of Resolve(err) (kNone for null).
Kind ResolveKind(const Error& err);

// An HTTP-style status that arrived where none was expected:
// "unexpected status 404". Resolves to unknown.
struct UnexpectedStatus {
  int64_t status = 0;
};
Error ErrUnexpectedStatus(int64_t status);

template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = err.PayloadIf(typeid(T))) return static_cast<const T*>(p);
  if (Error s = err.CustomSentinel()) {
    if (const T* r = As<T>(s)) return r;
  }
  for (const Error& c : err.Causes()) {
    if (const T* r = As<T>(c)) return r;
  }
  return nullptr;
}

}  // namespace hullbay::faultset

namespace hullbay {

using faultset::Error;
template <typename T>
using Result = std::expected<T, Error>;

// Success value of a Result<void>.
inline Result<void> Ok() { return {}; }
// The failure form of any Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace hullbay

// Propagation helpers (GNU statement expressions, supported by g++ and clang).
// HB_TRY(expr): evaluates a Result<T>, returns its error from the enclosing
// function, else yields the value.
#define HB_TRY(expr)                                                        \
  ({                                                                        \
    auto&& hb_try_r_ = (expr);                                              \
    if (!hb_try_r_) return ::std::unexpected<::hullbay::Error>(std::move(hb_try_r_).error()); \
    std::move(*hb_try_r_);                                                  \
  })
// HB_CHECK(expr): for Result<void>; returns the error if any.
#define HB_CHECK(expr)                                                      \
  do {                                                                      \
    auto&& hb_chk_r_ = (expr);                                              \
    if (!hb_chk_r_) return ::std::unexpected<::hullbay::Error>(std::move(hb_chk_r_).error()); \
  } while (0)

// Formats an Error as its text. Written against fmt/core.h alone so that
// including error.h does not pull in fmt/format.h.
template <>
struct fmt::formatter<hullbay::faultset::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const hullbay::faultset::Error& e, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : e.Text()) *out++ = c;
    return out;
  }
};
