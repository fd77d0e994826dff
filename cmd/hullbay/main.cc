// The hullbay daemon.
#include <grpc/support/log.h>
#include <grpcpp/channel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "cmd/hullbay/builtins.h"
#include "cmd/hullbay/command/command.h"
#include "cmd/hullbay/owncgroup/owncgroup.h"
#include "cmd/hullbay/procsettings/procsettings.h"
#include "cmd/hullbay/hooks.h"
#include "cmd/hullbay/server/server.h"
#include "api/grpcstub/client.h"
#include "core/content/proxy/proxy.h"
#include "core/mount/mount.h"
#include "core/sandbox/proxy/proxy.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/services/content/instance.h"
#include "plugins/services/sandbox/controller.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signal loop alone takes the daemon's signals.
  hullbay::command::BlockSignals();
  // Scheduling slice, allocator and lock checking, before any thread.
  hullbay::procsettings::Apply();
  // The gRPC library's own messages are not the daemon's log.
  gpr_set_log_function([](gpr_log_func_args*) {});
  // The registration order decides the load order; the static registrars
  // only catalogued the plug-ins.
  hullbay::plugin::RegisterCatalog(hullbay::plugin::Global(), hullbay::builtins::Order());
  // Temporary mounts go under <root>/tmpmounts; what a crashed run left
  // there is unmounted and removed at start.
  hullbay::server::SetTempMountHooks({
      .set_location = [](const std::string& path) { return hullbay::mount::SetTempMountLocation(path); },
      .cleanup =
          [](int flags) -> std::pair<std::vector<hullbay::Error>, hullbay::Error> {
        auto r = hullbay::mount::CleanupTempMounts(flags);
        if (!r) return {{}, r.error()};
        return {std::move(*r), hullbay::Error()};
      },
  });
  // `[cgroup] path` moves the daemon into that group before any plug-in
  // starts.
  hullbay::server::SetCgroupApplier(hullbay::owncgroup::Apply);
  // `proxy_plugins` of type content: a content store served elsewhere.
  hullbay::server::SetProxyBuilder(
      hullbay::plugin::kContentPlugin,
      [](const std::shared_ptr<grpc::Channel>& conn,
         const std::string&) -> hullbay::Result<std::shared_ptr<hullbay::plugin::Instance>> {
        return hullbay::contentservice::NewStoreInstance(
            hullbay::contentproxy::NewContentStore(hullbay::grpcstub::NewChannelConn(conn)));
      });
  // Proxy plug-ins of type "snapshot" and "diff" become snapshotters and
  // differs; `stream_processors` entries become stream-processor handlers.
  hullbay::hooks::Install();
  // `proxy_plugins` of type sandbox: a sandbox controller served elsewhere,
  // known here under the proxy's name.
  hullbay::server::SetProxyBuilder(
      hullbay::plugin::kSandboxControllerPlugin,
      [](const std::shared_ptr<grpc::Channel>& conn,
         const std::string& name) -> hullbay::Result<std::shared_ptr<hullbay::plugin::Instance>> {
        return hullbay::sandboxservice::NewControllerInstance(hullbay::sandboxproxy::NewSandboxController(
            hullbay::services::sandbox::v1::NewControllerClient(hullbay::grpcstub::NewChannelConn(conn)), name));
      });
  int status = hullbay::command::Run(argc, argv);
  // Every plug-in has been closed by now; threads that served them may still
  // be unwinding, so the process ends without running static destructors
  // under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check the sanitizer runs at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
