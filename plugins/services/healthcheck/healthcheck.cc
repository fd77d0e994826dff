// Plug-in "io.hullbay.grpc.v1.healthcheck": the standard gRPC health service,
// SERVING for the server as a whole.
#include "plugin/registry.h"
#include "plugin/types.h"
#include "core/server/service.h"

namespace hullbay::healthcheck {
namespace {

class Service : public plugin::Instance, public server::GRPCService {
 public:
  Result<void> Register(server::GRPCRegistrar& srv) override {
    srv.EnableHealthCheck();
    return Ok();
  }
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "healthcheck";
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<Service>();
  };
  return r;
});

}  // namespace
}  // namespace hullbay::healthcheck
