// run, create, start and exec: containers made from images, and processes
// attached to hullbayctl's standard streams or terminal, or detached with
// their output in a log file.
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "client/client.h"
#include "client/image.h"
#include "client/spec_opts.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/containers_verbs.h"
#include "cmd/hullbayctl/containers_io.h"
#include "cmd/hullbayctl/images.h"
#include "cmd/hullbayctl/networks/networks.h"
#include "cmd/hullbayctl/output.h"
#include "cmd/hullbayctl/run_options.h"
#include "core/containers/containers.h"
#include "core/snapshots/snapshots.h"
#include "core/runtime/restart/restart.h"
#include "pkg/cio/cio.h"
#include "pkg/cio/stdio.h"
#include "pkg/logfmt/logfmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"

namespace hullbay::hullbayctl {

namespace ctrrunimpl {

namespace restart = runtime::restart;

using namespace std::chrono_literals;

// Whether the restart monitor made the container's task first: the labels
// ask for a running task before hullbayctl makes it, and a pass of the
// monitor that looked in between starts one of its own (with the same log).
bool madeByMonitor(const Context& ctx, client::Container& ctr, const Error& err) {
  if (!faultset::IsAlreadyExists(err)) return false;
  auto labels = ctr.Labels(ctx);
  if (!labels || !labels->count(std::string(restart::kPolicyLabel))) return false;
  return ctr.Task(ctx, nullptr).has_value();
}

// The hidden commands of the watchers that run -d --rm and exec -d leave
// behind.
inline constexpr char kAutoRemoveCommand[] = "container-autoremove";
inline constexpr char kExecCleanupCommand[] = "container-exec-cleanup";

// podman's words for -i -t whose input is no terminal.
inline constexpr char kNotATerminalWarning[] =
    "Warning: The input device is not a TTY. The --tty and --interactive flags might not work properly";

struct RunOptions {
  bool rm = false, detach = false, interactive = false, tty = false;
  std::string name;
  bool replace = false;  // remove the container that holds the name first
  std::vector<std::string> env, env_files, volumes, mounts, cap_add, cap_drop, security_opts, labels;
  std::string workdir, user, entrypoint;
  bool entrypoint_set = false;
  bool read_only = false;
  networks::NetFlags netf;  // --network, -p and the /etc files
  std::string hostname, memory;
  double cpus = 0;
  int64_t pids_limit = 0;
  bool privileged = false;
  std::string restart = "no";
  std::string snapshotter, runtime;
  std::string image;
  std::vector<std::string> args;
  RunExtras extras;  // run_options.h
};

// A random 64-digit hexadecimal ID.
Result<std::string> randomID() {
  unsigned char b[32];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::SyscallError("getrandom", errno));
    got += static_cast<size_t>(n);
  }
  static const char* const kHex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The lines KEY=VALUE (or KEY) of an environment file; blank lines and
// lines starting with "#" are skipped.
Result<std::vector<std::string>> readEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Error::PathError("open", path, errno ? errno : ENOENT));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    out.push_back(line.substr(b));
  }
  return out;
}

// The image named `ref`, pulled (with progress on standard error, and
// unpacked) when the daemon lacks it; ImageNotFound when the registry
// lacks it too.
Result<std::shared_ptr<client::Image>> ensureImage(Env& env, const std::string& ref, const std::string& snapshotter) {
  auto img = FindImage(env, ref);
  if (img || !faultset::IsNotFound(img.error())) return img;
  PullOptions p;
  p.ref = ref;
  p.snapshotter = snapshotter;
  return PullImage(env, p);
}

