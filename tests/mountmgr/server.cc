// The mount manager behind the mounts service on a unix socket, built the
// way the daemon's plug-ins build them, for the end-to-end test's Python
// client. Serves until SIGTERM or SIGINT.
//
//   mountmgr_e2e_server <state dir> <allowed root> <socket> [fuse subtype...]
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/grpcstub/server.h"
#include "plugins/mount/mount.h"
#include "plugins/services/mounts/mounts.h"
#include "services/mounts/v1/mounts.service.pb.h"

int main(int argc, char** argv) {
  using namespace hullbay;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <state dir> <allowed root> <socket> [fuse subtype...]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<mount::manager::Opt> opts{mount::manager::WithAllowedRoot(argv[2])};
  std::vector<std::string> fuse(argv + 4, argv + argc);
  if (!fuse.empty()) opts.push_back(mount::manager::WithFuseSubtypes(fuse));
  auto p = mountplugin::NewPlugin(Context(), argv[1], opts, nullptr);
  if (!p) {
    std::fprintf(stderr, "mount manager: %s\n", p.error().Text().c_str());
    return 1;
  }
  grpcstub::Server srv;
  services::mounts::v1::RegisterMountsServer(&srv, mountsservice::NewMountsServer(*p));
  srv.AddListeningPort(std::string("unix:") + argv[3]);
  if (auto r = srv.Start(); !r) {
    std::fprintf(stderr, "serve: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(std::chrono::seconds(2));
  (void)(*p)->Close();
  return 0;
}
