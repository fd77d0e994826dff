// The hullbay daemon.
#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmd/hullbay/builtins.h"
#include "cmd/hullbay/command/command.h"
#include "cmd/hullbay/owncgroup/owncgroup.h"
#include "cmd/hullbay/hooks.h"
#include "cmd/hullbay/server/server.h"
#include "api/grpcstub/client.h"
#include "api/grpcstub/locks.h"
#include "core/content/proxy/proxy.h"
#include "core/mount/mount.h"
#include "core/sandbox/proxy/proxy.h"
#include "pkg/process/process.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/services/content/instance.h"
#include "plugins/services/sandbox/controller.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signal loop alone takes the daemon's signals.
  hullbay::command::BlockSignals();
  // A short scheduling slice for every thread of the daemon (its children
  // get the usual one back): each API call wakes a serving thread, then
  // shims, and on a busy machine every such wake waited for another task's
  // slice (about 3 ms) to end. Our bursts are short; the share of CPU time
  // does not change. Before the first thread is started, which inherits it.
  (void)hullbay::process::UseShortSlice(std::chrono::microseconds(100));
  // Freed memory stays with the allocator, up to 8 MiB at the top of each
  // heap, and blocks below 4 MiB come from the heaps: by default a heap
  // whose top was free went back to the system at once, so each time a
  // byte stream's receiving thread freed the buffers it had taken, its
  // heap shrank (madvise, which flushes the TLB of every CPU the daemon
  // runs on) and the next buffers faulted their pages in again, about half
  // of the receiving side's CPU time. (Fixed values: setting one turns off
  // the allocator's own adjustment, which ends about here.) The signal
  // loop gives free memory back every 30 s.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // One heap for every thread. With an arena per serving thread (up to
  // 8 per CPU), each kept what its thread last freed at its top, below the
  // trim threshold, and malloc_trim never shrinks the top of a thread's
  // arena, only the main heap's: after 32 concurrent clients the daemon
  // kept 110-130 MB in some 40 arenas of 1-8 MiB each, 23-27 times its
  // idle size, for good. In one heap the trim reaches everything that is
  // free (about 25 MB 60 s after the same load, most of it trimmed within
  // 2 s of the load's end); small blocks still come from each thread's own
  // cache without the heap's lock.
  ::mallopt(M_ARENA_MAX, 1);
  // The gRPC library's own messages are not the daemon's log.
  gpr_set_log_function([](gpr_log_func_args*) {});
  // The gRPC library's mutexes without the deadlock detection that the
  // distribution's build of abseil leaves on (its cost is on every lock of
  // every call).
  hullbay::grpcstub::UseReleaseLocking();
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
  std::_Exit(status);
}
