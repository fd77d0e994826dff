// logs (containers_logs.cc), kill, stop, wait, pause, unpause, top, stats, rm, inspect: the
// containers that exist, and their tasks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "client/client.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/containers_logs.h"
#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/containers_verbs.h"
#include "cmd/hullbayctl/networks/networks.h"
#include "cmd/hullbayctl/containers_top.h"
#include "cmd/hullbayctl/output.h"
#include "core/containers/containers.h"
#include "cmd/hullbayctl/containers_restart.h"
#include "cmd/hullbayctl/run_options.h"
#include "core/runtime/restart/restart.h"
#include "pkg/sys/proc.h"
#include "pkg/oci/spec.h"

namespace hullbay::hullbayctl {

namespace ctrmanimpl {

namespace restart = runtime::restart;
using namespace std::chrono_literals;


// Finds the task that kill, pause, unpause and stats work on. A container with no task and one
// with a stopped task give the same "is not running" error; other failures are passed on as they
// are. Only the stopped status is refused, so a paused task passes, which unpause depends on.
Result<std::shared_ptr<client::Task>> runningTask(Env& env, client::Container& ctr, const std::string& ref) {
  auto task = ctr.Task(env.Ctx(), nullptr);
  if (!task) {
    if (faultset::IsNotFound(task.error())) return Fail(Error::New("container " + ref + " is not running"));
    return Fail(task.error());
  }
  auto st = HB_TRY((*task)->Status(env.Ctx()));
  if (st.Status == client::kStatusStopped) return Fail(Error::New("container " + ref + " is not running"));
  return *task;
}

// ---- kill, stop, wait, pause, unpause ----
struct KillOptions {
  std::string signal = "KILL";
  bool all = false;  // every running container
  std::vector<std::string> ids, cidfiles;
};

// Sends one signal to the task of each container and prints the reference, as it was given, once
// the Kill call has succeeded. It does not wait for the process to end and, unlike stop, does not
// mark the container as stopped.
Result<int> kill(Env& env, const KillOptions& o) {
  auto c = HB_TRY(env.Client());
  // Parsed before any container is looked up, so a bad signal name fails the command with nothing
  // signalled.
  const int sig = HB_TRY(ParseSignal(o.signal));
  // The `true` narrows --all to running containers; stop and rm pass false there and get every
  // one.
  auto refs = HB_TRY(ContainersToActOn(env, *c, o.ids, o.all, true, o.cidfiles));
  return ForEachContainer(refs, [&](const std::string& ref) -> Result<void> {
    auto ctr = HB_TRY(FindContainer(env, *c, ref));
    auto task = HB_TRY(runningTask(env, *ctr, ref));
    HB_CHECK(task->Kill(env.Ctx(), sig));
    std::cout << ref << std::endl;
    return Ok();
  });
}

struct StopOptions {
  int64_t seconds = 10;
  bool time_given = false;  // -t: over the container's --stop-timeout
  bool all = false;         // every running container
  bool ignore = false;      // a reference that names no container is no failure
  std::vector<std::string> ids, cidfiles;
};

// A container with no task, or whose task vanished meanwhile, counts as stopped, and its reference
// is printed like the others. One that --ignore passes over prints nothing.
Result<int> stop(Env& env, const StopOptions& o) {
  auto c = HB_TRY(env.Client());
  if (o.seconds < 0) return Fail(Error::New("--time must not be negative"));
  // --all: every container, as podman has it (stopping one that is not
  // running does nothing, and names it).
  // A --cidfile that is missing fails also with --ignore, as podman's.
  auto refs = HB_TRY(ContainersToActOn(env, *c, o.ids, o.all, false, o.cidfiles));
  return ForEachContainer(refs, [&](const std::string& ref) -> Result<void> {
    auto found = FindContainer(env, *c, ref);
    if (!found && o.ignore && faultset::IsNotFound(found.error())) return Ok();
    auto ctr = HB_TRY(std::move(found));
    // Without -t a nullopt goes in, not the 10 that `seconds` starts with, so that the container's
    // own stop timeout can apply. With -t 3 the 3 goes in and overrides it.
    const StopSettings how =
        StopSettingsOf(HB_TRY(ctr->Labels(env.Ctx())), o.time_given ? std::optional<int64_t>(o.seconds) : std::nullopt);
    // The restart monitor must not bring it back.
    HB_CHECK(MarkStopped(env.Ctx(), *ctr));
    // Looked up after the mark, so that a task the monitor started just before it is found and
    // stopped too. The mark is not taken back if the stop below fails.
    auto task = ctr->Task(env.Ctx(), nullptr);
    if (task) {
      // The restart monitor may delete an exited task meanwhile (a restart
      // it began before the labels said stopped): gone is stopped.
      if (auto r = StopTask(env.Ctx(), **task, how.signal, std::chrono::seconds(how.seconds),
                            [&] { WarnStopResortsToKill(ref, how); });
          !r && !faultset::IsNotFound(r.error())) {
        return Fail(r.error());
      }
    } else if (!faultset::IsNotFound(task.error())) {
      return Fail(task.error());
    }
    std::cout << ref << std::endl;
    return Ok();
  });
}

Result<int> wait(Env& env, const std::vector<std::string>& ids) {
  auto c = HB_TRY(env.Client());
  return ForEachContainer(ids, [&](const std::string& ref) -> Result<void> {
    auto ctr = HB_TRY(FindContainer(env, *c, ref));
    auto task = ctr->Task(env.Ctx(), nullptr);
    if (!task) {
      // Never started: podman answers its exit code, 0, at once.
      if (faultset::IsNotFound(task.error())) {
        std::cout << 0 << std::endl;
        return Ok();
      }
      return Fail(task.error());
    }
    // Two waits in a row: the task's Wait gives the queue on which the exit will arrive, and the
    // queue's Wait blocks until it does or the command's context ends.
    auto q = HB_TRY((*task)->Wait(env.Ctx()));
    auto st = HB_TRY(q->Wait(env.Ctx()));
    // The status can carry an error in place of an exit; its code must not be printed as if the
    // process had returned it.
    if (st.Error()) return Fail(st.Error());
    std::cout << st.ExitCode() << std::endl;
    return Ok();
  });
}

struct PauseOptions {
  bool all = false;  // pause: every running container; unpause: every paused one
  std::vector<std::string> ids, cidfiles;
};

// Serves both commands: `resume` picks Resume over Pause and, with --all, the paused containers
// over the running ones. Containers given by name are checked only by runningTask, so a request to
// pause one that is already paused still goes to the daemon, whose answer decides.
Result<int> pause(Env& env, const PauseOptions& o, bool resume) {
  auto c = HB_TRY(env.Client());
  std::vector<std::string> ids;
  if (o.all) {
    // The list this returns is thrown away: when --all comes together with names or files, the
    // call is made for its error alone. The containers to act on are chosen by status just below.
    if (!o.ids.empty() || !o.cidfiles.empty()) HB_TRY(ContainersToActOn(env, *c, o.ids, true, false, o.cidfiles));
    ids = HB_TRY(ContainerIDsWhere(env, *c, [resume](const std::string& st) {
      return resume ? st == client::kStatusPaused : st == client::kStatusRunning;
    }));
  } else {
    ids = HB_TRY(ContainersToActOn(env, *c, o.ids, false, false, o.cidfiles));
  }
  return ForEachContainer(ids, [&](const std::string& ref) -> Result<void> {
    auto ctr = HB_TRY(FindContainer(env, *c, ref));
    auto task = HB_TRY(runningTask(env, *ctr, ref));
    HB_CHECK(resume ? task->Resume(env.Ctx()) : task->Pause(env.Ctx()));
    std::cout << ref << std::endl;
    return Ok();
  });
}

// ---- rm ----
struct RmOptions {
  bool force = false;
  bool ignore = false;  // a reference that names no container is no failure
  bool all = false;
  bool volumes = false;  // accepted: there are no anonymous volumes to remove
  // Passed on as the grace time only when time_given is set; otherwise the container's labels
  // decide.
  int64_t seconds = 0;
  bool time_given = false;  // -t: stop (as stop does) before a forced removal
  std::vector<std::string> ids, cidfiles;
};

// Before rm -f of a running container that has a stop signal or grace time
// of its own, or with -t: it is stopped as stop stops it (podman's rm -f);
// otherwise it is killed at once.
Result<void> stopForRemoval(Env& env, client::Container& ctr, const std::string& ref, const RmOptions& o) {
  auto labels = HB_TRY(ctr.Labels(env.Ctx()));
  const StopSettings how = StopSettingsOf(labels, o.time_given ? std::optional<int64_t>(o.seconds) : std::nullopt);
  // Nothing to do here for a container without stop settings of its own: the forced
  // RemoveContainer that rm calls next deals with its task. It is time_given that counts and not
  // the number, so -t 0 still goes through a stop.
  if (!how.chosen && !o.time_given) return Ok();
  auto task = ctr.Task(env.Ctx(), nullptr);
  if (!task) return faultset::IsNotFound(task.error()) ? Result<void>(Ok()) : Result<void>(Fail(task.error()));
  auto st = (*task)->Status(env.Ctx());
  // A status that cannot be read is passed over like a stopped task, and rm goes on to the forced
  // removal.
  if (!st || st->Status == client::kStatusStopped) return Ok();
  // Marked before the signal is sent, as in stop, so that the restart monitor does not start the
  // container again between its exit and its removal.
  HB_CHECK(MarkStopped(env.Ctx(), ctr));
  auto r = StopTask(env.Ctx(), **task, how.signal, std::chrono::seconds(how.seconds),
                    [&] { WarnStopResortsToKill(ref, how); });
  if (!r && !faultset::IsNotFound(r.error())) return Fail(r.error());
  return Ok();
}

// podman's exit codes: 1 when a container is missing (and nothing else
// failed), 2 when one is running, 125 for any other failure; --force and
// --ignore pass over a missing container in silence.
Result<int> rm(Env& env, const RmOptions& o) {
  auto c = HB_TRY(env.Client());
  if (o.seconds < 0) return Fail(Error::New("--time must not be negative"));
  // A --cidfile that is missing fails also with --ignore or --force, as
  // podman's.
  const auto refs = HB_TRY(ContainersToActOn(env, *c, o.ids, o.all, false, o.cidfiles));
  bool running = false, other = false;  // else a failure is a missing container
  std::vector<Error> errs;
  // A failure is kept in `errs` and the loop goes on, so one container that cannot be removed does
  // not hold up the rest.
  for (const auto& ref : refs) {
    auto ctr = FindContainer(env, *c, ref);
    if (!ctr) {
      if (!faultset::IsNotFound(ctr.error())) {
        other = true;
      } else if (o.force || o.ignore) {
        continue;
      }
      errs.push_back(ctr.error());
      continue;
    }
    // The removal runs only when the stop before it went well, and a failed stop is counted like a
    // failed removal. Without --force nothing is stopped first, and a failed-precondition error is
    // what tells that the container is running.
    Result<void> r = o.force ? stopForRemoval(env, **ctr, ref, o) : Result<void>(Ok());
    if (r) r = RemoveContainer(env.Ctx(), *c, **ctr, o.force);
    if (!r) {
      (faultset::IsKind(r.error(), faultset::Kind::kFailedPrecondition) ? running : other) = true;
      errs.push_back(r.error());
      continue;
    }
    std::cout << ref << std::endl;
  }
  if (errs.empty()) return 0;
  // The last error is returned and not printed here, so that the exit code can travel with it. Of
  // three failures, the first two are printed by this loop and the third becomes the text of the
  // ExitError.
  for (size_t i = 0; i + 1 < errs.size(); ++i) std::cerr << "Error: " << errs[i].Text() << std::endl;
  // The gravest kind decides: one missing and one running container give 2, and any other failure
  // among them gives kExitFailure.
  return Fail(ExitError(other ? kExitFailure : running ? 2 : 1, errs.back().Text()));
}

// ---- stats ----
struct Sample {
  // A running total since the counter began, not a rate: stats subtracts one sample from the next.
  uint64_t cpu_ns = 0;
  uint64_t mem = 0, mem_limit = 0;
  uint64_t pids = 0;
  // When the metrics arrived, on the steady clock, so that a change of the system's time does not
  // distort the CPU percentage.
  std::chrono::steady_clock::time_point at;
};

// Reads a task's metrics once and brings the cgroup v1 and v2 messages to one form. When the
// answer holds no data, the counters stay 0 and only the time is set; a message type not known
// here is an error.
Result<Sample> sample(Env& env, client::Task& task) {
  auto m = HB_TRY(task.Metrics(env.Ctx()));
  Sample s;
  s.at = std::chrono::steady_clock::now();
  if (!m.Data) return s;
  if (m.Data->type_url == "io.hullbay.cgroups.v2.Metrics") {
    io::hullbay::cgroups::v2::Metrics v;
    if (!v.ParseFromString(m.Data->value)) return Fail(Error::New("unreadable task metrics"));
    // The v2 counter is in microseconds, while the v1 total below is taken as nanoseconds: 250
    // here becomes 250000.
    s.cpu_ns = v.cpu().usage_usec() * 1000;
    s.mem = v.memory().usage();
    s.mem_limit = v.memory().usage_limit();
    s.pids = v.pids().current();
  } else if (m.Data->type_url == "io.hullbay.cgroups.v1.Metrics") {
    io::hullbay::cgroups::v1::Metrics v;
    if (!v.ParseFromString(m.Data->value)) return Fail(Error::New("unreadable task metrics"));
    s.cpu_ns = v.cpu().usage().total();
    s.mem = v.memory().usage().usage();
    s.mem_limit = v.memory().usage().limit();
    s.pids = v.pids().current();
  } else {
    return Fail(Error::New("unknown task metrics type " + JSONQuote(m.Data->type_url)));
  }
  return s;
}

struct StatsOptions {
  bool no_stream = false;
  std::string format;
  std::vector<std::string> ids;
};

// Prints a round about every second until interrupted, or a single one with --no-stream. The set
// of tasks is fixed at the start, so a container started later does not appear. One whose metrics
// cannot be read is left out of that round and tried again in the next.
Result<int> stats(Env& env, const StatsOptions& o) {
  auto c = HB_TRY(env.Client());
  std::vector<std::pair<std::string, std::shared_ptr<client::Task>>> tasks;
  std::map<std::string, std::string> names;  // by ID
  // A record that cannot be read is no failure: the name stays out of the map, and names[id] below
  // gives an empty one.
  auto nameOf = [&](client::Container& ctr) {
    if (auto rec = ctr.Info(env.Ctx())) names[ctr.ID()] = ContainerName(*rec);
  };
  // Without arguments, a container whose task or status cannot be read is passed over; a container
  // named on the command line that is not running fails the command.
  if (o.ids.empty()) {
    for (auto& ctr : HB_TRY(c->Containers(env.Ctx()))) {
      auto t = ctr->Task(env.Ctx(), nullptr);
      if (!t) continue;
      auto st = (*t)->Status(env.Ctx());
      if (st && st->Status != client::kStatusStopped) {
        tasks.emplace_back(ctr->ID(), *t);
        nameOf(*ctr);
      }
    }
  } else {
    for (const auto& ref : o.ids) {
      auto ctr = HB_TRY(FindContainer(env, *c, ref));
      tasks.emplace_back(ctr->ID(), HB_TRY(runningTask(env, *ctr, ref)));
      nameOf(*ctr);
    }
  }
  // The baseline for the first round: CPU use is the difference between two samples, so one must
  // be taken before the loop. With the wait that opens each round, even --no-stream takes about a
  // second.
  std::map<std::string, Sample> last;
  for (auto& [id, t] : tasks) {
    if (auto s = sample(env, *t)) last[id] = *s;
  }
  const bool redraw = !o.no_stream && env.StdoutIsTerminal();
  for (;;) {
    if (env.Ctx().WaitFor(1s)) break;  // interrupted
    Table table({"ID", "NAME", "CPU %", "MEM USAGE / LIMIT", "MEM %", "PIDS"});
    std::vector<JsonObject> rows;
    for (auto& [id, t] : tasks) {
      auto s = sample(env, *t);
      if (!s) continue;
      const Sample& prev = last[id];
      double wall = std::chrono::duration<double, std::nano>(s->at - prev.at).count();
      // CPU time used divided by the time that passed, so 100 means one core fully busy:
      // 500,000,000 ns used within 1,000,000,000 ns is 50.00%, and two busy cores give 200.00%. A
      // total below the previous one gives 0, because the unsigned subtraction would wrap round to
      // a huge number.
      double cpu = wall > 0 && s->cpu_ns >= prev.cpu_ns ? 100.0 * static_cast<double>(s->cpu_ns - prev.cpu_ns) / wall : 0;
      // No limit reads as the largest value the kernel has.
      const bool limited = s->mem_limit > 0 && s->mem_limit < (uint64_t{1} << 62);
      // 256 MiB used of a 1 GiB limit is 25.00%. Without a limit the table shows "unlimited" and
      // "--", while the JSON has 0 for both MemLimit and MemPercent.
      double memp = limited ? 100.0 * static_cast<double>(s->mem) / static_cast<double>(s->mem_limit) : 0;
      char cpu_text[32], mem_text[32];
      std::snprintf(cpu_text, sizeof(cpu_text), "%.2f%%", cpu);
      std::snprintf(mem_text, sizeof(mem_text), "%.2f%%", memp);
      const std::string lim = limited ? HumanSize(static_cast<int64_t>(s->mem_limit)) : "unlimited";
      table.Add({ShortID(id), names[id], cpu_text, HumanSize(static_cast<int64_t>(s->mem)) + " / " + lim, limited ? mem_text : "--",
                 std::to_string(s->pids)});
      rows.emplace_back()
          .Set("Id", id)
          .Set("Name", names[id])
          .Set("CPUPercent", cpu)
          .Set("MemUsage", static_cast<int64_t>(s->mem))
          .Set("MemLimit", static_cast<int64_t>(limited ? s->mem_limit : 0))
          .Set("MemPercent", memp)
          .Set("Pids", static_cast<int64_t>(s->pids));
      // Must come after the figures above are worked out: `prev` refers to this same map entry.
      last[id] = *s;
    }
    // Moves the cursor to the top left and clears the screen, so that each round replaces the one
    // before. Piped output and --no-stream get no escape codes.
    if (redraw) std::cout << "\x1b[H\x1b[2J";
    if (o.format == "json") {
      PrintJSONArray(std::cout, rows);
    } else {
      table.Print(std::cout);
    }
    std::cout.flush();
    if (o.no_stream) break;
  }
  return 0;
}

// ---- inspect ----
struct ImageOfContainer {
  std::string id;      // hex of the configuration's digest
  std::string digest;  // of the record's target ("sha256:...")
};

// "" for each when the image is gone.
ImageOfContainer imageOf(Env& env, client::Client& c, const std::string& name) {
  ImageOfContainer out;
  auto img = c.GetImage(env.Ctx(), name);
  if (!img) return out;
  out.digest = (*img)->Target().Digest.String();
  // A configuration that cannot be read leaves `id` empty but keeps the digest.
  if (auto cfg = (*img)->Config(env.Ctx())) out.id = std::string(cfg->Digest.Encoded());
  return out;
}

// Collects a row for every container and prints only at the end, so a reference that cannot be
// resolved fails the command without leaving half an array on the output. A missing task or image
// is no failure; the row then shows what the record alone can tell.
Result<int> inspect(Env& env, const std::vector<std::string>& ids) {
  auto c = HB_TRY(env.Client());
  std::vector<JsonObject> rows;
  for (const auto& ref : ids) {
    auto ctr = HB_TRY(FindContainer(env, *c, ref));
    auto rec = HB_TRY(ctr->Info(env.Ctx()));
    JsonObject state;
    // What stands for a container that has no task, or whose task's status cannot be read.
    state.Set("Status", "created").Set("Pid", 0).Set("ExitCode", 0);
    ContainerState restart_state;
    if (auto task = ctr->Task(env.Ctx(), nullptr)) {
      if (auto st = (*task)->Status(env.Ctx())) {
        // podman's words: an ended task's container has "exited".
        state.Set("Status", st->Status == client::kStatusStopped ? std::string("exited") : st->Status)
            .Set("Pid", static_cast<int64_t>((*task)->Pid()));
        // The pid of an ended process may since belong to another one, so 0 is shown. The exit
        // code and time have a meaning only in this state.
        if (st->Status == client::kStatusStopped) {
          state.Set("Pid", 0).Set("ExitCode", static_cast<int64_t>(st->ExitStatus)).Set("ExitedAt", st->ExitTime);
        }
        // Keeps the daemon's own word and not podman's "exited", because Running and Paused below
        // compare it with the client's status names.
        restart_state.status = st->Status;
        restart_state.exit_status = st->ExitStatus;
      }
    }
    state.Set("Running", restart_state.status == client::kStatusRunning)
        .Set("Paused", restart_state.status == client::kStatusPaused)
        .Set("Restarting", Restarting(rec.Labels, restart_state));
    // The reference holds only until the next emplace_back, so the row is filled completely within
    // this turn of the loop.
    JsonObject& j = rows.emplace_back();
    // podman's keys: Image is the image's ID, ImageName its name.
    const ImageOfContainer image = imageOf(env, *c, rec.Image);
    j.Set("Id", rec.ID)
        .Set("Name", ContainerName(rec))
        .Set("Image", image.id)
        .Set("ImageName", rec.Image)
        .Set("ImageDigest", image.digest)
        .Set("Created", rec.CreatedAt)
        .Set("Updated", rec.UpdatedAt)
        .Set("Labels", rec.Labels)
        .Set("Runtime", rec.Runtime.Name)
        .Set("Snapshotter", rec.Snapshotter)
        .Set("SnapshotKey", rec.SnapshotKey)
        .SetObject("State", state)
        .Set("RestartCount", RestartCount(rec.Labels))
        .SetObject("NetworkSettings", networks::Inspect(env.Ctx(), rec));
    if (auto it = rec.Labels.find(kLogPathLabel); it != rec.Labels.end()) j.Set("LogPath", it->second);
    // The spec goes in as the raw bytes of the record, not as a quoted string. A record without
    // one still gets the key, with null.
    if (rec.Spec) {
      j.SetRaw("Spec", rec.Spec->value);
    } else {
      j.SetNull("Spec");
    }
  }
  PrintJSONArray(std::cout, rows);
  return 0;
}

}  // namespace ctrmanimpl

// Registers the commands on `app`. Parsing only fills the options and sets an action on Env for
// later; no container is touched here. The options live in shared_ptrs captured by the callbacks
// and actions, because CLI11 keeps references to their fields and this function has returned by
// the time the command line is parsed.
void AddManageCommands(CLI::App& app, Env& env) {
  using namespace ctrmanimpl;
  AddLogsCommand(app, env);
  {
    auto o = std::make_shared<KillOptions>();
    auto* cmd = app.add_subcommand("kill", "Send a signal to containers' main processes");
    cmd->add_option("-s,--signal", o->signal, "Signal name or number (INT, SIGINT, -INT, 2)")->capture_default_str();
    cmd->add_flag("-a,--all", o->all, "Signal every running container");
    // One file for each --cidfile: CLI11 would otherwise let an option backed by a vector take the
    // words after it too, and `kill --cidfile f web` would read web as a second file.
    cmd->add_option("--cidfile", o->cidfiles, "Read a container's ID from this file")->allow_extra_args(false);
    cmd->add_option("ID", o->ids, "Containers");
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return kill(e, *o); }); });
  }
  {
    auto o = std::make_shared<StopOptions>();
    auto* cmd = app.add_subcommand("stop", "Stop containers: SIGTERM, then SIGKILL after a grace time");
    // --timeout after the verb is stop's own (an alias of --time, as
    // people know it), not the global connection timeout.
    auto* time = cmd->add_option("-t,--time,--timeout", o->seconds,
                                 "Seconds to wait before SIGKILL (default: the container's --stop-timeout, else 10)");
    cmd->add_flag("-a,--all", o->all, "Stop every container");
    cmd->add_flag("-i,--ignore", o->ignore, "A name that no container has is no failure");
    cmd->add_option("--cidfile", o->cidfiles, "Read a container's ID from this file")->allow_extra_args(false);
    cmd->add_option("ID", o->ids, "Containers");
    cmd->footer(
        "The container's --stop-signal (SIGTERM by default) is sent first. A stopped container stays stopped: the\n"
        "restart monitor does not bring it back until it is started.");
    cmd->callback([&env, o, time] {
      // The count is known only once parsing is done, so it is read in the callback. The number
      // alone could not tell: an explicit -t 10 looks the same as the default.
      o->time_given = time->count() > 0;
      env.SetAction([o](Env& e) { return stop(e, *o); });
    });
  }
  {
    auto ids = std::make_shared<std::vector<std::string>>();
    auto* cmd = app.add_subcommand("wait", "Wait for containers to exit; print their exit codes");
    // Required here, since wait has no --all or --cidfile that could name the containers instead.
    cmd->add_option("ID", *ids, "Containers")->required();
    cmd->callback([&env, ids] { env.SetAction([ids](Env& e) { return wait(e, *ids); }); });
  }
  // Both commands are built by one body and run the same function. `resume` is captured by value,
  // as the loop variable no longer exists when the callback runs.
  for (bool resume : {false, true}) {
    auto o = std::make_shared<PauseOptions>();
    auto* cmd = app.add_subcommand(resume ? "unpause" : "pause",
                                   resume ? "Resume the processes of containers" : "Freeze the processes of containers");
    cmd->add_flag("-a,--all", o->all, resume ? "Resume every paused container" : "Pause every running container");
    cmd->add_option("--cidfile", o->cidfiles, "Read a container's ID from this file")->allow_extra_args(false);
    cmd->add_option("ID", o->ids, "Containers");
    cmd->callback([&env, o, resume] { env.SetAction([o, resume](Env& e) { return pause(e, *o, resume); }); });
  }
  {
    auto o = std::make_shared<RmOptions>();
    auto* cmd = app.add_subcommand("rm", "Remove containers with their tasks, snapshots and logs");
    cmd->add_flag("-f,--force", o->force, "Kill and remove a running container too");
    cmd->add_flag("-i,--ignore", o->ignore, "A name that no container has is no failure");
    cmd->add_flag("-a,--all", o->all, "Remove every container (running ones too with -f)");
    cmd->add_option("--cidfile", o->cidfiles, "Read a container's ID from this file")->allow_extra_args(false);
    auto* time = cmd->add_option("-t,--time", o->seconds,
                                 "With -f: stop as stop does, SIGKILL after these seconds (default: the container's "
                                 "--stop-timeout, else at once)");
    cmd->add_flag("-v,--volumes", o->volumes, "Accepted for podman's sake: there are no volumes to remove");
    cmd->add_option("ID", o->ids, "Containers");
    cmd->callback([&env, o, time] {
      // As for stop, only the count shows that the option was given: -t 0 equals the default, yet
      // it asks for a stop before the removal.
      o->time_given = time->count() > 0;
      env.SetAction([o](Env& e) { return rm(e, *o); });
    });
  }
  AddTopCommand(app, env);
  {
    auto o = std::make_shared<StatsOptions>();
    auto* cmd = app.add_subcommand("stats", "Show CPU, memory and process counts of running containers");
    cmd->add_flag("--no-stream", o->no_stream, "Print one round and exit");
    cmd->add_option("--format", o->format, "Output format: table (the default) or json");
    cmd->add_option("ID", o->ids, "Containers (default: every running one)");
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return stats(e, *o); }); });
  }
  {
    auto ids = std::make_shared<std::vector<std::string>>();
    auto* cmd = app.add_subcommand("inspect", "Print containers' records, specs and states as JSON");
    cmd->add_option("ID", *ids, "Containers")->required();
    cmd->callback([&env, ids] { env.SetAction([ids](Env& e) { return inspect(e, *ids); }); });
  }
}

}  // namespace hullbay::hullbayctl
