/*
 * Drives the first process of a container through its life by calling runc and keeping the pid,
 * streams, exit status and times that go with it. Most public methods take the lock through lock()
 * and hand over to the current state object, and the states call back the lower-case steps with
 * the lock still held. Create runs before that, without the lock, and undoes its own work through
 * scope guards when a step fails. A delete gives the lock up during its slow part and marks itself
 * with deleting_, so operations wait for it while plain reads of status and exit data take mu_
 * directly and go on answering.
 */
#include "cmd/hullbay-shim-runc-v2/process/init.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cmd/hullbay-shim-runc-v2/process/exec.h"
#include "cmd/hullbay-shim-runc-v2/process/io.h"
#include "cmd/hullbay-shim-runc-v2/process/states.h"
#include "core/mount/mount.h"
#include "fifo/fifo.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/oci/spec.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::runcshim::process {

namespace {

// Copies src to dst (created or truncated, 0666 before the umask) through
// a pooled buffer.
Result<void> CopyFile(const std::string& dst, const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::PathError("open", src, errno));
  sys::UniqueFd fin(in);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return Fail(Error::PathError("open", dst, errno));
  sys::UniqueFd fout(out);
  auto buf = stdio::GetBuf();
  Result<void> res = Ok();
  while (true) {
    ssize_t n = ::read(in, buf.get(), stdio::kBufSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      res = Fail(Error::PathError("read", src, errno));
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // A write may take fewer bytes than offered: with n = 100 and a first write of 60, the next
    // one starts at buf + 60 and offers 40.
    while (off < n) {
      ssize_t w = ::write(out, buf.get() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        res = Fail(Error::PathError("write", dst, errno));
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy, and the
    // buffer is still handed back below.
    if (!res) break;
  }
  stdio::PutBuf(std::move(buf));
  return res;
}

// Waits up to `limit` for the process behind pidfd to end.
bool WaitGone(int pidfd, std::chrono::milliseconds limit) {
  // A pidfd turns readable when its process ends, so poll returns 1 then. A timeout (0) and a
  // failed poll (-1) both give false.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

// Best effort throughout: without a readable config.json there is nothing to identify the process
// or the cgroups by, and nothing is touched. The order matters: kill, wait for the end, then
// remove the cgroups, since a cgroup that still holds a process cannot be removed.
void RemoveUnrecordedCreate(const Context& ctx, const std::string& bundle) {
  oci::Spec spec;
  auto data = sys::ReadFile(pathutil::Join({bundle, "config.json"}));
  if (!data || !oci::Unmarshal(*data, &spec)) return;
  // runc starts its init in the root file system's directory; the init
  // leaves it (pivot_root) only when the create goes on. A process there is
  // an init of this bundle that nobody will ever start.
  std::string rootfs = spec.root && !spec.root->path.empty() ? spec.root->path : "rootfs";
  // A relative root is taken from the bundle: bundle /b with path rootfs gives /b/rootfs. The path
  // is cleaned because it is compared below as text with the target of the cwd link, which the
  // kernel gives in plain absolute form.
  if (!pathutil::IsAbs(rootfs)) rootfs = pathutil::Join({bundle, rootfs});
  rootfs = pathutil::Clean(rootfs);
  std::vector<sys::UniqueFd> killed;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // A process that ended since the directory was listed gives no pidfd and is passed over.
    if (!pidfd) continue;
    std::error_code lec;
    // Read once the pidfd is held, so that it names the process looked at.
    if (std::filesystem::read_symlink(e.path() / "cwd", lec).string() != rootfs || lec) continue;
    log::G(ctx).WithField("pid", pid).Warn("killing the init of an unfinished create");
    (void)::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0);
    // Kept open for the waits below. Every kill is sent before the first wait, so the processes
    // end side by side.
    killed.push_back(std::move(pidfd));
  }
  // SIGKILL takes effect some time after it is sent. Each process gets up to five seconds, and the
  // result is ignored: a cgroup still in use simply refuses the rmdir.
  for (const auto& fd : killed) (void)WaitGone(fd.Get(), std::chrono::seconds(5));
  // The container's own cgroups, made by runc from an absolute path (the
  // systemd form and relative paths are runc's own business): removed where
  // they are empty now, in every hierarchy.
  if (!spec.linux || spec.linux->cgroups_path.empty() || spec.linux->cgroups_path[0] != '/' ||
      spec.linux->cgroups_path.find(':') != std::string::npos) {
    return;
  }
  std::string path = pathutil::Clean(spec.linux->cgroups_path);
  // The root would name the mount point of the hierarchy itself, not a cgroup of this container.
  if (path == "/") return;
  // The top directory serves a unified hierarchy, and its subdirectories serve the per-controller
  // ones: for /a/b both /sys/fs/cgroup/a/b and /sys/fs/cgroup/memory/a/b are tried. Links are left
  // out because they only repeat another directory.
  std::vector<std::string> roots{"/sys/fs/cgroup"};
  for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
    std::error_code dec;
    if (e.is_directory(dec) && !e.is_symlink(dec)) roots.push_back(e.path().string());
  }
  for (const auto& r : roots) {
    std::string dir = r + path;
    // The kernel refuses to remove a cgroup that has processes or child cgroups, so one in use
    // stays. A path that does not exist in this hierarchy fails as well and is ignored.
    if (::rmdir(dir.c_str()) == 0) {
      log::G(ctx).WithField("cgroup", dir).Debug("removed the cgroup of an unfinished create");
    }
  }
}

// The state object is handed this while the members declared after state_ are not built yet, so
// building a state must not use them.
Init::Init(std::string id, std::shared_ptr<runcdriver::Runc> runtime, stdio::Stdio stdio)
    : state_(NewCreatedState(this)), id_(std::move(id)), runtime_(std::move(runtime)), stdio_(std::move(stdio)) {}

// Defined here because the header only declares InitState and ProcessIO, and destroying their
// unique_ptr needs the complete types.
Init::~Init() = default;

Error Init::runtimeError(const Error& err, const std::string& msg) const { return RuntimeError(*runtime_, err, msg); }

// The previous state object is destroyed by this assignment. A state that calls it from one of its
// own methods must not use its own members afterwards.
void Init::transition(std::unique_ptr<InitState> next) { state_ = std::move(next); }

// The wait gives mu_ up while it sleeps, which lets deleteProcess take it again to finish. The
// caller gets the lock held and keeps it for its whole operation.
std::unique_lock<std::mutex> Init::lock() {
  std::unique_lock l(mu_);
  deleting_cv_.wait(l, [&] { return !deleting_; });
  return l;
}

// Takes no lock, as nothing else knows the Init yet. On an early return the guards run in reverse
// order of declaration: first the runc cleanup, then the IO, then the console socket.
Result<void> Init::Create(const Context& ctx, const CreateConfig& config) {
  std::string pid_file = pathutil::Join({config.Bundle, "init.pid"});
  std::unique_ptr<runcdriver::Socket> socket;
  // Holds a reference, so it sees a socket assigned later. It also closes the socket on success,
  // when the console master has already been received through it.
  struct SocketCloser {
    std::unique_ptr<runcdriver::Socket>& s;
    ~SocketCloser() {
      if (s) (void)s->Close();
    }
  } socket_closer{socket};
  // With a terminal the streams travel over the console, so io_ stays null and the later steps
  // choose their path by socket or io_.
  if (config.Terminal) {
    auto s = runcdriver::NewTempConsoleSocket();
    if (!s) return Fail(Wrap(s.error(), "failed to create OCI runtime console socket"));
    socket = std::move(*s);
  } else {
    auto pio = CreateIO(ctx, id_, IoUID, IoGID, stdio_);
    if (!pio) return Fail(Wrap(pio.error(), "failed to create init process I/O"));
    io_ = std::move(*pio);
  }
  // Both guards read this through a reference. It may turn true only where nothing after it can
  // fail.
  bool ok = false;
  struct IOCloser {
    Init* p;
    bool& ok;
    ~IOCloser() {
      if (!ok && p->io_) (void)p->io_->Close();
    }
  } io_closer{this, ok};

  // For a restore only the options are prepared here; restore() calls runc with them later. Until
  // then no process exists and Pid() gives 0.
  if (!config.Checkpoint.empty()) {
    runcdriver::RestoreOpts opts;
    opts.checkpoint.image_path = config.Checkpoint;
    opts.checkpoint.work_dir = CriuWorkPath;
    opts.checkpoint.parent_path = config.ParentCheckpoint;
    opts.pid_file = pid_file;
    opts.no_pivot = NoPivotRoot;
    opts.detach = true;
    opts.no_subreaper = true;
    opts.io = io_ ? io_->IO() : nullptr;
    transition(NewCreatedCheckpointState(this, std::move(opts)));
    // Keeps the guard from closing io_, which the later restore still needs.
    ok = true;
    return Ok();
  }
  runcdriver::CreateOpts opts;
  opts.pid_file = pid_file;
  opts.no_pivot = NoPivotRoot;
  opts.no_new_keyring = NoNewKeyring;
  opts.io = io_ ? io_->IO() : nullptr;
  opts.console_socket = socket.get();
  // A create that does not finish (runc failed, or was killed because the
  // request ended, or a later step failed) leaves what runc made: its state,
  // the container's cgroups, a waiting init. runc cleans up only after its
  // own failures, never after a kill: a forced delete removes it all.
  // runc killed before it recorded the container (its state is written
  // last) leaves the cgroups and a waiting init that no delete can name:
  // RemoveUnrecordedCreate removes those (and finds nothing after a delete
  // that did). Only this bundle's container is deleted: runc's root may be
  // shared, and a create refused because the ID is taken made nothing at
  // all, so nothing is cleaned up after it.
  struct RuntimeCleanup {
    Init* p;
    const Context& ctx;
    const std::string& id;
    const std::string& bundle;
    bool& ok;
    bool taken = false;  // runc refused the create: the ID exists
    ~RuntimeCleanup() {
      if (ok) return;
      // The request's own end may be what stopped the create, and a delete bound to it would fail
      // at once. The cleanup drops that cancellation and gets ten seconds of its own.
      auto [dctx, cancel] = ctx.WithoutCancel().WithTimeout(std::chrono::seconds(10));
      context::ScopedCancel sc(cancel);
      std::string detail;
      if (taken && RuncOwnerOf(dctx, *p->runtime_, id, bundle, &detail) != RuncOwner::kThisBundle) {
        log::G(ctx).WithField("id", id).Debug("runc refused a create whose ID another container holds");
        return;
      }
      // A directory without a record is this create's: one made by
      // another would have made runc refuse the ID.
      if (auto d = DeleteOwnContainer(dctx, *p->runtime_, id, bundle, /*unrecorded=*/!taken); !d) {
        log::G(ctx).WithError(d.error()).WithField("id", id).Debug("delete after an unfinished create");
      }
      RemoveUnrecordedCreate(ctx, bundle);
    }
  } runtime_cleanup{this, ctx, config.ID, config.Bundle, ok};
  if (auto r = runtime_->Create(ctx, config.ID, config.Bundle, &opts); !r) {
    Error err = runtimeError(r.error(), "OCI runtime create failed");
    // runc reports a taken ID only in its message text. The flag must be set before the return,
    // because the guard reads it while the function is being left.
    runtime_cleanup.taken = err.Text().find("already exists") != std::string::npos;
    return Fail(err);
  }
  if (!config.Stdin.empty()) HB_CHECK(openStdin(config.Stdin));
  // The limit covers the console handover and the start of the copying, not the runc create above,
  // which runs under the caller's context.
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  context::ScopedCancel sc(cancel);
  if (socket) {
    auto master = socket->ReceiveMaster(tctx);
    if (!master) return Fail(Wrap(master.error(), "failed to retrieve console master"));
    auto con = Platform->CopyConsole(tctx, std::move(*master), id_, config.Stdin, config.Stdout, config.Stderr, wg_);
    if (!con) return Fail(Wrap(con.error(), "failed to start console copy"));
    console_ = *con;
  } else if (io_) {
    if (auto r = io_->Copy(tctx, wg_); !r) return Fail(Wrap(r.error(), "failed to start io pipe copy"));
  }
  // runc writes this file during the create, so it can be read only after the call has returned.
  auto pid = runcdriver::ReadPidFile(pid_file);
  if (pid.err) return Fail(Wrap(pid.err, "failed to retrieve OCI runtime container pid"));
  pid_ = pid.pid;
  ok = true;
  return Ok();
}

Result<void> Init::openStdin(const std::string& path) {
  // A context of its own keeps the open fifo independent of the request that asked for it. The
  // fifo is kept twice: stdin_ is what Stdin() returns, closers_ is what deleteProcess closes.
  auto f = fifo::OpenFifo(Context(), path, O_WRONLY | O_NONBLOCK, 0);
  if (!f) return Fail(Wrap(f.error(), fmt::format("failed to open stdin fifo {}", path)));
  stdin_ = *f;
  closers_.push_back(*f);
  return Ok();
}

// Checkpoints and restores are rare and run CRIU for far longer than this
// code takes: it is compiled for size, out of the hot text.
[[gnu::cold]] Result<void> Init::restore(const Context& ctx, const runcdriver::RestoreOpts& prepared) {
  // Works on a copy because console_socket is set below to a socket that lives only as long as
  // this call.
  runcdriver::RestoreOpts opts = prepared;
  std::unique_ptr<runcdriver::Socket> socket;
  struct SocketCloser {
    std::unique_ptr<runcdriver::Socket>& s;
    ~SocketCloser() {
      if (s) (void)s->Close();
    }
  } socket_closer{socket};
  // Terminal and stream names come from stdio_, since the create's config is no longer at hand.
  if (stdio_.Terminal) {
    auto s = runcdriver::NewTempConsoleSocket();
    if (!s) return Fail(Wrap(s.error(), "failed to create OCI runtime console socket"));
    socket = std::move(*s);
    opts.console_socket = socket.get();
  }
  runcdriver::RunResult rr = runtime_->Restore(ctx, id_, Bundle, &opts);
  if (rr.err) return Fail(runtimeError(rr.err, "OCI runtime restore failed"));
  if (!stdio_.Stdin.empty()) {
    if (auto r = openStdin(stdio_.Stdin); !r) {
      return Fail(Wrap(r.error(), fmt::format("failed to open stdin fifo {}", stdio_.Stdin)));
    }
  }
  if (socket) {
    auto master = socket->ReceiveMaster(ctx);
    if (!master) return Fail(Wrap(master.error(), "failed to retrieve console master"));
    auto con = Platform->CopyConsole(ctx, std::move(*master), id_, stdio_.Stdin, stdio_.Stdout, stdio_.Stderr, wg_);
    if (!con) return Fail(Wrap(con.error(), "failed to start console copy"));
    console_ = *con;
  } else if (io_) {
    if (auto r = io_->Copy(ctx, wg_); !r) return Fail(Wrap(r.error(), "failed to start io pipe copy"));
  }
  auto pid = runcdriver::ReadPidFile(opts.pid_file);
  if (pid.err) return Fail(Wrap(pid.err, "failed to retrieve OCI runtime container pid"));
  pid_ = pid.pid;
  return Ok();
}

Result<void> Init::start(const Context& ctx) {
  if (auto r = runtime_->Start(ctx, id_); !r) return Fail(runtimeError(r.error(), "OCI runtime start failed"));
  return Ok();
}

Result<void> Init::deleteProcess(const Context& ctx, std::unique_lock<std::mutex>& l) {
  // Entered and left with l locked. The flag is set before the unlock, so an operation that gets
  // mu_ in between sees the delete and waits.
  deleting_ = true;
  l.unlock();
  Error result;
  // wg_ counts the output copiers. Waiting lets the last output through before the streams are
  // closed; if it takes longer than ten seconds that is logged and the delete goes on.
  if (auto r = WaitTimeout(ctx, wg_, std::chrono::seconds(10)); !r) {
    log::G(ctx).WithError(r.error()).Errorf("failed to drain init process {} io", id_);
  }
  if (auto r = runtime_->Delete(ctx, id_); !r) {
    // A container runc no longer knows counts as deleted, so a repeated delete does not fail here.
    if (r.error().Text().find("does not exist") == std::string::npos) {
      result = runtimeError(r.error(), "failed to delete task");
    }
  }
  {
    std::unique_ptr<ProcessIO> io;
    std::vector<std::shared_ptr<fifo::Fifo>> closers;
    {
      std::lock_guard g(mu_);
      if (io_) closers = closers_;
    }
    if (io_) {
      for (auto& c : closers) (void)c->Close();
      (void)io_->Close();
    }
  }
  if (!Rootfs.empty()) {
    // Comes after the runc delete, since the container may use the mount until then.
    if (auto r = mount::UnmountRecursive(Rootfs, 0); !r) {
      log::G(ctx).WithError(r.error()).Warn("failed to cleanup rootfs mount");
      // The first failure is the one returned: a runc error is not replaced by an unmount error,
      // which is then only logged.
      if (!result) result = Wrap(r.error(), "failed rootfs umount");
    }
  }
  // The flag changes only under mu_, or a waiter could miss the wakeup. This is reached after
  // failures too; an earlier return would leave every later operation waiting in lock().
  l.lock();
  deleting_ = false;
  deleting_cv_.notify_all();
  if (result) return Fail(result);
  return Ok();
}

Result<void> Init::kill(const Context& ctx, uint32_t signal, bool all) {
  runcdriver::KillOpts opts;
  opts.all = all;
  if (auto r = runtime_->Kill(ctx, id_, static_cast<int>(signal), &opts); !r) return Fail(CheckKillError(r.error()));
  return Ok();
}

Result<std::shared_ptr<Process>> Init::exec(const Context& ctx, const std::string& path, const ExecConfig& config) {
  auto spec = std::make_optional<oci::Process>();
  HB_CHECK(oci::Unmarshal(config.Spec.value, &*spec));
  // The request's terminal setting wins over the one in the decoded spec.
  spec->terminal = config.Terminal;
  stdio::Stdio sio{config.Stdin, config.Stdout, config.Stderr, config.Terminal};
  // Nothing is started here. The exec process shares ownership of this Init and so keeps it alive;
  // shared_from_this needs the Init to be owned by a shared_ptr.
  return std::shared_ptr<Process>(
      std::make_shared<ExecProcess>(config.ID, path, shared_from_this(), std::move(*spec), std::move(sio)));
}

[[gnu::cold]] Result<void> Init::checkpoint(const Context& ctx, const CheckpointConfig& c) {
  std::vector<runcdriver::CheckpointAction> actions;
  // Unless the request asks for an exit, the container goes on running after its checkpoint.
  if (!c.Exit) actions.push_back(runcdriver::LeaveRunning);
  std::string work = c.WorkDir;
  bool remove_work = false;
  if (work.empty()) {
    work = pathutil::Join({WorkDir, "criu-work"});
    remove_work = true;
  }
  // Removes only the directory chosen here, never one the caller named. It runs when the function
  // returns, which is after dump.log has been copied out of it.
  struct WorkRemover {
    bool on;
    std::string dir;
    ~WorkRemover() {
      if (on) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  } remover{remove_work, work};
  runcdriver::CheckpointOpts opts;
  opts.work_dir = work;
  opts.image_path = c.Path;
  opts.allow_open_tcp = c.AllowOpenTCP;
  opts.allow_external_unix_sockets = c.AllowExternalUnixSockets;
  opts.allow_terminal = c.AllowTerminal;
  opts.file_locks = c.FileLocks;
  opts.empty_namespaces = c.EmptyNamespaces;
  opts.parent_path = c.ParentPath;
  if (auto r = runtime_->Checkpoint(ctx, id_, &opts, actions); !r) {
    std::string dump = pathutil::Join({Bundle, "criu-dump.log"});
    // A failed copy is only logged, so that the checkpoint's own error is what the caller gets.
    if (auto cr = CopyFile(dump, pathutil::Join({work, "dump.log"})); !cr) {
      log::G(ctx).WithError(cr.error()).Error("failed to copy dump.log to criu-dump.log");
    }
    const std::string& t = r.error().Text();
    // Only the first line of runc's text is kept: "criu failed\ndetails" becomes "criu failed
    // path= " and the dump path. Without a newline find gives npos, and substr keeps the whole
    // text.
    return Fail(Error::New(fmt::format("{} path= {}", t.substr(0, t.find('\n')), dump)));
  }
  return Ok();
}

Result<void> Init::update(const Context& ctx, const std::string& resources_json) {
  oci::LinuxResources res;
  HB_CHECK(oci::Unmarshal(resources_json, &res));
  return runtime_->Update(ctx, id_, res);
}

void Init::setExited(int status) {
  exited_ = timestamp::Timestamp::Now();
  status_ = status;
  if (Platform) (void)Platform->ShutdownConsole(Context(), console_);
  // Comes last: whoever Wait wakes must find the status and the time already recorded.
  wait_block_.Set(true);
}

Result<void> Init::Start(const Context& ctx) {
  auto l = lock();
  return state_->Start(ctx);
}

Result<void> Init::Delete(const Context& ctx) {
  auto l = lock();
  // The lock goes along by reference because deleteProcess releases it for the slow steps and
  // takes it again.
  return state_->Delete(ctx, l);
}

Result<void> Init::Pause(const Context& ctx) {
  auto l = lock();
  return state_->Pause(ctx);
}

Result<void> Init::Resume(const Context& ctx) {
  auto l = lock();
  return state_->Resume(ctx);
}

Result<void> Init::Kill(const Context& ctx, uint32_t signal, bool all) {
  auto l = lock();
  return state_->Kill(ctx, signal, all);
}

Result<std::shared_ptr<Process>> Init::Exec(const Context& ctx, const std::string& path, const ExecConfig& config) {
  auto l = lock();
  return state_->Exec(ctx, path, config);
}

Result<void> Init::Checkpoint(const Context& ctx, const CheckpointConfig& config) {
  auto l = lock();
  return state_->Checkpoint(ctx, config);
}

Result<void> Init::Update(const Context& ctx, const std::string& resources_json) {
  auto l = lock();
  return state_->Update(ctx, resources_json);
}

void Init::SetExited(int status) {
  auto l = lock();
  state_->SetExited(status);
}

Result<std::string> Init::Status(const Context& ctx) {
  // Pause holds mu_ until its state object returns. The atomic flag is read without the lock, so a
  // status request can answer in the meantime.
  if (pausing_.load()) return std::string("pausing");
  // Takes mu_ directly instead of calling lock(), which would wait for a running delete to finish.
  std::lock_guard l(mu_);
  return state_->Status(ctx);
}

Result<void> Init::KillAll(const Context& ctx) {
  auto l = lock();
  runcdriver::KillOpts opts;
  opts.all = true;
  if (auto r = runtime_->Kill(ctx, id_, SIGKILL, &opts); !r) {
    return Fail(runtimeError(r.error(), "OCI runtime killall failed"));
  }
  return Ok();
}

Result<void> Init::Resize(const console::WinSize& ws) {
  auto l = lock();
  // Without a terminal there is no console, and a resize succeeds without doing anything.
  if (!console_) return Ok();
  return console_->Resize(ws);
}

Result<void> Init::Wait(const Context& ctx) {
  // Takes no lock: with mu_ held here, SetExited could never get in to give the signal being
  // waited for.
  auto r = wait_block_.Wait(ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

int Init::ExitStatus() {
  std::lock_guard l(mu_);
  // Is 0 until SetExited has been handled, the same as for a clean exit; Wait tells the two apart.
  return status_;
}

timestamp::Timestamp Init::ExitedAt() {
  std::lock_guard l(mu_);
  return exited_;
}

std::shared_ptr<fifo::Fifo> Init::Stdin() {
  std::lock_guard l(mu_);
  // Null as long as openStdin has not opened a stdin fifo.
  return stdin_;
}

}  // namespace hullbay::runcshim::process
