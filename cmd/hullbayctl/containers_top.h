// `top CONTAINER [DESCRIPTOR...]`: the processes of a running container as
// podman lists them, seen from inside the container: PIDs from each
// process's NSpid, users and groups named by the container's own
// /etc/passwd and /etc/group (read inside its root, /proc/PID/root).
//
// Default columns: USER PID PPID %CPU ELAPSED TTY TIME COMMAND. The
// descriptors podman knows without running ps in the container: args comm
// etime group hgroup hpid huser nice pcpu pgid pid ppid rgroup rss ruser
// state time tty user vsz.
//
// Thread-safety: called on the main thread of hullbayctl.
#pragma once

#include "cmd/hullbayctl/app.h"

namespace CLI {
class App;
}

namespace hullbay::hullbayctl {

void AddTopCommand(CLI::App& app, Env& env);

}  // namespace hullbay::hullbayctl
