// What the container commands (containers*.cc) share: the labels hullbayctl
// keeps on a container, finding a container by its ID, name or a prefix of
// its ID,
// removing one with everything it holds, and the task states.
//
// Thread-safety: plain functions, called on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::client {
class Client;
class Container;
class Task;
}  // namespace hullbay::client

namespace hullbay::hullbayctl {

// The path of the log file of a container started with -d (the restart
// monitor's log URI names the same file).
inline constexpr char kLogPathLabel[] = "hullbay.io/ctl.log-path";
// "true": remove the container once its task has exited (run -d --rm).
inline constexpr char kAutoRemoveLabel[] = "hullbay.io/ctl.auto-remove";
// The default directory of those log files, one directory per namespace;
// HULLBAYCTL_LOG_DIR replaces it.
inline constexpr char kDefaultLogDir[] = "/var/log/hullbayctl";
inline constexpr char kLogDirEnv[] = "HULLBAYCTL_LOG_DIR";

// <log dir>/<namespace>/<id>.log
std::string LogPathFor(const std::string& ns, const std::string& id);

// Labels the system keeps for itself ("hullbay.io/...", "io.hullbay...."),
// not the user's: left out where podman shows a container's labels.
bool IsInternalLabel(const std::string& key);
std::map<std::string, std::string> UserLabels(const std::map<std::string, std::string>& labels);

// True for an ID hullbayctl generated: 64 lower-case hexadecimal digits.
bool IsGeneratedID(const std::string& id);

// The container whose ID or name is `ref` exactly, or else the one
// generated ID that starts with it (container_names.h); otherwise a
// not-found error in podman's
// words (`no container with name or ID "<ref>" found: no such container`),
// and an invalid-argument error when several do.
Result<std::shared_ptr<client::Container>> FindContainer(Env& env, client::Client& c, const std::string& ref);
Error NoSuchContainer(const std::string& ref);

// Removes the container's task (with force: killed first; without, a task
// that has not stopped is refused as the daemon refuses it), the record,
// its snapshot and its log file (when the label names the file LogPathFor
// gives it, nothing else). A remover that races it (the watcher of
// run -d --rm) is no failure: once the container is gone, either way, the
// removal succeeded.
// Runs fn for each reference, printing each failure but the last on its own
// line; the first failure decides the result (as podman reports several at
// once), and one reference fails with its own error.
Result<int> ForEachContainer(const std::vector<std::string>& refs,
                             const std::function<Result<void>(const std::string&)>& fn);
// Marks the container explicitly stopped for the restart monitor (its
// status label too, where it has one), so that a stop or a removal is not
// undone by a restart.
Result<void> MarkStopped(const Context& ctx, client::Container& ctr);
Result<void> RemoveContainer(const Context& ctx, client::Client& c, client::Container& ctr, bool force);

// Kills the task with `sig` and, when it has not exited after `grace`,
// with SIGKILL; the exit code.
// on_kill, when given, is called before SIGKILL follows a signal that did
// not end the task within the grace time.
Result<uint32_t> StopTask(const Context& ctx, client::Task& task, int sig, std::chrono::nanoseconds grace,
                          const std::function<void()>& on_kill = nullptr);

// A signal by name ("TERM", "SIGTERM", "kill") or number, as podman takes
// it ("-INT", "-9" too); run_options.cc.
Result<int> ParseSignal(const std::string& s);

// The exit code podman gives when a process cannot be started: 127 for a
// command that is not found, 126 for one that cannot be run, else 125.
int StartFailureCode(const Error& err);

// Commands of the other files.
void AddRunCommands(CLI::App& app, Env& env);     // containers_run.cc: run, create, start, exec
void AddManageCommands(CLI::App& app, Env& env);  // containers_manage.cc: the rest

}  // namespace hullbay::hullbayctl
