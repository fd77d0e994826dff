// attach: hullbayctl's standard output on a running container's output
// until the container exits (hullbayctl exits with its code) or the user
// detaches (ctrl-p ctrl-q unless --detach-keys says otherwise; exit 0,
// the container keeps running). The output is read from the container's
// log file (pkg/logfmt) from its end as it was at the attach, so nothing
// it printed before is repeated; standard error goes to standard error. The signals hullbayctl receives go to the
// container's process (--sig-proxy, the default), its window size to the
// container's terminal. Input is not passed on: a detached container's
// standard input is not kept open by its shim (see docs/cli.md); what is
// typed is read only for the detach keys.
//
// Thread-safety: the command runs on the main thread, with one thread of
// its own that reads the keys.
#pragma once

#include <string>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"

namespace CLI {
class App;
}

namespace hullbay::hullbayctl {

// podman's --detach-keys: a comma-separated sequence of single characters
// ("a") and control keys ("ctrl-a" .. "ctrl-z", "ctrl-@", "ctrl-[",
// "ctrl-\\", "ctrl-]", "ctrl-^", "ctrl-_"); the bytes they send. "" means
// no detaching (an empty sequence).
Result<std::string> ParseDetachKeys(const std::string& keys);

// attach on `parent` (the top level or the `container` noun).
void AddAttachCommand(CLI::App& parent, Env& env);

}  // namespace hullbay::hullbayctl
