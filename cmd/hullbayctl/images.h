// The image commands (pull, push, images, tag, import, export) and what
// other commands take from them: `run` pulls a missing image with PullImage.
//
//   PullOptions o{.ref = "busybox:1"};
//   auto img = HB_TRY(PullImage(env, o));   // progress on stderr
//
// Thread-safety: called on the main thread of hullbayctl.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"

namespace hullbay::client {
class Image;
}

namespace hullbay::hullbayctl {

struct PullOptions {
  std::string ref;
  // Platform specifiers ("linux/arm64"); none: the host's.
  std::vector<std::string> platforms;
  bool all_platforms = false;
  // "USER" (the password is asked for on the terminal, without echo, or
  // read from standard input with password_stdin) or "USER:PASSWORD".
  std::string user;
  bool password_stdin = false;
  // A hosts directory ("hosts.toml" per registry) inside the daemon's
  // configured registry configuration path.
  std::string hosts_dir;
  // Empty: the daemon's choice.
  std::string snapshotter;
  bool unpack = true;
  // No progress.
  bool quiet = false;
};

// Pulls through the daemon's transfer service, with the progress display
// on standard error unless quiet; an interrupt (Env's context cancelled)
// cancels the transfer. The image handle of the record made; ImageNotFound
// when the registry has no such image.
Result<std::shared_ptr<client::Image>> PullImage(Env& env, const PullOptions& o);

// The name of the record that a reference as people write it names
// ("busybox" is "docker.io/library/busybox:latest").
Result<std::string> NormalizeImageName(const std::string& ref);

// The name `tag` gives an image: a reference without a registry gets
// "localhost/" ("myapp" is "localhost/myapp:latest"), one with a registry
// is normalised.
Result<std::string> LocalImageName(const std::string& ref);

// "image \"busybox:1\" not found" (kind not found): what every command
// says of an image that is not there, naming it as it was given.
Error ImageNotFound(const std::string& ref);

// The image a reference names: the record of that exact name, else (for a
// name without a registry) the local one LocalImageName makes, else that of
// its normalised name, else one record (the first by name) of the image
// whose ID starts with it; ImageNotFound(ref) when there is none.
Result<std::shared_ptr<client::Image>> FindImage(Env& env, const std::string& ref);

// An image's ID as `images` shows it: the hex of its configuration's
// digest for this platform (of its target's when it has none here).
std::string ImageID(Env& env, client::Image& img);

// Every record of the image whose ID starts with `ref` (hex, "sha256:"
// optional), sorted by name; none when no ID does or `ref` is no hex;
// InvalidArgument when the IDs of several images do.
Result<std::vector<std::shared_ptr<client::Image>>> FindImagesByID(Env& env, const std::string& ref);

}  // namespace hullbay::hullbayctl
