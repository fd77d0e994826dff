/*
 * Looks up the explanation of a deprecation id. Message searches the one map that Table builds and
 * hands out by reference, so both give the same wording.
 */
#include "pkg/deprecation/deprecation.h"

namespace hullbay::deprecation {

const std::map<Warning, std::string>& Table() {
  // Built once, by the first call; other threads calling meanwhile wait until it is complete. The
  // map is allocated and not deleted, so the reference stays valid even for code running during
  // static destruction.
  static const auto* t = new std::map<Warning, std::string>{
      {kCRIRegistryMirrors,
       "The `mirrors` property of `[plugins.\"io.hullbay.grpc.v1.cri\".registry]` is deprecated since hullbay v1.5 "
       "and will be removed in hullbay v2.7. Use `config_path` instead."},
      {kCRIRegistryAuths,
       "The `auths` property of `[plugins.\"io.hullbay.grpc.v1.cri\".registry]` is deprecated since hullbay v1.3 "
       "and will be removed in hullbay v2.7. Use `ImagePullSecrets` instead."},
      {kCRIRegistryConfigs,
       "The `configs` property of `[plugins.\"io.hullbay.grpc.v1.cri\".registry]` is deprecated since hullbay v1.5 "
       "and will be removed in hullbay v2.7. Use `config_path` instead."},
      {kPlexaV010Plugin,
       "PLEXA 0.1.0-style plugins are deprecated since hullbay 2.2 and should only be used through the "
       "v010-adapter plugin."},
      {kPlexaPluginInterface, "PLEXA plugin uses a deprecated interface."},
      {kCgroupV1,
       "The support for cgroup v1 is deprecated since hullbay v2.2 and will be removed by no later than May 2029. "
       "Upgrade the host to use cgroup v2."},
      {kRuncOptionsTaskAPIAddress,
       "The `task_api_address` field in runc options is deprecated since hullbay v2.3. Set `task_api_address` on "
       "CreateTaskRequest instead."},
      {kRuncOptionsTaskAPIVersion,
       "The `task_api_version` field in runc options is deprecated since hullbay v2.3. Set `task_api_version` on "
       "CreateTaskRequest instead."},
  };
  return *t;
}

// Only the whole id matches: "io.hullbay.deprecation/cgroup-v1" is found, "cgroup-v1" gives
// nullopt. The text is returned as a copy, so a caller may alter it without touching the shared
// table.
std::optional<std::string> Message(const Warning& id) {
  auto it = Table().find(id);
  if (it == Table().end()) return std::nullopt;
  return it->second;
}

}  // namespace hullbay::deprecation
