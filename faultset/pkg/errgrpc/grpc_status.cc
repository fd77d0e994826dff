#include "faultset/pkg/errgrpc/grpc_status.h"

#include "faultset/pkg/errgrpc/status.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::errgrpc {

grpc::Status ToGrpcStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  Status s;
  if (const Status* st = FromError(err)) {
    s = *st;
    if (!OwnStatus(err)) s.message = err.Text();
  } else {
    s = Status{kUnknown, err.Text(), {}};
  }
  if (s.code == kOK) s.code = kUnknown;
  std::string details;
  if (!s.details.empty()) details = MarshalStatus(s);
  // Peers decode the message as UTF-8 (and it may be re-encoded into a
  // google.rpc.Status): bytes that are not UTF-8 become U+FFFD here. Huge
  // quoted input is cut: the message travels in metadata, and past gRPC's
  // limit the caller would get RESOURCE_EXHAUSTED instead of the error.
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), gofmt::ToValidUTF8(gofmt::ShortenText(s.message)),
                      std::move(details));
}

Error FromGrpcStatus(const grpc::Status& g) {
  if (g.ok()) return Error();
  Status s{static_cast<int32_t>(g.error_code()), g.error_message(), {}};
  if (!g.error_details().empty()) {
    if (auto full = UnmarshalStatus(g.error_details()); full && full->code == s.code) {
      s.details = std::move(full->details);
    }
  }
  return StatusError(std::move(s));
}

}  // namespace hullbay::errgrpc
