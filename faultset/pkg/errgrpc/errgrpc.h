// Error mapping between hullbay's error kinds and gRPC status codes, in both
// directions, so that a kind survives a trip over gRPC or ferrow.
//
//   server side:  return errgrpc::ToGRPC(err);        // kind -> code
//   client side:  err = errgrpc::ToNative(remote_err); // code -> kind
//
// ToGRPC keeps the error's whole text as the status message and carries the
// extra members of joined errors as status details; ToNative rebuilds an
// error whose text is the received message and whose kind tests
// (IsNotFound, ...) pass, joined with the errors decoded from the details.
// Neither conversion fails: decoding problems become error values.
//
// Thread-safety: pure functions.
#pragma once

#include <utility>

#include "faultset/error.h"
#include "faultset/pkg/errgrpc/status.h"

namespace hullbay::errgrpc {

// Absent gives absent; an error that is or wraps a status error is returned
// unchanged; otherwise a status error with the code of the error's kind.
Error ToGRPC(const Error& err);

// Wraps err with a formatted message, then ToGRPC.
template <typename... Args>
Error ToGRPCf(const Error& err, fmt::format_string<Args...> f, Args&&... args) {
  return ToGRPC(faultset::Wrap(err, fmt::format(f, std::forward<Args>(args)...)));
}

// Absent gives absent; otherwise a local error of the kind the code stands
// for, with the received message as its text.
Error ToNative(const Error& err);

// The code ToGRPC gives to a kind.
int32_t CodeOfKind(faultset::Kind k);

}  // namespace hullbay::errgrpc
