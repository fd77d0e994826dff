/*
 * Wires the standard streams of a child process to pipes or the null device, receives one
 * descriptor over a temporary unix socket, parses pid files and recycles string buffers. For
 * pipes, the creator builds the object, Set copies descriptor numbers into a command,
 * CloseAfterStart drops the output write ends, and Close releases what is left. For the socket,
 * creation binds and listens before returning, so a peer can connect before Receive is called;
 * Receive polls the listener together with the context's descriptor, accepts one connection and
 * passes it to RecvFd. The buffer pool is the one piece of process-wide state here, guarded by its
 * own mutex.
 */
#include "runcdriver/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::runcdriver {

using faultset::Wrap;

namespace {

struct Pipe {
  std::shared_ptr<sys::File> r;
  std::shared_ptr<sys::File> w;
  // Closes the write end, then the read end; the first failure. An end
  // closed before counts as a failure, as closing an open file twice does.
  Result<void> Close() {
    // Both ends are closed even when the first close fails, so an error on the write end does not
    // leak the read end.
    Error first;
    if (auto res = w->Close(); !res) first = res.error();
    if (auto res = r->Close(); !res && !first) first = res.error();
    if (first) return Fail(first);
    return Ok();
  }
};

Result<Pipe> NewPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return Fail(Error::PathError("pipe2", "", errno));
  return Pipe{std::make_shared<sys::File>(p[0], "|0"), std::make_shared<sys::File>(p[1], "|1")};
}

class PipeIO final : public IO, public StartCloser {
 public:
  // An empty optional means the stream is switched off: Set leaves that stream of the command
  // alone, and the matching getter returns null.
  std::optional<Pipe> in, out, err;

  Result<void> Close() override {
    Error first;
    for (auto* p : {&in, &out, &err}) {
      if (!*p) continue;
      if (auto r = (*p)->Close(); !r && !first) first = r.error();
    }
    if (first) return Fail(first);
    return Ok();
  }
  // Passes bare descriptor numbers and gives up no ownership here, so this object must stay open
  // until the child has been started.
  void Set(process::Cmd& cmd) override {
    if (in) cmd.stdin_ = process::Stdio::Fd(in->r->Fd());
    if (out) cmd.stdout_ = process::Stdio::Fd(out->w->Fd());
    if (err) cmd.stderr_ = process::Stdio::Fd(err->w->Fd());
  }
  std::shared_ptr<sys::File> Stdin() override { return in ? in->w : nullptr; }
  std::shared_ptr<sys::File> Stdout() override { return out ? out->r : nullptr; }
  std::shared_ptr<sys::File> Stderr() override { return err ? err->r : nullptr; }
  // A reader of a pipe sees end of input once no write end is open anywhere, so our copies of the
  // output write ends must go after the start. The read end of stdin stays open until Close. A
  // later Close then reports a failure for the ends closed here, since Pipe::Close counts a
  // repeated close as one.
  Result<void> CloseAfterStart() override {
    if (out) (void)out->w->Close();
    if (err) (void)err->w->Close();
    return Ok();
  }
};

class NullIO final : public IO, public StartCloser {
 public:
  explicit NullIO(std::shared_ptr<sys::File> f) : dev_null_(std::move(f)) {}
  // Drops the error, because CloseAfterStart may have closed the same file already and that must
  // not look like a failure.
  Result<void> Close() override {
    (void)dev_null_->Close();
    return Ok();
  }
  void Set(process::Cmd& cmd) override {
    cmd.stdout_ = process::Stdio::Fd(dev_null_->Fd());
    cmd.stderr_ = process::Stdio::Fd(dev_null_->Fd());
  }
  std::shared_ptr<sys::File> Stdin() override { return nullptr; }
  std::shared_ptr<sys::File> Stdout() override { return nullptr; }
  std::shared_ptr<sys::File> Stderr() override { return nullptr; }
  Result<void> CloseAfterStart() override { return dev_null_->Close(); }

 private:
  std::shared_ptr<sys::File> dev_null_;
};

