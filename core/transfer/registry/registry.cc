#include "core/transfer/registry/registry.h"

#include <atomic>
#include <thread>

#include "core/remotes/docker/config/hosts.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/resolver.h"
#include "core/transfer/plugins/plugins.h"
#include "core/transfer/streaming/streaming.h"
#include "log/log.h"
#include "pkg/httpclient/header.h"
#include "pkg/httpdbg/httpdbg.h"
#include "pkg/reference/reference.h"
#include "pkg/sync/one_shot.h"
#include "types/transfer/registry.pb.h"

namespace hullbay::transferregistry {
namespace {

namespace tt = types::transfer;

std::atomic<int64_t> credentials_timeout{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

// The daemon's credential helper: asks the client over the auth stream,
// one request at a time.
class credCallback final : public CredentialHelper {
 public:
  explicit credCallback(std::shared_ptr<streaming::Stream> s) : s_(std::move(s)) {}

  Result<Credentials> GetCredentials(const Context& ctx, const std::string& ref, const std::string& host) override {
    std::lock_guard l(mu_);
    if (broken_) return Fail(broken_);
    tt::AuthRequest req;
    req.set_host(host);
    req.set_reference(ref);
    HB_CHECK(s_->Send(HB_TRY(anykind::MarshalAny(req))));
    // The receive runs on a task of its own so that the wait ends with the
    // request or the bound; a receive given up on keeps the stream, which
    // then answers no further request.
    using Answer = std::shared_ptr<Result<anykind::Any>>;
    auto shot = std::make_shared<sync::OneShot<Answer>>();
    std::thread([s = s_, shot] { shot->Set(std::make_shared<Result<anykind::Any>>(s->Recv())); }).detach();
    auto [wctx, cancel] = ctx.WithTimeout(CredentialsTimeout());
    context::ScopedCancel sc(cancel);
    auto got = shot->Wait(wctx);
    if (!got) {
      Error e = ctx.Err() ? ctx.Err()
                          : faultset::Wrapf(faultset::ErrDeadlineExceeded(), "no answer to the credentials request for {}",
                                            host);
      broken_ = e;
      // Ends the receive left waiting, and with it its thread.
      (void)s_->Close();
      return Fail(e);
    }
    if (!**got) return Fail((*got)->error());
    tt::AuthResponse resp;
    HB_CHECK(anykind::UnmarshalTo(***got, &resp));
    Credentials c{.Host = host};
    switch (resp.authtype()) {
      case tt::CREDENTIALS:
        c.Username = resp.username();
        c.Secret = resp.secret();
        break;
      case tt::REFRESH:
        c.Secret = resp.secret();
        break;
      case tt::HEADER:
        c.Header = resp.secret();
        break;
      default:
        break;
    }
    return c;
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<streaming::Stream> s_;
  Error broken_;  // guarded by mu_
};

// The client's answers to the daemon's credential requests.
void serveCredentials(const Context& ctx, std::shared_ptr<streaming::Stream> s, std::shared_ptr<CredentialHelper> creds) {
  while (!ctx.Err()) {
    auto a = s->Recv();
    if (!a) return;
    tt::AuthRequest req;
    if (!anykind::UnmarshalTo(*a, &req)) {
      log::G(ctx).Error("failed to unmarshal credential request");
      continue;
    }
    tt::AuthResponse resp;
    auto c = creds->GetCredentials(ctx, req.reference(), req.host());
    if (!c) {
      // Answered at once with no credentials: the daemon's request then
      // ends with the registry's own refusal instead of waiting.
      log::G(ctx).WithError(c.error()).Error("failed to get credentials");
      resp.set_authtype(tt::NONE);
    } else if (!c->Header.empty()) {
      resp.set_authtype(tt::HEADER);
      resp.set_secret(c->Header);
    } else if (!c->Username.empty()) {
      resp.set_authtype(tt::CREDENTIALS);
      resp.set_username(c->Username);
      resp.set_secret(c->Secret);
    } else {
      resp.set_authtype(tt::REFRESH);
      resp.set_secret(c->Secret);
    }
    auto out = anykind::MarshalAny(resp);
    if (!out) {
      log::G(ctx).Error("failed to marshal credential response");
      continue;
    }
    if (auto r = s->Send(*out); !r) {
      if (!streaming::IsEOF(r.error())) log::G(ctx).WithError(r.error()).Error("unexpected send failure");
      return;
    }
  }
}

// The client's copy of the daemon's HTTP debug output.
void copyDebugLogs(const Context& ctx, std::shared_ptr<streaming::Stream> s, std::shared_ptr<transfer::WriteCloser> w) {
  auto r = transferstreaming::ReceiveStream(ctx, std::move(s));
  auto c = ioutil::Copy(*w, *r);
  (void)r->Close();
  if (c.err) {
    log::G(ctx).WithError(c.err).Error("failed to copy HTTP debug logs stream");
  }
  if (auto cl = w->Close(); !cl) log::G(ctx).WithError(cl.error()).Error("failed to close HTTP debug logs local stream");
}

}  // namespace

// The daemon's debug writer: the HTTP clients write into it under its lock,
// and whoever comes first of the request's end and the object's end closes
// it; writes after that are dropped.
struct OCIRegistry::debugSink final : ioutil::Writer {
  explicit debugSink(std::unique_ptr<transfer::WriteCloser> w) : w_(std::move(w)) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    std::lock_guard l(mu_);
    if (!w_) return {.n = 0, .err = faultset::Errorf("HTTP debug logs stream closed")};
    return w_->Write(buf);
  }
  void Close(const Context& ctx) {
    std::lock_guard l(mu_);
    if (!w_) return;
    if (auto r = w_->Close(); !r) log::G(ctx).Errorf("failed to close HTTP debug logs stream: {}", r.error().Text());
    w_.reset();
  }
  std::mutex mu_;
  std::unique_ptr<transfer::WriteCloser> w_;  // guarded by mu_; null once closed
  sync::OneShot<bool> ended_;
};

std::chrono::nanoseconds CredentialsTimeout() { return std::chrono::nanoseconds(credentials_timeout.load()); }

ScopedCredentialsTimeout::ScopedCredentialsTimeout(std::chrono::nanoseconds d)
    : prev_(std::chrono::nanoseconds(credentials_timeout.exchange(d.count()))) {}
ScopedCredentialsTimeout::~ScopedCredentialsTimeout() { credentials_timeout.store(prev_.count()); }

Opt WithCredentials(std::shared_ptr<CredentialHelper> c) {
  return [c = std::move(c)](OCIRegistry& r) { r.creds_ = c; };
}
Opt WithHeaders(std::map<std::string, std::vector<std::string>> h) {
  return [h = std::move(h)](OCIRegistry& r) { r.headers_ = h; };
}
Opt WithHostDir(std::string dir) {
  return [dir = std::move(dir)](OCIRegistry& r) { r.hostDir_ = dir; };
}
Opt WithDefaultScheme(std::string scheme) {
  return [scheme = std::move(scheme)](OCIRegistry& r) { r.defaultScheme_ = scheme; };
}
Opt WithHTTPDebug() {
  return [](OCIRegistry& r) { r.httpDebug_ = true; };
}
Opt WithHTTPTrace() {
  return [](OCIRegistry& r) { r.httpTrace_ = true; };
}
Opt WithClientStream(std::shared_ptr<transfer::WriteCloser> w) {
  return [w = std::move(w)](OCIRegistry& r) { r.localStream_ = w; };
}

OCIRegistry::OCIRegistry(std::string reference, const std::vector<Opt>& opts) : reference_(std::move(reference)) {
  for (const auto& o : opts) o(*this);
}
OCIRegistry::~OCIRegistry() {
  if (debugSink_) debugSink_->ended_.Set(true);
}

Result<std::pair<std::string, oci::Descriptor>> OCIRegistry::Resolve(const Context& ctx) {
  if (!resolver_) return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "registry object has no resolver"));
  auto r = resolver_->Resolve(ctx, reference_);
  if (!r) return Fail(reference::ExplainForm(reference_, r.error()));
  return std::pair{r->Name, r->Desc};
}

