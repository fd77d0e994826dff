/*
 * Translates errors to gRPC statuses and back. Outbound, ToGRPC turns the resolved kind into a
 * code, keeps the full text as the message, and walks the causes so that leaves after the first
 * travel as details, either as an encoded payload or as a nested status built by ToGRPC again.
 * Inbound, ToNativeAt picks a local error from the code and the message's ending, fits the text to
 * it, and joins the decoded details, recursing with a depth count. Several kinds share one code,
 * so the message text is part of the mapping in the inbound direction.
 */
#include "faultset/pkg/errgrpc/errgrpc.h"

#include <charconv>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "anykind/anykind.h"
#include "faultset/pkg/errgrpc/status_proto.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::errgrpc {
namespace {

using faultset::Kind;
namespace pb = google::protobuf;

constexpr std::string_view kTypePrefix = "type.googleapis.com/";

// Details are packed the standard way: prefix + full name.
Detail PackProto(const pb::Message& m) {
  return Detail{std::string(kTypePrefix) + m.GetDescriptor()->full_name(), m.SerializeAsString()};
}

// A leaf error as a message, when it can be one: an anykind-encodable
// payload travels as a google.protobuf.Any packed inside the detail Any.
std::optional<Detail> ToProtoMessage(const Error& e) {
  // There are two Any layers: the detail's type URL names google.protobuf.Any, which is how
  // DecodeDetail recognises a payload, and the inner one names the payload's own type.
  auto a = anykind::EncodeErrorPayload(e);
  if (!a) return std::nullopt;
  pb::Any inner;
  anykind::MarshalProto(*a, &inner);
  return PackProto(inner);
}

// Declared early because the calls form a cycle: ErrorDetails, NestedStatus, ToGRPC, ErrorDetails.
// It ends because NestedStatus gets only leaves, and a leaf visited with `later` false adds
// nothing.
Detail NestedStatus(const Error& e);

// `later` is false only along the path to the first leaf. For Join(A, Join(B, C)), A is skipped,
// then the inner join is entered with `later` true, so B and C are both added, in that order.
void ErrorDetails(const Error& e, bool later, std::vector<Detail>* out) {
  if (!e) return;
  switch (e.shape()) {
    case Error::Shape::kWrap:
      // A wrap's own message is not put into the detail; only the leaf beneath it is.
      ErrorDetails(e.Causes()[0], later, out);
      return;
    case Error::Shape::kJoin:
    case Error::Shape::kCollapsed: {
      bool first = true;
      for (const Error& c : e.Causes()) {
        ErrorDetails(c, first ? later : true, out);
        first = false;
      }
      return;
    }
    default:
      break;
  }
  // A leaf: the error whose text already is the status message is not
  // repeated.
  if (!later) return;
  if (auto m = ToProtoMessage(e)) {
    out->push_back(std::move(*m));
    return;
  }
  out->push_back(NestedStatus(e));
}

Detail NestedStatus(const Error& e) {
  Error g = ToGRPC(e);
  google::rpc::Status p;
  if (const Status* s = FromError(g)) ToProto(*s, &p);
  return PackProto(p);
}

// The error of a received status before its message is rebased.
Error ClassOf(int32_t code, std::string_view msg) {
  switch (code) {
    case kCanceled: return faultset::ErrCanceled();
    case kDeadlineExceeded: return faultset::ErrDeadlineExceeded();
    case kInvalidArgument: return faultset::ErrInvalidArgument();
    case kNotFound: return faultset::ErrNotFound();
    case kAlreadyExists: return faultset::ErrAlreadyExists();
    case kPermissionDenied: return faultset::ErrPermissionDenied();
    case kResourceExhausted: return faultset::ErrResourceExhausted();
    case kAborted: return faultset::ErrAborted();
    case kOutOfRange: return faultset::ErrOutOfRange();
    case kUnimplemented: return faultset::ErrNotImplemented();
    case kInternal: return faultset::ErrInternal();
    case kUnavailable: return faultset::ErrUnavailable();
    case kDataLoss: return faultset::ErrDataLoss();
    case kUnauthenticated: return faultset::ErrUnauthorized();
    case kFailedPrecondition:
      // Three kinds share this code and the text tells them apart. Requiring the whole message or
      // a ": " before the word makes "x: conflict" a conflict but leaves "conflict happened" a
      // failed precondition.
      if (msg == "conflict" || msg.ends_with(": conflict")) return faultset::ErrConflict();
      if (msg == "not modified" || msg.ends_with(": not modified")) return faultset::ErrNotModified();
      return faultset::ErrFailedPrecondition();
    default:
      break;
  }
  constexpr std::string_view kPhrase = "unexpected status ";
  size_t at = msg.rfind(kPhrase);
  // The phrase must follow other text, so a bare "unexpected status 404" stays a plain unknown
  // error.
  if (at != std::string_view::npos && at >= 1) {
    std::string_view num = msg.substr(at + kPhrase.size());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The number must run to the end of the message: in "404 now" parsing stops at the space, p is
    // not the end, and the result is unknown.
    if (ec == std::errc() && p == num.data() + num.size() && !num.empty() && num[0] != '-' &&
        num[0] != '+' && v >= 200 && v <= 599) {
      return faultset::ErrUnexpectedStatus(v);
    }
  }
  return faultset::ErrUnknown();
}

// Tells whether the error can be re-worded in place. The two context errors are excluded, so
// NativeFromMessage wraps them and their own text stays at the end: "too slow" becomes "too slow:
// context deadline exceeded".
bool HasWithMessage(const Error& c) {
  if (c.shape() != Error::Shape::kSentinel) return false;
  Kind k = c.Marker();
  return k != Kind::kCanceled && k != Kind::kDeadlineExceeded;
}

Error NativeFromMessage(int32_t code, const std::string& msg) {
  Error c = ClassOf(code, msg);
  const std::string& ct = c.Text();
  std::string rebased;
  if (msg != ct) {
    rebased = msg;
    std::string suffix = ": " + ct;
    // Cuts the sentinel's text because Wrap adds it back: "failed to frob: not found" is cut to
    // "failed to frob", and the wrapped error reads exactly as received.
    if (rebased.size() >= suffix.size() && rebased.ends_with(suffix)) rebased.resize(rebased.size() - suffix.size());
  }
  // Covers a message equal to the sentinel's text, an empty one, and one that was nothing but the
  // suffix; the sentinel itself is returned, so identity holds.
  if (rebased.empty()) return c;
  // A shorter text means the suffix was cut.
  if (rebased.size() < msg.size()) return faultset::Wrap(c, rebased);
  if (HasWithMessage(c)) return c.WithMessage(msg);
  return faultset::Wrap(c, msg);
}

// How deep statuses inside the details of a received status are decoded.
// The peer chooses the nesting (each level is a few bytes of its message)
// and each level is decoded by calls of its own, so the depth is bounded;
// a deeper status becomes an error saying so.
constexpr int kMaxNestedStatus = 32;

Error ToNativeAt(const Error& err, int depth);

Error DecodeDetail(const Detail& d, int depth) {
  std::string_view url = d.type_url;
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name == "google.rpc.Status") {
    // Tested before parsing, so a deeper status costs nothing more. The first nested level arrives
    // with depth 0, hence level 32 is decoded at depth 31 and level 33 becomes this error.
    if (depth >= kMaxNestedStatus) {
      return faultset::Errorf("status details nested deeper than {} levels", kMaxNestedStatus);
    }
    google::rpc::Status p;
    if (!p.ParseFromArray(d.value.data(), static_cast<int>(d.value.size()))) {
      return faultset::Errorf("proto: cannot parse invalid wire-format data for {}", name);
    }
    return ToNativeAt(StatusError(FromProto(p)), depth + 1);
  }
  if (name == "google.protobuf.Any") {
    pb::Any inner;
    if (!inner.ParseFromArray(d.value.data(), static_cast<int>(d.value.size()))) {
      return faultset::Errorf("proto: cannot parse invalid wire-format data for {}", name);
    }
    auto obj = anykind::UnmarshalAny(inner);
    if (!obj) {
      return faultset::Errorf("error of type {} with failure to unmarshal: {}", gofmt::Quote(inner.type_url()), obj.error().Text());
    }
    if (Error e = obj->AsError()) return e;
    std::string shown = obj->message() ? obj->message()->ShortDebugString() : inner.type_url();
    return faultset::Errorf("non-error unmarshalled detail: {}", shown);
  }
  // Only message types compiled into the program can be found here; others are reported by name.
  const pb::Descriptor* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
  if (!desc) {
    return faultset::Errorf("any: message type {} isn't linked in", gofmt::Quote(name));
  }
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  if (!m->ParseFromArray(d.value.data(), static_cast<int>(d.value.size()))) {
    return faultset::Errorf("proto: cannot parse invalid wire-format data for {}", name);
  }
  return faultset::Errorf("non-error detail: {}", m->ShortDebugString());
}

