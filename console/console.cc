#include "console/console.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>  // flag bit values only; the record is ours (below)
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hullbay::console {

namespace {

// The kernel's terminal attributes, as TCGETS/TCSETS move them.
struct KernelTermios {
  uint32_t iflag;
  uint32_t oflag;
  uint32_t cflag;
  uint32_t lflag;
  uint8_t line;
  uint8_t cc[19];
  uint32_t ispeed;
  uint32_t ospeed;
};

constexpr unsigned long kTCGETS = 0x5401;
constexpr unsigned long kTCSETS = 0x5402;
constexpr unsigned long kTIOCGWINSZ = 0x5413;
constexpr unsigned long kTIOCSWINSZ = 0x5414;

Result<KernelTermios> TcGet(int fd) {
  KernelTermios t{};
  if (::ioctl(fd, kTCGETS, &t) < 0) return Fail(Error::Errno(errno));
  return t;
}

Result<void> TcSet(int fd, const KernelTermios& t) {
  if (::ioctl(fd, kTCSETS, &t) < 0) return Fail(Error::Errno(errno));
  return Ok();
}

class Master final : public Console {
 public:
  Master(std::unique_ptr<File> f, std::optional<KernelTermios> original)
      : f_(std::move(f)), original_(original) {}

  Result<void> Close() override { return f_->Close(); }
  int Fd() const override { return f_->Fd(); }
  std::string Name() const override { return f_->Name(); }
  IOResult Read(void* buf, size_t n) override { return f_->Read(buf, n); }
  IOResult Write(const void* buf, size_t n) override { return f_->Write(buf, n); }

  Result<void> DisableEcho() override {
    KernelTermios t = HB_TRY(TcGet(Fd()));
    t.lflag &= ~static_cast<uint32_t>(ECHO);
    return TcSet(Fd(), t);
  }
  Result<void> Reset() override {
    if (!original_) return Ok();
    return TcSet(Fd(), *original_);
  }
  Result<void> Resize(const WinSize& ws) override {
    if (::ioctl(Fd(), kTIOCSWINSZ, &ws) < 0) return Fail(Error::Errno(errno));
    return Ok();
  }
  Result<void> ResizeFrom(Console& other) override {
    WinSize ws = HB_TRY(other.Size());
    return Resize(ws);
  }
  Result<void> SetRaw() override {
    KernelTermios t = HB_TRY(TcGet(Fd()));
    t.iflag &= ~static_cast<uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.oflag &= ~static_cast<uint32_t>(OPOST);
    t.lflag &= ~static_cast<uint32_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.cflag &= ~static_cast<uint32_t>(CSIZE | PARENB);
    t.cflag |= CS8;
    t.cc[VMIN] = 1;
    t.cc[VTIME] = 0;
    // Keep output processing: a line feed still reaches the other side as
    // carriage return and line feed.
    t.oflag |= OPOST;
    return TcSet(Fd(), t);
  }
  Result<WinSize> Size() override {
    WinSize ws;
    if (::ioctl(Fd(), kTIOCGWINSZ, &ws) < 0) return Fail(Error::Errno(errno));
    return ws;
  }

 private:
  std::unique_ptr<File> f_;
  const std::optional<KernelTermios> original_;
};

}  // namespace

IOResult OsFile::Read(void* buf, size_t n) {
  auto r = f_->Read(buf, n);
  if (!r) return {0, r.error()};
  return {*r, Error()};
}

IOResult OsFile::Write(const void* buf, size_t n) {
  size_t written = 0;
  auto r = f_->Write(buf, n, &written);
  if (!r) return {written, r.error()};
  return {written, Error()};
}

const Error& ErrNotAConsole() {
  static const Error& e = *new Error(Error::New("provided file is not a console"));
  return e;
}

const Error& ErrShortWrite() {
  static const Error& e = *new Error(Error::New("short write"));
  return e;
}

const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}

Result<std::unique_ptr<Console>> ConsoleFromFile(std::unique_ptr<File> f) {
  if (!TcGet(f->Fd())) return Fail(ErrNotAConsole());
  auto original = TcGet(f->Fd());
  if (!original) return Fail(original.error());
  return std::unique_ptr<Console>(std::make_unique<Master>(std::move(f), *original));
}

bool IsHangup(const Error& err) { return faultset::IsErrno(err, EAGAIN) || faultset::IsErrno(err, EIO); }

// --- EpollConsole --------------------------------------------------------------

