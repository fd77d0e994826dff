/*
 * Builds the endpoint list for a registry name and decides when plain HTTP may be used.
 * ConfigureDefaultRegistries folds its options into a function that makes one endpoint per call,
 * with the localhost matchers available as its plain-HTTP test. Separately, a round tripper wraps
 * another one and repeats a failed HTTPS request over HTTP when the error fits.
 */
#include "core/remotes/docker/registry.h"

#include <arpa/inet.h>
#include <errno.h>

#include <mutex>

#include <fmt/format.h>

namespace hullbay::remotes::docker {
namespace {

bool IsLoopbackIP(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

bool IsTLSError(const Error& err) {
  const auto* te = faultset::As<httpclient::TransportError>(err);
  if (te && te->tls_record_http) return true;
  return err.Text().find("TLS handshake timeout") != std::string::npos;
}

// Blames the port only if the host names none, as HTTPS then tried its default port and HTTP will
// try a different one. "reg.local" qualifies; "reg.local:5000" does not, because HTTP would meet
// the same port. A host that cannot be split counts as having no port.
bool IsPortError(const Error& err, std::string_view host) {
  const auto* te = faultset::As<httpclient::TransportError>(err);
  bool refused_or_timeout = faultset::IsErrno(err, ECONNREFUSED) || (te && (te->os_errno == ECONNREFUSED || te->timeout));
  if (!refused_or_timeout) return false;
  auto hp = httpclient::SplitHostPort(host);
  return !hp || hp->port.empty();
}

// Holds the mutex just to read or set host_, not during a request, so requests can run side by
// side.
class HTTPFallback : public httpclient::RoundTripper {
 public:
  explicit HTTPFallback(httpclient::RoundTripperPtr super) : super_(std::move(super)) {}

  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) override {
    bool fell_back;
    {
      std::lock_guard l(mu_);
      fell_back = host_ == req.Url.Host;
    }
    if (!fell_back) {
      auto resp = super_->RoundTrip(req);
      if (resp || !(IsTLSError(resp.error()) || IsPortError(resp.error(), req.Url.Host))) return resp;
    }
    httpclient::Request plain = req;
    plain.Url.Scheme = "http";
    if (!fell_back) {
      {
        std::lock_guard l(mu_);
        host_ = req.Url.Host;
      }
      // The HTTPS attempt may have read part of the body, so a new one is fetched. A request sent
      // straight to HTTP still has its body untouched.
      if (req.Body && req.GetBody) {
        plain.Body = HB_TRY(req.GetBody());
      }
    }
    return super_->RoundTrip(plain);
  }

 private:
  httpclient::RoundTripperPtr super_;
  std::mutex mu_;
  // One host only: when b falls back after a, a is forgotten and its next request tries HTTPS
  // first again.
  std::string host_;  // guarded by mu_
};

}  // namespace

RegistryOpt WithAuthorizer(std::shared_ptr<docker::Authorizer> a) {
  return [a = std::move(a)](RegistryOpts& o) { o.authorizer = a; };
}
RegistryOpt WithPlainHTTP(HostMatcher m) {
  return [m = std::move(m)](RegistryOpts& o) { o.plainHTTP = m; };
}
RegistryOpt WithHostTranslator(HostTranslator t) {
  return [t = std::move(t)](RegistryOpts& o) { o.host = t; };
}
RegistryOpt WithClient(std::shared_ptr<httpclient::Client> c) {
  return [c = std::move(c)](RegistryOpts& o) { o.client = c; };
}

RegistryHosts ConfigureDefaultRegistries(const std::vector<RegistryOpt>& opts) {
  RegistryOpts o;
  for (const auto& opt : opts) opt(o);
  // Captures the folded options by value, so the function can outlive the vector it was built
  // from. If two options set the same field, the later one wins.
  return [o](std::string_view host) -> Result<std::vector<RegistryHost>> {
    RegistryHost config;
    config.Client = o.client;
    config.Authorizer = o.authorizer;
    config.Host = std::string(host);
    config.Scheme = "https";
    config.Path = "/v2";
    config.Capabilities = HostCapabilityAll;
    if (!config.Client) config.Client = std::make_shared<httpclient::Client>(DefaultHTTPTransport(std::nullopt));
    if (o.plainHTTP) {
      // The matcher sees the name as asked for, before any translation, and its error fails the
      // whole lookup.
      bool match = HB_TRY(o.plainHTTP(host));
      if (match) config.Scheme = "http";
    }
    // A translator replaces the built-in mapping altogether, so it must handle the default
    // registry name itself.
    if (o.host) {
      config.Host = HB_TRY(o.host(host));
    } else if (host == kDefaultRegistry) {
      config.Host = kDefaultRegistryHost;
    }
    return std::vector<RegistryHost>{std::move(config)};
  };
}

Result<bool> MatchAllHosts(std::string_view) { return true; }

Result<bool> MatchLocalhost(std::string_view host) {
  // A bare IPv6 address has colons that the host and port split cannot read, so these two
  // spellings are settled first.
  if (host == "::1" || host == "[::1]") return true;
  std::string h;
  auto hp = httpclient::SplitHostPort(host);
  if (!hp) {
    if (hp.error().Text() == fmt::format("address {}: {}", host, httpclient::kMissingPort)) {
      h = std::string(host);
    } else {
      return Fail(hp.error());
    }
  } else {
    if (hp->port.empty()) return Fail(Error::New("invalid host name format"));
    h = hp->host;
  }
  if (h == "localhost") h = "127.0.0.1";
  return IsLoopbackIP(h);
}

// Unlike MatchLocalhost it reports no errors: text that cannot be split is tested whole.
bool IsLocalhost(std::string_view host) {
  std::string h(host);
  if (auto hp = httpclient::SplitHostPort(host)) h = hp->host;
  if (h == "localhost") return true;
  return IsLoopbackIP(h);
}

std::shared_ptr<httpclient::Transport> DefaultHTTPTransport(std::optional<httpclient::TLSConfig> tls) {
  httpclient::TransportOptions o;
  o.TLS = std::move(tls);
  return httpclient::NewTransport(std::move(o));
}

httpclient::RoundTripperPtr NewHTTPFallback(httpclient::RoundTripperPtr super) {
  return std::make_shared<HTTPFallback>(std::move(super));
}

}  // namespace hullbay::remotes::docker
