// The runtime-interface plug-in's service: runtime.v1.RuntimeService and
// runtime.v1.ImageService over the daemon's own services (a client library
// handle on the in-process services), every object in one namespace.
//
// Images: the image ID is the config digest of the host platform's
// manifest; every record whose target resolves to that config is one image
// (its names are the repo tags, the "@digest" names its repo digests).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cri/runtime/v1/api.pb.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::client {
class Client;
}

namespace hullbay::cri {

// The plug-in's configuration section.
struct Config {
  std::string ns = "k8s.io";
  // Imported from the pause program built with the daemon when missing.
  std::string pause_image = "localhost/hullbay/pause:1";
  // Pod log directories must lie inside it.
  std::string pod_log_root = "/var/log/pods";
  std::string cgroup_driver = "cgroupfs";
  std::string snapshotter = "overlayfs";
  // A registry hosts directory (hosts.toml per registry); empty: none.
  std::string registry_config_path;
  // The pause program imported as the pause image; empty: "hullbay-pause"
  // beside the daemon.
  std::string pause_binary;
  // A socket of the plug-in's own besides the daemon's; empty: none.
  std::string socket;
  // Longer lines of output are cut into partial log lines of this size.
  int64_t max_log_line_size = 16 * 1024;
  // Set by the plug-in: the daemon's root (for ImageFsInfo), the plug-in's
  // own root and state directories.
  std::string daemon_root;
  std::string root_dir;
  std::string state_dir;
};

// One image as the interface sees it.
struct ImageEntry {
  std::string id;                  // the config digest
  std::vector<std::string> names;  // its records' names
  std::string target;              // the first record's target digest
};

class ImageService {
 public:
  ImageService(Config cfg, std::shared_ptr<client::Client> c);

  Result<runtime::v1::PullImageResponse> Pull(const Context& ctx, const runtime::v1::PullImageRequest& req);
  Result<runtime::v1::ImageStatusResponse> Status(const Context& ctx, const runtime::v1::ImageStatusRequest& req);
  Result<runtime::v1::ListImagesResponse> List(const Context& ctx, const runtime::v1::ListImagesRequest& req);
  Result<runtime::v1::RemoveImageResponse> Remove(const Context& ctx, const runtime::v1::RemoveImageRequest& req);
  Result<runtime::v1::ImageFsInfoResponse> FsInfo(const Context& ctx);

  // The image a reference or ID names; nothing when none does.
  Result<std::optional<ImageEntry>> Find(const Context& ctx, const std::string& ref);
  // The interface's message of an image.
  Result<runtime::v1::Image> ToCRI(const Context& ctx, const ImageEntry& e);
  const Config& config() const { return cfg_; }

 private:
  Result<std::vector<ImageEntry>> all(const Context& ctx);
  Result<std::string> configDigest(const Context& ctx, const std::string& name, const std::string& target);

  const Config cfg_;                         // constant after construction
  const std::shared_ptr<client::Client> c_;  // constant after construction
  std::mutex mu_;
  std::map<std::string, std::string> config_of_;  // target digest -> config digest; guarded by mu_
};

// "busybox" -> "docker.io/library/busybox:latest"; an invalid reference is
// an invalid argument.
Result<std::string> NormalizeImageRef(const std::string& ref);

}  // namespace hullbay::cri