Error ToNativeAt(const Error& err, int depth) {
  if (!err) return Error();
  const Status* st = FromError(err);
  int32_t code = kUnknown;
  std::string msg;
  if (st) {
    code = st->code;
    // A status error's own text starts with "rpc error: code = ...", so the bare message is used
    // for it; for a wrapping error the whole text is taken, to keep the outer context.
    msg = OwnStatus(err) ? st->message : err.Text();
  } else {
    msg = err.Text();
  }
  Error e = NativeFromMessage(code, msg);
  if (!st) return e;
  // The status's own error goes first, so that a kind it declares is met before those of the
  // details.
  std::vector<Error> list{e};
  for (const Detail& d : st->details) {
    if (Error de = DecodeDetail(d, depth)) list.push_back(std::move(de));
  }
  // Without details no join is made, which keeps a returned sentinel identical to the shared one.
  if (list.size() == 1) return list[0];
  return faultset::Join(std::move(list));
}

}  // namespace

int32_t CodeOfKind(Kind k) {
  switch (k) {
    case Kind::kCanceled: return kCanceled;
    case Kind::kInvalidArgument: return kInvalidArgument;
    case Kind::kDeadlineExceeded: return kDeadlineExceeded;
    case Kind::kNotFound: return kNotFound;
    case Kind::kAlreadyExists: return kAlreadyExists;
    case Kind::kPermissionDenied: return kPermissionDenied;
    case Kind::kResourceExhausted: return kResourceExhausted;
    case Kind::kFailedPrecondition:
    case Kind::kConflict:
    case Kind::kNotModified: return kFailedPrecondition;
    case Kind::kAborted: return kAborted;
    case Kind::kOutOfRange: return kOutOfRange;
    case Kind::kNotImplemented: return kUnimplemented;
    case Kind::kInternal: return kInternal;
    case Kind::kUnavailable: return kUnavailable;
    case Kind::kDataLoss: return kDataLoss;
    case Kind::kUnauthorized: return kUnauthenticated;
    case Kind::kUnknown:
    case Kind::kNone: return kUnknown;
  }
  return kUnknown;
}

Error ToGRPC(const Error& err) {
  if (!err) return Error();
  // Also keeps the code and details of a status already in the chain from being rebuilt.
  if (FromError(err)) return err;
  Status s{CodeOfKind(faultset::ResolveKind(err)), err.Text(), {}};
  // Starts with `later` false because the first leaf is already represented by the code and
  // message.
  ErrorDetails(err, false, &s.details);
  return StatusError(std::move(s));
}

Error ToNative(const Error& err) { return ToNativeAt(err, 0); }

}  // namespace hullbay::errgrpc
