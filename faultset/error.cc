/*
 * Builds error values as trees of nodes and searches them. The factory functions each fill a node,
 * fix its text and hand it to an Error handle; wrapping or joining makes a new parent and leaves
 * the causes untouched, so a tree can be shared. Is, IsErrno and IsKind walk such a tree looking
 * for an identity, an errno or a kind, while FirstError, Resolve and ResolveKind reduce it to one
 * sentinel. An empty Error means no error, and the functions here accept it.
 */
#include "faultset/error.h"

#include <cctype>
#include <cstring>

namespace hullbay::faultset {
namespace detail {

// One immutable error node. `text` is computed once at construction so that
// Text() is a plain read.
struct Node {
  // Shape steers the walks below: FirstError treats each shape differently, and CustomSentinel
  // answers only for kCustom.
  Error::Shape shape = Error::Shape::kPlain;
  Kind marker = Kind::kNone;
  // Zero unless the node was built by Errno(int); a record keeps its number in its cause, not
  // here.
  int err_no = 0;
  std::string text;
  std::vector<Error> causes;
  Error sentinel;  // kCustom only
  std::shared_ptr<const void> payload;
  // Stays null when there is no payload, which PayloadIf checks before it compares types.
  const std::type_info* payload_type = nullptr;
  bool record = false;  // a path, link or system-call record
};

}  // namespace detail

namespace {
// Never destroyed, like the sentinels: threads still running during exit may
// read them.
const std::string& Empty() {
  // Text() returns a reference, so an empty Error needs a string that outlives the call.
  static const std::string& s = *new std::string();
  return s;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error>& v = *new std::vector<Error>();
  return v;
}
}  // namespace

Error MakeSentinel(Kind k, std::string text) {
  auto n = std::make_shared<detail::Node>();
  n->shape = Error::Shape::kSentinel;
  n->marker = k;
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::New(std::string text, Kind marker) {
  auto n = std::make_shared<detail::Node>();
  n->marker = marker;
  n->text = std::move(text);
  return Error(std::move(n));
}

// Makes the leaf that IsErrno looks for. It carries no marker, so by itself it has no kind.
Error Error::Errno(int err) {
  auto n = std::make_shared<detail::Node>();
  n->err_no = err;
  char buf[256];
  // This is the strerror_r that returns a pointer, which may be to a static string and not to buf,
  // so only s is read.
  const char* s = strerror_r(err, buf, sizeof buf);
  n->text = s;
  // The text usually ends up after a prefix and a colon, so "No such file or directory" becomes
  // "no such file or directory".
  if (!n->text.empty()) n->text[0] = static_cast<char>(std::tolower(n->text[0]));
  return Error(std::move(n));
}

Error Error::MakeRecord(std::string msg, int err) {
  Error cause = Errno(err);
  auto n = std::make_shared<detail::Node>();
  n->shape = Shape::kWrap;
  n->record = true;
  n->text = std::move(msg);
  // The cause's text is copied before the move on the next line takes the cause away.
  n->text.append(": ").append(cause.Text());
  n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

// With op "open", path "/x" and ENOENT the text is "open /x: no such file or directory".
Error Error::PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 1);
  msg.append(op).append(" ").append(path);
  return MakeRecord(std::move(msg), err);
}

Error Error::LinkError(std::string_view op, std::string_view oldpath, std::string_view newpath, int err) {
  std::string msg;
  msg.reserve(op.size() + oldpath.size() + newpath.size() + 2);
  msg.append(op).append(" ").append(oldpath).append(" ").append(newpath);
  return MakeRecord(std::move(msg), err);
}

Error Error::SyscallError(std::string_view syscall, int err) { return MakeRecord(std::string(syscall), err); }

Error Error::MakePayload(std::string text, Kind marker, std::shared_ptr<const void> payload,
                         const std::type_info* type) {
  auto n = std::make_shared<detail::Node>();
  n->marker = marker;
  n->text = std::move(text);
  n->payload = std::move(payload);
  n->payload_type = type;
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : Empty(); }
Error::Shape Error::shape() const { return node_ ? node_->shape : Shape::kPlain; }
Kind Error::Marker() const { return node_ ? node_->marker : Kind::kNone; }
int Error::Errno() const { return node_ ? node_->err_no : 0; }
bool Error::IsSystemRecord() const { return node_ && node_->record; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }
Error Error::CustomSentinel() const {
  return node_ && node_->shape == Shape::kCustom ? node_->sentinel : Error();
}

// Matches the exact stored type; a base class of it does not count. The node owns the result, so
// the pointer is good only while some Error still holds that node.
const void* Error::PayloadIf(const std::type_info& t) const {
  if (node_ && node_->payload_type && *node_->payload_type == t) return node_->payload.get();
  return nullptr;
}

// Replaces the text but keeps the classification. The new node has no causes; what it was made
// from is reached through the sentinel field.
Error Error::WithMessage(std::string msg) const {
  if (!node_) return Error();
  auto n = std::make_shared<detail::Node>();
  n->shape = Shape::kCustom;
  n->text = std::move(msg);
  // Renaming an already renamed error keeps the first one's sentinel, so custom nodes never nest
  // through this field.
  n->sentinel = node_->shape == Shape::kCustom ? node_->sentinel : *this;
  return Error(std::move(n));
}

Error Wrap(Error cause, std::string msg) {
  // Wrapping no error yields no error, so a result can be wrapped without testing it first.
  if (!cause) return Error();
  auto n = std::make_shared<detail::Node>();
  n->shape = Error::Shape::kWrap;
  n->text = std::move(msg);
  n->text.append(": ").append(cause.Text());
  n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Join(std::vector<Error> errs) {
  // Empty entries go first, so {empty, "a", "b"} gives the text "a\nb", and a list of only empty
  // entries gives no error. A single survivor still gets a join node.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  auto n = std::make_shared<detail::Node>();
  n->shape = Error::Shape::kJoin;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->text.push_back('\n');
    n->text.append(errs[i].Text());
  }
  n->causes = std::move(errs);
  return Error(std::move(n));
}

// The text shows main alone, yet the extras are stored as causes, where the searches below find
// them. Main comes first, so FirstError prefers its kind.
Error CollapsedError(Error main, std::vector<Error> extra) {
  auto n = std::make_shared<detail::Node>();
  n->shape = Error::Shape::kCollapsed;
  n->text = main.Text();
  n->causes.reserve(extra.size() + 1);
  n->causes.push_back(std::move(main));
  for (auto& e : extra) n->causes.push_back(std::move(e));
  return Error(std::move(n));
}

// Sentinels are never destroyed: threads still running during exit may use them.
#define HB_SENTINEL(fn, kind, text)               \
  const Error& fn() {                             \
    static const Error& e = *new Error(MakeSentinel(kind, text)); \
    return e;                                     \
  }
// Each function creates its object on first call, which the language makes thread-safe, and
// returns that same object afterwards. Is depends on this, since it compares identity and not
// text.
HB_SENTINEL(ErrUnknown, Kind::kUnknown, "unknown")
HB_SENTINEL(ErrInvalidArgument, Kind::kInvalidArgument, "invalid argument")
HB_SENTINEL(ErrNotFound, Kind::kNotFound, "not found")
HB_SENTINEL(ErrAlreadyExists, Kind::kAlreadyExists, "already exists")
HB_SENTINEL(ErrPermissionDenied, Kind::kPermissionDenied, "permission denied")
HB_SENTINEL(ErrResourceExhausted, Kind::kResourceExhausted, "resource exhausted")
HB_SENTINEL(ErrFailedPrecondition, Kind::kFailedPrecondition, "failed precondition")
HB_SENTINEL(ErrConflict, Kind::kConflict, "conflict")
HB_SENTINEL(ErrNotModified, Kind::kNotModified, "not modified")
HB_SENTINEL(ErrAborted, Kind::kAborted, "aborted")
HB_SENTINEL(ErrOutOfRange, Kind::kOutOfRange, "out of range")
HB_SENTINEL(ErrNotImplemented, Kind::kNotImplemented, "not implemented")
HB_SENTINEL(ErrInternal, Kind::kInternal, "internal")
HB_SENTINEL(ErrUnavailable, Kind::kUnavailable, "unavailable")
HB_SENTINEL(ErrDataLoss, Kind::kDataLoss, "data loss")
HB_SENTINEL(ErrUnauthorized, Kind::kUnauthorized, "unauthorized")
HB_SENTINEL(ErrCanceled, Kind::kCanceled, "context canceled")
HB_SENTINEL(ErrDeadlineExceeded, Kind::kDeadlineExceeded, "context deadline exceeded")
#undef HB_SENTINEL

const Error& SentinelOf(Kind k) {
  static const Error none;
  switch (k) {
    case Kind::kNone: return none;
    case Kind::kUnknown: return ErrUnknown();
    case Kind::kInvalidArgument: return ErrInvalidArgument();
    case Kind::kNotFound: return ErrNotFound();
    case Kind::kAlreadyExists: return ErrAlreadyExists();
    case Kind::kPermissionDenied: return ErrPermissionDenied();
    case Kind::kResourceExhausted: return ErrResourceExhausted();
    case Kind::kFailedPrecondition: return ErrFailedPrecondition();
    case Kind::kConflict: return ErrConflict();
    case Kind::kNotModified: return ErrNotModified();
    case Kind::kAborted: return ErrAborted();
    case Kind::kOutOfRange: return ErrOutOfRange();
    case Kind::kNotImplemented: return ErrNotImplemented();
    case Kind::kInternal: return ErrInternal();
    case Kind::kUnavailable: return ErrUnavailable();
    case Kind::kDataLoss: return ErrDataLoss();
    case Kind::kUnauthorized: return ErrUnauthorized();
    case Kind::kDeadlineExceeded: return ErrDeadlineExceeded();
    case Kind::kCanceled: return ErrCanceled();
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind is left out of the switch.
  return none;
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match; an empty one never matches a real one.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  // A custom node's sentinel is compared by identity only, without descending into its causes;
  // IsKind does descend.
  if (Error s = err.CustomSentinel(); s && s.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int e) {
  if (!err) return false;
  if (err.Errno() == e) return true;
  for (const Error& c : err.Causes()) {
    if (IsErrno(c, e)) return true;
  }
  return false;
}

bool IsKind(const Error& err, Kind k) {
  if (!err || k == Kind::kNone) return false;
  if (err.Marker() == k) return true;
  // Returning here skips nothing, because a custom node has no causes of its own.
  if (Error s = err.CustomSentinel()) return IsKind(s, k);
  for (const Error& c : err.Causes()) {
    if (IsKind(c, k)) return true;
  }
  return false;
}

// Finds the first classification, depth first, and returns the shared sentinel for it; empty means
// that nothing in the tree carries a kind.
Error FirstError(const Error& err) {
  Error e = err;
  while (true) {
    if (!e) return Error();
    switch (e.shape()) {
      case Error::Shape::kSentinel:
        return e;
      case Error::Shape::kCustom:
        e = e.CustomSentinel();
        continue;
      default:
        break;
    }
    // A marked error is swapped for its sentinel: New("no image", Kind::kNotFound) comes back as
    // ErrNotFound(), without its own text.
    if (e.Marker() != Kind::kNone) return SentinelOf(e.Marker());
    const auto& causes = e.Causes();
    if (e.shape() == Error::Shape::kWrap) {
      // The conditional copies the cause before the assignment releases the node that owns the
      // causes list.
      e = causes.empty() ? Error() : causes.front();
      continue;
    }
    if (e.shape() == Error::Shape::kJoin || e.shape() == Error::Shape::kCollapsed) {
      for (const Error& c : causes) {
        // A branch without a kind is passed over, so an unmarked first cause does not hide a
        // marked second one.
        if (Error r = FirstError(c)) return r;
      }
      return Error();
    }
    return Error();
  }
}

// Gives every real error a kind: a PathError for ENOENT has no marker anywhere, so it resolves to
// ErrUnknown().
Error Resolve(const Error& err) {
  if (!err) return Error();
  Error r = FirstError(err);
  return r ? r : ErrUnknown();
}

// An empty error gives kNone, not kUnknown.
Kind ResolveKind(const Error& err) { return Resolve(err).Marker(); }

Error ErrUnexpectedStatus(int64_t status) {
  // Status 503 reads "unexpected status 503", and the number stays available as a payload. The
  // explicit kUnknown marker makes FirstError stop here rather than go on to later causes of a
  // join.
  return Error::WithPayload(fmt::format("unexpected status {}", status), UnexpectedStatus{status},
                            Kind::kUnknown);
}

}  // namespace hullbay::faultset
