// The registry resolver: references to root descriptors over the registry
// HTTP API, against the endpoints a hosts function names.
//
//   auto hosts = HB_TRY(...);   // e.g. config::ConfigureHosts(ctx, opts)
//   auto resolver = docker::NewResolver({.Hosts = hosts});
//   remotes::Resolved r = HB_TRY(resolver->Resolve(ctx, "127.0.0.1:5000/app:v1"));
//
// Resolve asks each endpoint that may resolve with HEAD (a GET only when
// the answer lacks a digest or a length), trusts the digest header only for
// tags, refuses manifests larger than MaxManifestSize, and reports the most
// telling error when every endpoint fails.
//
// Thread-safety: a resolver may be used from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/remotes/docker/registry.h"
#include "core/remotes/resolver.h"
#include "pkg/digest/digest.h"
#include "pkg/oci/descriptor.h"
#include "pkg/reference/reference.h"

namespace hullbay::remotes::docker {

class StatusTracker;

// What a registry's warning was about.
struct WarningSource {
  reference::Spec Ref;
  std::optional<oci::Descriptor> Desc;
  std::optional<digest::Digest> Digest;
};

// Receives the texts of registries' "Warning: 299 - "..."" header fields.
// Called from any thread.
class WarningHandler {
 public:
  virtual ~WarningHandler() = default;
  virtual void Warn(const Context& ctx, const WarningSource& source, const std::string& text) = 0;
};

struct ResolverOptions {
  RegistryHosts Hosts;  // when empty, built from the fields below
  std::optional<httpclient::Header> Headers;
  // Push progress per ingest reference; an in-memory one when absent.
  std::shared_ptr<StatusTracker> Tracker;
  std::shared_ptr<docker::WarningHandler> WarningHandler;
  // Used only without Hosts.
  std::shared_ptr<docker::Authorizer> Authorizer;
  CredentialsFunc Credentials;
  HostTranslator Host;
  bool PlainHTTP = false;
  std::shared_ptr<httpclient::Client> Client;
};

std::shared_ptr<remotes::Resolver> NewResolver(ResolverOptions options);

// The largest manifest a resolve accepts (remotes::MaxManifestSize).
using remotes::MaxManifestSize;

// The media type registries use for schema 1 manifests served as
// "text/plain".
inline constexpr char kMediaTypeDockerSchema1SignedManifest[] =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";

}  // namespace hullbay::remotes::docker
