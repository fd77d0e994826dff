/*
 * Builds errors that carry a Status payload, finds that payload again, and converts a Status to
 * and from google.rpc.Status messages and bytes. Both StatusError overloads end in the one that
 * filters code 0, so success never becomes an error. Marshalling runs through ToProto, which may
 * alter the message text, while FromProto copies what it receives.
 */
#include "faultset/pkg/errgrpc/status.h"

#include <google/protobuf/any.pb.h>

#include "faultset/pkg/errgrpc/status_proto.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::errgrpc {

std::string CodeName(int32_t code) {
  static constexpr const char* kNames[] = {
      "OK",           "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded",
      "NotFound",     "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted",     "OutOfRange",       "Unimplemented",   "Internal",
      "Unavailable",  "DataLoss",          "Unauthenticated",
  };
  // The bounds match the 17 table entries. The code is signed, so -1 also skips the table and
  // gives "Code(-1)".
  if (code >= 0 && code <= 16) return kNames[code];
  return fmt::format("Code({})", code);
}

Error StatusError(Status s) {
  if (s.code == kOK) return Error();
  // Formatted first, because the next line moves s, message included, into the payload.
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(s.code), s.message);
  return Error::WithPayload<Status>(std::move(text), std::move(s));
}

Error StatusError(int32_t code, std::string message) {
  return StatusError(Status{code, std::move(message), {}});
}

const Status* OwnStatus(const Error& err) {
  if (!err) return nullptr;
  return static_cast<const Status*>(err.PayloadIf(typeid(Status)));
}

const Status* FromError(const Error& err) { return faultset::As<Status>(err); }

void ToProto(const Status& s, google::rpc::Status* p) {
  p->set_code(s.code);
  // A proto3 string must be UTF-8 or the whole status fails to encode; huge
  // quoted input is cut as for a gRPC status.
  p->set_message(gofmt::ToValidUTF8(gofmt::ShortenText(s.message)));
  for (const Detail& d : s.details) {
    auto* a = p->add_details();
    a->set_type_url(d.type_url);
    // Any's value is a bytes field, so it needs no UTF-8 cleanup.
    a->set_value(d.value);
  }
}

Status FromProto(const google::rpc::Status& p) {
  Status s{p.code(), p.message(), {}};
  s.details.reserve(p.details_size());
  for (const auto& a : p.details()) s.details.push_back(Detail{a.type_url(), a.value()});
  return s;
}

std::string MarshalStatus(const Status& s) {
  google::rpc::Status p;
  ToProto(s, &p);
  return p.SerializeAsString();
}

Result<Status> UnmarshalStatus(std::string_view bytes) {
  google::rpc::Status p;
  // Empty input parses as a default message, giving code 0 rather than a failure.
  if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  }
  return FromProto(p);
}

}  // namespace hullbay::errgrpc
