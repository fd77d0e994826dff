/*
 * Moves terminal data between consoles and their named pipes, log files or logging programs, with
 * the consoles registered in one shared epoller. CopyConsole registers the console, starts an
 * input copy when there is a stdin path, then picks the output copy by the scheme of the stdout
 * URI. The copies run as stdio::Go tasks and close their own descriptors. Two wait groups tie them
 * together: `started` holds back a successful return until the copies run, and the caller's `wg`
 * counts the output copy but not the input copy. ShutdownConsole, or the end of the input, hands
 * the console's descriptor to the epoller's CloseConsole.
 */
#include "cmd/hullbay-shim-runc-v2/runc/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <signal.h>

#include <mutex>

#include <fmt/format.h>

#include "cmd/hullbay-shim-runc-v2/process/io.h"
#include "console/console.h"
#include "fifo/fifo.h"
#include "pkg/logfmt/logfmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "pkg/process/process.h"

namespace hullbay::runcshim::runc {

namespace {

// The logging program of a terminal, kept while its output copy runs.
struct LoggerSlot {
  std::mutex mu;
  std::shared_ptr<hullbay::process::Process> proc;  // guarded by mu; set once the program started
  bool output_done = false;                         // guarded by mu
};

// Waits for a logging program whose input has ended to exit, as long as a
// stopping logger is given (then it is killed), and drops it.
void ReleaseLogger(const std::shared_ptr<hullbay::process::Process>& p) {
  // The time limit starts from a fresh context, because the request that created the console may
  // be long over when its output ends.
  auto [ctx, cancel] = Context().WithTimeout(process::kBinaryStopTimeout);
  (void)p->WaitStatus(ctx);
  cancel();
}

class LinuxPlatform final : public stdio::Platform {
 public:
  explicit LinuxPlatform(std::shared_ptr<console::Epoller> ep) : epoller_(std::move(ep)) {}

  // Without an epoller there is nothing to close and this succeeds, whereas the console calls
  // fail.
  Result<void> Close() override {
    if (!epoller_) return Ok();
    return epoller_->Close();
  }

  Result<std::shared_ptr<console::Console>> CopyConsole(const Context& ctx, std::unique_ptr<console::Console> con,
                                                        const std::string& id, const std::string& stdin_path,
                                                        const std::string& stdout_path, const std::string& stderr_path,
                                                        sync::WaitGroup wg) override {
    if (!epoller_) return Fail(Error::New("uninitialized epoller"));
    // The loop comes before Add, so a failed thread start leaves no console registered.
    HB_CHECK(StartLoop());
    std::shared_ptr<console::EpollConsole> epc = HB_TRY(epoller_->Add(std::move(con)));
    sync::WaitGroup started;
    // The copies hold the epoller weakly, so a running copy does not keep it alive after the
    // platform has dropped it.
    std::weak_ptr<console::Epoller> wep = epoller_;
    if (!stdin_path.empty()) {
      // O_NONBLOCK lets the open return before a client has the write end, and the empty Context
      // keeps the pipe independent of the create request.
      auto in = HB_TRY(fifo::OpenFifo(Context(), stdin_path, O_RDONLY | O_NONBLOCK, 0));
      started.Add(1);
      auto r = stdio::Go([in, epc, wep, started]() mutable {
        started.Done();
        auto buf = stdio::GetBuf();
        while (true) {
          auto n = in->Read(buf.get(), stdio::kBufSize);
          // A read error and end of input are treated alike: both end the copy and shut the
          // console down.
          if (!n || *n == 0) break;
          if (epc->Write(buf.get(), *n).err) break;
        }
        (void)epc->Shutdown([wep](int fd) -> Result<void> {
          if (auto ep = wep.lock()) return ep->CloseConsole(fd);
          return Ok();
        });
        (void)epc->Close();
        (void)in->Close();
        stdio::PutBuf(std::move(buf));
      });
      if (!r) {
        // The task that would have called Done never ran, so its count is taken back here.
        started.Done();
        return Fail(r.error());
      }
    }
    auto u = process::ParseURI(stdout_path);
    if (!u) return Fail(Wrap(u.error(), "unable to parse stdout uri"));
    if (u->scheme == "binary" || u->scheme == "binary-v2") {
      HB_CHECK(StartLogger(ctx, epc, id, *u, wg, started));
    } else if (u->scheme == "file") {
      HB_CHECK(CopyToFile(epc, HB_TRY(process::ParseFileLog(*u)), wg, started));
    } else {
      // A stdout path that is neither a logging program nor a file is opened as a named pipe.
      auto w = HB_TRY(fifo::OpenFifo(ctx, stdout_path, O_WRONLY, 0));
      // This process holds a read end too, so the pipe keeps a reader when the client goes away
      // and writes do not fail with EPIPE before another client attaches.
      auto rd = fifo::OpenFifo(ctx, stdout_path, O_RDONLY, 0);
      if (!rd) {
        (void)w->Close();
        return Fail(rd.error());
      }
      std::shared_ptr<fifo::Fifo> r = *rd;
      wg.Add(1);
      started.Add(1);
      auto g = stdio::Go([w, r, epc, wg, started]() mutable {
        started.Done();
        auto buf = stdio::GetBuf();
        while (true) {
          console::IOResult res = epc->Read(buf.get(), stdio::kBufSize);
          // Bytes are written before the error is looked at, since one read can return the last
          // output together with its error.
          if (res.n > 0 && !w->Write(buf.get(), res.n)) break;
          if (res.err) break;
        }
        (void)w->Close();
        (void)r->Close();
        // Done follows both closes, so a waiter on `wg` finds the pipe ends already closed.
        wg.Done();
        stdio::PutBuf(std::move(buf));
      });
      if (!g) {
        wg.Done();
        started.Done();
        return Fail(g.error());
      }
    }
    started.Wait();
    return std::shared_ptr<console::Console>(epc);
  }

