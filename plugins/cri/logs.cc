#include "plugins/cri/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>

#include "fifo/fifo.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::cri {

std::string FormatLogLine(int64_t unix_nanos, const char* stream, bool partial, std::string_view content) {
  gofmt::Time t{.unix_seconds = unix_nanos / 1000000000, .nanos = static_cast<int32_t>(unix_nanos % 1000000000)};
  std::string out = gofmt::FormatRFC3339Nano(t);
  out += ' ';
  out += stream;
  out += partial ? " P " : " F ";
  out += content;
  return out;
}

Result<std::shared_ptr<LogCopier>> LogCopier::Start(const std::string& dir, const std::string& path, size_t max_line) {
  HB_CHECK(sys::MkdirAll(dir, 0700));
  auto lc = std::shared_ptr<LogCopier>(new LogCopier(dir, path, max_line == 0 ? 16384 : max_line));
  if (!path.empty()) {
    HB_CHECK(sys::MkdirAll(pathutil::Dir(path), 0755));
    lc->fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (lc->fd_ < 0) return Fail(Error::PathError("open", path, errno));
  }
  Context bg;
  lc->out_ = HB_TRY(fifo::OpenFifo(bg, dir + "/stdout", O_RDONLY | O_NONBLOCK | O_CREAT, 0600));
  lc->err_ = HB_TRY(fifo::OpenFifo(bg, dir + "/stderr", O_RDONLY | O_NONBLOCK | O_CREAT, 0600));
  lc->running_ = 2;
  LogCopier* self = lc.get();
  lc->t_out_ = std::thread([self, f = lc->out_] { self->copy(f, "stdout"); });
  lc->t_err_ = std::thread([self, f = lc->err_] { self->copy(f, "stderr"); });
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

void LogCopier::copy(std::shared_ptr<fifo::Fifo> f, const char* stream) {
  std::string pending;
  char buf[32 * 1024];
  while (true) {
    auto n = f->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    while (true) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // A line longer than the bound goes out in parts of the bound.
      while (nl - start > max_) {
        writeLine(stream, true, std::string_view(pending).substr(start, max_));
        start += max_;
      }
      writeLine(stream, false, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    while (pending.size() - start > max_) {
      writeLine(stream, true, std::string_view(pending).substr(start, max_));
      start += max_;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) writeLine(stream, true, pending);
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
  // Exit handling and a removal may stop the same copier at once.
  std::lock_guard l(stop_mu_);
  // Close wakes a read waiting in poll; the threads then end.
  if (out_) (void)out_->Close();
  if (err_) (void)err_->Close();
  if (t_out_.joinable()) t_out_.join();
  if (t_err_.joinable()) t_err_.join();
}

}  // namespace hullbay::cri
