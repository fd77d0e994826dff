// Conversions between the sandbox record and the API message
// hullbay.types.Sandbox.
//
//   types::Sandbox msg = sandbox::ToProto(sb);
//   auto back = HB_TRY(sandbox::FromProto(&msg));
//
// A message without its runtime part (or no message) is refused as an
// invalid argument, so a malformed request can never reach a store or
// controller half-filled.
#pragma once

#include "core/sandbox/sandbox.h"
#include "types/sandbox.pb.h"

namespace hullbay::sandbox {

hullbay::types::Sandbox ToProto(const Sandbox& s);
// Absent timestamps give the Unix epoch; Any values are carried unchanged.
Result<Sandbox> FromProto(const hullbay::types::Sandbox* msg);

}  // namespace hullbay::sandbox