  Result<void> ShutdownConsole(const Context& ctx, const std::shared_ptr<console::Console>& con) override {
    if (!epoller_) return Fail(Error::New("uninitialized epoller"));
    auto epc = std::dynamic_pointer_cast<console::EpollConsole>(con);
    // A null console also fails the cast, which is why the message has a "<nil>" form.
    if (!epc) {
      return Fail(Error::New(fmt::format("expected EpollConsole, got {}",
                                         con ? fmt::format("&console.Console{{Name:{}}}", con->Name()) : "<nil>")));
    }
    std::weak_ptr<console::Epoller> wep = epoller_;
    return epc->Shutdown([wep](int fd) -> Result<void> {
      if (auto ep = wep.lock()) return ep->CloseConsole(fd);
      return Ok();
    });
  }

 private:
  // The terminal's output goes to a logging program (descriptors 3, 4, 5).
  Result<void> StartLogger(const Context& ctx, const std::shared_ptr<console::EpollConsole>& epc,
                           const std::string& id, const process::URI& u, sync::WaitGroup wg, sync::WaitGroup started) {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    hullbay::process::Cmd cmd = process::NewBinaryCmd(u, id, ns);
    int out[2] = {-1, -1}, err[2] = {-1, -1}, ready[2] = {-1, -1};
    // Closes this process's read ends through pointers to the arrays and marks them -1, so pipes
    // not yet made are skipped and a second call does nothing.
    auto close_reads = [&] {
      for (int* p : {out, err, ready}) {
        if (p[0] >= 0) ::close(p[0]);
        p[0] = -1;
      }
    };
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Wrap(Error::Errno(errno), "failed to create stdout pipes"));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      close_reads();
      ::close(out[1]);
      return Fail(Wrap(Error::Errno(errno), "failed to create stderr pipes"));
    }
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      int e = errno;
      close_reads();
      ::close(out[1]);
      ::close(err[1]);
      return Fail(Error::Errno(e));
    }
    // The stderr pipe's write end is never written: a terminal has one stream.
    ::close(err[1]);
    // The program reads output on 3, meets end of file on 4, and reports readiness by writing to
    // 5.
    cmd.extra_fds = {{3, out[0]}, {4, err[0]}, {5, ready[1]}};
    wg.Add(1);
    started.Add(1);
    int wfd = out[1];
    auto slot = std::make_shared<LoggerSlot>();
    // The copy starts before the program, so a failed task start leaves no program to stop. Output
    // read in the meantime waits in the pipe.
    auto g = stdio::Go([epc, wfd, wg, started, slot]() mutable {
      started.Done();
      char buf[4096];
      while (true) {
        console::IOResult res = epc->Read(buf, sizeof buf);
        if (res.n > 0) {
          size_t off = 0;
          // A pipe may take part of a chunk: if 1000 of 4096 bytes are taken, the next write sends
          // 3096 from offset 1000. Leaving with `off` short means the write failed, and the copy
          // then ends.
          while (off < res.n) {
            ssize_t w = ::write(wfd, buf + off, res.n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
          if (off < res.n) break;
        }
        if (res.err) break;
      }
      ::close(wfd);
      // The program has its whole input: once it has ended, nothing of it
      // is kept.
      std::shared_ptr<hullbay::process::Process> logger;
      {
        // The copy and StartLogger meet in the slot under its lock, and whichever comes second
        // releases the program. If the copy ends first it finds no `proc` and leaves output_done
        // for StartLogger to see.
        std::lock_guard l(slot->mu);
        slot->output_done = true;
        logger = std::move(slot->proc);
      }
      // Done outside the lock, since it may wait for the whole stop timeout, and before wg.Done,
      // so waiters also wait for the program.
      if (logger) ReleaseLogger(logger);
      wg.Done();
    });
    if (!g) {
      wg.Done();
      started.Done();
      ::close(wfd);
      ::close(ready[1]);
      close_reads();
      return Fail(g.error());
    }
    auto proc = hullbay::process::Process::Start(cmd);
    if (!proc) {
      ::close(ready[1]);
      close_reads();
      return Fail(Wrap(proc.error(), "failed to start logging binary process"));
    }
    // The logging program is not waited for here; the reaper collects it.
    if (::close(ready[1]) != 0) {
      close_reads();
      return Fail(Wrap(Error::Errno(errno), "failed to close write pipe after start"));
    }
    bool got = false;
    while (true) {
      pollfd fds[2] = {{ready[0], POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      // Waits without a timeout for the program or for the caller's context; a context without a
      // descriptor leaves only the pipe to poll.
      int pr = ::poll(fds, ctx.DoneFd() >= 0 ? 2 : 1, -1);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) {
        close_reads();
        return Fail(Wrap(Error::Errno(errno), "failed to read from logging binary"));
      }
      // A hangup also sets revents, and the read then returns 0. The pipe is checked before the
      // context, so readiness that arrives together with a cancel still counts.
      if (fds[0].revents) {
        char b;
        ssize_t n = ::read(ready[0], &b, 1);
        if (n < 0) {
          int e = errno;
          close_reads();
          return Fail(Wrap(Error::Errno(e), "failed to read from logging binary"));
        }
        got = n == 1;
        break;
      }
      if (Error ce = ctx.Err()) {
        close_reads();
        return Fail(Wrap(ce, "failed to read from logging binary"));
      }
    }
    // The program has its own copies. Dropping these makes it the only reader, so the output copy
    // gets a write error once it is gone instead of blocking on a full pipe.
    close_reads();
    // Scheme "binary" accepts a closed pipe as readiness, while "binary-v2" insists on the byte.
    if (!got && u.scheme == "binary-v2") {
      return Fail(Error::New("logging binary did not call ready (it may have crashed or exited prematurely)"));
    }
    {
      std::lock_guard l(slot->mu);
      if (!slot->output_done) {
        slot->proc = std::move(*proc);
        return Ok();
      }
    }
    // The output ended already: release the program without holding up the
    // start.
    std::shared_ptr<hullbay::process::Process> late(std::move(*proc));
    // If no task can be started to wait, the program is killed at once rather than holding up the
    // caller.
    if (!stdio::Go([late] { ReleaseLogger(late); })) (void)late->Signal(SIGKILL);
    return Ok();
  }

  // The terminal's output appended to a file (made, with its directories,
  // when missing), as a process without a terminal writes a file URI: as
  // log lines of standard output when formatted, and passed on to the
  // log's named pipe (after the file got it) while its reader is there.
  Result<void> CopyToFile(const std::shared_ptr<console::EpollConsole>& epc, const process::FileLog& log,
                          sync::WaitGroup wg, sync::WaitGroup started) {
    HB_CHECK(sys::MkdirAll(pathutil::Dir(log.path), 0755));
    sys::UniqueFd tee;
    // Opened before the log file, whose plain descriptor would need closing by hand if this
    // failed.
    if (!log.fifo.empty()) tee = HB_TRY(process::OpenTee(log.fifo));
    // O_APPEND keeps what an earlier run logged and puts each write at the current end of the
    // file.
    int fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Error::PathError("open", log.path, errno));
    wg.Add(1);
    started.Add(1);
    const bool formatted = log.formatted;
    auto tee_fd = std::make_shared<sys::UniqueFd>(std::move(tee));
    auto g = stdio::Go([epc, fd, formatted, tee_fd, wg, started]() mutable {
      started.Done();
      auto buf = stdio::GetBuf();
      // The file and the pipe fail independently: after a failed file write the file is skipped
      // for good, but the pipe still gets the output.
      bool log_ok = true;
      while (true) {
        console::IOResult res = epc->Read(buf.get(), stdio::kBufSize);
        if (res.n > 0 && log_ok) {
          if (formatted) {
            log_ok = logfmt::WriteChunk(fd, logfmt::Stream::kStdout, std::string_view(buf.get(), res.n),
                                        logfmt::NowNanos())
                         .has_value();
          } else {
            log_ok = process::WriteAllFd(fd, buf.get(), res.n);
          }
        }
        // A failed write drops the pipe for the rest of the copy; a reader that returns later is
        // not picked up.
        if (res.n > 0 && tee_fd->Valid() && !process::WriteAllFd(tee_fd->Get(), buf.get(), res.n)) tee_fd->Reset();
        // With no sink left the copy stops. For example, on a full disk without a named pipe, the
        // first failed write ends it.
        if (res.err || (!log_ok && !tee_fd->Valid())) break;
      }
      // Closed before the wait group hears of it: whoever waits sees the
      // output complete and the file closed.
      ::close(fd);
      tee_fd->Reset();
      wg.Done();
      stdio::PutBuf(std::move(buf));
    });
    if (!g) {
      wg.Done();
      started.Done();
      ::close(fd);
      return Fail(g.error());
    }
    return Ok();
  }

  // The epoll loop runs on a thread started with the first console: most
  // containers have none, and a shim keeps few threads.
  Result<void> StartLoop() {
    std::lock_guard l(loop_mu_);
    if (loop_started_) return Ok();
    // The task shares ownership of the epoller, keeping it alive while Wait runs. The flag is set
    // only after a successful start, so the next console tries again after a failure.
    HB_CHECK(stdio::Go([ep = epoller_] { (void)ep->Wait(); }));
    loop_started_ = true;
    return Ok();
  }

  std::shared_ptr<console::Epoller> epoller_;  // constant after construction
  std::mutex loop_mu_;
  bool loop_started_ = false;  // guarded by loop_mu_
};

}  // namespace

// Creating the epoller here makes its failure surface with the platform rather than at the first
// terminal; the thread still waits for a console.
Result<std::shared_ptr<stdio::Platform>> NewPlatform() {
  auto ep = console::NewEpoller();
  if (!ep) return Fail(Wrap(ep.error(), "failed to initialize epoller"));
  std::shared_ptr<console::Epoller> epoller = std::move(*ep);
  return std::shared_ptr<stdio::Platform>(std::make_shared<LinuxPlatform>(epoller));
}

}  // namespace hullbay::runcshim::runc
