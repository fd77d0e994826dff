// config: per-registry endpoints from a hosts directory.
//
//   <root>/<registry>/hosts.toml
//     server = "https://registry.example"          # tried last
//     [host."https://mirror.example"]             # tried first, in file order
//       capabilities = ["pull", "resolve"]
//       ca = "ca.pem"                              # relative to the directory
//       client = [["client.cert", "client.key"]]
//       skip_verify = false
//       override_path = false
//       dial_timeout = "5s"
//       [host."https://mirror.example".header]
//         x-custom = "v"
//
// A directory without "hosts.toml" (or whose file does not decode) is read
// for loose certificate files instead: "*.crt" are trusted roots, "*.cert"
// (with "*.key" beside) client key pairs.
//
//   auto hosts = config::ConfigureHosts(ctx, {.HostDir = config::HostDirFromRoot("/etc/hullbay/certs.d")});
//   auto resolver = docker::NewResolver({.Hosts = hosts});
//
// Nothing is cached: every call of the hosts function reads the files again
// and builds new clients and authorizers.
//
// Thread-safety: the hosts function may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/remotes/docker/authorizer.h"
#include "core/remotes/docker/registry.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/httpclient/http.h"

namespace hullbay::remotes::docker::config {

using UpdateClientFunc = std::function<Result<void>(httpclient::Client& client)>;
using HostDirFunc = std::function<Result<std::string>(std::string_view host)>;

struct HostOptions {
  HostDirFunc HostDir;
  CredentialsFunc Credentials;
  std::optional<httpclient::TLSConfig> DefaultTLS;
  std::string DefaultScheme;
  UpdateClientFunc UpdateClient;
  std::vector<AuthorizerOpt> AuthorizerOpts;
};

RegistryHosts ConfigureHosts(const Context& ctx, HostOptions options);

// The first of <root>/<host with its last ":" as "_" and a "_" appended>,
// <root>/<host>, <root>/_default that exists; the not-found kind otherwise.
HostDirFunc HostDirFromRoot(std::string root);

// ---- The pieces, exposed for tests ----

struct HostConfig {
  std::string scheme;
  std::string host;
  std::string path;
  HostCapabilities capabilities = 0;
  std::vector<std::string> caCerts;
  std::vector<std::pair<std::string, std::string>> clientPairs;
  std::optional<bool> skipVerify;
  std::optional<std::chrono::nanoseconds> dialTimeout;
  std::optional<httpclient::Header> header;
};

std::vector<std::string> hostPaths(std::string_view root, std::string_view host);
std::string hostDirectory(std::string_view host);
Result<std::vector<HostConfig>> loadHostDir(const Context& ctx, const std::string& dir);
Result<std::vector<HostConfig>> loadCertFiles(const Context& ctx, const std::string& dir);
Result<std::vector<HostConfig>> parseHostsFile(const std::string& dir, std::string_view data);
// The endpoint names of the "[host.NAME]" table headers in file order.
std::vector<std::string> getSortedHosts(std::string_view data);
Result<void> updateTLSConfigFromHost(httpclient::TLSConfig& tls, const HostConfig& host);

}  // namespace hullbay::remotes::docker::config
