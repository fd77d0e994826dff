// Plug-in "io.hullbay.server.v1.ferrow": the ferrow server on the daemon's
// second socket, for the services that shims call. Only peers with the
// daemon's own user and group get past the handshake.
#include <unistd.h>

#include "ferrow/server.h"
#include "log/log.h"
#include "otelferrow/otelferrow.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/server/server.h"

namespace hullbay::ferrowserver {
namespace {

struct Config : plugin::ConfigRecord {
  std::string address = "/run/hullbay/hullbay.sock.ferrow";
  int64_t uid = geteuid();
  int64_t gid = getegid();
  void Fields(plugin::ConfigFields& f) override {
    f.String("address", &address);
    f.Integer("uid", &uid);
    f.Integer("gid", &gid);
  }
};

class Server : public plugin::Instance, public plugin::Closer, public server::Starter {
 public:
  Server(std::shared_ptr<ferrow::Server> s, Config cfg) : srv_(std::move(s)), cfg_(std::move(cfg)) {}
  Result<void> Start(const Context& ctx) override {
    auto l = server::SocketListener::Local(cfg_.address, cfg_.uid, cfg_.gid);
    if (!l) return Fail(faultset::Wrap(l.error(), "failed to get listener for main ferrow endpoint"));
    std::string addr = (*l)->Addr();
    // Only Close stops serving: the daemon's cancellation does not.
    Context serve_ctx = ctx.WithoutCancel();
    auto srv = srv_;
    std::shared_ptr<server::SocketListener> shared(std::move(*l));
    server::Serve(ctx, addr, [srv, serve_ctx, shared]() mutable {
      // ferrow takes ownership of the listener it serves; it stays alive
      // here as well so that the file is removed only at the end.
      struct Borrowed : ferrow::Listener {
        std::shared_ptr<server::SocketListener> l;
        Result<std::unique_ptr<ferrow::Conn>> Accept() override { return l->Accept(); }
        void Shutdown() override { l->Shutdown(); }
        std::string Addr() const override { return l->Addr(); }
      };
      auto b = std::make_unique<Borrowed>();
      b->l = shared;
      return srv->Serve(serve_ctx, std::move(b));
    });
    return Ok();
  }
  Result<void> Close() override { return srv_->Close(); }

 private:
  std::shared_ptr<ferrow::Server> srv_;
  Config cfg_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServerPlugin;
  r.id = "ferrow";
  r.requires_ = {plugin::kFerrowPlugin, plugin::kGRPCPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    if (cfg->address.empty()) return Fail(plugin::SkipPluginError());
    auto srv = HB_TRY(ferrow::Server::New({ferrow::WithServerHandshaker(ferrow::RequireSameUser()),
                                           ferrow::WithUnaryServerInterceptor(otelferrow::UnaryServerInterceptor())}));
    int registered = 0;
    for (const auto& p : ic.GetAll()) {
      const auto& t = p->registration.type;
      if ((t != plugin::kFerrowPlugin && t != plugin::kGRPCPlugin) || p->Err()) continue;
      if (auto* svc = dynamic_cast<server::FERROWService*>(p->RawInstance().get())) {
        if (auto res = svc->RegisterFERROW(*srv); !res) {
          return Fail(faultset::Wrap(res.error(), "failed to register ferrow service"));
        }
        ++registered;
      }
    }
    if (registered == 0) return Fail(faultset::Wrap(plugin::SkipPluginError(), "no ferrow services configured"));
    return std::make_shared<Server>(std::move(srv), *cfg);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::ferrowserver
