#include "pkg/cio/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fifo/fifo.h"
#include "pkg/logfmt/logfmt.h"
#include "pkg/sync/wait_group.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::cio {

namespace stdioimpl {

// Writes all of buf to fd; false when the descriptor refuses (a closed pipe).
bool writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// What the copiers share with the IO object.
struct Shared {
  std::mutex mu;
  StdinClosed on_stdin_closed;  // guarded by mu
  bool stdin_closed = false;    // guarded by mu
  sys::UniqueFd stop;           // eventfd: ends the standard input copier
  std::string dir;              // constant after creation

  void StdinDone() {
    StdinClosed fn;
    {
      std::lock_guard l(mu);
      stdin_closed = true;
      fn = on_stdin_closed;
    }
    if (fn) fn();
  }
  void SetStdinClosed(StdinClosed fn) {
    bool now;
    {
      std::lock_guard l(mu);
      on_stdin_closed = fn;
      now = stdin_closed;
    }
    if (now && fn) fn();
  }
};

// The caller's input `fd` into the FIFO until it ends or `stop` fires.
// With `hold`, the end of the input is not passed on: the FIFO stays open
// until `stop` (a terminal whose input is closed hangs up, and the
// process's output would be lost with it).
void copyStdin(std::shared_ptr<Shared> s, std::shared_ptr<fifo::Fifo> f, int fd, bool hold) {
  char buf[32 * 1024];
  bool ended = false;  // the input ended (not stopped)
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {s->stop.Get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) break;
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      ended = true;
      break;
    }
    if (!f->Write(buf, static_cast<size_t>(r))) break;
  }
  if (ended && hold) {
    for (;;) {
      pollfd p{s->stop.Get(), POLLIN, 0};
      int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    (void)f->Close();
    return;
  }
  (void)f->Close();
  s->StdinDone();
}

// The FIFO to the caller's descriptor `fd` until every writer has gone.
// Once `fd` refuses output (a reader that went away), the rest is read and
// dropped, so that the container never blocks on a full pipe.
// With a log, every piece read is appended to it as well, whether or not
// `fd` still takes output (a log that refuses is no longer written).
void copyOut(std::shared_ptr<fifo::Fifo> f, int fd, std::shared_ptr<sys::UniqueFd> log) {
  char buf[32 * 1024];
  bool writable = true;
  bool loggable = log != nullptr;
  for (;;) {
    auto r = f->Read(buf, sizeof(buf));
    if (!r || *r == 0) break;
    if (loggable) loggable = writeAll(log->Get(), buf, *r);
    if (writable) writable = writeAll(fd, buf, *r);
  }
  (void)f->Close();
}

}  // namespace stdioimpl

StdioAttachment StdioCreator(const StdioOptions& o) {
  auto shared = std::make_shared<stdioimpl::Shared>();
  StdioAttachment a;
  a.on_stdin_closed = [shared](StdinClosed fn) { shared->SetStdinClosed(std::move(fn)); };
  a.creator = [o, shared](const std::string& id) -> Result<std::shared_ptr<cio::IO>> {
    HB_CHECK(sys::MkdirAll(o.fifo_root, 0700));
    std::string tmpl = o.fifo_root + "/" + id.substr(0, 64) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::PathError("mkdtemp", tmpl, errno));
    shared->dir = tmpl;
    auto removeDir = [dir = tmpl]() -> Result<void> {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) return Fail(Error::PathError("remove", dir, ec.value()));
      return Ok();
    };
    int efd = ::eventfd(0, EFD_CLOEXEC);
    if (efd < 0) {
      (void)removeDir();
      return Fail(Error::SyscallError("eventfd", errno));
    }
    shared->stop = sys::UniqueFd(efd);

    cio::Config cfg;
    cfg.Terminal = o.terminal;
    cfg.Stdout = tmpl + "/" + id + "-stdout";
    if (!o.terminal) cfg.Stderr = tmpl + "/" + id + "-stderr";
    if (o.stdin) cfg.Stdin = tmpl + "/" + id + "-stdin";
    // The FIFOs' paths, as they are opened here, whatever the task is given.
    const std::string out_path = cfg.Stdout, err_path = cfg.Stderr;

    const Context bg;
    std::vector<std::shared_ptr<fifo::Fifo>> opened;
    auto fail = [&](Error e) -> Result<std::shared_ptr<cio::IO>> {
      for (auto& f : opened) (void)f->Close();
      (void)removeDir();
      return Fail(std::move(e));
    };
    std::shared_ptr<fifo::Fifo> in, out, err;
    if (!cfg.Stdin.empty()) {
      auto f = fifo::OpenFifo(bg, cfg.Stdin, O_WRONLY | O_CREAT | O_NONBLOCK, 0700);
      if (!f) return fail(f.error());
      in = *f;
      opened.push_back(in);
    }
    {
      auto f = fifo::OpenFifo(bg, out_path, O_RDONLY | O_CREAT | O_NONBLOCK, 0700);
      if (!f) return fail(f.error());
      out = *f;
      opened.push_back(out);
    }
    if (!err_path.empty()) {
      auto f = fifo::OpenFifo(bg, err_path, O_RDONLY | O_CREAT | O_NONBLOCK, 0700);
      if (!f) return fail(f.error());
      err = *f;
      opened.push_back(err);
    }

    if (!o.shim_log_path.empty()) {
      // The shim opens the log (made when missing) and the FIFOs itself.
      cfg.Stdout = logfmt::FileLogURI(o.shim_log_path, out_path);
      if (!err_path.empty()) cfg.Stderr = logfmt::FileLogURI(o.shim_log_path, err_path);
    }

    // The log is closed once both output copiers are done with it.
    std::shared_ptr<sys::UniqueFd> log;
    if (!o.log_path.empty() && o.shim_log_path.empty()) {
      int lfd = ::open(o.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (lfd < 0) return fail(Error::PathError("open", o.log_path, errno));
      log = std::make_shared<sys::UniqueFd>(lfd);
    }

    sync::WaitGroup wg;
    // The output copiers are counted; the input copier is not: a process
    // that ended has had all of its input that it wanted.
    wg.Add(err ? 2 : 1);
    std::thread([out, wg, o, log]() mutable {
      stdioimpl::copyOut(out, o.stdout_fd, log);
      wg.Done();
    }).detach();
    if (err) {
      std::thread([err, wg, o, log]() mutable {
        stdioimpl::copyOut(err, o.stderr_fd, log);
        wg.Done();
      }).detach();
    }
    if (in) {
      std::thread([shared, in, fd = o.stdin_fd, hold = o.terminal] { stdioimpl::copyStdin(shared, in, fd, hold); })
          .detach();
    }

    std::vector<cio::BasicIO::Closer> closers;
    for (auto& f : opened) closers.push_back([f]() -> Result<void> { return f->Close(); });
    closers.push_back(removeDir);
    auto cancel = [shared, opened] {
      uint64_t one = 1;
      (void)!::write(shared->stop.Get(), &one, sizeof(one));
      for (auto& f : opened) (void)f->Close();
    };
    return std::make_shared<cio::BasicIO>(cfg, wg, std::move(closers), cancel);
  };
  return a;
}

}  // namespace hullbay::cio