// The spec options the command line asks for, in the order they apply.
Result<std::vector<client::SpecOpt>> specOptions(const RunOptions& o, std::shared_ptr<client::Image> img) {
  std::vector<client::SpecOpt> s{client::WithImageConfig(img)};
  if (o.entrypoint_set) {
    s.push_back(client::WithEntrypoint(o.entrypoint.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{o.entrypoint}));
  }
  if (!o.args.empty()) s.push_back(client::WithProcessArgs(o.args));
  std::vector<std::string> env;
  for (const auto& f : o.env_files) {
    auto lines = HB_TRY(readEnvFile(f));
    env.insert(env.end(), lines.begin(), lines.end());
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  if (!env.empty()) s.push_back(client::WithEnv(env));
  if (!o.workdir.empty()) s.push_back(client::WithProcessCwd(o.workdir));
  if (!o.user.empty()) s.push_back(client::WithUser(o.user));
  s.push_back(client::WithTTY(o.tty));
  if (!o.hostname.empty()) s.push_back(client::WithHostname(o.hostname));
  auto append = [&s](std::vector<client::SpecOpt> more) { s.insert(s.end(), more.begin(), more.end()); };
  append(HB_TRY(MountSpecOptions(o.volumes, o.mounts)));
  if (o.read_only) s.push_back(client::WithReadonlyRootfs(true));
  append(HB_TRY(MemorySpecOptions(o.memory, o.extras.memory_swap)));
  if (o.cpus < 0) return Fail(Error::New("--cpus must not be negative"));
  if (o.cpus > 0) s.push_back(client::WithCPUs(o.cpus));
  if (o.pids_limit != 0) s.push_back(client::WithPidsLimit(o.pids_limit));
  if (o.privileged) {
    s.push_back(client::WithPrivileged());
  } else if (!o.cap_add.empty() || !o.cap_drop.empty()) {
    s.push_back(client::WithCapabilities(o.cap_add, o.cap_drop));
  }
  append(HB_TRY(SecuritySpecOptions(o.security_opts, o.privileged)));
  append(HB_TRY(ExtraSpecOptions(o.extras)));
  // As podman: the container's OOM score adjustment is the caller's, not
  // the shim's.
  s.push_back(client::WithOOMScoreAdjFromCaller());
  return s;
}

// The record's labels the command line asks for. A container that is only
// created is not yet wanted running: the restart monitor would start it.
Result<std::map<std::string, std::string>> recordLabels(const RunOptions& o, bool start) {
  std::map<std::string, std::string> labels;
  for (const auto& l : o.labels) {
    size_t eq = l.find('=');
    labels[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
  }
  if (o.restart != "no" && !o.restart.empty()) {
    auto p = restart::NewPolicy(o.restart);
    if (!p) return Fail(faultset::Wrapf(p.error(), "invalid --restart {}", JSONQuote(o.restart)));
    labels[std::string(restart::kStatusLabel)] = start ? client::kStatusRunning : client::kStatusStopped;
    labels[std::string(restart::kPolicyLabel)] = p->String();
  }
  return labels;
}

// A name claimed for a new container: held (with the names' lock) until
// the record is made.
struct ClaimedName {
  std::string name;
  NameLock lock;
};

// The name of --name, or one made up; with --replace, the container that
// holds it is removed first (as rm -f does; its name printed, as podman
// prints it).
Result<ClaimedName> claimName(Env& env, client::Client& c, const RunOptions& o) {
  auto lock = HB_TRY(NameLock::Take(env.globals.ns));
  auto store = HB_TRY(c.ContainerService());
  auto all = HB_TRY(store->List(env.Ctx()));
  if (o.name.empty()) return ClaimedName{HB_TRY(GenerateContainerName(all)), std::move(lock)};
  const std::string holder = NameHolder(all, o.name);
  if (!holder.empty()) {
    if (!o.replace) return Fail(NameInUse(o.name, holder));
    auto old = c.LoadContainer(env.Ctx(), holder);
    if (old) {
      HB_CHECK(RemoveContainer(env.Ctx(), c, **old, true));
    } else if (!faultset::IsNotFound(old.error())) {
      return Fail(old.error());
    }
    std::cout << o.name << std::endl;
  }
  return ClaimedName{o.name, std::move(lock)};
}

// Makes the container record (and its snapshot) the options describe.
Result<std::shared_ptr<client::Container>> createContainer(Env& env, client::Client& c, const RunOptions& o,
                                                           bool start) {
  if (!o.name.empty()) HB_CHECK(ValidateContainerName(o.name));
  if (o.rm && !o.restart.empty() && o.restart != "no") {
    return Fail(Error::New("--rm and --restart cannot be used together"));
  }
  auto labels = HB_TRY(recordLabels(o, start));
  HB_CHECK(AddExtraLabels(o.extras, o.workdir, labels));
  HB_CHECK(networks::CheckFlags(o.netf));
  auto img = HB_TRY(ensureImage(env, o.image, o.snapshotter));
  auto spec = HB_TRY(specOptions(o, img));
  const std::string id = HB_TRY(randomID());
  // The name is checked (and a container that holds it replaced) under the
  // names' lock, held until the record exists.
  auto named = HB_TRY(claimName(env, c, o));
  labels[kNameLabel] = named.name;
  // Networks: checked (ports included) before anything is made; the lock
  // on the ports is held until the record names them.
  auto plan = HB_TRY(networks::Prepare(env, c, o.netf, id, img));
  spec.insert(spec.end(), plan.spec.begin(), plan.spec.end());
  labels.insert(plan.labels.begin(), plan.labels.end());
  {
    // Every container keeps a log, with a time and stream per line, in
    // the foreground too (the shim writes it and passes the output on to
    // hullbayctl), so that `logs` shows what it printed.
    const std::string log = LogPathFor(env.globals.ns, id);
    labels[kLogPathLabel] = log;
    labels[std::string(restart::kLogURILabel)] = logfmt::FileLogURI(log);
  }
  if (o.detach && o.rm) labels[kAutoRemoveLabel] = "true";
  // Whether this call prepared the snapshot: a failed create removes only
  // what it made, never a snapshot of the same key that another container
  // (of the same name, made meanwhile) holds.
  auto prepared = std::make_shared<std::string>();  // the snapshotter, once prepared
  std::vector<client::NewContainerOpts> opts{
      [prepared, snap = client::WithNewSnapshot(id, img, o.snapshotter)](
          const Context& ctx, client::Client& cl, containers::Container& rec) -> Result<void> {
        HB_CHECK(snap(ctx, cl, rec));
        *prepared = rec.Snapshotter;
        return Ok();
      },
      client::WithNewSpec(std::move(spec)),
      client::WithImageName(img->Name()),
      client::WithAdditionalContainerLabels(labels),
  };
  if (!o.runtime.empty()) {
    opts.push_back([rt = o.runtime](const Context&, client::Client&, containers::Container& rec) -> Result<void> {
      rec.Runtime = containers::RuntimeInfo{rt, std::nullopt};
      return Ok();
    });
  }
  auto made = c.NewContainer(env.Ctx(), id, opts);
  plan.Release();
  if (!made) {
    // A snapshot this call prepared before the record failed goes with it.
    if (!prepared->empty()) {
      auto [ctx, cancel] = env.Ctx().WithoutCancel().WithTimeout(std::chrono::seconds(60));
      context::ScopedCancel done(std::move(cancel));
      if (auto sn = c.GetSnapshotter(ctx, *prepared)) (void)(*sn)->Remove(ctx, id);
    }
    if (faultset::IsAlreadyExists(made.error())) return Fail(NameInUse(id, id));
    return Fail(made.error());
  }
  return *made;
}

// An IO creator for a detached process: its output appended to `log` as
// log lines (pkg/logfmt).
Result<cio::Creator> logCreator(const std::string& log, bool tty) {
  HB_CHECK(sys::MkdirAll(std::filesystem::path(log).parent_path().string(), 0700));
  auto uri = HB_TRY(cio::ParseURI(logfmt::FileLogURI(log)));
  return tty ? cio::TerminalLogURI(uri) : cio::LogURI(uri);
}

// The log of a foreground process, which the shim appends to before it
// passes the output on: its directory made as for a detached one.
Result<std::string> foregroundLog(const std::string& log) {
  HB_CHECK(sys::MkdirAll(std::filesystem::path(log).parent_path().string(), 0700));
  return log;
}

// What a foreground process needs around it: the terminal in raw mode and
// its size passed on, signals forwarded. Members go in reverse order: the
// terminal is restored first, on every path, before the tap goes (which
// waits for a forward under way).
struct Foreground {
  std::shared_ptr<SignalForwarder> forwarder;
  std::unique_ptr<SignalTap> tap;
  std::unique_ptr<RawTerminal> raw;
};

// Forwards hullbayctl's signals to `p`, and its window size when tty.
Result<Foreground> attachForeground(Env& env, std::shared_ptr<client::Process> p, bool tty, bool interactive) {
  Foreground f;
  // Raw only while our input goes to the process: with -t alone, ^C must
  // still interrupt hullbayctl (and so reach the process as a signal).
  if (tty && interactive && env.StdinIsTerminal()) f.raw = HB_TRY(RawTerminal::Make(STDIN_FILENO));
  f.forwarder = std::make_shared<SignalForwarder>(env, p, tty);
  f.tap = env.TapSignals([fw = f.forwarder](int sig) { fw->Deliver(sig); });
  if (tty) f.forwarder->Deliver(SIGWINCH);
  return f;
}

// Stops the copy of standard input (which may still wait for input) and
// releases the pipes and their directory.
void releaseIO(client::Process& p) {
  if (auto io = p.IO()) {
    io->Cancel();
    (void)io->Close();
  }
}

// Starts `p` (made with `attachment`'s IO) and stays with it until it ends:
// its exit code.
Result<int> runAttached(Env& env, std::shared_ptr<client::Process> p, cio::StdioAttachment& attachment, bool tty,
                        bool interactive) {
  const Context ctx = env.Ctx();
  auto exitq = HB_TRY(p->Wait(ctx));
  Foreground fg = HB_TRY(attachForeground(env, p, tty, interactive));
  if (auto started = p->Start(ctx); !started) {
    fg.raw.reset();
    // The process may run before the daemon's answer: a forward that gave
    // up on it cancelled the start.
    if (Error why = fg.forwarder->Failure()) return Fail(why);
    return Fail(ExitError(StartFailureCode(started.error()), started.error().Text()));
  }
  if (tty) fg.forwarder->Deliver(SIGWINCH);
  if (interactive && !tty) {
    // (With a terminal the end of input is not passed on: see StdioCreator.)
    // Held weakly: the process holds its IO, whose copiers hold this
    // function, and a strong hold would make a cycle that is never freed.
    attachment.on_stdin_closed([ctx, weak = std::weak_ptr<client::Process>(p)] {
      if (auto p = weak.lock()) (void)p->CloseIO(ctx, {[](client::IOCloseInfo& i) { i.Stdin = true; }});
    });
  }
  auto status = exitq->Wait(ctx);
  // A forward that gave up on the process cancelled the wait: its reason,
  // without waiting for the process's output.
  if (Error why = fg.forwarder->Failure()) {
    fg.raw.reset();
    return Fail(why);
  }
  if (!status) {
    fg.raw.reset();
    return Fail(status.error());
  }
  if (auto io = p->IO()) io->Wait();
  fg.raw.reset();
  fg.tap.reset();
  if (status->Error()) return Fail(status->Error());
  return static_cast<int>(status->ExitCode());
}

// Starts a hullbayctl of its own session that runs the hidden command
// `what` with `args` (a watcher); it outlives this one.
Result<void> spawnWatcher(Env& env, const char* what, const std::vector<std::string>& args) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return Fail(Error::PathError("readlink", "/proc/self/exe", errno));
  process::Cmd cmd;
  cmd.path = std::string(self, static_cast<size_t>(n));
  cmd.args = {cmd.path, "--address", env.globals.address, "-n", env.globals.ns, what};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = process::EnvironWith({});
  cmd.stdin_ = process::Stdio::Null();
  cmd.stdout_ = process::Stdio::Null();
  cmd.stderr_ = process::Stdio::Null();
  cmd.new_session = true;
  HB_TRY(process::Process::Start(cmd));
  return Ok();
}

// A watcher's loop: runs `step` until it reports its work done. A failed
// round (the daemon restarting refuses calls, or a stream it served broke)
// is tried again after a delay that doubles up to 5 s, on a new client,
// whose channel connects as soon as the daemon is back; the step itself
// ends the loop once what it watches is gone. A daemon whose socket has
// been missing for 5 minutes (removed, not restarting) ends it too.
Result<int> watch(Env& env, const std::function<Result<bool>(const Context&, client::Client&)>& step) {
  constexpr auto kSocketGoneLimit = 5min;
  auto delay = std::chrono::nanoseconds(100ms);
  bool socket_missing = false;
  std::chrono::steady_clock::time_point socket_missing_since;  // while socket_missing
  std::shared_ptr<client::Client> c;
  if (auto first = env.Client()) c = *first;
  for (;;) {
    if (!c) {
      auto made = client::Client::New(env.globals.address, {client::WithDefaultNamespace(env.globals.ns),
                                                            client::WithTimeout(env.globals.timeout)});
      if (made) c = *made;
    }
    if (c) {
      auto done = step(env.Ctx(), *c);
      if (done && *done) return 0;
      if (!done) c.reset();
    }
    if (::access(env.globals.address.c_str(), F_OK) != 0 && errno == ENOENT) {
      const auto now = std::chrono::steady_clock::now();
      if (!socket_missing) socket_missing_since = now;
      socket_missing = true;
      if (now - socket_missing_since >= kSocketGoneLimit) {
        return Fail(Error::New("the daemon's socket " + env.globals.address + " has been gone for 5 minutes"));
      }
    } else {
      socket_missing = false;
    }
    if (env.Ctx().Sleep(delay)) return 0;  // stopped
    delay = std::min<std::chrono::nanoseconds>(delay * 2, 5s);
  }
}

// run -d --rm's watcher: waits for the task to exit, then removes the
// container; done once the container is gone.
Result<int> autoRemove(Env& env, const std::string& id) {
  return watch(env, [&id](const Context& ctx, client::Client& c) -> Result<bool> {
    auto ctr = c.LoadContainer(ctx, id);
    if (!ctr) {
      if (faultset::IsNotFound(ctr.error())) return true;
      return Fail(ctr.error());
    }
    auto task = (*ctr)->Task(ctx, nullptr);
    if (task) {
      auto q = HB_TRY((*task)->Wait(ctx));
      auto st = HB_TRY(q->Wait(ctx));
      if (st.Error()) return Fail(st.Error());
    } else if (!faultset::IsNotFound(task.error())) {
      return Fail(task.error());
    }
    HB_CHECK(RemoveContainer(ctx, c, **ctr, false));
    return true;
  });
}

// exec -d's watcher: waits for the exec'd process to exit, then deletes its
// record; done once the process, its task or its container is gone.
Result<int> execCleanup(Env& env, const std::string& id, const std::string& exec_id) {
  return watch(env, [&](const Context& ctx, client::Client& c) -> Result<bool> {
    auto gone = [](const Error& e) -> Result<bool> {
      if (faultset::IsNotFound(e)) return true;
      return Fail(e);
    };
    auto ctr = c.LoadContainer(ctx, id);
    if (!ctr) return gone(ctr.error());
    auto task = (*ctr)->Task(ctx, nullptr);
    if (!task) return gone(task.error());
    auto p = (*task)->LoadProcess(ctx, exec_id, nullptr);
    if (!p) return gone(p.error());
    auto q = (*p)->Wait(ctx);
    if (!q) return gone(q.error());
    auto st = (*q)->Wait(ctx);
    if (!st) return gone(st.error());
    if (st->Error()) return gone(st->Error());
    if (auto d = (*p)->Delete(ctx); !d) return gone(d.error());
    return true;
  });
}

// A context for undoing: kept after an interrupt, bounded.
std::pair<Context, context::CancelFunc> undoContext(Env& env) {
  return env.Ctx().WithoutCancel().WithTimeout(std::chrono::seconds(60));
}

// The container's networks, after its record and before its task. A
// failure removes the container again: nothing is left of it.
Result<void> attachNetworks(Env& env, client::Client& c, client::Container& ctr) {
  auto rec = ctr.Info(env.Ctx());
  Result<void> r = rec ? networks::Attach(env.Ctx(), *rec) : Result<void>(Fail(rec.error()));
  if (r) return Ok();
  auto [ctx, cancel] = undoContext(env);
  context::ScopedCancel done(std::move(cancel));
  (void)RemoveContainer(ctx, c, ctr, true);
  return r;
}

// After a failed start: the networks go (start makes them again).
void detachNetworks(Env& env, client::Container& ctr) {
  auto [ctx, cancel] = undoContext(env);
  context::ScopedCancel done(std::move(cancel));
  if (auto rec = ctr.Info(ctx)) (void)networks::Detach(ctx, *rec);
}

// A user or group the image lacks: the command cannot be invoked (podman's
// 126 for run).
bool isUnknownUser(const Error& err) {
  return err.Text().starts_with("unable to find user ") || err.Text().starts_with("unable to find group ");
}

Result<int> run(Env& env, const RunOptions& o, bool start) {
  auto c = HB_TRY(env.Client());
  CidFile cid;  // made first: an existing file is refused before anything is made
  HB_CHECK(cid.Reserve(o.extras.cidfile));
  auto made = createContainer(env, *c, o, start);
  if (!made && start && isUnknownUser(made.error())) {
    return Fail(ExitError(kExitCannotInvoke, made.error().Text()));
  }
  auto ctr = HB_TRY(std::move(made));
  HB_CHECK(cid.Write(ctr->ID()));
  if (!start) {
    std::cout << ctr->ID() << std::endl;
    return 0;
  }
  // As podman: a working directory given must be there (126 for run).
  if (auto w = CheckWorkdir(env.Ctx(), *c, *ctr, o.workdir); !w) {
    if (o.rm) {
      auto [ctx, cancel] = undoContext(env);
      context::ScopedCancel done(std::move(cancel));
      (void)RemoveContainer(ctx, *c, *ctr, true);
    }
    return Fail(ExitError(kExitCannotInvoke, w.error().Text()));
  }
  HB_CHECK(attachNetworks(env, *c, *ctr));
  // Whatever fails from here on leaves no container behind with --rm (its
  // task, record, networks, snapshot and log), also after an interrupt
  // cancelled the command's context; without --rm, the container stays,
  // its networks do not.
  auto cleanup = [&](Result<int> r) -> Result<int> {
    if (o.rm) {
      auto [ctx, cancel] = undoContext(env);
      context::ScopedCancel done(std::move(cancel));
      auto removed = RemoveContainer(ctx, *c, *ctr, true);
      if (r && !removed) return Fail(removed.error());
    } else if (!r) {
      detachNetworks(env, *ctr);
    }
    return r;
  };
  if (o.detach) {
    auto creator = logCreator(LogPathFor(env.globals.ns, ctr->ID()), o.tty);
    if (!creator) return cleanup(Fail(creator.error()));
    auto task = ctr->NewTask(env.Ctx(), *creator);
    if (!task && madeByMonitor(env.Ctx(), *ctr, task.error())) {
      std::cout << ctr->ID() << std::endl;
      return 0;
    }
    if (!task) return cleanup(Fail(ExitError(StartFailureCode(task.error()), task.error().Text())));
    if (auto started = (*task)->Start(env.Ctx()); !started) {
      (void)(*task)->Delete(env.Ctx().WithoutCancel());
      return cleanup(Fail(ExitError(StartFailureCode(started.error()), started.error().Text())));
    }
    if (o.rm) {
      if (auto w = spawnWatcher(env, kAutoRemoveCommand, {ctr->ID()}); !w) return cleanup(Fail(w.error()));
    }
    std::cout << ctr->ID() << std::endl;
    return 0;
  }
  // As podman: run warns, exec and start -a -i do not.
  if (o.tty && o.interactive && !env.StdinIsTerminal()) std::cerr << kNotATerminalWarning << std::endl;
  auto log = foregroundLog(LogPathFor(env.globals.ns, ctr->ID()));
  if (!log) return cleanup(Fail(log.error()));
  cio::StdioAttachment attachment =
      cio::StdioCreator({.fifo_root = kFifoRoot, .stdin = o.interactive, .terminal = o.tty, .shim_log_path = *log});
  auto task = ctr->NewTask(env.Ctx(), attachment.creator);
  if (!task) return cleanup(Fail(ExitError(StartFailureCode(task.error()), task.error().Text())));
  auto code = runAttached(env, *task, attachment, o.tty, o.interactive);
  if (!code && !o.rm) {
    // Bounded: a daemon that stopped answering may be why the run failed.
    auto [ctx, cancel] = env.Ctx().WithoutCancel().WithTimeout(kForwardTimeout * 2);
    context::ScopedCancel done(std::move(cancel));
    (void)(*task)->Delete(ctx);
  }
  releaseIO(**task);
  return cleanup(code);
}

void addRunOptions(CLI::App* cmd, RunOptions& o, bool run) {
  // -h is the host name, as podman has it.
  cmd->set_help_flag("--help", "Print this help message and exit");
  cmd->add_flag("--rm", o.rm, "Remove the container, its task, snapshot and log once it has exited");
  if (run) cmd->add_flag("-d,--detach", o.detach, "Run in the background, output to a log file; print the ID");
  cmd->add_flag("-i,--interactive", o.interactive, "Attach standard input");
  cmd->add_flag("-t,--tty", o.tty, "Give the process a terminal");
  cmd->add_option("--name", o.name, "The container's name (one is made up when not given)");
  cmd->add_flag("--replace", o.replace, "Remove the container that holds the name first (killed at once)");
  cmd->add_option("-e,--env", o.env, "Set an environment variable (KEY=VALUE, or KEY to pass ours)")
      ->allow_extra_args(false);
  cmd->add_option("--env-file", o.env_files, "Read environment variables from a file")->allow_extra_args(false);
  cmd->add_option("-w,--workdir", o.workdir, "Working directory of the process");
  cmd->add_option("-u,--user", o.user, "User (name or UID, with :GROUP) of the process");
  cmd->add_option("--entrypoint", o.entrypoint, "Replace the image's entrypoint")
      ->each([&o](const std::string&) { o.entrypoint_set = true; });
  cmd->add_option("-v,--volume", o.volumes, "Bind mount SRC:DST[:OPTIONS] (ro, rw, z, Z, nosuid, ...; SRC a path, ./dir too)")->allow_extra_args(false);
  cmd->add_option("--mount", o.mounts, "Mount type=bind,src=SRC,dst=DST[,ro]")->allow_extra_args(false);
  cmd->add_flag("--read-only", o.read_only, "Mount the root file system read-only");
  networks::AddNetworkFlags(cmd, o.netf);
  cmd->add_option("-h,--hostname", o.hostname, "The container's host name");
  cmd->add_option("-m,--memory", o.memory, "Memory limit (512m, 1g; 0: none)");
  cmd->add_option("--cpus", o.cpus, "Number of CPUs");
  cmd->add_option("--pids-limit", o.pids_limit, "Maximum number of processes");
  cmd->add_option("--cap-add", o.cap_add, "Add a capability (or ALL)")->allow_extra_args(false);
  cmd->add_option("--cap-drop", o.cap_drop, "Drop a capability (or ALL)")->allow_extra_args(false);
  cmd->add_flag("--privileged", o.privileged, "Every capability and device, no confinement");
  cmd->add_option("--security-opt", o.security_opts, "no-new-privileges, seccomp=unconfined|PATH, mask=, unmask=, label=")->allow_extra_args(false);
  cmd->add_option("--restart", o.restart, "Restart policy: no, always, unless-stopped, on-failure[:N]")
      ->capture_default_str();
  cmd->add_option("-l,--label", o.labels, "Set a label on the container (KEY=VALUE)")->allow_extra_args(false);
  cmd->add_option("--snapshotter", o.snapshotter, "Snapshotter of the root file system");
  cmd->add_option("--runtime", o.runtime, "Runtime of the container (default io.hullbay.runc.v2)");
  AddRunExtraFlags(cmd, o.extras);
  cmd->add_option("IMAGE", o.image, "The image")->required();
  cmd->add_option("COMMAND", o.args, "The command and its arguments (replace the image's cmd)");
  cmd->positionals_at_end();
}

// ---- start ----
struct StartOptions {
  bool attach = false, interactive = false;
  bool all = false;  // every container
  std::vector<std::string> ids;
};

Result<int> startOne(Env& env, client::Client& c, const std::string& ref, const StartOptions& o) {
  auto ctr = HB_TRY(FindContainer(env, c, ref));
  const Context& ctx = env.Ctx();
  if (auto old = ctr->Task(ctx, nullptr)) {
    auto st = HB_TRY((*old)->Status(ctx));
    if (st.Status != client::kStatusStopped) {
      if (!o.attach) {
        std::cout << ref << std::endl;
        return 0;
      }
      return Fail(Error::New("container " + ref + " is already running"));
    }
    HB_TRY((*old)->Delete(ctx));
  }
  auto spec = HB_TRY(ctr->Spec(ctx));
  const bool tty = spec.process && spec.process->terminal;
  auto labels = HB_TRY(ctr->Labels(ctx));
  const bool auto_remove = labels[kAutoRemoveLabel] == "true";
  // A container that was explicitly stopped is started again: the restart
  // monitor keeps it running from now on.
  if (labels.count(std::string(restart::kStatusLabel))) {
    HB_TRY(ctr->SetLabels(ctx, {{std::string(restart::kStatusLabel), "running"},
                                {std::string(restart::kExplicitlyStoppedLabel), "false"}}));
  } else if (restart::ParseBool(labels[std::string(restart::kExplicitlyStoppedLabel)])) {
    // The mark of its last stop, which ps reads as "Stopping" while a task runs.
    HB_TRY(ctr->SetLabels(ctx, {{std::string(restart::kExplicitlyStoppedLabel), "false"}}));
  }
  HB_CHECK(CheckWorkdir(ctx, c, *ctr, labels[kWorkdirLabel]));
  // The namespace after a reboot, or a container made by create: its
  // networks are made (again) before the task.
  HB_CHECK(networks::EnsureAttached(ctx, HB_TRY(ctr->Info(ctx))));
  // The file hullbayctl names itself, whatever a label says: a label is
  // anyone's to set, and must not choose what this writes.
  const std::string log = LogPathFor(env.globals.ns, ctr->ID());
  const std::string log_uri = logfmt::FileLogURI(log);
  if (labels[kLogPathLabel] != log || labels[std::string(restart::kLogURILabel)] != log_uri) {
    HB_TRY(ctr->SetLabels(ctx, {{kLogPathLabel, log}, {std::string(restart::kLogURILabel), log_uri}}));
  }
  if (o.attach) {
    cio::StdioAttachment attachment = cio::StdioCreator(
        {.fifo_root = kFifoRoot, .stdin = o.interactive, .terminal = tty, .shim_log_path = HB_TRY(foregroundLog(log))});
    auto task = ctr->NewTask(ctx, attachment.creator);
    if (!task) return Fail(ExitError(kExitFailure, task.error().Text()));
    auto code = runAttached(env, *task, attachment, tty, o.interactive);
    releaseIO(**task);
    if (auto_remove) {
      // A container of create --rm goes once its task has exited.
      auto [uctx, cancel] = undoContext(env);
      context::ScopedCancel done(std::move(cancel));
      auto removed = RemoveContainer(uctx, c, *ctr, true);
      if (code && !removed) return Fail(removed.error());
    }
    return code;
  }
  auto creator = HB_TRY(logCreator(log, tty));
  auto task = ctr->NewTask(ctx, creator);
  if (!task && !auto_remove && madeByMonitor(ctx, *ctr, task.error())) {
    std::cout << ref << std::endl;
    return 0;
  }
  if (!task) return Fail(ExitError(kExitFailure, task.error().Text()));
  if (auto started = (*task)->Start(ctx); !started) {
    (void)(*task)->Delete(ctx);
    return Fail(ExitError(kExitFailure, started.error().Text()));
  }
  // A container of create --rm: run -d --rm's watcher removes it once its
  // task has exited.
  if (auto_remove) HB_CHECK(spawnWatcher(env, kAutoRemoveCommand, {ctr->ID()}));
  std::cout << ref << std::endl;
  return 0;
}

Result<int> start(Env& env, const StartOptions& o) {
  auto c = HB_TRY(env.Client());
  if (o.attach && (o.all || o.ids.size() != 1)) return Fail(Error::New("start -a takes exactly one container"));
  const auto ids = HB_TRY(ContainersToActOn(env, *c, o.ids, o.all, false));
  int code = 0;
  Error first;
  for (const auto& id : ids) {
    auto r = startOne(env, *c, id, o);
    if (!r) {
      if (ids.size() == 1) return r;
      std::cerr << "Error: " << r.error().Text() << std::endl;
      if (!first) first = r.error();
      continue;
    }
    code = *r;
  }
  if (first) return Fail(ExitError(kExitFailure, "some containers could not be started"));
  return code;
}

// ---- exec ----
struct ExecOptions {
  bool interactive = false, tty = false, detach = false;
  std::vector<std::string> env;
  std::string user, workdir;
  std::string id;
  std::vector<std::string> args;
};

Result<int> exec(Env& env, const ExecOptions& o) {
  auto c = HB_TRY(env.Client());
  auto ctr = HB_TRY(FindContainer(env, *c, o.id));
  const Context& ctx = env.Ctx();
  auto task = ctr->Task(ctx, nullptr);
  if (!task) {
    if (faultset::IsNotFound(task.error())) return Fail(Error::New("container " + o.id + " is not running"));
    return Fail(task.error());
  }
  auto st = HB_TRY((*task)->Status(ctx));
  if (st.Status != client::kStatusRunning) return Fail(Error::New("container " + o.id + " is not running"));
  auto rec = HB_TRY(ctr->Info(ctx));
  client::ExecSettings s;
  s.args = o.args;
  s.env = o.env;
  s.user = o.user;
  s.cwd = o.workdir;
  s.tty = o.tty;
  auto proc = HB_TRY(client::ExecProcess(ctx, *c, rec, s));
  const std::string exec_id = "exec-" + HB_TRY(randomID()).substr(0, 16);
  if (o.detach) {
    // As podman's exec -d: any failure to start is 125 (no command ran).
    auto p = (*task)->Exec(ctx, exec_id, proc, cio::NullIO);
    if (!p) return Fail(ExitError(kExitFailure, p.error().Text()));
    if (auto started = (*p)->Start(ctx); !started) {
      (void)(*p)->Delete(ctx);
      return Fail(ExitError(kExitFailure, started.error().Text()));
    }
    // Nothing of this command waits for the process: a watcher deletes its
    // record once it has exited.
    HB_CHECK(spawnWatcher(env, kExecCleanupCommand, {ctr->ID(), exec_id}));
    return 0;
  }
  cio::StdioAttachment attachment = cio::StdioCreator({.fifo_root = kFifoRoot, .stdin = o.interactive, .terminal = o.tty});
  auto p = (*task)->Exec(ctx, exec_id, proc, attachment.creator);
  if (!p) return Fail(ExitError(StartFailureCode(p.error()), p.error().Text()));
  auto code = runAttached(env, *p, attachment, o.tty, o.interactive);
  {
    // Bounded: a daemon that stopped answering may be why the exec failed.
    auto [dctx, cancel] = ctx.WithoutCancel().WithTimeout(kForwardTimeout * 2);
    context::ScopedCancel done(std::move(cancel));
    (void)(*p)->Delete(dctx);
  }
  releaseIO(**p);
  return code;
}

}  // namespace ctrrunimpl

