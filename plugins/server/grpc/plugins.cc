// The gRPC server plug-ins: the main server on its unix socket, the server on
// TCP, and the two plug-ins that feed them metrics and traces.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <google/protobuf/message.h>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "pkg/metrics/metrics.h"
#include "pkg/tracing/tracing.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/server/grpc/grpc_server.h"

namespace hullbay::grpcserver {

namespace {

// ---- gRPC server metrics ---------------------------------------------------

struct MetricsConfig : plugin::ConfigRecord {
  // Decides whether ServerMetrics creates its latency histogram; left false, seconds_ stays null
  // and no latencies are recorded.
  bool grpc_histogram = false;
  void Fields(plugin::ConfigFields& f) override { f.Bool("grpc_histogram", &grpc_histogram); }
};

// Splits at the first slash after an optional leading one, so "/pkg.Service/Method" gives
// {"pkg.Service", "Method"}. A name without such a slash, the empty one included, gives "unknown"
// twice, so callers still have a full set of labels.
std::pair<std::string, std::string> SplitMethod(std::string_view full) {
  // "/pkg.Service/Method"
  if (!full.empty() && full[0] == '/') full.remove_prefix(1);
  auto slash = full.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(full.substr(0, slash)), std::string(full.substr(slash + 1))};
}

// Metrics and traces both take their status from here, so they agree on a failure. No error is 0;
// otherwise ToGRPC maps the error first, and kUnknown stands in if the result carries no status.
int32_t CodeOf(const Error& err) {
  if (!err) return 0;
  Error status_err = errgrpc::ToGRPC(err);
  const errgrpc::Status* st = errgrpc::FromError(status_err);
  return st ? st->code : errgrpc::kUnknown;
}

// Preinitialize and Done both use this text, so a finished call lands on the series created for it
// in advance.
std::string CodeText(int32_t code) { return code == 0 ? "OK" : errgrpc::CodeName(code); }

// Two interceptors share the metric families below. They capture a bare this, so the object has to
// outlive the servers whose chains contain them. Label values are positional: type, service,
// method and, for handled_, the code last.
class ServerMetrics : public plugin::Instance {
 public:
  explicit ServerMetrics(bool histogram) {
    auto& reg = metrics::Default();
    const std::vector<std::string> l = {"grpc_type", "grpc_service", "grpc_method"};
    started_ = Get<metrics::CounterVec>(reg, metrics::NewCounterVec("grpc_server_started_total",
                                                                  "Total number of RPCs started on the server.", l));
    auto lc = l;
    lc.push_back("grpc_code");
    handled_ = Get<metrics::CounterVec>(
        reg, metrics::NewCounterVec("grpc_server_handled_total",
                                    "Total number of RPCs completed on the server, regardless of success or failure.",
                                    lc));
    received_ = Get<metrics::CounterVec>(
        reg, metrics::NewCounterVec("grpc_server_msg_received_total",
                                    "Total number of RPC stream messages received on the server.", l));
    sent_ = Get<metrics::CounterVec>(
        reg, metrics::NewCounterVec("grpc_server_msg_sent_total",
                                    "Total number of gRPC stream messages sent by the server.", l));
    if (histogram) {
      seconds_ = Get<metrics::HistogramVec>(
          reg, metrics::NewHistogramVec("grpc_server_handling_seconds",
                                        "Histogram of response latency (seconds) of gRPC that had been application-level "
                                        "handled by the server.",
                                        l));
    }
  }

