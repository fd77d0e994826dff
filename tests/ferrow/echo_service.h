// The Echo service of the ferrow end-to-end tests and benchmark, served over
// ferrow and over gRPC by the same logic.
#pragma once

#include <memory>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "tests/ferrow/echo.pb.h"

namespace hullbay::testing {

// The unary logic shared by both transports.
Result<echo::v1::EchoResponse> EchoUnary(const Context& ctx, const echo::v1::EchoRequest& req, std::string ns);

}  // namespace hullbay::testing
