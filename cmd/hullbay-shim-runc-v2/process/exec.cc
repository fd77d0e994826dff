/*
 * Runs an additional process inside an existing container through the parent's runtime and tracks
 * it from creation to deletion. Public calls take the process lock and hand over to the current
 * state object, which either refuses or calls the matching lower-case method and then installs the
 * next state. The usual path is created, running, stopped, deleted; a process that never ran can
 * go from created to stopped or deleted directly. Where both mutexes are held, mu_ is taken before
 * pid_mu_. Deletion gives up mu_ while output drains, and the deleting_ flag keeps other state
 * changes out meanwhile.
 */
#include "cmd/hullbay-shim-runc-v2/process/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/hullbay-shim-runc-v2/process/io.h"
#include "cmd/hullbay-shim-runc-v2/process/states.h"
#include "fifo/fifo.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::runcshim::process {

// What a process allows in one stage of its life. Methods are called with the process's mu_ held.
// Delete also receives the lock itself, because deleteProcess releases it for a while and takes it
// again.
class ExecState {
 public:
  explicit ExecState(ExecProcess* p) : p_(p) {}
  virtual ~ExecState() = default;
  virtual const char* Name() const = 0;
  virtual Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) = 0;
  virtual Result<void> Kill(const Context& ctx, uint32_t sig) = 0;
  virtual Result<void> Resize(const console::WinSize& ws) = 0;
  virtual void SetExited(int status) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<std::string> Status() = 0;

 protected:
  ExecProcess* p_;
};

namespace {

// The final state. It holds no process pointer, so none of its methods may use p_. Delete and Kill
// answer with a not-found error, which a caller can tell from the plain errors of Start and
// Resize.
class ExecDeletedState final : public ExecState {
 public:
  ExecDeletedState() : ExecState(nullptr) {}
  const char* Name() const override { return "deleted"; }
  Result<void> Delete(const Context&, std::unique_lock<std::mutex>&) override {
    return Fail(Wrap(faultset::ErrNotFound(), "cannot delete a deleted process"));
  }
  Result<void> Kill(const Context&, uint32_t) override {
    return Fail(Wrap(faultset::ErrNotFound(), "cannot kill a deleted process"));
  }
  Result<void> Resize(const console::WinSize&) override { return Fail(Error::New("cannot resize a deleted process")); }
  void SetExited(int) override {}
  Result<void> Start(const Context&) override { return Fail(Error::New("cannot start a deleted process")); }
  Result<std::string> Status() override { return std::string("stopped"); }
};

}  // namespace

class ExecStoppedState final : public ExecState {
 public:
  using ExecState::ExecState;
  const char* Name() const override { return "stopped"; }
  Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) override {
    // Copied to a local because assigning state_ destroys this object; after that assignment no
    // member may be touched. The other transitions below do the same.
    ExecProcess* p = p_;
    HB_CHECK(p->deleteProcess(ctx, l));
    p->state_ = std::make_unique<ExecDeletedState>();
    return Ok();
  }
  // By now setExited has recorded the exit time, so kill answers that the process has already
  // finished.
  Result<void> Kill(const Context& ctx, uint32_t sig) override { return p_->kill(ctx, sig); }
  Result<void> Resize(const console::WinSize&) override {
    return Fail(Error::New("cannot resize a stopped container"));
  }
  void SetExited(int) override {}
  Result<void> Start(const Context&) override { return Fail(Error::New("cannot start a stopped process")); }
  Result<std::string> Status() override { return std::string("stopped"); }
};

class ExecRunningState final : public ExecState {
 public:
  using ExecState::ExecState;
  const char* Name() const override { return "running"; }
  Result<void> Delete(const Context&, std::unique_lock<std::mutex>&) override {
    return Fail(Error::New("cannot delete a running process"));
  }
  Result<void> Kill(const Context& ctx, uint32_t sig) override { return p_->kill(ctx, sig); }
  Result<void> Resize(const console::WinSize& ws) override { return p_->resize(ws); }
  void SetExited(int status) override {
    ExecProcess* p = p_;
    p->setExited(status);
    p->state_ = std::make_unique<ExecStoppedState>(p);
  }
  Result<void> Start(const Context&) override { return Fail(Error::New("cannot start a running process")); }
  Result<std::string> Status() override { return std::string("running"); }
};

