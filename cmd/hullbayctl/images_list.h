// `images` (`images ls`) as podman prints it: a row per repository and tag
// (REPOSITORY, TAG, IMAGE ID, CREATED, SIZE), `-q` for the image IDs, and
// `--format json` with podman's keys, one object per image.
//
// An image's ID is the digest of its configuration for this platform; its
// creation time is the configuration's own "created"; its size is what its
// layers unpacked to in the daemon's snapshotter (the compressed content's
// size when it is not unpacked). A record named by digest alone
// ("repo@sha256:...") makes a row "<none>" only when no tagged record of
// the same repository is the same image.
//
// Thread-safety: called on the main thread of hullbayctl.
#pragma once

#include <memory>
#include <string>

#include "cmd/hullbayctl/app.h"

namespace CLI {
class App;
}

namespace hullbay::hullbayctl {

struct ImageListOptions {
  std::string format;  // "", "table" or "json"
  bool quiet = false;
  bool digests = false;
  bool no_trunc = false;
  bool all = false;  // accepted: there are no intermediate images to hide
  bool names = false;  // every record's name, one a line (for completion)
};

// The options of the listing on cmd (`images` and `images ls` share them).
void AddImageListOptions(CLI::App* cmd, const std::shared_ptr<ImageListOptions>& o);
Result<int> ListImages(Env& env, const ImageListOptions& o);

}  // namespace hullbay::hullbayctl
