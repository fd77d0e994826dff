#include "fifo/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "pkg/stdio/stdio.h"

namespace hullbay::fifo {

namespace {

constexpr int kAccMode = O_ACCMODE;

}  // namespace

// The pinned inode and the open's progress. The helper thread of a pending
// open holds it too, so it outlives the Fifo when needed.
struct Fifo::State {
  std::string name;
  int flag = 0;  // access mode and other flags, without O_CREAT/O_NONBLOCK
  int handle = -1;  // O_PATH descriptor; constant until closed by Close
  dev_t dev = 0;
  ino_t ino = 0;
  bool poll_read = false;  // read side opened non-blocking: Read polls

  std::mutex mu;
  std::condition_variable cv;  // with mu: opened/closed changes
  int fd = -1;                 // guarded by mu
  bool opened = false;         // guarded by mu
  bool closed = false;         // guarded by mu
  bool closing = false;        // guarded by mu
  bool writer_seen = false;    // guarded by mu; poll_read only
  int readers = 0;             // reads using fd; guarded by mu
  // Readable once Close began on the open FIFO: wakes reads waiting in poll,
  // because closing a descriptor does not wake a thread blocked on it.
  int wake = -1;
  Error err;                   // guarded by mu
  context::DoneRegistration cancel;  // guarded by mu; background opens

  ~State() {
    cancel.ResetNoWait();
    if (fd >= 0) ::close(fd);
    if (handle >= 0) ::close(handle);
    if (wake >= 0) ::close(wake);
  }

  std::string ProcPath() const { return fmt::format("/proc/self/fd/{}", handle); }

  Result<std::string> VerifiedPath() const {
    std::string p = ProcPath();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(Wrap(Error::Errno(errno), fmt::format("path {} could not be statted", p)));
    if (st.st_dev != dev || st.st_ino != ino) {
      return Fail(Error::New(fmt::format("failed to verify handle {}/{} {}/{}", st.st_dev, dev, st.st_ino, ino)));
    }
    return p;
  }

  // Opens the other end without blocking and closes it at once, which lets
  // a blocked open of ours go on.
  void ReleasePending() {
    auto p = VerifiedPath();
    if (!p) return;
    int other = (flag & kAccMode) == O_RDONLY ? O_WRONLY : O_RDONLY;
    int fd2 = ::open(p->c_str(), other | O_NONBLOCK | O_CLOEXEC);
    if (fd2 >= 0) ::close(fd2);
  }

  // The blocking open, on the helper thread.
  void OpenBlocking() {
    Error e;
    int nfd = -1;
    if (auto p = VerifiedPath(); !p) {
      e = p.error();
    } else {
      do {
        nfd = ::open(p->c_str(), flag | O_CLOEXEC);
      } while (nfd < 0 && errno == EINTR);
      if (nfd < 0) e = Error::PathError("open", *p, errno);
    }
    std::lock_guard l(mu);
    if (!e && closing) {
      ::close(nfd);
      nfd = -1;
      e = Error::New(fmt::format("fifo {} was closed before opening", name));
    }
    if (e) {
      if (!closed) {
        err = e;
        closed = true;
      }
    } else {
      fd = nfd;
      opened = true;
    }
    cv.notify_all();
  }

  // Waits (mu held) until opened or closed; false when closed first.
  bool WaitOpen(std::unique_lock<std::mutex>& l) {
    cv.wait(l, [&] { return opened || closed; });
    return opened && !closed;
  }

  Result<void> Close() {
    std::unique_lock l(mu);
    while (true) {
      if (closed) {
        if (handle >= 0) {
          ::close(handle);
          handle = -1;
        }
        return Ok();
      }
      if (opened) {
        // Wake the reads, let them leave, and only then close.
        uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
        cv.wait(l, [&] { return readers == 0; });
        if (closed) continue;
        Result<void> r = Ok();
        if (fd >= 0 && ::close(fd) != 0) r = Fail(Error::PathError("close", name, errno));
        fd = -1;
        closed = true;
        if (!r) err = r.error();
        cv.notify_all();
        if (handle >= 0) {
          ::close(handle);
          handle = -1;
        }
        return r;
      }
      // The open is pending on the helper thread: release it.
      closing = true;
      l.unlock();
      ReleasePending();
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(1), [&] { return closed || opened; });
    }
  }
};

Fifo::~Fifo() {
  // A pending open must not keep its helper blocked for ever.
  (void)s_->Close();
}