// An empty variable counts as unset. from_env becomes true for XDG_RUNTIME_DIR alone; a directory
// taken from TMPDIR still yields false, which later decides whether the socket file's mode is
// changed.
std::string RuntimeDir(bool* from_env) {
  const char* x = ::getenv("XDG_RUNTIME_DIR");
  if (x && *x) {
    if (from_env) *from_env = true;
    return x;
  }
  if (from_env) *from_env = false;
  const char* t = ::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

// Options run in the order given on defaults that open all three streams, so a later option
// overrides an earlier one.
Result<std::unique_ptr<IO>> NewPipeIO(int uid, int gid, std::vector<IOOpt> opts) {
  IOOption o;
  for (auto& f : opts) f(&o);
  auto io = std::make_unique<PipeIO>();
  // Pipes made so far already sit in io, so closing it releases them all when a later stream
  // fails.
  auto fail = [&](Error e) -> Result<std::unique_ptr<IO>> {
    (void)io->Close();
    return Fail(std::move(e));
  };
  struct Stream {
    bool on;
    std::optional<Pipe>* slot;
    bool child_reads;
    const char* name;
  };
  for (const Stream& s : {Stream{o.open_stdin, &io->in, true, "stdin"}, Stream{o.open_stdout, &io->out, false, "stdout"},
                          Stream{o.open_stderr, &io->err, false, "stderr"}}) {
    if (!s.on) continue;
    auto p = NewPipe();
    if (!p) return fail(p.error());
    *s.slot = *p;
    // The pipe was stored in its slot before this point, so a failed chown closes it too. For
    // stdin the child's end is the read end, for the outputs the write end.
    int child_end = s.child_reads ? p->r->Fd() : p->w->Fd();
    if (::fchown(child_end, uid, gid) < 0) {
      return fail(Wrap(Error::Errno(errno), std::string("failed to chown ") + s.name));
    }
  }
  return std::unique_ptr<IO>(std::move(io));
}

Result<std::unique_ptr<IO>> NewNullIO() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", "/dev/null", errno));
  return std::unique_ptr<IO>(std::make_unique<NullIO>(std::make_shared<sys::File>(fd, "/dev/null")));
}

// --- console socket ---------------------------------------------------------

Result<std::unique_ptr<Socket>> NewTempConsoleSocket() {
  bool from_env = false;
  std::string base = RuntimeDir(&from_env);
  std::string tmpl = base + "/ptyXXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::PathError("mkdirtemp", base + "/pty*", errno));
  std::unique_ptr<Socket> s(new Socket());
  s->dir_ = tmpl;
  s->rmdir_ = true;
  std::string path = tmpl + "/pty.sock";
  // A relative base directory would give a path that depends on the working directory of whoever
  // connects, so it is made absolute. If getcwd fails, the relative path is kept.
  if (!pathutil::IsAbs(path)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = pathutil::Join({cwd, path});
  }
  s->path_ = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  Error err;
  // The terminating null must fit as well: with the 108-byte sun_path of Linux, a path of 107
  // bytes is accepted and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) {
    err = Error::New("listen unix " + path + ": invalid argument");
  } else {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = Error::PathError("socket", path, errno);
    } else {
      s->listener_.Reset(fd);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 1) < 0) {
        err = Wrap(Error::Errno(errno), "listen unix " + path);
      }
    }
  }
  if (err) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    // The directory is already gone, so the destructor's Close has to do nothing.
    s->closed_ = true;
    return Fail(err);
  }
  if (from_env && ::chmod(path.c_str(), 01755) < 0) {
    Error e = Error::PathError("chmod", path, errno);
    (void)s->Close();
    return Fail(e);
  }
  return s;
}

Socket::~Socket() { (void)Close(); }

// Runs its work once: closed_ is set first, so the destructor after an explicit Close is a no-op.
// A socket file that has already vanished is not an error, and a failed unlink does not stop the
// removal of the directory.
Result<void> Socket::Close() {
  if (closed_) return Ok();
  closed_ = true;
  Error first;
  listener_.Reset();
  if (::unlink(path_.c_str()) < 0 && errno != ENOENT) first = Error::PathError("remove", path_, errno);
  if (rmdir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec && !first) first = Error::New("remove " + dir_ + ": " + ec.message());
  }
  if (first) return Fail(first);
  return Ok();
}

