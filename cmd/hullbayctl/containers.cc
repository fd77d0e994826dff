// The container commands: run, create, start, ps, exec, logs, kill, stop,
// wait, pause, unpause, top, stats, rm, inspect.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "api/types/timestamp.h"
#include "client/client.h"
#include "cmd/hullbayctl/app.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/containers_io.h"
#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/containers_ps.h"
#include "cmd/hullbayctl/containers_attach.h"
#include "cmd/hullbayctl/containers_cp.h"
#include "cmd/hullbayctl/containers_restart.h"
#include "cmd/hullbayctl/containers_verbs.h"
#include "cmd/hullbayctl/networks/networks.h"
#include "cmd/hullbayctl/output.h"
#include "client/handles.h"
#include "core/containers/containers.h"
#include "core/runtime/restart/restart.h"
#include "core/snapshots/snapshots.h"
#include "pkg/namespaces/namespaces.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/proc.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "types/task/task.pb.h"

namespace hullbay::hullbayctl {

namespace restart = runtime::restart;


std::string LogPathFor(const std::string& ns, const std::string& id) {
  const char* d = std::getenv(kLogDirEnv);
  std::string dir = d && *d ? d : kDefaultLogDir;
  return dir + "/" + ns + "/" + id + ".log";
}

Error NoSuchContainer(const std::string& ref) {
  return Error::New("no container with name or ID " + JSONQuote(ref) + " found: no such container",
                    faultset::Kind::kNotFound);
}

bool IsInternalLabel(const std::string& k) { return k.starts_with("hullbay.io/") || k.starts_with("io.hullbay."); }

std::map<std::string, std::string> UserLabels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    if (!IsInternalLabel(k)) out.emplace(k, v);
  }
  return out;
}

