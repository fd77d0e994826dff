// Remote sandbox controllers and stores: the Controller and Store
// interfaces over the public sandbox services of another process (normally
// a daemon's "sandbox-controllers" and "sandboxes" services). Errors come
// back with their kinds (ToNative).
//
//   auto c = sandboxproxy::NewSandboxController(v1::NewControllerClient(conn), "shim");
//   auto s = sandboxproxy::NewSandboxStore(v1::NewStoreClient(conn));
//
// Wait retries while the serving side is unavailable (it may restart while
// the sandbox runs): pauses of 128 ms doubling up to 4096 ms, without limit,
// until the context ends. Every operation, Update included, names the
// sandboxer, so that a serving side that routes by name accepts it.
//
// Thread-safety: no mutable state; as safe as the client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/sandbox/sandbox.h"
#include "services/sandbox/v1/sandbox.service.pb.h"

namespace hullbay::sandboxproxy {

// How Wait pauses between attempts; returns the context's error when it
// ended first. Tests replace it to see the pauses without waiting.
using PauseFn = std::function<Error(const Context& ctx, std::chrono::nanoseconds d)>;

std::shared_ptr<sandbox::Controller> NewSandboxController(
    std::shared_ptr<services::sandbox::v1::ControllerClient> client, std::string sandboxer, PauseFn pause = nullptr);
std::shared_ptr<sandbox::Store> NewSandboxStore(std::shared_ptr<services::sandbox::v1::StoreClient> client);

}  // namespace hullbay::sandboxproxy
