// The sandbox handle: an isolation environment (a pod, a VM) whose record
// lives in the sandbox store and whose life is driven by the controller
// its record names.
//
//   auto sb = HB_TRY(c->NewSandbox(ctx, "pod-1", {client::WithSandboxRuntime("io.hullbay.runc.v2")}));
//   HB_CHECK(sb->Start(ctx));
//   auto ctr = HB_TRY(sb->NewContainer(ctx, "web", {...}));
//   HB_CHECK(sb->Shutdown(ctx));
//
// A handle is a snapshot of the record at creation or load; only Labels
// reads the store again.
//
// Thread-safety: handles hold no mutable state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/handles.h"
#include "core/sandbox/sandbox.h"

namespace hullbay::client {

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  virtual std::string ID() const = 0;
  // The store's current labels.
  virtual Result<std::map<std::string, std::string>> Labels(const Context& ctx) = 0;
  virtual sandbox::Sandbox Metadata() const = 0;
  // A container in this sandbox: the options, then the sandbox ID (which
  // wins over one an option set).
  virtual Result<std::shared_ptr<Container>> NewContainer(const Context& ctx, const std::string& id,
                                                          const std::vector<NewContainerOpts>& opts = {}) = 0;
  // Shuts the sandbox down in its controller and deletes its record; a
  // sandbox or record already gone is no error.
  virtual Result<void> Shutdown(const Context& ctx) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  // Returns at once; the queue gets the one exit status (code 255 and the
  // error when the controller's wait fails).
  virtual Result<ExitQueue> Wait(const Context& ctx) = 0;
};

NewSandboxOpts WithSandboxRuntime(std::string name, std::optional<anykind::Any> options = std::nullopt);
NewSandboxOpts WithSandboxSpec(anykind::Any spec);
NewSandboxOpts WithSandboxLabels(std::map<std::string, std::string> labels);
NewSandboxOpts WithSandboxer(std::string sandboxer);

}  // namespace hullbay::client
