// Plug-in "io.hullbay.transfer.v1.local": the daemon's local transfer
// service, built from the plug-in's configuration table:
//
//   [plugins."io.hullbay.transfer.v1.local"]
//     max_concurrent_downloads = 3
//     concurrent_layer_fetch_buffer = 0
//     max_concurrent_uploaded_layers = 3
//     check_platform_supported = false
//     config_path = ""
//     max_concurrent_unpacks = 1
//     foreign_layer_hosts = []
//     [[plugins."io.hullbay.transfer.v1.local".unpack_config]]
//       platform = "linux/amd64"
//       snapshotter = "overlayfs"
//       differ = "walking"
//
// Without an unpack_config list the two default targets apply (overlayfs
// with the walking differ; the optional EROFS target, skipped where there
// is no EROFS snapshotter); an empty list means no unpack targets.
//
// Thread-safety: the configuration is decoded once at start-up; the
// service answers concurrent transfers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/transfer/local/local.h"
#include "plugin/config_record.h"
#include "plugin/plugin.h"

namespace hullbay::transferplugin {

inline constexpr char kPluginID[] = "local";

struct UnpackConfiguration : plugin::ConfigRecord {
  std::string platform;
  std::string snapshotter;
  std::string differ;
  std::string config_type;
  std::vector<std::string> layer_types;
  bool optional = false;
  void Fields(plugin::ConfigFields& f) override;
};

struct Config : plugin::ConfigRecord {
  int64_t max_concurrent_downloads = 3;
  int64_t concurrent_layer_fetch_buffer = 0;
  int64_t max_concurrent_uploaded_layers = 3;
  bool check_platform_supported = false;
  std::vector<std::shared_ptr<plugin::ConfigRecord>> unpack_config;  // of UnpackConfiguration
  std::string config_path;
  int64_t max_concurrent_unpacks = 1;
  // Hosts whose foreign layers a pull may fetch.
  std::vector<std::string> foreign_layer_hosts;

  Config();
  void Fields(plugin::ConfigFields& f) override;
};

// The two default unpack targets.
std::vector<std::shared_ptr<plugin::ConfigRecord>> defaultUnpackConfig();

// Appends the configured unpack targets to cfg.UnpackPlatforms.
Result<void> configureUnpackPlatforms(plugin::InitContext& ic, const Config& config, local::TransferConfig& cfg);

}  // namespace hullbay::transferplugin
