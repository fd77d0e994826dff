#include "plugins/cri/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/epoll.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "pkg/logfmt/logfmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::cri {

std::string FormatLogLine(int64_t unix_nanos, const char* stream, bool partial, std::string_view content) {
  return logfmt::FormatLine(unix_nanos, stream, partial, content);
}

struct LogCopier::Stream {
  int fd = -1;
  const char* name = "";
  std::string pending;
  bool done = false;  // guarded by the poller's dispatch lock
};

namespace {

// The one epoll loop under every copier. A stream's handler runs on the
// loop's thread under dispatch_mu_; Remove takes that lock, so once it
// returns the handler neither runs nor will.
class Poller {
 public:
  using Handler = std::function<bool()>;  // false: the stream ended
  static Result<Poller*> Get() {
    static std::mutex mu;
    static Poller* p = nullptr;  // lives as long as the process
    std::lock_guard l(mu);
    if (p) return p;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return Fail(Error::SyscallError("epoll_create1", errno));
    p = new Poller(ep);
    Poller* self = p;
    p->thread_ = std::thread([self] { self->loop(); });
    return p;
  }
  Result<void> Add(int fd, Handler h) {
    {
      std::lock_guard l(dispatch_mu_);
      handlers_[fd] = std::move(h);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = errno;
      std::lock_guard l(dispatch_mu_);
      handlers_.erase(fd);
      return Fail(Error::SyscallError("epoll_ctl", err));
    }
    return Ok();
  }
  void Remove(int fd) {
    std::lock_guard l(dispatch_mu_);
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
  }

 private:
  explicit Poller(int ep) : ep_(ep) {}
  void loop() {
    epoll_event evs[64];
    while (true) {
      int n = ::epoll_wait(ep_, evs, 64, -1);
      if (n < 0) continue;  // EINTR: the process's signals are taken on their own thread
      for (int i = 0; i < n; ++i) {
        std::lock_guard l(dispatch_mu_);
        auto it = handlers_.find(evs[i].data.fd);
        if (it == handlers_.end()) continue;
        if (!it->second()) {
          (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
          handlers_.erase(it);
        }
      }
    }
  }

  const int ep_;  // constant after construction
  std::mutex dispatch_mu_;
  std::map<int, Handler> handlers_;  // guarded by dispatch_mu_
  std::thread thread_;
};

// A FIFO opened for reading without waiting for a writer (made when
// missing, mode 0600).
Result<int> OpenFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return Fail(Error::PathError("mkfifo", path, errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::PathError("lstat", path, errno));
  if (!S_ISFIFO(st.st_mode)) return Fail(Error::New(path + " is not a FIFO"));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return fd;
}

}  // namespace

Result<std::shared_ptr<LogCopier>> LogCopier::Start(const std::string& dir, const std::string& path, size_t max_line) {
  HB_CHECK(sys::MkdirAll(dir, 0700));
  auto poller = HB_TRY(Poller::Get());
  auto lc = std::shared_ptr<LogCopier>(new LogCopier(dir, path, max_line == 0 ? 16384 : max_line));
  if (!path.empty()) {
    HB_CHECK(sys::MkdirAll(pathutil::Dir(path), 0755));
    lc->fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (lc->fd_ < 0) return Fail(Error::PathError("open", path, errno));
  }
  lc->out_ = std::make_shared<Stream>();
  lc->err_ = std::make_shared<Stream>();
  lc->out_->name = "stdout";
  lc->err_->name = "stderr";
  lc->out_->fd = HB_TRY(OpenFifo(dir + "/stdout"));
  lc->err_->fd = HB_TRY(OpenFifo(dir + "/stderr"));
  lc->running_ = 2;
  // The handlers hold the copier only weakly: a copier that goes is
  // stopped by its destructor, which removes them first.
  std::weak_ptr<LogCopier> weak = lc;
  for (auto s : {lc->out_, lc->err_}) {
    auto r = poller->Add(s->fd, [weak, s]() -> bool {
      auto self = weak.lock();
      if (!self) return false;
      if (self->drain(*s)) return true;
      self->ended(*s);
      return false;
    });
    if (!r) return Fail(r.error());
  }
  return lc;
}

LogCopier::~LogCopier() {
  Stop();
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

cio::Config LogCopier::IOConfig() const {
  return cio::Config{.Terminal = false, .Stdin = "", .Stdout = dir_ + "/stdout", .Stderr = dir_ + "/stderr"};
}

void LogCopier::writeLine(const char* stream, bool partial, std::string_view content) {
  std::string line = FormatLogLine(Timestamp::Now().UnixNano(), stream, partial, content);
  line += '\n';
  std::lock_guard l(mu_);
  if (fd_ < 0) return;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool LogCopier::drain(Stream& s) {
  char buf[32 * 1024];
  while (true) {
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;  // woken with no writer left: the stream ended
    std::string& pending = s.pending;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // A line longer than the bound goes out in parts of the bound.
      while (nl - start > max_) {
        writeLine(s.name, true, std::string_view(pending).substr(start, max_));
        start += max_;
      }
      writeLine(s.name, false, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    while (pending.size() - start > max_) {
      writeLine(s.name, true, std::string_view(pending).substr(start, max_));
      start += max_;
    }
    pending.erase(0, start);
  }
}

void LogCopier::ended(Stream& s) {
  if (!s.pending.empty()) writeLine(s.name, true, s.pending);
  s.pending.clear();
  s.done = true;
  std::lock_guard l(done_mu_);
  --running_;
  done_cv_.notify_all();
}

Result<void> LogCopier::Reopen() {
  if (path_.empty()) return Ok();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Error::PathError("open", path_, errno));
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Ok();
}

bool LogCopier::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock l(done_mu_);
  return done_cv_.wait_for(l, timeout, [this] { return running_ == 0; });
}

void LogCopier::Stop() {
  std::lock_guard l(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  auto poller = Poller::Get();
  for (auto& s : {out_, err_}) {
    if (!s || s->fd < 0) continue;
    // Once removed, the loop leaves the stream alone: what it holds of an
    // unfinished line goes out now, the rest stays in the FIFO.
    if (poller) (*poller)->Remove(s->fd);
    if (!s->done) {
      if (!s->pending.empty()) writeLine(s->name, true, s->pending);
      s->pending.clear();
    }
    ::close(s->fd);
    s->fd = -1;
  }
}

}  // namespace hullbay::cri
