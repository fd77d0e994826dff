// OCIRegistry: the transfer object for an image reference in a registry.
// As a source it resolves and fetches (a pull); as a destination it pushes.
//
//   transferregistry::OCIRegistry src("127.0.0.1:5000/busybox:v1",
//                                     {transferregistry::WithDefaultScheme("http")});
//   transferimage::ImageStore dst("127.0.0.1:5000/busybox:v1", {}, {transferimage::WithUnpack(host, "")});
//   HB_CHECK(t->Transfer(ctx, &src, &dst));
//
// On the client, MarshalAny sends the reference and the resolver settings;
// with a credential helper it opens a "creds-" stream and answers the
// daemon's requests for credentials on it (a helper that fails is answered
// with no credentials at once, so the daemon's request ends with the
// registry's own refusal). On the daemon, UnmarshalAny builds a registry
// resolver over the hosts directory named in the message; a pull accepts
// that directory only inside the configured registry hosts directory
// (HostDir). A credentials request waits at most CredentialsTimeout for
// the client's answer, and no longer than the transfer's request.
//
// With WithHTTPDebug or WithHTTPTrace the daemon dumps the resolver's HTTP
// requests and answers (credentials left out), or logs its name lookups
// and connections; with WithClientStream as well, the dump comes back to
// the client over an "http-debug-logs" stream and is written into the
// given writer, which is closed when the daemon ends the stream (when the
// transfer's request ends). Without a stream the dump goes to the daemon's
// log at info level.
//
// RegisterTypes adds the type-registry row of OCIRegistry.
//
// Thread-safety: an object serves one transfer; its credential requests are
// serialised on the auth stream.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/streaming/streaming.h"
#include "core/transfer/transfer.h"

namespace hullbay::remotes {
class Resolver;
}  // namespace hullbay::remotes

namespace hullbay::transferregistry {

struct Credentials {
  std::string Host;
  std::string Username;
  std::string Secret;  // a password or a refresh token
  std::string Header;  // a whole authorization header value
};

class CredentialHelper {
 public:
  virtual ~CredentialHelper() = default;
  virtual Result<Credentials> GetCredentials(const Context& ctx, const std::string& ref, const std::string& host) = 0;
};

class OCIRegistry;
using Opt = std::function<void(OCIRegistry&)>;
Opt WithCredentials(std::shared_ptr<CredentialHelper> c);
Opt WithHeaders(std::map<std::string, std::vector<std::string>> h);
Opt WithHostDir(std::string dir);
Opt WithDefaultScheme(std::string scheme);
Opt WithHTTPDebug();
Opt WithHTTPTrace();
Opt WithClientStream(std::shared_ptr<transfer::WriteCloser> w);

// How long the daemon waits for a client's answer to a credentials request.
std::chrono::nanoseconds CredentialsTimeout();
// Test hook: a shorter bound until the returned object goes.
class ScopedCredentialsTimeout {
 public:
  explicit ScopedCredentialsTimeout(std::chrono::nanoseconds d);
  ~ScopedCredentialsTimeout();

 private:
  std::chrono::nanoseconds prev_;
};

class OCIRegistry final : public transfer::Object,
                          public transfer::Stringer,
                          public transfer::ImageFetcher,
                          public transfer::ImageResolverOptionSetter,
                          public transfer::ImagePusher,
                          public transfer::HostDirSource,
                          public streaming::StreamMarshaler,
                          public streaming::StreamUnmarshaler {
 public:
  OCIRegistry() = default;
  explicit OCIRegistry(std::string reference, const std::vector<Opt>& opts = {});
  ~OCIRegistry() override;

  std::string String() const override { return "OCI Registry (" + reference_ + ")"; }
  const std::string& Image() const { return reference_; }
  // The hosts directory the message named (daemon side), or empty.
  const std::string& HostDir() const override { return hostDir_; }

  Result<std::pair<std::string, oci::Descriptor>> Resolve(const Context& ctx) override;
  void SetResolverOptions(const std::vector<transfer::ImageResolverOption>& opts) override;
  Result<std::shared_ptr<remotes::Fetcher>> Fetcher(const Context& ctx, const std::string& name) override;
  Result<std::shared_ptr<remotes::Pusher>> Pusher(const Context& ctx, const oci::Descriptor& desc) override;

  Result<anykind::Any> MarshalAny(const Context& ctx, streaming::StreamCreator& sc) override;
  // In the daemon, for a caller that holds the credentials itself (a
  // plug-in serving a pull request): builds the resolver at once, as
  // UnmarshalAny does from a message, over the hosts directory `host_dir`
  // (empty: none) with `creds` (null: anonymous) asked per host.
  using HostCredentials = std::function<Result<Credentials>(std::string_view host)>;
  void ResolveInProcess(const Context& ctx, const std::string& host_dir, HostCredentials creds);
  Result<void> UnmarshalAny(const Context& ctx, streaming::StreamGetter& sg, const anykind::Any& a) override;

 private:
  friend Opt WithCredentials(std::shared_ptr<CredentialHelper> c);
  friend Opt WithHeaders(std::map<std::string, std::vector<std::string>> h);
  friend Opt WithHostDir(std::string dir);
  friend Opt WithDefaultScheme(std::string scheme);
  friend Opt WithHTTPDebug();
  friend Opt WithHTTPTrace();
  friend Opt WithClientStream(std::shared_ptr<transfer::WriteCloser> w);
  struct debugSink;
Opt WithHTTPDebug();
Opt WithHTTPTrace();
Opt WithClientStream(std::shared_ptr<transfer::WriteCloser> w);

  std::string reference_;
  std::optional<std::map<std::string, std::vector<std::string>>> headers_;
  std::shared_ptr<CredentialHelper> creds_;
  std::shared_ptr<remotes::Resolver> resolver_;
  std::string hostDir_;
  std::string defaultScheme_;
  bool httpDebug_ = false;
  bool httpTrace_ = false;
  std::shared_ptr<transfer::WriteCloser> localStream_;  // client side
  // Daemon side: where the dump goes; closed when the request ends or the
  // object goes, whichever comes first.
  std::shared_ptr<debugSink> debugSink_;
};

// Adds the type-registry row (once per process).
void RegisterTypes();

}  // namespace hullbay::transferregistry