Result<std::unique_ptr<sys::File>> RecvFd(int conn) {
  constexpr size_t kMaxNameLen = 4096;
  char name[kMaxNameLen];
  // Room for exactly one descriptor.
  alignas(cmsghdr) char oob[CMSG_SPACE(sizeof(int))];
  iovec iov{name, sizeof name};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = oob;
  msg.msg_controllen = sizeof oob;
  ssize_t n;
  do {
    // Close-on-exec is set as the descriptor arrives, leaving no gap in which a concurrent fork
    // and exec could inherit it.
    n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Wrap(Error::Errno(errno), "recvmsg"));
  // The kernel has overwritten msg_controllen with the bytes it actually filled in.
  size_t oobn = msg.msg_controllen;
  // Close whatever descriptors arrived before refusing the message.
  auto close_received = [&] {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  };
  // A full name buffer is refused because it cannot be told from a longer message. On 64-bit Linux
  // the control size must be 24: a 16-byte header plus a 4-byte descriptor, padded to 8. A peer
  // that closes without sending gives n=0 and oobn=0 and fails here as well.
  if (static_cast<size_t>(n) >= kMaxNameLen || oobn != CMSG_SPACE(sizeof(int))) {
    close_received();
    return Fail(faultset::Errorf("recvfd: incorrect number of bytes read (n={} oobn={})", n, oobn));
  }
  int scms = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) ++scms;
  if (scms != 1) {
    close_received();
    return Fail(faultset::Errorf("recvfd: number of SCMs is not 1: {}", scms));
  }
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return Fail(Error::Errno(EINVAL));
  // The padding leaves room for a second descriptor, so the size check alone is not enough: two
  // descriptors give a cmsg_len of 24, and (24 - 16) / 4 = 2.
  size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  if (count != 1) {
    close_received();
    return Fail(faultset::Errorf("recvfd: number of fds is not 1: {}", count));
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return std::make_unique<sys::File>(fd, std::string(name, static_cast<size_t>(n)));
}

Result<std::unique_ptr<sys::File>> Socket::Receive(const Context& ctx) {
  if (closed_) return Fail(Wrap(sys::ErrFileClosed(), "accept unix " + path_));
  // This descriptor turns readable when the context ends, which lets one poll without a timeout
  // wait for both events.
  int done_fd = ctx.DoneFd();
  while (true) {
    pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {done_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::Errno(errno), "poll"));
    }
    // Checked before the listener, so an ended context wins when both are ready.
    if (p[1].revents & POLLIN) return Fail(ctx.Err());
    // Any event leaves the loop, error flags included; accept4 then reports the actual failure.
    if (p[0].revents) break;
  }
  int conn = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return Fail(Wrap(Error::Errno(errno), "accept unix " + path_));
  // Closes the connection on every return below. A received descriptor is independent of it and
  // stays open.
  sys::UniqueFd owned(conn);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&ss), &len) < 0 || ss.ss_family != AF_UNIX) {
    return Fail(Error::New("received connection which was not a unix socket"));
  }
  return RecvFd(conn);
}

Result<std::unique_ptr<console::Console>> Socket::ReceiveMaster(const Context& ctx) {
  auto f = HB_TRY(Receive(ctx));
  return console::ConsoleFromFile(std::make_unique<console::OsFile>(std::move(f)));
}

Result<std::unique_ptr<sys::File>> Socket::ReceivePidfd(const Context& ctx) { return Receive(ctx); }

// --- pid files and buffers ---------------------------------------------------

PidFileResult ReadPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {-1, Error::PathError("open", path, errno)};
  sys::UniqueFd owned(fd);
  std::string data;
  char buf[64];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {-1, Error::PathError("read", path, errno)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string_view s = data;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (!s.empty() && s[0] == '+') ++first;
  int pid = 0;
  auto [ptr, ec] = std::from_chars(first, last, pid);
  // Parsing must consume the whole text: "1234" followed by a line feed stops one character early
  // and is invalid syntax, while 99999999999 does not fit an int and is out of range.
  if (s.empty() || ec != std::errc() || ptr != last) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return {0, Error::New("strconv.Atoi: parsing " + gofmt::Quote(s) + ": " + why)};
  }
  return {pid, Error()};
}

namespace {
std::mutex g_pool_mu;
// Allocated once and never destroyed, so threads still running while the process exits can keep
// using it.
std::vector<std::unique_ptr<std::string>>* g_pool = new std::vector<std::unique_ptr<std::string>>();
}  // namespace

std::unique_ptr<std::string> GetBuf() {
  {
    std::lock_guard l(g_pool_mu);
    if (!g_pool->empty()) {
      auto b = std::move(g_pool->back());
      g_pool->pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

// Clears the buffer before taking the lock to keep the critical section short. When the pool
// already holds 64 buffers, this one is freed as the parameter goes out of scope.
void PutBuf(std::unique_ptr<std::string> b) {
  if (!b) return;
  b->clear();
  std::lock_guard l(g_pool_mu);
  // A bounded pool: enough for the calls in flight, never a hoard.
  if (g_pool->size() < 64) g_pool->push_back(std::move(b));
}

}  // namespace hullbay::runcdriver
