// The resolver's implementation type, shared by the fetcher and pusher.
// Internal to the registry client.
#pragma once

#include <memory>

#include "core/remotes/docker/request.h"
#include "core/remotes/docker/resolver.h"

namespace hullbay::remotes::docker {

class DockerResolver : public remotes::Resolver {
 public:
  DockerResolver(RegistryHosts hosts, httpclient::Header header, httpclient::Header resolve_header,
                 std::shared_ptr<WarningHandler> warning_handler);

  Result<remotes::Resolved> Resolve(const Context& ctx, const std::string& ref) override;

  Result<DockerBase> resolveDockerBase(const std::string& ref) const;
  Result<DockerBase> base(const reference::Spec& spec) const;

 private:
  RegistryHosts hosts_;
  std::shared_ptr<const httpclient::Header> header_;  // constant after construction
  httpclient::Header resolve_header_;
  std::shared_ptr<WarningHandler> warning_handler_;
};

}  // namespace hullbay::remotes::docker