  // The request is already a message here, so it counts as received before the handler runs, while
  // a response counts as sent only on success. A failed call thus adds one to started, received
  // and handled, and leaves sent alone.
  grpcstub::UnaryServerInterceptor Unary() {
    return [this](const Context& ctx, const google::protobuf::Message& req, const grpcstub::UnaryServerInfo& info,
                  const grpcstub::UnaryHandler& next) -> Result<grpcstub::MessagePtr> {
      auto [svc, method] = SplitMethod(info.full_method);
      std::vector<std::string> l = {"unary", svc, method};
      auto start = std::chrono::steady_clock::now();
      started_->WithLabelValues(l).Inc();
      received_->WithLabelValues(l).Inc();
      auto r = next(ctx, req);
      if (r) sent_->WithLabelValues(l).Inc();
      Done(l, r ? Error() : r.error(), start);
      return r;
    };
  }

  // A stream may carry many messages, so the handler gets a Counting wrapper that adds one for
  // each successful send or receive. The call counts as handled once the handler returns.
  grpcstub::StreamServerInterceptor Stream() {
    return [this](grpcstub::ServerStream& ss, const grpcstub::StreamServerInfo& info,
                  const grpcstub::StreamHandler& next) -> Result<void> {
      auto [svc, method] = SplitMethod(info.full_method);
      std::vector<std::string> l = {TypeOf(info), svc, method};
      auto start = std::chrono::steady_clock::now();
      started_->WithLabelValues(l).Inc();
      // The counters are looked up once per stream, not per message. Counting keeps their
      // addresses, so they must stay valid until next returns.
      Counting counting(ss, &received_->WithLabelValues(l), &sent_->WithLabelValues(l));
      auto r = next(counting);
      Done(l, r ? Error() : r.error(), start);
      return r;
    };
  }

  // Every method reads zero before its first call.
  void Preinitialize(const std::vector<std::string>& methods, const std::vector<std::string>& streams_kinds) {
    // The vectors run in parallel: streams_kinds[i] is the type label of methods[i], so it needs
    // at least as many entries.
    for (size_t i = 0; i < methods.size(); ++i) {
      auto [svc, method] = SplitMethod(methods[i]);
      std::vector<std::string> l = {streams_kinds[i], svc, method};
      started_->WithLabelValues(l);
      received_->WithLabelValues(l);
      sent_->WithLabelValues(l);
      if (seconds_) seconds_->WithLabelValues(l);
      // Codes 0 to 16 are the whole range of gRPC status codes, so each method gets 17 handled
      // series, one per possible outcome.
      for (int32_t c = 0; c <= 16; ++c) {
        auto lc = l;
        lc.push_back(CodeText(c));
        handled_->WithLabelValues(lc);
      }
    }
  }

 private:
  // Forwards every operation to the real stream. It owns neither stream nor counters, so it must
  // not outlive the call it wraps.
  class Counting : public grpcstub::ServerStream {
   public:
    Counting(grpcstub::ServerStream& s, metrics::Counter* recv, metrics::Counter* sent) : s_(s), recv_(recv), sent_(sent) {}
    const Context& context() const override { return s_.context(); }
    Result<void> SendMsg(const google::protobuf::Message& m) override {
      auto r = s_.SendMsg(m);
      if (r) sent_->Inc();
      return r;
    }
    Result<void> RecvMsg(google::protobuf::Message* m) override {
      auto r = s_.RecvMsg(m);
      if (r) recv_->Inc();
      return r;
    }
    Result<void> SetHeader(const context::MD& md) override { return s_.SetHeader(md); }
    Result<void> SendHeader(const context::MD& md) override { return s_.SendHeader(md); }
    void SetTrailer(const context::MD& md) override { s_.SetTrailer(md); }
    void Cancel() override { s_.Cancel(); }

   private:
    grpcstub::ServerStream& s_;
    metrics::Counter* recv_;
    metrics::Counter* sent_;
  };

  // Neither flag set also reads as "server_stream". The strings have to equal those in
  // PreinitializeMetrics, or calls would be counted on different series from the ones created at
  // zero.
  static std::string TypeOf(const grpcstub::StreamServerInfo& info) {
    if (info.client_streams && info.server_streams) return "bidi_stream";
    if (info.client_streams) return "client_stream";
    return "server_stream";
  }

