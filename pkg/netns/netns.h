// netns: persistent network namespaces, kept alive by a bind mount on a file
// of ours (the way `ip netns add` keeps them under /run/netns), entered on a
// dedicated thread, and removed again.
//
//   std::string path = HB_TRY(netns::Create("/run/hullbay/netns", id));
//   HB_CHECK(netns::RunIn(path, [] -> Result<void> { ... bring lo up ... }));
//   HB_CHECK(netns::Remove(path));
//
// Needs CAP_SYS_ADMIN. Create makes `dir` a mount point of its own with
// shared propagation, as ip-netns does for /run/netns (bound on itself when
// it is not a mount point yet, then made shared), so that the unmounting of
// a namespace file inside it reaches every mount namespace that copied it
// (a container's), which then does not keep the namespace alive.
//
// Thread-safety: every function may be called from any thread; RunIn never
// changes the namespace of the calling thread.
#pragma once

#include <functional>
#include <string>

#include "faultset/error.h"

namespace hullbay::netns {

// A new network namespace bind-mounted on dir/name (a new empty file);
// returns that path. `name` must be one path component. AlreadyExists when
// the file exists. Nothing is left behind on failure.
Result<std::string> Create(const std::string& dir, const std::string& name);
// Unmounts (MNT_DETACH) and unlinks `path`. Success when it is already gone
// or was never mounted.
Result<void> Remove(const std::string& path);
// Runs `fn` on a new thread that has entered the namespace at `path`
// (setns), and waits for it; fn's result. The thread ends with fn, so the
// caller's threads never change namespace.
Result<void> RunIn(const std::string& path, const std::function<Result<void>()>& fn);
// True when `path` is a network namespace file (a bind-mounted nsfs file
// or /proc/PID/ns/net).
bool IsNetns(const std::string& path);

}  // namespace hullbay::netns