class ExecCreatedState final : public ExecState {
 public:
  using ExecState::ExecState;
  const char* Name() const override { return "created"; }
  Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) override {
    // If deleteProcess fails, the state stays as it was and the process can be deleted again.
    ExecProcess* p = p_;
    HB_CHECK(p->deleteProcess(ctx, l));
    p->state_ = std::make_unique<ExecDeletedState>();
    return Ok();
  }
  // kill refuses with a failed precondition as long as pid_ is 0, which start changes only once
  // the runtime's pid file has been read.
  Result<void> Kill(const Context& ctx, uint32_t sig) override { return p_->kill(ctx, sig); }
  Result<void> Resize(const console::WinSize& ws) override { return p_->resize(ws); }
  void SetExited(int status) override {
    ExecProcess* p = p_;
    p->setExited(status);
    p->state_ = std::make_unique<ExecStoppedState>(p);
  }
  Result<void> Start(const Context& ctx) override {
    ExecProcess* p = p_;
    // A failed start leaves the process in the created state, from which it can still be deleted.
    HB_CHECK(p->start(ctx));
    p->state_ = std::make_unique<ExecRunningState>(p);
    return Ok();
  }
  Result<std::string> Status() override { return std::string("created"); }
};

// The state keeps a plain pointer back to this object, which is sound because the process owns its
// state and outlives it.
ExecProcess::ExecProcess(std::string id, std::string path, std::shared_ptr<Init> parent, oci::Process spec,
                         stdio::Stdio stdio)
    : state_(std::make_unique<ExecCreatedState>(this)),
      id_(std::move(id)),
      stdio_(std::move(stdio)),
      path_(std::move(path)),
      spec_(std::move(spec)),
      parent_(std::move(parent)) {}

ExecProcess::~ExecProcess() = default;

std::string ExecProcess::PidFile() const { return pathutil::Join({path_, id_ + ".pid"}); }

// Taken by every call that may change the state. Waiting for deleting_ matters because mu_ is free
// during the drain: without it, a second Delete could enter deleteProcess at the same time.
std::unique_lock<std::mutex> ExecProcess::lock() {
  std::unique_lock l(mu_);
  deleting_cv_.wait(l, [&] { return !deleting_; });
  return l;
}

Result<void> ExecProcess::openStdin(const std::string& path) {
  auto f = fifo::OpenFifo(Context(), path, O_WRONLY | O_NONBLOCK, 0);
  if (!f) return Fail(Wrap(f.error(), fmt::format("failed to open stdin fifo {}", path)));
  // The same fifo is kept twice: stdin_ is what Stdin() hands out, closers_ is what deleteProcess
  // goes through.
  stdin_ = *f;
  closers_.push_back(*f);
  return Ok();
}

// Called with mu_ held, so an exit reported while the process is still starting waits in SetExited
// and is applied to the state that start leaves behind.
Result<void> ExecProcess::start(const Context& ctx) {
  // Held to the end, so Pid() blocks during a start and then returns the final value rather than
  // an early 0.
  std::lock_guard pl(pid_mu_);
  std::string pid_file = PidFile();
  std::unique_ptr<runcdriver::Socket> socket;
  // Refers to the pointer, not to its present value, so a socket assigned further down is closed
  // on every return path.
  struct SocketCloser {
    std::unique_ptr<runcdriver::Socket>& s;
    ~SocketCloser() {
      if (s) (void)s->Close();
    }
  } socket_closer{socket};
  if (stdio_.Terminal) {
    auto s = runcdriver::NewTempConsoleSocket();
    if (!s) return Fail(Wrap(s.error(), "failed to create runc console socket"));
    socket = std::move(*s);
  } else {
    auto pio = CreateIO(ctx, id_, parent_->IoUID, parent_->IoGID, stdio_);
    if (!pio) return Fail(Wrap(pio.error(), "failed to create init process I/O"));
    io_ = std::move(*pio);
  }
  runcdriver::ExecOpts opts;
  opts.pid_file = pid_file;
  // The runtime returns once the process has been started instead of waiting for it to end; the
  // pid therefore has to come from the pid file.
  opts.detach = true;
  opts.io = io_ ? io_->IO() : nullptr;
  opts.console_socket = socket.get();
  if (auto r = parent_->runtime_->Exec(ctx, parent_->id_, spec_, &opts); !r) {
    // No process exists whose exit could be reported, so callers blocked in Wait are released
    // here.
    wait_block_.Set(true);
    return Fail(parent_->runtimeError(r.error(), "OCI runtime exec failed"));
  }
  if (!stdio_.Stdin.empty()) HB_CHECK(openStdin(stdio_.Stdin));
  // Limits the console hand-over and the start of copying to 30 seconds in total; the Exec call
  // above ran under the caller's context alone.
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  context::ScopedCancel sc(cancel);
  if (socket) {
    auto master = socket->ReceiveMaster(tctx);
    if (!master) return Fail(Wrap(master.error(), "failed to retrieve console master"));
    auto con = parent_->Platform->CopyConsole(tctx, std::move(*master), id_, stdio_.Stdin, stdio_.Stdout,
                                              stdio_.Stderr, wg_);
    if (!con) return Fail(Wrap(con.error(), "failed to start console copy"));
    console_ = *con;
  } else if (io_) {
    if (auto r = io_->Copy(tctx, wg_); !r) return Fail(Wrap(r.error(), "failed to start io pipe copy"));
  }
  auto pid = runcdriver::ReadPidFile(pid_file);
  if (pid.err) return Fail(Wrap(pid.err, "failed to retrieve OCI runtime exec pid"));
  pid_ = pid.pid;
  // Signals go through this descriptor, so a pid that was reaped and reused
  // is never signalled.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // On failure the descriptor stays empty and the start still succeeds; kill then reports ESRCH.
  if (pfd >= 0) pidfd_.Reset(pfd);
  return Ok();
}

