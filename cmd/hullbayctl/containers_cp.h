// cp: files and directories between a container and the host (either way,
// or from one container to another), and tar streams on standard input and
// output, with podman's rules for what lands where:
//
//   hullbayctl cp web:/etc/nginx/nginx.conf ./           # a file out
//   hullbayctl cp ./site/. web:/usr/share/html           # a directory's contents in
//   hullbayctl cp web:/var/log - | tar -t                # a tar stream out
//
// Every path inside a container is resolved inside its root, symbolic links
// included (openat2 with RESOLVE_IN_ROOT): a link such as /etc/x ->
// /../../host leads to the container's own /host, never out of it. A
// running container's root is the one its first process sees
// (/proc/PID/root, its own mounts included, so that what is copied in is
// there at once); a stopped one's snapshot is mounted in a mount namespace
// of hullbayctl's own, which ends with it.
//
// Thread-safety: the command runs on the main thread (the mount namespace
// of a stopped container is that thread's).
#pragma once

#include <string>

#include "cmd/hullbayctl/app.h"

namespace CLI {
class App;
}

namespace hullbay::hullbayctl {

// One side of a copy as podman reads it: "-" a tar stream (standard input
// or output); a path that begins with "/" or "." is the host's, also with
// a ":" in it ("./a:b"); "NAME:PATH" is PATH in container NAME (relative to
// its root: "web:etc" is "web:/etc"); anything else is a host path.
struct CopyLocation {
  bool stream = false;
  std::string container;  // empty: the host
  std::string path;
};
CopyLocation ParseCopyLocation(const std::string& arg);

// cp on `parent` (the top level or the `container` noun).
void AddCpCommand(CLI::App& parent, Env& env);

}  // namespace hullbay::hullbayctl