bool IsGeneratedID(const std::string& id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

Result<std::shared_ptr<client::Container>> FindContainer(Env& env, client::Client& c, const std::string& ref) {
  if (ref.empty()) return Fail(NoSuchContainer(ref));
  // A full ID (or the ID of a container made before names were kept) is
  // one call away; names and prefixes are looked for among them all.
  auto ctr = c.LoadContainer(env.Ctx(), ref);
  if (ctr) return *ctr;
  if (!faultset::IsNotFound(ctr.error()) && !faultset::IsInvalidArgument(ctr.error())) return Fail(ctr.error());
  auto store = HB_TRY(c.ContainerService());
  auto all = HB_TRY(store->List(env.Ctx()));
  const std::string id = HB_TRY(ResolveContainerRef(all, ref));
  return c.LoadContainer(env.Ctx(), id);
}

Result<uint32_t> StopTask(const Context& ctx, client::Task& task, int sig, std::chrono::nanoseconds grace,
                          const std::function<void()>& on_kill) {
  auto exitq = HB_TRY(task.Wait(ctx));
  auto st = HB_TRY(task.Status(ctx));
  if (st.Status == client::kStatusStopped) return st.ExitStatus;
  // A frozen task cannot act on its signal.
  if (st.Status == client::kStatusPaused || st.Status == client::kStatusPausing) HB_CHECK(task.Resume(ctx));
  if (auto k = task.Kill(ctx, sig); !k && !faultset::IsNotFound(k.error())) return Fail(k.error());
  if (grace.count() > 0) {
    if (auto done = exitq->WaitFor(grace)) return done->ExitCode();
  }
  if (on_kill && sig != SIGKILL) on_kill();
  if (auto k = task.Kill(ctx, SIGKILL, {client::WithKillAll}); !k && !faultset::IsNotFound(k.error())) {
    return Fail(k.error());
  }
  auto done = exitq->Wait(ctx);
  if (!done) return Fail(done.error());
  return done->ExitCode();
}

Result<int> ForEachContainer(const std::vector<std::string>& refs,
                             const std::function<Result<void>(const std::string&)>& fn) {
  Error first;
  for (const auto& r : refs) {
    auto done = fn(r);
    if (done) continue;
    if (refs.size() == 1) return Fail(done.error());
    if (first) std::cerr << "Error: " << first.Text() << std::endl;
    first = done.error();
  }
  if (first) return Fail(first);
  return 0;
}

Result<void> MarkStopped(const Context& ctx, client::Container& ctr) {
  auto labels = HB_TRY(ctr.Labels(ctx));
  std::map<std::string, std::string> mark{{std::string(restart::kExplicitlyStoppedLabel), "true"}};
  if (labels.count(std::string(restart::kStatusLabel))) mark[std::string(restart::kStatusLabel)] = client::kStatusStopped;
  HB_TRY(ctr.SetLabels(ctx, mark));
  return Ok();
}

namespace {

// The files hullbayctl keeps of a container outside the daemon: its log
// (the path hullbayctl names itself, never one a label names: a label is
// anyone's to set) and the pipes' directories of its clients
// ("<fifo root>/<ID>-XXXXXX"; a client that was killed left its own, and a
// removed container has no clients to come).
void removeOwnFiles(const Context& ctx, const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(LogPathFor(namespaces::Namespace(ctx).first, id), ec);
  const std::string prefix = id.substr(0, 64) + "-";
  for (const auto& e : std::filesystem::directory_iterator(kFifoRoot, ec)) {
    if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove_all(e.path(), ec);
  }
}

Result<void> removeOnce(const Context& ctx, client::Client& c, client::Container& ctr, bool force) {
  if (auto task = ctr.Task(ctx, nullptr)) {
    auto st = HB_TRY((*task)->Status(ctx));
    if (st.Status != client::kStatusStopped) {
      if (!force) {
        // podman's words, which scripts match.
        return Fail(Error::New("cannot remove container " + ctr.ID() +
                                   " as it is running - running or paused containers cannot be removed without "
                                   "force: container state improper",
                               faultset::Kind::kFailedPrecondition));
      }
      // The restart monitor must not bring back what is being removed.
      HB_CHECK(MarkStopped(ctx, ctr));
      HB_TRY(StopTask(ctx, **task, SIGKILL, std::chrono::nanoseconds(0)));
    }
    if (auto d = (*task)->Delete(ctx); !d && !faultset::IsNotFound(d.error())) {
      // A delete that raced another one can fail as the shim goes away:
      // the task is gone all the same.
      auto still = ctr.Task(ctx, nullptr);
      if (still || !faultset::IsNotFound(still.error())) return Fail(d.error());
    }
  } else if (!faultset::IsNotFound(task.error())) {
    return Fail(task.error());
  }
  auto rec = HB_TRY(ctr.Info(ctx));
  // The networks before the record that names them: a remove that fails
  // or is killed here can be done again.
  if (auto d = networks::Detach(ctx, rec); !d) {
    if (!force) return Fail(d.error());
    std::cerr << "Warning: " << d.error().Text() << std::endl;
  }
  HB_CHECK(ctr.Delete(ctx));
  if (!rec.SnapshotKey.empty() && !rec.Snapshotter.empty()) {
    auto sn = HB_TRY(c.GetSnapshotter(ctx, rec.Snapshotter));
    if (auto r = sn->Remove(ctx, rec.SnapshotKey); !r && !faultset::IsNotFound(r.error())) return Fail(r.error());
  }
  removeOwnFiles(ctx, rec.ID);
  return Ok();
}

}  // namespace

Result<void> RemoveContainer(const Context& ctx, client::Client& c, client::Container& ctr, bool force) {
  // Another remover (the watcher of run -d --rm, a second rm) may take the
  // task, the record or the snapshot away meanwhile: what it took is gone as
  // asked, and the rest is removed here.
  for (int round = 0;; ++round) {
    auto r = removeOnce(ctx, c, ctr, force);
    if (r) return r;
    auto again = c.LoadContainer(ctx, ctr.ID());
    if (!again && faultset::IsNotFound(again.error())) {
      // The other remover took the record and may not have reached the log
      // yet: this remove returns with it gone all the same.
      removeOwnFiles(ctx, ctr.ID());
      return Ok();
    }
    // A restart the monitor had begun before the labels said stopped makes
    // a task that the monitor itself kills and deletes on seeing them.
    const bool restarting = force && faultset::IsKind(r.error(), faultset::Kind::kFailedPrecondition);
    if (restarting && round < 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!faultset::IsNotFound(r.error()) || round >= 2) return r;
  }
}

int StartFailureCode(const Error& err) {
  const std::string& t = err.Text();
  if (t.find("executable file not found") != std::string::npos || t.find("no such file or directory") != std::string::npos) {
    return kExitNotFound;
  }
  if (t.find("permission denied") != std::string::npos || t.find("is a directory") != std::string::npos ||
      t.find("exec format error") != std::string::npos) {
    return kExitCannotInvoke;
  }
  return kExitFailure;
}

namespace {

// The container verbs on `parent`: the top level, or the `container` noun
// (where ps is `ls`, as podman has it). Each verb is defined once, here or
// in the functions called, and made on each parent.
void addContainerVerbs(CLI::App& app, Env& env, bool noun) {
  AddRunCommands(app, env);
  {
    auto o = std::make_shared<PsOptions>();
    auto* cmd = app.add_subcommand(noun ? "ls" : "ps", "List containers (running ones unless -a)");
    cmd->alias("list");
    if (noun) cmd->alias("ps");
    cmd->add_flag("-a,--all", o->all, "Show every container, not only running ones");
    cmd->add_flag("-q,--quiet", o->quiet, "Print only the container IDs");
    cmd->add_flag("--no-trunc", o->no_trunc, "Do not shorten IDs and commands");
    cmd->add_option("--format", o->format,
                    "Output format: table (the default), json, or a template of the row's fields (\"{{.ID}} "
                    "{{.Names}}\")");
    cmd->add_option("-f,--filter", o->filters, "Filter: id, name, label, status, exited, ancestor, before, since, network")
        ->allow_extra_args(false);
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return ListContainers(e, *o); }); });
  }
  AddManageCommands(app, env);
  AddVerbCommands(app, env);
  AddCpCommand(app, env);
  AddAttachCommand(app, env);
}

}  // namespace

void AddContainerCommands(CLI::App& app, Env& env) {
  addContainerVerbs(app, env, false);
  auto* noun = app.add_subcommand("container", "Manage containers: the container verbs (container ls, rm, inspect ...)");
  noun->require_subcommand(1);
  addContainerVerbs(*noun, env, true);
}

}  // namespace hullbay::hullbayctl