void OCIRegistry::SetResolverOptions(const std::vector<transfer::ImageResolverOption>& opts) {
  auto* r = dynamic_cast<remotes::ResolverWithOptions*>(resolver_.get());
  if (r == nullptr) return;
  transfer::ImageResolverOptions o;
  for (const auto& f : opts) f(o);
  remotes::DownloadOptions d;
  d.DownloadLimiter = o.DownloadLimiter;
  d.MaxConcurrentDownloads = o.Performances.MaxConcurrentDownloads;
  d.ConcurrentLayerFetchBuffer = o.Performances.ConcurrentLayerFetchBuffer;
  d.ForeignLayerHosts = o.ForeignLayerHosts;
  r->SetOptions(d);
}

Result<std::shared_ptr<remotes::Fetcher>> OCIRegistry::Fetcher(const Context& ctx, const std::string& name) {
  if (!resolver_) return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "registry object has no resolver"));
  return resolver_->Fetcher(ctx, name);
}

Result<std::shared_ptr<remotes::Pusher>> OCIRegistry::Pusher(const Context& ctx, const oci::Descriptor& desc) {
  if (!resolver_) return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "registry object has no resolver"));
  std::string ref = reference_.find('@') != std::string::npos ? reference_ : reference_ + "@" + desc.Digest.String();
  return resolver_->Pusher(ctx, ref);
}