int Fifo::Fd() const {
  std::lock_guard l(s_->mu);
  return s_->closed ? -1 : s_->fd;
}

const std::string& Fifo::Name() const { return s_->name; }

Result<size_t> Fifo::Read(void* buf, size_t n) {
  if ((s_->flag & kAccMode) == O_WRONLY) return Fail(Error::New("reading from write-only fifo"));
  int fd;
  bool wait_writer;
  {
    std::unique_lock l(s_->mu);
    if (!s_->WaitOpen(l)) return Fail(Error::New("reading from a closed fifo"));
    fd = s_->fd;
    wait_writer = s_->poll_read && !s_->writer_seen;
    ++s_->readers;
  }
  struct Leave {
    Fifo::State* s;
    ~Leave() {
      std::lock_guard l(s->mu);
      if (--s->readers == 0) s->cv.notify_all();
    }
  } leave{s_.get()};
  // Every read waits in poll first, together with the wake descriptor, so
  // that Close ends it. On the non-blocking read side, before the first
  // writer came, a read of 0 only means "no writer yet"; poll reports the
  // FIFO once a writer has written or come and gone.
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {s_->wake, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("read", s_->name, errno));
    }
    if (p[1].revents & POLLIN) {
      // Closed while waiting: before any writer came the FIFO never carried
      // anything, as if it had not opened.
      if (wait_writer) return Fail(Error::New("reading from a closed fifo"));
      return Fail(Wrap(Error::New("file already closed"), "read " + s_->name));
    }
    if (p[0].revents & POLLNVAL) return Fail(Error::New("reading from a closed fifo"));
    if (wait_writer) {
      std::lock_guard l(s_->mu);
      s_->writer_seen = true;
      wait_writer = false;
    }
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(Error::PathError("read", s_->name, errno));
  }
}

Result<size_t> Fifo::Write(const void* buf, size_t n) {
  if ((s_->flag & kAccMode) == O_RDONLY) return Fail(Error::New("writing to read-only fifo"));
  int fd;
  {
    std::unique_lock l(s_->mu);
    if (!s_->WaitOpen(l)) return Fail(Error::New("writing to a closed fifo"));
    fd = s_->fd;
  }
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("write", s_->name, errno));
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

Result<void> Fifo::Close() { return s_->Close(); }

namespace {

class RawConnImpl final : public RawConn {
 public:
  explicit RawConnImpl(std::shared_ptr<Fifo::State> s) : s_(std::move(s)) {}

  Result<void> Control(const std::function<void(int fd)>& fn) override {
    int fd = HB_TRY(Enter("control of closed fifo"));
    fn(fd);
    Leave();
    return Ok();
  }
  Result<void> Read(const std::function<bool(int fd)>& fn) override {
    if ((s_->flag & kAccMode) == O_WRONLY) return Fail(Error::New("reading from write-only fifo"));
    return Loop("reading from a closed fifo", POLLIN, fn);
  }
  Result<void> Write(const std::function<bool(int fd)>& fn) override {
    if ((s_->flag & kAccMode) == O_RDONLY) return Fail(Error::New("writing to read-only fifo"));
    return Loop("writing to a closed fifo", POLLOUT, fn);
  }

 private:
  // Waits for the open and counts the call in, so Close waits for it.
  Result<int> Enter(const char* closed_text) {
    std::unique_lock l(s_->mu);
    if (!s_->WaitOpen(l)) return Fail(Error::New(closed_text));
    ++s_->readers;
    return s_->fd;
  }
  void Leave() {
    std::lock_guard l(s_->mu);
    if (--s_->readers == 0) s_->cv.notify_all();
  }
  Result<void> Loop(const char* closed_text, short events, const std::function<bool(int fd)>& fn) {
    int fd = HB_TRY(Enter(closed_text));
    Result<void> r = Ok();
    while (!fn(fd)) {
      pollfd p[2] = {{fd, events, 0}, {s_->wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        r = Fail(Error::PathError("poll", s_->name, errno));
        break;
      }
      if (p[1].revents & POLLIN) {
        r = Fail(Wrap(Error::New("file already closed"), "raw " + s_->name));
        break;
      }
    }
    Leave();
    return r;
  }

  std::shared_ptr<Fifo::State> s_;
};

}  // namespace

Result<std::shared_ptr<RawConn>> Fifo::SyscallConn() {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return Fail(Error::New("fifo closed"));
  }
  return std::shared_ptr<RawConn>(std::make_shared<RawConnImpl>(s_));
}