  // Last step of both interceptors. The histogram is given l, without the code, because it was
  // created with the three basic labels.
  void Done(const std::vector<std::string>& l, const Error& err, std::chrono::steady_clock::time_point start) {
    auto lc = l;
    lc.push_back(CodeText(CodeOf(err)));
    handled_->WithLabelValues(lc).Inc();
    if (seconds_) {
      seconds_->WithLabelValues(l).Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }

  // The families live in the process-wide registry; a second daemon in the
  // same process (tests) reuses them.
  template <typename T>
  static std::shared_ptr<T> Get(metrics::Registry& reg, std::shared_ptr<T> fresh) {
    // These are statics of a template, so each T has its own mutex and map, and counters and
    // histograms are not looked up in the same map.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<metrics::Collector>> made;
    std::lock_guard g(mu);
    // The first family of a name fills the slot and is registered. A later instance finds it
    // taken, drops its fresh one and counts on the same series. Labels are not compared, so one
    // name must keep one set of them.
    auto& slot = made[fresh->Name()];
    if (!slot) {
      slot = fresh;
      (void)reg.Register(fresh);
    }
    return std::dynamic_pointer_cast<T>(slot);
  }

  std::shared_ptr<metrics::CounterVec> started_, handled_, received_, sent_;
  std::shared_ptr<metrics::HistogramVec> seconds_;
};

// ---- gRPC server traces -------------------------------------------------------

class ServerTracing : public plugin::Instance {
 public:
  // If the request carries metadata, the caller's trace context is read from it first, so the span
  // can join the caller's trace. The returned context must be passed on to the handler, or spans
  // opened there would not become children of this one.
  static std::pair<Context, tracing::Span> Start(const Context& ctx, std::string_view full_method) {
    const context::MD* md = context::IncomingGrpcMetadata(ctx);
    Context c = md ? tracing::ExtractTraceContext(ctx, *md) : ctx;
    auto [svc, method] = SplitMethod(full_method);
    // The conditional covers the whole || expression: "/pkg.Service/Method" becomes
    // "pkg.Service/Method", and an empty name is kept without being indexed.
    std::string name(full_method.substr(full_method.empty() || full_method[0] != '/' ? 0 : 1));
    return tracing::StartSpan(
        c, name,
        tracing::StartOption([](tracing::StartConfig& sc) {
          sc.span_opts.push_back(tracing::WithSpanKind(tracing::SpanKind::kServer));
        }),
        tracing::WithAttribute("rpc.system", std::string("grpc")), tracing::WithAttribute("rpc.service", svc),
        tracing::WithAttribute("rpc.method", method));
  }
  // Has to follow each Start once the handler is done. The code is set on success too, as 0;
  // everything is set before End closes the span.
  static void Finish(const tracing::Span& span, const Error& err) {
    span.SetAttributes({{"rpc.grpc.status_code", static_cast<int64_t>(CodeOf(err))}});
    if (err) span.SetStatus(err);
    span.End();
  }
  grpcstub::UnaryServerInterceptor Unary() {
    return [](const Context& ctx, const google::protobuf::Message& req, const grpcstub::UnaryServerInfo& info,
              const grpcstub::UnaryHandler& next) -> Result<grpcstub::MessagePtr> {
      auto [c, span] = Start(ctx, info.full_method);
      auto r = next(c, req);
      Finish(span, r ? Error() : r.error());
      return r;
    };
  }
  grpcstub::StreamServerInterceptor Stream() {
    return [](grpcstub::ServerStream& ss, const grpcstub::StreamServerInfo& info,
              const grpcstub::StreamHandler& next) -> Result<void> {
      auto [c, span] = Start(ss.context(), info.full_method);
      // A stream handler takes its context from the stream, not from an argument, so the span's
      // context reaches it through a wrapper that overrides context(). The rest is forwarded
      // unchanged.
      class Ctx : public grpcstub::ServerStream {
       public:
        Ctx(grpcstub::ServerStream& s, Context c) : s_(s), c_(std::move(c)) {}
        const Context& context() const override { return c_; }
        Result<void> SendMsg(const google::protobuf::Message& m) override { return s_.SendMsg(m); }
        Result<void> RecvMsg(google::protobuf::Message* m) override { return s_.RecvMsg(m); }
        Result<void> SetHeader(const context::MD& md) override { return s_.SetHeader(md); }
        Result<void> SendHeader(const context::MD& md) override { return s_.SendHeader(md); }
        void SetTrailer(const context::MD& md) override { s_.SetTrailer(md); }
        void Cancel() override { s_.Cancel(); }

       private:
        grpcstub::ServerStream& s_;
        Context c_;
      } wrapped(ss, c);
      auto r = next(wrapped);
      Finish(span, r ? Error() : r.error());
      return r;
    };
  }
};

// ---- the servers ----------------------------------------------------------

struct GRPCConfig : plugin::ConfigRecord {
  std::string address = "/run/hullbay/hullbay.sock";
  int64_t uid = geteuid();
  int64_t gid = getegid();
  // 16 << 20 is 16777216 bytes, or 16 MiB; 0 would select the library's limit, as Options
  // describes.
  int64_t max_recv_message_size = 16 << 20;
  int64_t max_send_message_size = 16 << 20;
  void Fields(plugin::ConfigFields& f) override {
    f.String("address", &address);
    f.Integer("uid", &uid);
    f.Integer("gid", &gid);
    f.Integer("max_recv_message_size", &max_recv_message_size);
    f.Integer("max_send_message_size", &max_send_message_size);
  }
};

struct TCPConfig : plugin::ConfigRecord {
  std::string address, tls_ca, tls_cert, tls_key, tls_common_name;
  int64_t max_recv_message_size = 16 << 20;
  int64_t max_send_message_size = 16 << 20;
  void Fields(plugin::ConfigFields& f) override {
    f.String("address", &address);
    f.String("tls_ca", &tls_ca);
    f.String("tls_cert", &tls_cert);
    f.String("tls_key", &tls_key);
    f.String("tls_common_name", &tls_common_name);
    f.Integer("max_recv_message_size", &max_recv_message_size);
    f.Integer("max_send_message_size", &max_send_message_size);
  }
};

// Expects a server whose services are registered already. Start opens the socket and leaves
// accepting to a background thread; Close stops the server.
class GRPCServerPlugin : public plugin::Instance, public plugin::Closer, public server::Starter {
 public:
  GRPCServerPlugin(std::shared_ptr<GrpcServer> s, GRPCConfig cfg) : srv_(std::move(s)), cfg_(std::move(cfg)) {}
  Result<void> Start(const Context& ctx) override {
    log::G(ctx).WithField("address", cfg_.address).WithField("uid", cfg_.uid).WithField("gid", cfg_.gid)
        .Info("starting GRPC server");
    // The socket is opened before the gRPC server starts, so a bad path or owner is reported with
    // nothing running yet.
    auto l = server::SocketListener::Local(cfg_.address, cfg_.uid, cfg_.gid);
    if (!l) return Fail(faultset::Wrap(l.error(), "failed to get listener for main endpoint"));
    HB_CHECK(srv_->Start());
    // Becomes a shared pointer because the serving thread holds the listener too; the socket path
    // is unlinked when the last holder lets go.
    listener_ = std::shared_ptr<server::SocketListener>(std::move(*l));
    // The serving thread keeps what it uses alive, whenever it ends.
    server::Serve(ctx, listener_->Addr(), [l = listener_, s = srv_] { return s->Serve(*l); });
    return Ok();
  }
  Result<void> Close() override {
    srv_->Stop();
    return Ok();
  }
  GrpcServer& Server() { return *srv_; }