Result<anykind::Any> OCIRegistry::MarshalAny(const Context& ctx, streaming::StreamCreator& sc) {
  tt::RegistryResolver res;
  if (headers_) {
    for (const auto& [k, vs] : *headers_) {
      (*res.mutable_headers())[k] = vs.empty() ? std::string() : vs.front();
    }
  }
  if (creds_) {
    std::string id = transferstreaming::GenerateID("creds");
    auto s = HB_TRY(sc.Create(ctx, id));
    // Not one of the tasks a transfer waits for: the daemon never ends the
    // auth stream; the request context's end does.
    std::thread([ctx, s, c = creds_] { serveCredentials(ctx, s, c); }).detach();
    res.set_auth_stream(id);
  }
  if (httpDebug_ || httpTrace_) {
    res.set_http_debug(httpDebug_ && httpTrace_ ? tt::BOTH : httpDebug_ ? tt::DEBUG : tt::TRACE);
    if (localStream_) {
      std::string id = transferstreaming::GenerateID("http-debug-logs");
      res.set_logs_stream(id);
      auto s = sc.Create(ctx, id);
      if (!s) return Fail(faultset::Wrap(s.error(), "failed to create stream for HTTP debug logs"));
      transferstreaming::Go(ctx, [ctx, s = *s, w = localStream_] { copyDebugLogs(ctx, s, w); });
    }
  }
  res.set_host_dir(hostDir_);
  res.set_default_scheme(defaultScheme_);
  tt::OCIRegistry m;
  m.set_reference(reference_);
  *m.mutable_resolver() = res;
  return anykind::MarshalAny(m);
}

Result<void> OCIRegistry::UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) {
  tt::OCIRegistry m;
  // The bytes are the request's: ones that do not decode are an invalid argument.
  if (auto r = anykind::UnmarshalTo(a, &m); !r) return Fail(anykind::InvalidInput(r.error()));
  namespace cfg = remotes::docker::config;
  cfg::HostOptions ho;
  std::optional<httpclient::Header> headers;
  if (m.has_resolver()) {
    const auto& r = m.resolver();
    hostDir_ = r.host_dir();
    if (!hostDir_.empty()) ho.HostDir = cfg::HostDirFromRoot(hostDir_);
    if (!r.default_scheme().empty()) ho.DefaultScheme = r.default_scheme();
    if (!r.auth_stream().empty()) {
      auto s = sg.Get(ctx, r.auth_stream());
      if (!s) {
        log::G(ctx).WithField("stream", r.auth_stream()).Debug("failed to get auth stream");
        return Fail(s.error());
      }
      HB_CHECK((*s)->ClaimReceive());
      auto cb = std::make_shared<credCallback>(*s);
      creds_ = cb;
      ho.Credentials = [cb, ctx, ref = m.reference()](std::string_view host) -> Result<remotes::docker::Credentials> {
        auto c = HB_TRY(cb->GetCredentials(ctx, ref, std::string(host)));
        return remotes::docker::Credentials{.Username = c.Username, .Secret = c.Secret};
      };
    }
    headers.emplace();
    for (const auto& [k, v] : r.headers()) headers->Add(k, v);
    if (r.http_debug() != tt::DISABLED) {
      std::shared_ptr<ioutil::Writer> w;
      if (!r.logs_stream().empty()) {
        auto s = sg.Get(ctx, r.logs_stream());
        if (!s) return Fail(faultset::Wrap(s.error(), "failed to get stream for HTTP debug logs"));
        HB_CHECK((*s)->ClaimReceive());
        debugSink_ = std::make_shared<debugSink>(transferstreaming::WriteByteStream(ctx, *s));
        w = debugSink_;
        std::thread([ctx, sink = debugSink_] {
          (void)sink->ended_.Wait(ctx);
          sink->Close(ctx.WithoutCancel());
        }).detach();
      }
      ho.UpdateClient = [ctx, mode = r.http_debug(), w](httpclient::Client& c) -> Result<void> {
        if (mode == tt::DEBUG || mode == tt::BOTH) httpdbg::DumpRequests(ctx, c, w);
        if (mode == tt::TRACE || mode == tt::BOTH) httpdbg::DumpTraces(ctx, c);
        return Ok();
      };
    }
  }
  reference_ = m.reference();
  remotes::docker::ResolverOptions ro;
  ro.Hosts = cfg::ConfigureHosts(ctx, std::move(ho));
  ro.Headers = std::move(headers);
  resolver_ = remotes::docker::NewResolver(std::move(ro));
  return Ok();
}

void OCIRegistry::ResolveInProcess(const Context& ctx, const std::string& host_dir, HostCredentials creds) {
  namespace cfg = remotes::docker::config;
  cfg::HostOptions ho;
  hostDir_ = host_dir;
  if (!hostDir_.empty()) ho.HostDir = cfg::HostDirFromRoot(hostDir_);
  if (creds) {
    ho.Credentials = [creds = std::move(creds)](std::string_view host) -> Result<remotes::docker::Credentials> {
      auto c = HB_TRY(creds(host));
      return remotes::docker::Credentials{.Username = c.Username, .Secret = c.Secret};
    };
  }
  remotes::docker::ResolverOptions ro;
  ro.Hosts = cfg::ConfigureHosts(ctx, std::move(ho));
  resolver_ = remotes::docker::NewResolver(std::move(ro));
}

void RegisterTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    transferplugins::Register(tt::OCIRegistry(), [] { return std::make_unique<OCIRegistry>(); });
  });
}

}  // namespace hullbay::transferregistry
