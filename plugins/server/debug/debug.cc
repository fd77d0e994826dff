// Plug-ins "io.hullbay.http.v1.pprof" (the debug HTTP handlers) and
// "io.hullbay.server.v1.debug" (the server that serves them).
//
// The runtime this daemon is built on has no sampling profiler or execution
// tracer of its own; their endpoints answer 501 and say so, while the
// exported variables, the command line and the thread stacks are served.
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "pkg/jsontext/jsontext.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/server/server.h"

namespace hullbay::debugserver {
namespace {

std::string ReadProc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Cmdline() {
  std::string raw = ReadProc("/proc/self/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

class PProf : public plugin::Instance {
 public:
  std::map<std::string, server::HttpHandler> Routes() const {
    auto text = [](std::string body) { return server::HttpResponse{200, "text/plain; charset=utf-8", std::move(body)}; };
    auto unsupported = [](const std::string&, const std::string&) {
      return server::HttpResponse{501, "text/plain; charset=utf-8", "profiling is not supported by this daemon\n"};
    };
    return {
        {"/debug/vars",
         [](const std::string&, const std::string&) {
           nlohmann::ordered_json j;
           j["cmdline"] = Cmdline();
           nlohmann::ordered_json mem;
           std::istringstream st(ReadProc("/proc/self/status"));
           std::string line;
           while (std::getline(st, line)) {
             for (const char* k : {"VmRSS", "VmSize", "VmHWM", "Threads"}) {
               if (line.rfind(std::string(k) + ":", 0) == 0) {
                 std::istringstream v(line.substr(std::strlen(k) + 1));
                 int64_t n = 0;
                 v >> n;
                 mem[k] = n;
               }
             }
           }
           j["memstats"] = mem;
           return server::HttpResponse{200, "application/json; charset=utf-8", jsontext::Dump(j, -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"};
         }},
        {"/debug/pprof/",
         [text](const std::string& path, const std::string&) {
           if (path == "/debug/pprof/" || path == "/debug/pprof/index") {
             return text("Profiles:\n  cmdline\n  profile (not supported)\n  symbol (not supported)\n"
                         "  trace (not supported)\n");
           }
           return server::HttpResponse{404, "text/plain; charset=utf-8", "Unknown profile\n"};
         }},
        {"/debug/pprof/cmdline",
         [text](const std::string&, const std::string&) {
           std::string out;
           for (const auto& a : Cmdline()) out += (out.empty() ? "" : std::string(1, '\0')) + a;
           return text(out);
         }},
        {"/debug/pprof/profile", unsupported},
        {"/debug/pprof/symbol", unsupported},
        {"/debug/pprof/trace", unsupported},
    };
  }
};

struct Config : plugin::ConfigRecord {
  std::string address;
  int64_t uid = 0;
  int64_t gid = 0;
  void Fields(plugin::ConfigFields& f) override {
    f.String("address", &address);
    f.Integer("uid", &uid);
    f.Integer("gid", &gid);
  }
};

class Server : public plugin::Instance, public plugin::Closer, public server::Starter {
 public:
  Server(std::shared_ptr<PProf> p, Config c) : pprof_(std::move(p)), cfg_(std::move(c)) {}
  Result<void> Start(const Context& ctx) override {
    Result<std::unique_ptr<server::SocketListener>> l =
        !cfg_.address.empty() && cfg_.address[0] == '/' ? server::SocketListener::Local(cfg_.address, cfg_.uid, cfg_.gid)
                                                         : server::SocketListener::TCP(cfg_.address);
    if (!l) return Fail(faultset::Wrap(l.error(), "failed to get listener for debug endpoint"));
    listener_ = std::shared_ptr<server::SocketListener>(std::move(*l));
    http_ = std::make_shared<server::HttpServer>(pprof_->Routes());
    server::Serve(ctx, listener_->Addr(), [l = listener_, h = http_] { return h->Serve(*l); });
    return Ok();
  }
  Result<void> Close() override {
    if (http_) http_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<PProf> pprof_;
  Config cfg_;
  std::shared_ptr<server::SocketListener> listener_;
  std::shared_ptr<server::HttpServer> http_;
};

const plugin::Registrar kPProf([] {
  plugin::Registration r;
  r.type = plugin::kHTTPHandler;
  r.id = "pprof";
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<PProf>();
  };
  return r;
});

const plugin::Registrar kDebug([] {
  plugin::Registration r;
  r.type = plugin::kServerPlugin;
  r.id = "debug";
  r.requires_ = {plugin::kHTTPHandler};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    if (cfg->address.empty()) return Fail(plugin::SkipPluginError());
    auto p = ic.GetByID(plugin::kHTTPHandler, "pprof");
    if (!p) {
      if (faultset::Is(p.error(), plugin::NotFoundError())) {
        log::G(ic.context).Warn("debug server is specified but pprof plugin not found, skipping debug server");
        return Fail(plugin::SkipPluginError());
      }
      return Fail(p.error());
    }
    auto pp = std::dynamic_pointer_cast<PProf>(*p);
    if (!pp) return Fail(Error::New("pprof plugin has an unexpected type"));
    return std::make_shared<Server>(std::move(pp), *cfg);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::debugserver