 private:
  std::shared_ptr<GrpcServer> srv_;
  GRPCConfig cfg_;
  std::shared_ptr<server::SocketListener> listener_;
};

// Interceptors and the metrics plug-in found, as in both gRPC servers.
Options BuildOptions(plugin::InitContext& ic, int64_t max_recv, int64_t max_send, std::shared_ptr<ServerMetrics>* m) {
  Options o;
  // With both plug-ins present the chain is tracing, namespace, metrics, from the outside in. The
  // metrics time therefore covers the handler but not the two outer steps.
  o.unary_interceptors.push_back(UnaryNamespaceInterceptor());
  o.stream_interceptors.push_back(StreamNamespaceInterceptor());
  if (auto t = ic.GetByIDAs<ServerTracing>(plugin::kMetricsPlugin, "grpc-otel")) {
    // The span wraps everything, as a stats handler would.
    o.unary_interceptors.insert(o.unary_interceptors.begin(), (*t)->Unary());
    o.stream_interceptors.insert(o.stream_interceptors.begin(), (*t)->Stream());
  }
  // *m is written only if the plug-in is found, so the caller has to pass in a null pointer and
  // test it afterwards.
  if (auto p = ic.GetByIDAs<ServerMetrics>(plugin::kMetricsPlugin, "grpc-prometheus")) {
    *m = *p;
    o.unary_interceptors.push_back((*p)->Unary());
    o.stream_interceptors.push_back((*p)->Stream());
  }
  o.max_recv_message_size = max_recv;
  o.max_send_message_size = max_send;
  return o;
}

// Builds the parallel lists for Preinitialize. A service pkg.S with method Get and a two-way
// stream Watch yields "/pkg.S/Get" and "/pkg.S/Watch" with kinds "unary" and "bidi_stream". Names
// need the form of full_method, since SplitMethod takes both apart. Without the metrics plug-in m
// is null.
void PreinitializeMetrics(ServerMetrics* m, const GrpcServer& s, const std::vector<const grpcstub::ServiceDesc*>& descs) {
  if (!m) return;
  std::vector<std::string> names, kinds;
  for (const auto* d : descs) {
    for (const auto& md : d->methods) {
      names.push_back(fmt::format("/{}/{}", d->service_name, md.name));
      kinds.push_back("unary");
    }
    for (const auto& sd : d->streams) {
      names.push_back(fmt::format("/{}/{}", d->service_name, sd.name));
      kinds.push_back(sd.client_streams ? (sd.server_streams ? "bidi_stream" : "client_stream") : "server_stream");
    }
  }
  m->Preinitialize(names, kinds);
}

// Records the descriptors registered, for the metrics.
class RecordingRegistrar : public server::GRPCRegistrar {
 public:
  explicit RecordingRegistrar(GrpcServer& s) : s_(s) {}
  void RegisterService(const grpcstub::ServiceDesc* desc, std::shared_ptr<void> impl) override {
    // Keeps the bare pointer, so a descriptor has to stay valid until PreinitializeMetrics has
    // read it.
    descs.push_back(desc);
    s_.RegisterService(desc, std::move(impl));
  }
  void EnableHealthCheck() override { s_.EnableHealthCheck(); }
  std::vector<const grpcstub::ServiceDesc*> descs;

