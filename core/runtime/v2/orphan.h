// Shims a start action left running although its answer was of no use.
//
// A start action that prints something we cannot decode or reach may still
// have started a long-running shim. Nothing names it, but it runs in the
// task's bundle (the start action's working directory, which its children
// inherit) and it listens on a unix socket. Each such process is asked to
// shut down through that socket; one that cannot be asked is killed, since
// nobody could have reached it either.
//
// Shims whose bundle is gone altogether and that nothing knows any more
// (StopShimsWithoutBundle) are found through the socket directory instead,
// and stopped with what they run.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/v2/connection.h"
#include "pkg/context/context.h"

namespace hullbay::runtime::v2 {

// Processes whose working directory is dir, then their listening unix socket
// paths (abstract names start with "@"), in the order of their lowest
// descriptor.
std::vector<int> ProcessesInDir(const std::string& dir);
std::vector<std::string> ListeningUnixSockets(int pid);

// Shuts down every process running in bundle_path as described above
// (except our own descendants: actions we run, such as a delete action, and
// what they run, such as its runc); the shut-down request goes over ferrow
// (task API v3), dialled by dialer. `why` completes the log lines ("shut
// down a shim <why>"). Each request takes at most the shutdown time-out;
// once ctx has ended, nothing is asked and each process is killed. Returns
// the number of processes that were found.
int StopOrphanShims(const Context& ctx, const std::string& id, const std::string& bundle_path,
                    const ShimDialer& dialer, std::string_view why = "whose start answer could not be used");

// Stops the shims whose bundle is gone: processes that listen on a unix
// socket directly in socket_dir while their working directory has been
// removed (a shim runs in its bundle, the first of its group's), and that
// nobody knows any more. A shim serving a group runs on in its removed
// first bundle while it serves the others, so one is left alone when a
// bundle of its namespace directory (the removed bundle's parent, whoever's
// state that is) names one of its sockets in its bootstrap.json or address
// file, and when its -address is another daemon's than own_address (our
// own gRPC address) and that daemon accepts connections: such a daemon's
// own start judges it. A process whose working directory still exists is
// never touched, whoever started it.
//
// No daemon holds the record of the others and no call can find them
// again, so each is stopped as a reboot would stop it, together with
// everything it runs: its descendants (the containers' processes, which it
// reaps) are killed, a paused container's group thawed first, again and
// again until none runs; only then is the shim killed, the containers'
// cgroups removed and its stale socket files removed. Each one is logged
// once at warning level with its namespace, ID and pids. The shims are
// stopped side by side by a few threads; once ctx has ended no further
// shim is taken up, and a shim whose descendants still run then is not
// killed: either is left running as it is, logged, for the next sweep
// (killing it would leave what it runs to pid 1, where nothing finds it).
// The sweep ends with one info entry of its counts. Returns the number of
// leaked shims found.
int StopShimsWithoutBundle(const Context& ctx, const std::string& socket_dir, const std::string& own_address = "");

}  // namespace hullbay::runtime::v2
