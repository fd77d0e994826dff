// Status: the gRPC status of a failed call (code, message, details) as a plain
// value, and the status error that carries one.
//
// This is how errors cross gRPC and ferrow. A status error is an Error whose
// own node carries a Status payload; its text is
// "rpc error: code = <Name> desc = <message>". Wrapping a status error keeps
// the status reachable (FromError finds it through the chain).
//
// Nothing here pulls in protobuf or gRPC headers: the google.rpc.Status wire
// form is produced by MarshalStatus/UnmarshalStatus, and conversions to
// grpc::Status live in grpc_status.h.
//
// Thread-safety: values; all functions are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"

namespace hullbay::errgrpc {

// gRPC status codes.
enum Code : int32_t {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// One entry of a status's details: a google.protobuf.Any.
struct Detail {
  std::string type_url;
  std::string value;
  bool operator==(const Detail&) const = default;
};

struct Status {
  int32_t code = kOK;
  std::string message;
  std::vector<Detail> details;

  bool ok() const { return code == kOK; }
  bool operator==(const Status&) const = default;
};

// The camel-case name of a code as status texts print it ("NotFound");
// "Code(17)" for codes outside the table.
std::string CodeName(int32_t code);

// A status error. A status with code 0 gives a null error.
Error StatusError(Status s);
Error StatusError(int32_t code, std::string message);
template <typename... Args>
Error StatusErrorf(int32_t code, fmt::format_string<Args...> f, Args&&... args) {
  return StatusError(code, fmt::format(f, std::forward<Args>(args)...));
}

// The status carried by err itself (not by a cause), or nullptr.
const Status* OwnStatus(const Error& err);
// The status of err or of the first status error in its chain, or nullptr.
const Status* FromError(const Error& err);

// The google.rpc.Status wire form.
std::string MarshalStatus(const Status& s);
Result<Status> UnmarshalStatus(std::string_view bytes);

}  // namespace hullbay::errgrpc
