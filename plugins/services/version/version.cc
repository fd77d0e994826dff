// Plug-in "io.hullbay.grpc.v1.version": the daemon's version and revision.
#include "plugin/registry.h"
#include "plugin/types.h"
#include "core/server/service.h"
#include "services/version/v1/version.service.pb.h"
#include "version/version.h"

namespace hullbay::versionservice {
namespace {

namespace v1 = hullbay::services::version::v1;

// Stateless: each call builds its answer from two constants of the daemon and ignores the request,
// so one instance can serve every caller.
class Impl : public v1::UnimplementedVersionServer {
 public:
  Result<v1::VersionResponse> Version(const Context&, const google::protobuf::Empty&) override {
    v1::VersionResponse r;
    r.set_version(version::kVersion);
    r.set_revision(version::kRevision);
    return r;
  }
};

class Service : public plugin::Instance, public server::GRPCService {
 public:
  Result<void> Register(server::GRPCRegistrar& srv) override {
    // The server object is made here and handed over as a shared pointer; this plug-in instance
    // keeps no reference to it.
    v1::RegisterVersionServer(&srv, std::make_shared<Impl>());
    return Ok();
  }
};

// Registration happens while this object is constructed, during static initialization. It sets no
// requirements, because init_fn looks up no other plug-in.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "version";
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<Service>();
  };
  return r;
});

}  // namespace
}  // namespace hullbay::versionservice
