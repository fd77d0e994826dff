// Plug-in "io.hullbay.server.v1.metrics": "/v1/metrics" over HTTP, with
// everything registered in the process-wide metrics registry.
#include "log/log.h"
#include "pkg/metrics/metrics.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/server/server.h"

namespace hullbay::metricsserver {
namespace {

struct Config : plugin::ConfigRecord {
  std::string address;
  void Fields(plugin::ConfigFields& f) override { f.String("address", &address); }
};

// Start opens the listener and gives it, with an HTTP server, to a background thread. Close works
// through the HTTP server, which shuts down the listener and waits for open requests.
class Server : public plugin::Instance, public plugin::Closer, public server::Starter {
 public:
  explicit Server(std::string address) : address_(std::move(address)) {}
  Result<void> Start(const Context& ctx) override {
    // Always TCP, also for an address that looks like a path.
    auto l = server::SocketListener::TCP(address_);
    if (!l) return Fail(faultset::Wrap(l.error(), "failed to get listener for metrics endpoint"));
    listener_ = std::shared_ptr<server::SocketListener>(std::move(*l));
    http_ = std::make_shared<server::HttpServer>(std::map<std::string, server::HttpHandler>{
        {"/v1/metrics", [](const std::string&, const std::string&) {
           // The registry is read anew for every request, so each answer shows the current values;
           // path and query make no difference.
           return server::HttpResponse{200, metrics::kTextContentType, metrics::Default().Gather()};
         }}});
    // The serving thread keeps what it uses alive, whenever it ends.
    server::Serve(ctx, listener_->Addr(), [l = listener_, h = http_] { return h->Serve(*l); });
    return Ok();
  }
  Result<void> Close() override {
    // http_ is null if Start did not run or could not open its listener. Closing before the thread
    // has reached Serve works too: Serve then finds the server closed and returns.
    if (http_) http_->Close();
    return Ok();
  }

 private:
  std::string address_;
  std::shared_ptr<server::SocketListener> listener_;
  std::shared_ptr<server::HttpServer> http_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServerPlugin;
  r.id = "metrics";
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    // An empty address, the default, is a skip and not a failure.
    if (cfg->address.empty()) {
      return Fail(plugin::SkipPluginBecause("no metrics address configured, /v1/metrics is not served"));
    }
    return std::make_shared<Server>(cfg->address);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::metricsserver
