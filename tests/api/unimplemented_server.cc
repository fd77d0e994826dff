// A gRPC server on a unix socket that registers only the unimplemented bases
// of the sixteen public services: every method answers code 12 with
// "method <name> not implemented". Prints "ready" once it serves and exits
// when its standard input closes, so it never outlives the test driving it.
//
//   api_unimplemented_server /tmp/x/api.sock
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "api/grpcstub/server.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/content/v1/content.service.pb.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/events/v1/events.service.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/introspection/v1/introspection.service.pb.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/mounts/v1/mounts.service.pb.h"
#include "services/namespaces/v1/namespace.service.pb.h"
#include "services/sandbox/v1/sandbox.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "services/streaming/v1/streaming.service.pb.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "services/transfer/v1/transfer.service.pb.h"
#include "services/version/v1/version.service.pb.h"

namespace svc = hullbay::services;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  hullbay::grpcstub::Server srv;
  svc::containers::v1::RegisterContainersServer(&srv, std::make_shared<svc::containers::v1::UnimplementedContainersServer>());
  svc::content::v1::RegisterContentServer(&srv, std::make_shared<svc::content::v1::UnimplementedContentServer>());
  svc::diff::v1::RegisterDiffServer(&srv, std::make_shared<svc::diff::v1::UnimplementedDiffServer>());
  svc::events::v1::RegisterEventsServer(&srv, std::make_shared<svc::events::v1::UnimplementedEventsServer>());
  svc::images::v1::RegisterImagesServer(&srv, std::make_shared<svc::images::v1::UnimplementedImagesServer>());
  svc::introspection::v1::RegisterIntrospectionServer(
      &srv, std::make_shared<svc::introspection::v1::UnimplementedIntrospectionServer>());
  svc::leases::v1::RegisterLeasesServer(&srv, std::make_shared<svc::leases::v1::UnimplementedLeasesServer>());
  svc::mounts::v1::RegisterMountsServer(&srv, std::make_shared<svc::mounts::v1::UnimplementedMountsServer>());
  svc::namespaces::v1::RegisterNamespacesServer(&srv,
                                                std::make_shared<svc::namespaces::v1::UnimplementedNamespacesServer>());
  svc::sandbox::v1::RegisterStoreServer(&srv, std::make_shared<svc::sandbox::v1::UnimplementedStoreServer>());
  svc::sandbox::v1::RegisterControllerServer(&srv, std::make_shared<svc::sandbox::v1::UnimplementedControllerServer>());
  svc::snapshots::v1::RegisterSnapshotsServer(&srv, std::make_shared<svc::snapshots::v1::UnimplementedSnapshotsServer>());
  svc::streaming::v1::RegisterStreamingServer(&srv, std::make_shared<svc::streaming::v1::UnimplementedStreamingServer>());
  svc::tasks::v1::RegisterTasksServer(&srv, std::make_shared<svc::tasks::v1::UnimplementedTasksServer>());
  svc::transfer::v1::RegisterTransferServer(&srv, std::make_shared<svc::transfer::v1::UnimplementedTransferServer>());
  svc::version::v1::RegisterVersionServer(&srv, std::make_shared<svc::version::v1::UnimplementedVersionServer>());
  srv.AddListeningPort(std::string("unix:") + argv[1]);
  if (auto r = srv.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("ready %zu\n", srv.ServiceNames().size());
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  srv.Shutdown(std::chrono::milliseconds(100));
  return 0;
}
