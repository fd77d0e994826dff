// Registry endpoints: what serves a registry name, and the plumbing every
// endpoint shares (the default transport, localhost matching, the HTTPS to
// HTTP fallback).
//
//   docker::RegistryHosts hosts = docker::ConfigureDefaultRegistries(
//       {docker::WithPlainHTTP(docker::MatchLocalhost)});
//   auto list = HB_TRY(hosts("127.0.0.1:5000"));   // endpoints in trial order
//
// Thread-safety: hosts functions may be called concurrently; endpoints and
// their clients are shared by concurrent requests and never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/remotes/docker/authorizer.h"
#include "faultset/error.h"
#include "pkg/httpclient/http.h"

namespace hullbay::remotes::docker {

// The default registry's name and the host that serves its API.
inline constexpr char kDefaultRegistry[] = "docker.io";
inline constexpr char kDefaultRegistryHost[] = "registry-1.docker.io";

using HostCapabilities = uint8_t;
inline constexpr HostCapabilities HostCapabilityPull = 1;
inline constexpr HostCapabilities HostCapabilityResolve = 2;
inline constexpr HostCapabilities HostCapabilityPush = 4;
inline constexpr HostCapabilities HostCapabilityReferrers = 8;
inline constexpr HostCapabilities HostCapabilityAll = 15;
// Every bit of `t` is set in `c`.
inline bool Has(HostCapabilities c, HostCapabilities t) { return (c & t) == t; }

struct RegistryHost {
  std::shared_ptr<httpclient::Client> Client;  // null: a client with the default transport
  std::shared_ptr<docker::Authorizer> Authorizer;  // null: no authorization
  std::string Host;    // host[:port], no scheme
  std::string Scheme;  // "https" or "http"
  std::string Path;    // API root, normally "/v2"
  HostCapabilities Capabilities = 0;
  httpclient::Header Header;  // sent with every request, keys as written
};

using RegistryHosts = std::function<Result<std::vector<RegistryHost>>(std::string_view host)>;

using HostMatcher = std::function<Result<bool>(std::string_view host)>;
using HostTranslator = std::function<Result<std::string>(std::string_view host)>;

struct RegistryOpts {
  std::shared_ptr<docker::Authorizer> authorizer;
  HostMatcher plainHTTP;
  HostTranslator host;
  std::shared_ptr<httpclient::Client> client;
};
using RegistryOpt = std::function<void(RegistryOpts&)>;
RegistryOpt WithAuthorizer(std::shared_ptr<docker::Authorizer> a);
RegistryOpt WithPlainHTTP(HostMatcher m);
RegistryOpt WithHostTranslator(HostTranslator t);
RegistryOpt WithClient(std::shared_ptr<httpclient::Client> c);

// One endpoint per name: https (or http where the matcher says so), path
// "/v2", every capability; the default registry name is served by its API
// host. A new client with the default transport per call unless one is given.
RegistryHosts ConfigureDefaultRegistries(const std::vector<RegistryOpt>& opts);

Result<bool> MatchAllHosts(std::string_view host);
// Loopback addresses and "localhost", with or without a port; a host
// followed by ":" and nothing is an error.
Result<bool> MatchLocalhost(std::string_view host);
bool IsLocalhost(std::string_view host);

// The transport every endpoint starts from (proxy from the environment,
// 30 s dial and keep-alive, 10 idle connections for 30 s, 10 s TLS
// handshake, 30 s for the response header fields, 5 s expect-continue).
std::shared_ptr<httpclient::Transport> DefaultHTTPTransport(std::optional<httpclient::TLSConfig> tls);

// Retries a request over plain HTTP when the HTTPS attempt met a plain-HTTP
// server, a TLS handshake time-out, or (for a host without an explicit
// port) a refused connection or time-out; remembers the last host that fell
// back and sends its requests over HTTP at once.
httpclient::RoundTripperPtr NewHTTPFallback(httpclient::RoundTripperPtr super);

}  // namespace hullbay::remotes::docker