Result<int> StartContainer(Env& env, client::Client& c, const std::string& ref) {
  return ctrrunimpl::startOne(env, c, ref, ctrrunimpl::StartOptions());
}

void AddRunCommands(CLI::App& app, Env& env) {
  using namespace ctrrunimpl;
  {
    auto o = std::make_shared<RunOptions>();
    auto* cmd = app.add_subcommand("run", "Run a command in a new container");
    addRunOptions(cmd, *o, true);
    cmd->footer(
        "The image is pulled when the daemon lacks it. The exit code is the command's; 125 when hullbayctl or\n"
        "the daemon fails, 126 when the command cannot be run, 127 when it is not found.");
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return run(e, *o, true); }); });
  }
  {
    auto o = std::make_shared<RunOptions>();
    auto* cmd = app.add_subcommand("create", "Create a container without starting it; print its ID");
    addRunOptions(cmd, *o, false);
    cmd->callback([&env, o] {
      o->detach = true;  // `start` sends its output to the log file
      env.SetAction([o](Env& e) { return run(e, *o, false); });
    });
  }
  {
    auto id = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand(kAutoRemoveCommand, "");
    cmd->group("");  // hullbayctl's own use: not listed
    cmd->add_option("ID", *id)->required();
    cmd->callback([&env, id] { env.SetAction([id](Env& e) { return autoRemove(e, *id); }); });
  }
  {
    auto ids = std::make_shared<std::pair<std::string, std::string>>();
    auto* cmd = app.add_subcommand(kExecCleanupCommand, "");
    cmd->group("");  // hullbayctl's own use: not listed
    cmd->add_option("ID", ids->first)->required();
    cmd->add_option("EXEC_ID", ids->second)->required();
    cmd->callback([&env, ids] {
      env.SetAction([ids](Env& e) { return execCleanup(e, ids->first, ids->second); });
    });
  }
  {
    auto o = std::make_shared<StartOptions>();
    auto* cmd = app.add_subcommand("start", "Start containers (their output goes to their log files)");
    cmd->add_flag("-a,--attach", o->attach, "Attach standard output and error; exit with the container's code");
    cmd->add_flag("-i,--interactive", o->interactive, "Attach standard input too");
    cmd->add_flag("--all", o->all, "Start every container");
    cmd->add_option("ID", o->ids, "Containers");
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return start(e, *o); }); });
  }
  {
    auto o = std::make_shared<ExecOptions>();
    auto* cmd = app.add_subcommand("exec", "Run a command in a running container");
    cmd->add_flag("-i,--interactive", o->interactive, "Attach standard input");
    cmd->add_flag("-t,--tty", o->tty, "Give the process a terminal");
    cmd->add_flag("-d,--detach", o->detach, "Run in the background, without output");
    cmd->add_option("-e,--env", o->env, "Set an environment variable (KEY=VALUE)")->allow_extra_args(false);
    cmd->add_option("-u,--user", o->user, "User (name or UID, with :GROUP) of the process");
    cmd->add_option("-w,--workdir", o->workdir, "Working directory of the process");
    cmd->add_option("ID", o->id, "The container")->required();
    cmd->add_option("COMMAND", o->args, "The command and its arguments")->required();
    cmd->positionals_at_end();
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return exec(e, *o); }); });
  }
}

}  // namespace hullbay::hullbayctl