Result<void> ExecProcess::deleteProcess(const Context& ctx, std::unique_lock<std::mutex>& l) {
  deleting_ = true;
  l.unlock();
  // Waits for the copying that start registered in wg_, so late output is not cut off. After 10
  // seconds the failure is only logged and the deletion goes on.
  if (auto r = WaitTimeout(ctx, wg_, std::chrono::seconds(10)); !r) {
    log::G(ctx).WithError(r.error()).Errorf("failed to drain exec process {} io", id_);
  }
  std::vector<std::shared_ptr<fifo::Fifo>> closers;
  bool has_io;
  {
    std::lock_guard g(mu_);
    closers = closers_;
    has_io = io_ != nullptr;
  }
  if (has_io) {
    for (auto& c : closers) (void)c->Close();
    (void)io_->Close();
  }
  ::unlink(PidFile().c_str());
  // The caller's lock is held again before waiters are notified, and the caller installs the
  // deleted state before releasing it. A second Delete that was waiting thus finds the deleted
  // state and gets a not-found error.
  l.lock();
  deleting_ = false;
  deleting_cv_.notify_all();
  return Ok();
}

Result<void> ExecProcess::kill(const Context& ctx, uint32_t signal) {
  std::lock_guard pl(pid_mu_);
  if (pid_ == 0) return Fail(Wrap(faultset::ErrFailedPrecondition(), "process not created"));
  // exited_ is guarded by mu_, which the caller holds through Kill; pid_mu_ covers only the pid.
  if (!exited_.IsZero()) return Fail(Wrap(faultset::ErrNotFound(), "process already finished"));
  Error err;
  if (!pidfd_) {
    err = Error::Errno(ESRCH);
  } else if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), static_cast<int>(signal), nullptr, 0) != 0) {
    err = Error::Errno(errno);
  }
  if (err) return Fail(Wrap(CheckKillError(err), "exec kill error"));
  return Ok();
}

void ExecProcess::setExited(int status) {
  status_ = status;
  exited_ = timestamp::Timestamp::Now();
  if (parent_->Platform) (void)parent_->Platform->ShutdownConsole(Context(), console_);
  // Comes last, so the status and exit time are already set when Wait returns.
  wait_block_.Set(true);
}

Result<void> ExecProcess::resize(const console::WinSize& ws) {
  // Without a terminal there is no console, and a resize succeeds without doing anything.
  if (!console_) return Ok();
  return console_->Resize(ws);
}

Result<void> ExecProcess::Start(const Context& ctx) {
  auto l = lock();
  return state_->Start(ctx);
}

Result<void> ExecProcess::Delete(const Context& ctx) {
  auto l = lock();
  return state_->Delete(ctx, l);
}

Result<void> ExecProcess::Resize(const console::WinSize& ws) {
  auto l = lock();
  return state_->Resize(ws);
}

void ExecProcess::SetExited(int status) {
  auto l = lock();
  state_->SetExited(status);
}

Result<void> ExecProcess::Kill(const Context& ctx, uint32_t signal, bool) {
  auto l = lock();
  return state_->Kill(ctx, signal);
}

Result<std::string> ExecProcess::Status(const Context& ctx) {
  // The parent is asked before mu_ is taken, so its call never runs under this process's lock. A
  // paused or pausing container hides the state of the process itself.
  auto ps = parent_->Status(ctx);
  if (!ps) return Fail(ps.error());
  if (*ps == "paused" || *ps == "pausing") return *ps;
  // Takes mu_ directly instead of lock(), so it can answer while a deletion drains; a stopped
  // process still reads as stopped until the drain ends.
  std::lock_guard l(mu_);
  return state_->Status();
}

int ExecProcess::ExitStatus() {
  std::lock_guard l(mu_);
  return status_;
}

timestamp::Timestamp ExecProcess::ExitedAt() {
  std::lock_guard l(mu_);
  return exited_;
}

int ExecProcess::Pid() {
  std::lock_guard l(pid_mu_);
  return pid_;
}

std::shared_ptr<fifo::Fifo> ExecProcess::Stdin() {
  std::lock_guard l(mu_);
  return stdin_;
}

// Takes no mutex, so a waiter does not hold up SetExited, the call that releases it.
Result<void> ExecProcess::Wait(const Context& ctx) {
  auto r = wait_block_.Wait(ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace hullbay::runcshim::process