IOResult EpollConsole::Read(void* buf, size_t n) {
  std::unique_lock l(read_mu_);
  size_t read = 0;
  Error err;
  while (true) {
    IOResult r = console_->Read(static_cast<char*>(buf) + read, n - read);
    read += r.n;
    err = r.err;
    if (err && IsHangup(err)) {
      // The other side is gone for now: wait for the event loop, unless the
      // console was shut down (then nobody will report it ready again).
      if (!closed_) {
        readc_.wait(l);
        continue;
      }
    }
    break;
  }
  if (read == 0 && n > 0 && !err) err = ErrEOF();
  readc_.notify_one();
  return {read, err};
}

IOResult EpollConsole::Write(const void* buf, size_t n) {
  std::unique_lock l(write_mu_);
  size_t written = 0;
  Error err;
  while (true) {
    IOResult r = console_->Write(static_cast<const char*>(buf) + written, n - written);
    written += r.n;
    err = r.err;
    if (err && IsHangup(err) && !closed_) {
      writec_.wait(l);
      continue;
    }
    break;
  }
  if (written < n && !err) err = ErrShortWrite();
  writec_.notify_one();
  return {written, err};
}

Result<void> EpollConsole::Shutdown(const std::function<Result<void>(int)>& close_fn) {
  std::lock_guard rl(read_mu_);
  std::lock_guard wl(write_mu_);
  // A second shutdown must not deregister a descriptor number that another
  // console may hold by now.
  if (closed_) return Ok();
  readc_.notify_all();
  writec_.notify_all();
  closed_ = true;
  return close_fn(sysfd_);
}

void EpollConsole::SignalRead() {
  std::lock_guard l(read_mu_);
  readc_.notify_one();
}

void EpollConsole::SignalWrite() {
  std::lock_guard l(write_mu_);
  writec_.notify_one();
}

// --- Epoller -----------------------------------------------------------------

namespace {
constexpr uint64_t kWakeToken = ~uint64_t{0};
}  // namespace

Result<std::unique_ptr<Epoller>> NewEpoller() {
  int efd = ::epoll_create1(EPOLL_CLOEXEC);
  if (efd < 0) return Fail(Error::Errno(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(efd);
    return Fail(Error::Errno(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(efd, EPOLL_CTL_ADD, wake, &ev) < 0) {
    int e = errno;
    ::close(wake);
    ::close(efd);
    return Fail(Error::Errno(e));
  }
  return std::unique_ptr<Epoller>(new Epoller(efd, wake));
}

Epoller::~Epoller() {
  (void)Close();
  ::close(wake_fd_);
}

Result<std::shared_ptr<EpollConsole>> Epoller::Add(std::unique_ptr<Console> c) {
  int fd = c->Fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(Error::Errno(errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(fd));
  if (closed_.load()) return Fail(Error::Errno(EBADF));
  if (::epoll_ctl(efd_, EPOLL_CTL_ADD, fd, &ev) < 0) return Fail(Error::Errno(errno));
  std::shared_ptr<EpollConsole> ec(new EpollConsole(std::move(c), fd));
  std::lock_guard l(mu_);
  fd_mapping_[fd] = ec;
  return ec;
}

Result<void> Epoller::Wait() {
  std::lock_guard running(wait_mu_);
  if (closed_.load()) return Fail(Error::Errno(EBADF));
  epoll_event events[128];
  while (true) {
    int n = ::epoll_wait(efd_, events, 128, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[i];
      if (ev.data.u64 == kWakeToken) return Fail(Error::Errno(EBADF));  // closed
      int fd = static_cast<int>(ev.data.u64);
      auto lookup = [&]() -> std::shared_ptr<EpollConsole> {
        std::lock_guard l(mu_);
        auto it = fd_mapping_.find(fd);
        return it == fd_mapping_.end() ? nullptr : it->second;
      };
      if (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        if (auto ec = lookup()) ec->SignalRead();
      }
      if (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        if (auto ec = lookup()) ec->SignalWrite();
      }
    }
  }
}

Result<void> Epoller::CloseConsole(int fd) {
  std::shared_ptr<EpollConsole> dropped;  // released after the lock
  std::lock_guard l(mu_);
  if (auto it = fd_mapping_.find(fd); it != fd_mapping_.end()) {
    dropped = std::move(it->second);
    fd_mapping_.erase(it);
  }
  if (closed_.load()) return Fail(Error::Errno(EBADF));
  if (::epoll_ctl(efd_, EPOLL_CTL_DEL, fd, nullptr) < 0) return Fail(Error::Errno(errno));
  return Ok();
}

Result<void> Epoller::Close() {
  bool first = false;
  std::call_once(close_once_, [&] { first = true; });
  if (!first) return Fail(sys::ErrFileClosed());
  closed_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Let a running Wait leave epoll_wait before the descriptor goes.
  std::lock_guard running(wait_mu_);
  if (::close(efd_) < 0) return Fail(Error::Errno(errno));
  return Ok();
}

}  // namespace hullbay::console