Result<std::shared_ptr<Fifo>> OpenFifo(const Context& ctx, const std::string& path, int flags, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (!(e == ENOENT && (flags & O_CREAT))) return Fail(Error::PathError("stat", path, e));
    if (::mknodat(AT_FDCWD, path.c_str(), S_IFIFO | (perm & 0777), 0) != 0 && errno != EEXIST) {
      return Fail(Wrap(Error::PathError("mkfifo", path, errno), fmt::format("error creating fifo {}", path)));
    }
  }
  auto s = std::make_shared<Fifo::State>();
  s->name = path;
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return Fail(Wrap(Error::Errno(errno), "eventfd"));
  s->flag = flags & ~(O_CREAT | O_NONBLOCK);
  s->handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (s->handle < 0) {
    return Fail(Wrap(Error::PathError("open", path, errno), fmt::format("failed to open {} with O_PATH", path)));
  }
  if (::fstat(s->handle, &st) != 0) {
    return Fail(Wrap(Error::Errno(errno), fmt::format("failed to stat handle {}", s->handle)));
  }
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  struct stat st2 {};
  if (::stat(s->ProcPath().c_str(), &st2) != 0) {
    return Fail(Wrap(Error::Errno(errno), fmt::format("couldn't stat {}", s->ProcPath())));
  }
  auto f = std::make_shared<Fifo>(s);
  int acc = flags & kAccMode;
  bool nonblock = flags & O_NONBLOCK;
  auto open_now = [&](int extra) -> int {
    auto p = s->VerifiedPath();
    if (!p) {
      errno = EBADF;
      return -1;
    }
    return ::open(p->c_str(), s->flag | extra | O_CLOEXEC);
  };
  auto set_opened = [&](int fd) {
    std::lock_guard l(s->mu);
    s->fd = fd;
    s->opened = true;
  };
  if (acc == O_RDWR) {
    int fd = open_now(0);
    if (fd < 0) return Fail(Error::PathError("open", path, errno));
    set_opened(fd);
    return f;
  }
  if (nonblock && acc == O_RDONLY) {
    int fd = open_now(O_NONBLOCK);
    if (fd < 0) return Fail(Error::PathError("open", path, errno));
    s->poll_read = true;
    set_opened(fd);
    return f;
  }
  if (acc == O_WRONLY) {
    // A reader that is already there lets the open finish at once.
    int fd = open_now(O_NONBLOCK);
    if (fd >= 0) {
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      set_opened(fd);
      return f;
    }
    if (errno != ENXIO) return Fail(Error::PathError("open", path, errno));
  }
  if (auto r = stdio::Go([s] { s->OpenBlocking(); }, 64 * 1024); !r) return Fail(r.error());
  if (nonblock) {
    // Completes in the background; a context that ends first closes it.
    std::weak_ptr<Fifo::State> ws = s;
    auto reg = ctx.OnDone([ws] {
      if (auto st = ws.lock()) (void)st->Close();
    });
    std::lock_guard l(s->mu);
    s->cancel = std::move(reg);
    return f;
  }
  std::unique_lock l(s->mu);
  {
    auto reg = ctx.OnDone([s] {
      std::lock_guard g(s->mu);
      s->cv.notify_all();
    });
    s->cv.wait(l, [&] { return s->opened || s->closed || ctx.Done(); });
    l.unlock();
    reg.Reset();
    l.lock();
  }
  if (s->closed) {
    Error e = s->err ? s->err : ctx.Err();
    if (!e) e = Error::New(fmt::format("fifo {} was closed before opening", path));
    return Fail(e);
  }
  if (s->opened) return f;
  l.unlock();
  Error cerr = ctx.Err();
  (void)s->Close();
  return Fail(cerr);
}

Result<bool> IsFifo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::PathError("stat", path, errno));
  }
  return S_ISFIFO(st.st_mode);
}

Result<std::shared_ptr<Fifo>> OpenFifoDup2(const Context& ctx, const std::string& path, int flags, mode_t perm,
                                           int fd) {
  auto f = OpenFifo(ctx, path, flags, perm);
  if (!f) return Fail(Wrap(f.error(), "fifo error"));
  int src = (*f)->Fd();
  if (src < 0 || ::dup3(src, fd, 0) < 0) {
    int e = src < 0 ? EBADF : errno;
    (void)(*f)->Close();
    return Fail(Wrap(Error::Errno(e), "dup2 error"));
  }
  return *f;
}

}  // namespace hullbay::fifo
