// restart and rename, and the containers `--all` means for stop, kill and
// restart.
#include "cmd/hullbayctl/containers_verbs.h"

#include <signal.h>

#include <iostream>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/container_names.h"
#include "core/containers/containers.h"
#include "cmd/hullbayctl/output.h"
#include "cmd/hullbayctl/run_options.h"

namespace hullbay::hullbayctl {

// Chooses the containers a command acts on and implements restart and rename. ContainersToActOn
// turns either explicit references and ID files or a request for all into one list, using
// ContainerIDs and ContainerIDsWhere for the latter. Restart hands that list to ForEachContainer,
// which gets restartOne to stop and then start a container. Rename works under the name lock, from
// a single listing of the containers. AddVerbCommands only registers the options and stores the
// action in Env.
Result<std::vector<std::string>> ContainerIDsWhere(Env& env, client::Client& c,
                                                   const std::function<bool(const std::string&)>& want) {
  auto store = HB_TRY(c.ContainerService());
  auto all = HB_TRY(store->List(env.Ctx()));
  std::vector<std::string> ids;
  for (const auto& rec : all) {
    // Stays empty when the container has no task, or when the task disappears between being found
    // and being asked for its status. The predicate therefore has to handle an empty string.
    std::string status;
    auto ctr = c.LoadContainer(env.Ctx(), rec.ID);
    if (!ctr) continue;  // removed meanwhile
    auto task = (*ctr)->Task(env.Ctx(), nullptr);
    if (task) {
      auto st = (*task)->Status(env.Ctx());
      if (st) {
        status = st->Status;
      } else if (!faultset::IsNotFound(st.error())) {
        return Fail(st.error());
      }
    } else if (!faultset::IsNotFound(task.error())) {
      return Fail(task.error());
    }
    if (want(status)) ids.push_back(rec.ID);
  }
  return ids;
}

Result<std::vector<std::string>> ContainerIDs(Env& env, client::Client& c, bool running_only) {
  // Without the running filter the stored records are enough and no task is looked at, so
  // containers without a task are included.
  if (!running_only) {
    auto store = HB_TRY(c.ContainerService());
    std::vector<std::string> ids;
    for (const auto& rec : HB_TRY(store->List(env.Ctx()))) ids.push_back(rec.ID);
    return ids;
  }
  // Running here means having a task in any state but stopped; the empty status of a container
  // without a task has to be excluded separately.
  return ContainerIDsWhere(env, c, [](const std::string& s) { return !s.empty() && s != client::kStatusStopped; });
}

// The references are returned as given, neither resolved nor stripped of duplicates, whereas the
// --all path returns IDs. running_only has an effect only together with all.
Result<std::vector<std::string>> ContainersToActOn(Env& env, client::Client& c, const std::vector<std::string>& refs,
                                                   bool all, bool running_only,
                                                   const std::vector<std::string>& cidfiles) {
  if (all && (!refs.empty() || !cidfiles.empty())) {
    return Fail(Error::New("no arguments are needed with --all", faultset::Kind::kInvalidArgument));
  }
  if (!all) {
    std::vector<std::string> out = refs;
    auto more = HB_TRY(ReadCidFiles(cidfiles));
    out.insert(out.end(), more.begin(), more.end());
    // Checked after the ID files are read, so an ID file alone is enough.
    if (out.empty()) return Fail(Error::New("you must provide at least one name or id", faultset::Kind::kInvalidArgument));
    return out;
  }
  return ContainerIDs(env, c, running_only);
}

namespace ctrverbsimpl {

struct RestartOptions {
  int64_t seconds = 10;
  // Needed beside seconds because the default of 10 looks the same as a 10 the user typed.
  bool time_given = false;  // -t: over the container's --stop-timeout
  bool all = false, running = false;
  std::vector<std::string> ids, cidfiles;
};

// Stops the container's task as stop does (its stop signal, SIGKILL after
// the grace time), then starts it as start does.
Result<void> restartOne(Env& env, client::Client& c, const std::string& ref, std::optional<int64_t> given) {
  auto ctr = HB_TRY(FindContainer(env, c, ref));
  const Context& ctx = env.Ctx();
  auto labels = HB_TRY(ctr->Labels(ctx));
  // Its watcher removes a container of run --rm once its task exits: the
  // stop would take the container with it.
  if (labels[kAutoRemoveLabel] == "true") {
    return Fail(Error::New("cannot restart container " + ref + ": it was run with --rm, and is removed when it stops",
                           faultset::Kind::kFailedPrecondition));
  }
  // A container without a task, or with a stopped one, skips the stop and goes straight to the
  // start. Any error other than a missing task ends the restart before anything is changed.
  if (auto task = ctr->Task(ctx, nullptr)) {
    auto st = HB_TRY((*task)->Status(ctx));
    if (st.Status != client::kStatusStopped) {
      // The restart monitor must not start it behind our back between the
      // stop and the start; the start clears the mark.
      HB_CHECK(MarkStopped(ctx, *ctr));
      // A time given on the command line is passed along with the container's labels, so the
      // signal and the wait are settled together before the stop.
      const StopSettings how = StopSettingsOf(labels, given);
      HB_TRY(StopTask(ctx, **task, how.signal, std::chrono::seconds(how.seconds),
                      [&] { WarnStopResortsToKill(ref, how); }));
    }
  } else if (!faultset::IsNotFound(task.error())) {
    return Fail(task.error());
  }
  HB_TRY(StartContainer(env, c, ref));
  return Ok();
}

Result<int> restartContainers(Env& env, const RestartOptions& o) {
  if (o.seconds < 0) return Fail(Error::New("--time must not be negative"));
  auto c = HB_TRY(env.Client());
  // --running is passed as a form of --all, so combining it with names or ID files is refused in
  // the same way.
  auto refs = HB_TRY(ContainersToActOn(env, *c, o.ids, o.all || o.running, o.running, o.cidfiles));
  // Without -t the value is absent, not 10, which leaves the container's own stop timeout in
  // force. "-t 0" is still a given value and asks for no wait.
  const auto given = o.time_given ? std::optional<int64_t>(o.seconds) : std::nullopt;
  return ForEachContainer(refs, [&](const std::string& ref) { return restartOne(env, *c, ref, given); });
}

// Gives the container `from` names the name `to`, with podman's checks and
// words, under the names' lock (as creation takes it). Whatever is keyed by
// the ID (snapshot, log, networks, cgroup) stays where it is.
Result<int> renameContainer(Env& env, const std::string& from, const std::string& to) {
  auto c = HB_TRY(env.Client());
  // The lock comes before the listing: a name found free in a list read earlier could be taken by
  // another command before the label is written.
  auto lock = HB_TRY(NameLock::Take(env.globals.ns));
  auto store = HB_TRY(c->ContainerService());
  auto all = HB_TRY(store->List(env.Ctx()));
  // The container and the holder of the new name are both looked up in the same list, so the two
  // answers agree. An unknown container is reported before an invalid new name.
  const std::string id = HB_TRY(ResolveContainerRef(all, from));
  HB_CHECK(ValidateContainerName(to));
  const std::string holder = NameHolder(all, to);
  if (holder == id) return 0;  // its name already
  if (!holder.empty()) {
    return Fail(Error::New("renaming container " + id + ": name " + to + " already in use, cannot rename container " +
                               id + ": container already exists",
                           faultset::Kind::kAlreadyExists));
  }
  auto ctr = HB_TRY(c->LoadContainer(env.Ctx(), id));
  HB_TRY(ctr->SetLabels(env.Ctx(), {{kNameLabel, to}}));
  return 0;
}

}  // namespace ctrverbsimpl

void AddVerbCommands(CLI::App& parent, Env& env) {
  using namespace ctrverbsimpl;
  {
    auto o = std::make_shared<RestartOptions>();
    auto* cmd = parent.add_subcommand("restart", "Restart containers: stop (as stop does), then start");
    auto* time = cmd->add_option("-t,--time,--timeout", o->seconds,
                                 "Seconds to wait before SIGKILL (default: the container's --stop-timeout, else 10)");
    cmd->add_flag("-a,--all", o->all, "Restart every container, whatever its state");
    cmd->add_flag("--running", o->running, "Restart every running container");
    // Each --cidfile takes exactly one value; otherwise "--cidfile f web" would take web as a
    // second file and not as a container.
    cmd->add_option("--cidfile", o->cidfiles, "Read a container's ID from this file")->allow_extra_args(false);
    cmd->add_option("ID", o->ids, "Containers");
    cmd->callback([&env, o, time] {
      // The option's count tells whether -t was typed at all, even when its value equals the
      // default. It is known only after parsing, hence the check inside the callback.
      o->time_given = time->count() > 0;
      env.SetAction([o](Env& e) { return restartContainers(e, *o); });
    });
  }
  {
    auto names = std::make_shared<std::pair<std::string, std::string>>();
    auto* cmd = parent.add_subcommand("rename", "Rename a container");
    cmd->add_option("CONTAINER", names->first, "The container")->required();
    cmd->add_option("NAME", names->second, "Its new name")->required();
    cmd->callback([&env, names] {
      env.SetAction([names](Env& e) { return renameContainer(e, names->first, names->second); });
    });
  }
}

}  // namespace hullbay::hullbayctl
