// The container verbs of containers_verbs.cc (restart, rename) and what
// other verbs borrow from them: the containers `--all` means, and the
// `--ignore` of a reference that names no container.
//
// Thread-safety: plain functions, called on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"

namespace CLI {
class App;
}
namespace hullbay::client {
class Client;
}

namespace hullbay::hullbayctl {

// The IDs of the namespace's containers; with running_only, of those whose
// task has not stopped (running, paused, being created).
Result<std::vector<std::string>> ContainerIDs(Env& env, client::Client& c, bool running_only);
// The IDs of the containers whose task's status (client::kStatus...; ""
// for a container without a task) `want` accepts.
Result<std::vector<std::string>> ContainerIDsWhere(Env& env, client::Client& c,
                                                   const std::function<bool(const std::string&)>& want);

// The references a verb acts on: `refs` and the IDs the files of --cidfile
// hold, or with `all` every container (running ones with running_only);
// podman's "no arguments are needed with --all" when both are given, "you
// must provide at least one name or id" when neither.
Result<std::vector<std::string>> ContainersToActOn(Env& env, client::Client& c, const std::vector<std::string>& refs,
                                                   bool all, bool running_only,
                                                   const std::vector<std::string>& cidfiles = {});

// Starts a container as `start` does (its output to its log file) and
// prints `ref`; containers_run.cc.
Result<int> StartContainer(Env& env, client::Client& c, const std::string& ref);

// restart and rename, on `parent` (the top level or the `container` noun).
void AddVerbCommands(CLI::App& parent, Env& env);

}  // namespace hullbay::hullbayctl
