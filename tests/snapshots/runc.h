// Running one process with the real runc on a bundle whose rootfs the test
// mounted: a minimal configuration (proc, a tmpfs /dev, private
// namespaces), a fresh container ID, and the container deleted again when
// the run fails.
#pragma once

#include <random>
#include <string>

#include <fmt/format.h>

#include "pkg/process/process.h"

namespace hullbay::snapshotse2e {

constexpr char kConfig[] = R"({{
  "ociVersion": "1.0.2",
  "process": {{
    "terminal": false,
    "user": {{"uid": 0, "gid": 0}},
    "args": {args},
    "env": ["PATH=/bin"],
    "cwd": "/",
    "noNewPrivileges": true
  }},
  "root": {{"path": "rootfs", "readonly": {readonly}}},
  "hostname": "snapshots-e2e",
  "mounts": [
    {{"destination": "/proc", "type": "proc", "source": "proc"}},
    {{"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755", "size=1m"]}}
  ],
  "linux": {{
    "namespaces": [{{"type": "pid"}}, {{"type": "ipc"}}, {{"type": "uts"}}, {{"type": "mount"}}, {{"type": "network"}}]
  }}
}})";

// Writes bundle/config.json for `args` (a JSON array) and runs it; the
// output of the process, or the failure with runc's output.
inline Result<process::Output> RuncRun(const Context& ctx, const std::string& bundle, const std::string& runc_root,
                                       const std::string& args, bool readonly_root) {
  {
    std::FILE* f = std::fopen((bundle + "/config.json").c_str(), "w");
    if (f == nullptr) return Fail(Error::PathError("open", bundle + "/config.json", errno));
    std::string text = fmt::format(kConfig, fmt::arg("args", args), fmt::arg("readonly", readonly_root));
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::mt19937_64 rng(std::random_device{}());
  std::string id = fmt::format("hb-snap-e2e-{:x}", rng());
  process::Cmd cmd;
  cmd.args = {"runc", "--root", runc_root, "run", "--bundle", bundle, id};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  auto out = process::Run(ctx, cmd);
  if (!out) {
    process::Cmd del;
    del.args = {"runc", "--root", runc_root, "delete", "-f", id};
    del.env = cmd.env;
    (void)process::Run(ctx, del);
  }
  return out;
}

}  // namespace hullbay::snapshotse2e
