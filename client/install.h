// Installing an image's programs on the host: Client::Install unpacks the
// files directly under "bin" (and, when asked, "lib") of every layer of the
// image's manifest for the client's platform into a host directory.
//
//   HB_CHECK(c->Install(ctx, *img, {client::WithInstallLibs(), client::WithInstallPath("/opt/tools")}));
//
// Without a path the directory is the one the daemon's "opt" plug-in
// exports, whose "bin" and "lib" the daemon searches for programs. Entries
// land strictly inside the directory (links on the way are resolved inside
// it). Install only adds: whiteouts of the layers are not carried out, and
// without WithInstallReplace an entry that already exists fails the install
// with "cannot replace <entry> in <dir>", leaving what was written before.
// The host decides who owns and may run what is installed: files belong to
// the installing user, set-user-ID and set-group-ID bits, write permission
// for group and others and extended attributes (file capabilities) are
// dropped, and device nodes and FIFOs are not created.
//
// Thread-safety: options are plain values of one call.
#pragma once

#include <string>

#include "client/client.h"

namespace hullbay::client {

struct InstallConfig {
  // Also the files directly under "lib".
  bool Libs = false;
  // Overwrite files that exist already.
  bool Replace = false;
  // Target directory; empty: the daemon's "opt" directory.
  std::string Path;
};

InstallOpts WithInstallLibs();
InstallOpts WithInstallReplace();
InstallOpts WithInstallPath(std::string path);

}  // namespace hullbay::client
