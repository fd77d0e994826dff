// The resolver's implementation type, shared by the fetcher and pusher.
// Internal to the registry client.
#pragma once

#include <memory>

#include "core/remotes/docker/request.h"
#include "core/remotes/docker/resolver.h"

namespace hullbay::remotes::docker {

class DockerResolver : public remotes::ResolverWithOptions {
 public:
  DockerResolver(RegistryHosts hosts, httpclient::Header header, httpclient::Header resolve_header,
                 std::shared_ptr<WarningHandler> warning_handler, std::shared_ptr<StatusTracker> tracker);

  Result<remotes::Resolved> Resolve(const Context& ctx, const std::string& ref) override;
  Result<std::shared_ptr<remotes::Fetcher>> Fetcher(const Context& ctx, const std::string& ref) override;
  Result<std::shared_ptr<remotes::Pusher>> Pusher(const Context& ctx, const std::string& ref) override;
  void SetOptions(const remotes::DownloadOptions& opts) override { options_ = opts; }

  Result<DockerBase> resolveDockerBase(const std::string& ref) const;
  Result<DockerBase> base(const reference::Spec& spec) const;

 private:
  // Appends the resolve header fields ("Accept") to a resolve request.
  void addResolveHeader(Request& req) const;

  RegistryHosts hosts_;
  std::shared_ptr<const httpclient::Header> header_;  // constant after construction
  httpclient::Header resolve_header_;
  std::shared_ptr<WarningHandler> warning_handler_;
  remotes::DownloadOptions options_;
  std::shared_ptr<StatusTracker> tracker_;
};

}  // namespace hullbay::remotes::docker