 private:
  GrpcServer& s_;
};

const plugin::Registrar kPrometheus([] {
  plugin::Registration r;
  r.type = plugin::kMetricsPlugin;
  r.id = "grpc-prometheus";
  r.requires_ = {plugin::kGRPCPlugin};
  r.config = std::make_shared<MetricsConfig>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<MetricsConfig>();
    return std::make_shared<ServerMetrics>(cfg && cfg->grpc_histogram);
  };
  return r;
});

const plugin::Registrar kOtel([] {
  plugin::Registration r;
  r.type = plugin::kMetricsPlugin;
  r.id = "grpc-otel";
  r.requires_ = {plugin::kGRPCPlugin};
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<ServerTracing>();
  };
  return r;
});

// Builds the server at init time in a fixed order: options, then the services of the gRPC
// plug-ins, then the metric series. Opening the socket is left to GRPCServerPlugin::Start.
const plugin::Registrar kGRPC([] {
  plugin::Registration r;
  r.type = plugin::kServerPlugin;
  r.id = "grpc";
  r.requires_ = {plugin::kGRPCPlugin, plugin::kMetricsPlugin};
  r.config = std::make_shared<GRPCConfig>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<GRPCConfig>();
    if (cfg->address.empty()) {
      return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "grpc address cannot be empty"));
    }
    std::shared_ptr<ServerMetrics> m;
    auto srv = std::make_shared<GrpcServer>(BuildOptions(ic, cfg->max_recv_message_size, cfg->max_send_message_size, &m));
    RecordingRegistrar rec(*srv);
    for (const auto& p : ic.GetAll()) {
      // A gRPC plug-in that failed to load is passed over and the others are still served; one
      // that loads but fails to register fails the whole server.
      if (p->registration.type != plugin::kGRPCPlugin || p->Err()) continue;
      if (auto* svc = dynamic_cast<server::GRPCService*>(p->RawInstance().get())) {
        if (auto res = svc->Register(rec); !res) {
          return Fail(faultset::Wrap(res.error(), "failed to register grpc service"));
        }
      }
    }
    // Has to come after the loop, since rec.descs is filled by the Register calls.
    PreinitializeMetrics(m.get(), *srv, rec.descs);
    return std::make_shared<GRPCServerPlugin>(std::move(srv), *cfg);
  };
  return r;
});

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::PathError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const plugin::Registrar kTCP([] {
  plugin::Registration r;
  r.type = plugin::kServerPlugin;
  r.id = "grpc-tcp";
  r.requires_ = {plugin::kGRPCPlugin, plugin::kMetricsPlugin};
  r.config = std::make_shared<TCPConfig>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<TCPConfig>();
    // No address means that TCP was not asked for, so this is a skip, whereas the main server
    // treats an empty address as an error.
    if (cfg->address.empty()) return Fail(plugin::SkipPluginError());
    if (!cfg->tls_cert.empty()) {
      log::G(ic.context).Info("setting up tls on tcp GRPC services...");
      auto cert = ReadFile(cfg->tls_cert);
      if (!cert) return Fail(cert.error());
      auto key = ReadFile(cfg->tls_key);
      if (!key) return Fail(key.error());
      if (cert->find("-----BEGIN") == std::string::npos || key->find("-----BEGIN") == std::string::npos) {
        return Fail(Error::New("tls: failed to find any PEM data in certificate or key input"));
      }
      if (!cfg->tls_ca.empty()) {
        auto ca = ReadFile(cfg->tls_ca);
        if (!ca) return Fail(faultset::Wrap(ca.error(), "failed to load CA file"));
      }
    }
    std::shared_ptr<ServerMetrics> m;
    GrpcServer srv(BuildOptions(ic, cfg->max_recv_message_size, cfg->max_send_message_size, &m));
    int registered = 0;
    for (const auto& p : ic.GetAll()) {
      if (p->registration.type != plugin::kGRPCPlugin || p->Err()) continue;
      // TCP is a separate choice for each service: implementing GRPCService alone does not get a
      // plug-in asked here.
      if (auto* svc = dynamic_cast<server::TCPService*>(p->RawInstance().get())) {
        if (auto res = svc->RegisterTCP(srv); !res) {
          return Fail(faultset::Wrap(res.error(), "failed to register grpc service"));
        }
        ++registered;
      }
    }
    // No service of this system offers itself on TCP.
    return Fail(faultset::Wrap(plugin::SkipPluginError(), "no tcp grpc services configured"));
  };
  return r;
});

}  // namespace

}  // namespace hullbay::grpcserver
