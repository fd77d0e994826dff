/*
 * Connects a container's standard streams to what the caller named: fifos, a log file, or a
 * logging program. CreateIO picks the kind from the scheme of the stdout URI and builds the side
 * that runc gets. For fifos and files, Copy then starts a background task for each stream, which
 * moves bytes between runc's pipes and the target and, for output, writes through a Sink. Output
 * tasks count in the caller's wait group and close their sink before they report done, so a caller
 * that waits on the group sees complete output. A logging program reads its pipes itself, and Copy
 * has nothing to do for it.
 */
#include "cmd/hullbay-shim-runc-v2/process/io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "fifo/fifo.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/logfmt/logfmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"

namespace hullbay::runcshim::process {

// Goes on after short writes: with n = 10 and a write of 4, the next one offers the remaining 6. A
// write of 0 counts as failure, or the loop might never end. After false, part of the data may
// already be written.
bool WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// A pipe of the system whose ends remember being closed.
struct Pipe {
  std::unique_ptr<sys::File> r;
  std::unique_ptr<sys::File> w;
};

Result<Pipe> NewPipe() {
  int fds[2];
  // Close-on-exec keeps the ends out of unrelated child processes. A stray copy of a write end
  // would keep the reader from ever seeing the end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Wrap(Error::Errno(errno), "pipe"));
  Pipe p;
  p.r = std::make_unique<sys::File>(fds[0], "|0");
  p.w = std::make_unique<sys::File>(fds[1], "|1");
  return p;
}

// Closes a pipe end unless it is closed already; the failure text as the
// callers word it.
Error CloseEnd(std::unique_ptr<sys::File>& f, const char* what) {
  // Accepts an end that was never made, was moved away or is already closed, so cleanup code can
  // call it in any state. An empty Error means there was nothing to report.
  if (!f || f->Fd() < 0) return {};
  if (auto r = f->Close(); !r) return Wrap(r.error(), what);
  return {};
}

// Ends the logging program: SIGTERM, then SIGKILL when it has not ended
// within kBinaryStopTimeout.
Result<void> StopLogger(hullbay::process::Process& p) {
  // When SIGTERM cannot be sent, SIGKILL is tried at once. This path returns an error even if that
  // works, and does not wait for the program.
  if (auto r = p.Signal(SIGTERM); !r) {
    log::L().WithError(r.error()).Warn("failed to send SIGTERM signal, killing logging shim");
    Error e = Wrap(r.error(), "failed to send SIGTERM");
    if (auto k = p.Signal(SIGKILL); !k) {
      return Fail(faultset::Join({e, Wrap(k.error(), "failed to kill process after faulty SIGTERM")}));
    }
    return Fail(e);
  }
  // A fresh context, because the stop must get its full time even when the request that led to it
  // is over.
  auto [tctx, cancel] = Context().WithTimeout(kBinaryStopTimeout);
  context::ScopedCancel sc(cancel);
  // The wait kills the program with SIGKILL when the time runs out.
  auto st = p.WaitStatus(tctx);
  if (!st) {
    // Running out of time is no failure to the caller: the program has been killed by then.
    if (faultset::IsDeadlineExceeded(st.error())) {
      log::L().Warn("failed to wait for shim logger process to exit, killing");
      return Ok();
    }
    return Fail(st.error());
  }
  // Ending by the SIGTERM sent above or with exit status 0 is a normal stop. Anything else, such
  // as exit status 1, is returned as an error with its description.
  if (st->signal == SIGTERM || st->Success()) return Ok();
  return Fail(Error::New(st->String()));
}

// The streams of a container whose output goes to a logging program: runc gets the write ends and
// the program reads the other ends, so no byte passes through this process. It owns the program
// and stops it on Close.
class BinaryIO final : public runcdriver::IO, public runcdriver::StartCloser {
 public:
  BinaryIO(std::unique_ptr<hullbay::process::Process> cmd, Pipe out, Pipe err, std::unique_ptr<sys::File> ready)
      : cmd_(std::move(cmd)), out_(std::move(out)), err_(std::move(err)), ready_(std::move(ready)) {}
  ~BinaryIO() override { (void)Close(); }

  void Set(hullbay::process::Cmd& cmd) override {
    cmd.stdout_ = hullbay::process::Stdio::Fd(out_.w->Fd());
    cmd.stderr_ = hullbay::process::Stdio::Fd(err_.w->Fd());
  }
  // Null for all three: there is nothing here for a copier to read or write.
  std::shared_ptr<sys::File> Stdin() override { return nullptr; }
  std::shared_ptr<sys::File> Stdout() override { return nullptr; }
  std::shared_ptr<sys::File> Stderr() override { return nullptr; }

  Result<void> CloseAfterStart() override {
    // Closes only this process's read ends; the program holds its own as descriptors 3 and 4. With
    // these gone, a writer gets an error instead of a full pipe once the program has ended.
    Error e = faultset::Join({CloseEnd(out_.r, "close"), CloseEnd(err_.r, "close")});
    if (e) return Fail(e);
    return Ok();
  }

  Result<void> Close() override {
    // Only the first call does the work. The destructor calls Close again, and the program must
    // not be signalled twice.
    if (closed_.exchange(true)) return Ok();
    std::vector<Error> errs;
    // The pipes go before the program is stopped: closing the write ends lets it see the end of
    // its input, as far as no other process still holds them.
    for (Pipe* p : {&out_, &err_}) {
      errs.push_back(faultset::Join({CloseEnd(p->w, "pipe: failed to close write pipe"),
                                     CloseEnd(p->r, "pipe: failed to close read pipe")}));
    }
    if (ready_ && ready_->Fd() >= 0) (void)ready_->Close();
    if (cmd_) {
      if (auto r = StopLogger(*cmd_); !r) errs.push_back(r.error());
    }
    Error e = faultset::Join(std::move(errs));
    if (e) return Fail(e);
    return Ok();
  }

 private:
  std::unique_ptr<hullbay::process::Process> cmd_;
  Pipe out_;
  Pipe err_;
  std::unique_ptr<sys::File> ready_;
  std::atomic<bool> closed_{false};
};

// What the stdout and stderr copiers write to.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Write(const char* p, size_t n) = 0;
  // To be called once for each sink: the file sinks count down here, and the last one closes the
  // shared file.
  virtual void Close() = 0;
  // The descriptor written to, for splicing; -1 when unknown.
  virtual int Fd() const = 0;
};

class FifoSink final : public Sink {
 public:
  // The read end is never read from. Holding it gives the fifo a reader at all times, so writes do
  // not fail with EPIPE when the client goes away.
  FifoSink(std::shared_ptr<fifo::Fifo> w, std::shared_ptr<fifo::Fifo> r) : w_(std::move(w)), r_(std::move(r)) {}
  Result<void> Write(const char* p, size_t n) override {
    HB_TRY(w_->Write(p, n));
    return Ok();
  }
  void Close() override {
    (void)w_->Close();
    (void)r_->Close();
  }
  int Fd() const override { return w_->Fd(); }

 private:
  std::shared_ptr<fifo::Fifo> w_;
  std::shared_ptr<fifo::Fifo> r_;
};

// One file shared by the stdout and stderr copiers; closed by the last.
class CountingFile {
 public:
  CountingFile(int fd, std::string name) : f_(fd, std::move(name)) {}
  // The number of sinks that have yet to close. Copy sets it; it starts at 0 here.
  std::atomic<int64_t> count{0};
  sys::File f_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::shared_ptr<CountingFile> f) : f_(std::move(f)) {}
  const std::shared_ptr<CountingFile>& Shared() const { return f_; }
  Result<void> Write(const char* p, size_t n) override {
    HB_TRY(f_->f_.Write(p, n));
    return Ok();
  }
  void Close() override {
    // fetch_sub returns the value before the subtraction: with two sinks the first to close sees 2
    // and leaves the file open, the second sees 1 and closes it.
    if (f_->count.fetch_sub(1) == 1) (void)f_->f_.Close();
  }
  int Fd() const override { return f_->f_.Fd(); }

 private:
  std::shared_ptr<CountingFile> f_;
};

// A log file shared with the other stream (as FileSink), written as log
// lines when formatted, and a named pipe each chunk is also passed on to.
// The log comes first: once the pipe's reader has gone, the log still
// gets everything. A log that fails is warned of once and the pipe still
// fed; without a pipe the failure ends the copy, as a plain file's does.
class LogSink final : public Sink {
 public:
  LogSink(std::shared_ptr<CountingFile> f, logfmt::Stream s, bool formatted, sys::UniqueFd tee)
      : f_(std::move(f)), stream_(s), formatted_(formatted), tee_(std::move(tee)) {}
  Result<void> Write(const char* p, size_t n) override {
    Result<void> logged = Ok();
    // After one failure the log is not tried again, so logged stays Ok on later chunks and the
    // warning comes only once.
    if (log_ok_) {
      if (formatted_) {
        logged = logfmt::WriteChunk(f_->f_.Fd(), stream_, std::string_view(p, n), logfmt::NowNanos());
      } else {
        if (auto w = f_->f_.Write(p, n); !w) logged = Fail(w.error());
      }
    }
    if (!logged) {
      log_ok_ = false;
      if (!tee_.Valid()) return logged;
      log::L().WithError(logged.error()).Warn("writing the log failed; the output is still passed on");
    }
    // A pipe that fails is dropped for good, and the log carries on alone. With the log given up
    // as well, Write still returns Ok, so the copier keeps emptying the container's pipe and the
    // container does not block on it.
    if (tee_.Valid() && !WriteAllFd(tee_.Get(), p, n)) tee_.Reset();
    return Ok();
  }
  void Close() override {
    // Closing the pipe tells its reader that the stream has ended. The file follows the same count
    // as in FileSink.
    tee_.Reset();
    if (f_->count.fetch_sub(1) == 1) (void)f_->f_.Close();
  }
  // Never spliced: each chunk is formatted or copied twice.
  int Fd() const override { return -1; }

 private:
  std::shared_ptr<CountingFile> f_;
  const logfmt::Stream stream_;  // constant after construction
  const bool formatted_;         // constant after construction
  sys::UniqueFd tee_;            // used by the one copier
  bool log_ok_ = true;           // used by the one copier
};

// Moves bytes from a pipe into `out` inside the kernel, without the copy
// through our buffer. Returns false (nothing moved) when the pair cannot be
// spliced, so that the caller copies instead; *err is set when a splice
// failed after bytes moved.
bool SpliceAll(int in, int out, Error* err) {
  // A LogSink lands here with -1 and is copied through a buffer instead.
  if (in < 0 || out < 0) return false;
  bool moved = false;
  while (true) {
    // Moves up to 1 MiB (1 << 20 bytes) a call, and waits while the pipe is empty but still has a
    // writer.
    ssize_t n = ::splice(in, nullptr, out, nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n > 0) {
      moved = true;
      continue;
    }
    // The end of input: every write end of the pipe is closed.
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Starting over with a plain copy is possible only while nothing has moved. EINVAL is what a
    // target opened for appending gives, as Copy's log files are. Other errors go out through *err
    // with true, so the caller does not try again.
    if (!moved && (errno == EINVAL || errno == ENOSYS)) return false;
    *err = Error::PathError("splice", "pipe", errno);
    return true;
  }
}

}  // namespace

hullbay::process::Cmd NewBinaryCmd(const URI& uri, const std::string& id, const std::string& ns) {
  hullbay::process::Cmd cmd;
  cmd.path = uri.path;
  cmd.args.push_back(uri.path);
  // Each key becomes an argument, followed by its first value unless that is empty: a query with
  // a=1 and an empty b gives the path, then a, 1 and b. Further values of a repeated key are
  // dropped.
  for (const auto& [k, vs] : uri.query) {
    cmd.args.push_back(k);
    if (!vs.empty() && !vs.front().empty()) cmd.args.push_back(vs.front());
  }
  cmd.env = {"CONTAINER_ID=" + id, "CONTAINER_NAMESPACE=" + ns};
  return cmd;
}

// Starts the logging program and returns only when it has reported ready, so runc is not given
// pipes nobody reads. A missing namespace fails before anything has been created.
Result<std::unique_ptr<runcdriver::IO>> NewBinaryIO(const Context& ctx, const std::string& id, const URI& uri) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::optional<Pipe> out, err;
  std::unique_ptr<sys::File> ready_r, ready_w;
  std::unique_ptr<hullbay::process::Process> proc;
  // Undoes whatever exists at the moment of the failure; ends not made yet or already closed are
  // skipped. The program is killed and then waited for, so that it does not remain as a zombie.
  // Errors met on the way are joined to the first.
  auto fail = [&](Error e) -> std::unexpected<Error> {
    std::vector<Error> errs{e};
    for (auto* p : {&out, &err}) {
      if (*p) {
        errs.push_back(CloseEnd((*p)->r, "close"));
        errs.push_back(CloseEnd((*p)->w, "close"));
      }
    }
    errs.push_back(CloseEnd(ready_r, "close"));
    errs.push_back(CloseEnd(ready_w, "close"));
    if (proc) {
      if (auto r = proc->Signal(SIGKILL); !r) errs.push_back(r.error());
      (void)proc->WaitStatus(Context());
    }
    return Fail(faultset::Join(std::move(errs)));
  };
  {
    auto p = NewPipe();
    if (!p) return fail(Wrap(p.error(), "failed to create stdout pipes"));
    out = std::move(*p);
  }
  {
    auto p = NewPipe();
    if (!p) return fail(Wrap(p.error(), "failed to create stderr pipes"));
    err = std::move(*p);
  }
  {
    auto p = NewPipe();
    if (!p) return fail(p.error());
    ready_r = std::move(p->r);
    ready_w = std::move(p->w);
  }
  hullbay::process::Cmd cmd = NewBinaryCmd(uri, id, ns);
  // The numbers the program finds them under: stdout to read on 3, stderr to read on 4, and the
  // write end to report ready on 5.
  cmd.extra_fds = {{3, out->r->Fd()}, {4, err->r->Fd()}, {5, ready_w->Fd()}};
  {
    auto p = hullbay::process::Process::Start(cmd);
    if (!p) return fail(Wrap(p.error(), "failed to start binary process"));
    proc = std::move(*p);
  }
  // This copy has to go before the wait below: while it is open, a program that exits without
  // reporting would never show as end of input, and the read would hang.
  if (auto r = ready_w->Close(); !r) return fail(Wrap(r.error(), "failed to close write pipe after start"));
  // One byte, or end of input; the request context bounds the wait.
  bool got = false;
  while (true) {
    pollfd fds[2] = {{ready_r->Fd(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    // Has no timeout of its own. A context without a done descriptor gives a negative one, and
    // then only the pipe is polled.
    int pr = ::poll(fds, ctx.DoneFd() >= 0 ? 2 : 1, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return fail(Wrap(Error::Errno(errno), "failed to read from logging binary"));
    // A hangup sets revents too: the program closed its end or exited. The read then returns 0
    // bytes and got stays false.
    if (fds[0].revents) {
      char b;
      auto n = ready_r->Read(&b, 1);
      if (!n) return fail(Wrap(n.error(), "failed to read from logging binary"));
      got = *n == 1;
      break;
    }
    // Reached when only the context's descriptor woke the poll.
    if (Error ce = ctx.Err()) return fail(Wrap(ce, "failed to read from logging binary"));
  }
  // For the plain binary scheme, closing the descriptor without a byte is enough to count as
  // ready; binary-v2 insists on the byte.
  if (!got && uri.scheme == "binary-v2") {
    return fail(Error::New("logging binary did not call ready (it may have crashed or exited prematurely)"));
  }
  return std::unique_ptr<runcdriver::IO>(
      std::make_unique<BinaryIO>(std::move(proc), std::move(*out), std::move(*err), std::move(ready_r)));
}

// Reads the log options from the query of a file URI. The last value of a repeated key counts,
// keys it does not know are ignored, and an unknown format or a fifo that is not an absolute path
// is refused.
Result<FileLog> ParseFileLog(const URI& uri) {
  FileLog l;
  l.path = uri.path;
  for (const auto& [k, vs] : uri.query) {
    const std::string& v = vs.empty() ? std::string() : vs.back();
    if (k == logfmt::kFormatKey) {
      if (v != logfmt::kFormatK8sFile) {
        return Fail(Error::New(fmt::format("unknown log format {}", gofmt::Quote(v)), faultset::Kind::kInvalidArgument));
      }
      l.formatted = true;
    } else if (k == logfmt::kFifoKey) {
      // A NUL byte inside the path would cut it short when it is passed to open, which would then
      // name another file.
      if (!v.starts_with('/') || v.find('\0') != std::string::npos) {
        return Fail(Error::New(fmt::format("log fifo {} is not an absolute path", gofmt::Quote(v)),
                               faultset::Kind::kInvalidArgument));
      }
      l.fifo = v;
    }
  }
  return l;
}

// Opens the named pipe a stream is also passed on to. Without a reader it succeeds with an invalid
// descriptor, which LogSink takes as having no pipe.
Result<sys::UniqueFd> OpenTee(const std::string& path) {
  struct stat st {};
  // Looked at before the open, because opening something that is not a pipe, such as a device, can
  // have effects of its own.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::PathError("lstat", path, errno));
  if (!S_ISFIFO(st.st_mode)) return Fail(Error::New(fmt::format("log fifo {} is not a named pipe", gofmt::Quote(path))));
  // Without a reader the open fails at once (ENXIO): nobody to pass it on to.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) return sys::UniqueFd();
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  sys::UniqueFd f(fd);
  // What was opened, not what the path named a moment before.
  if (::fstat(fd, &st) != 0) return Fail(Error::PathError("fstat", path, errno));
  if (!S_ISFIFO(st.st_mode)) return Fail(Error::New(fmt::format("log fifo {} is not a named pipe", gofmt::Quote(path))));
  // Non-blocking mode was for the open alone. Left on, a full pipe would fail a write with EAGAIN,
  // WriteAllFd would report failure and LogSink would drop a reader that is merely slow.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(Error::PathError("fcntl", path, errno));
  return f;
}

ProcessIO::~ProcessIO() = default;

Result<void> ProcessIO::Close() {
  if (io_) return io_->Close();
  return Ok();
}

// The stdout URI's scheme decides for both outputs. copy_ is set only for the kinds whose bytes
// pass through this process; for the others Copy returns at once.
Result<std::unique_ptr<ProcessIO>> CreateIO(const Context& ctx, const std::string& id, int uid, int gid,
                                            const stdio::Stdio& sio) {
  std::unique_ptr<ProcessIO> pio(new ProcessIO());
  pio->stdio_ = sio;
  if (sio.IsNull()) {
    pio->io_ = HB_TRY(runcdriver::NewNullIO());
    return pio;
  }
  auto u = ParseURI(sio.Stdout);
  if (!u) return Fail(Wrap(u.error(), "unable to parse stdout uri"));
  pio->uri_ = *u;
  // A plain path such as /run/x/stdout carries no scheme and means a fifo.
  std::string scheme = u->scheme.empty() ? "fifo" : u->scheme;
  // Asks for pipes only for the streams that were given a name.
  auto conditional = [sio](runcdriver::IOOption* o) {
    o->open_stdin = !sio.Stdin.empty();
    o->open_stdout = !sio.Stdout.empty();
    o->open_stderr = !sio.Stderr.empty();
  };
  if (scheme == "fifo") {
    pio->io_ = HB_TRY(runcdriver::NewPipeIO(uid, gid, {conditional}));
    pio->copy_ = true;
  } else if (scheme == "file") {
    pio->log_ = HB_TRY(ParseFileLog(*u));
    // Standard error's pipe, when its URI names the same file.
    if (auto eu = ParseURI(sio.Stderr); eu && eu->scheme == "file" && eu->path == u->path) {
      // Each stream names its pipe in its own URI, so stderr's is read separately. The format is
      // taken from the stdout URI and holds for both.
      pio->err_fifo_ = HB_TRY(ParseFileLog(*eu)).fifo;
    }
    HB_CHECK(sys::MkdirAll(pathutil::Dir(u->path), 0755));
    // Creates the file and closes it again: Copy opens it without O_CREAT and relies on it being
    // there. A path that cannot be written shows up here, before runc runs.
    int fd = ::open(u->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Error::PathError("open", u->path, errno));
    ::close(fd);
    // Both names become the same plain path, whatever the stderr URI said. Copy compares them to
    // see that the streams share one file.
    pio->stdio_.Stdout = u->path;
    pio->stdio_.Stderr = u->path;
    pio->io_ = HB_TRY(runcdriver::NewPipeIO(uid, gid, {conditional}));
    pio->copy_ = true;
  } else if (scheme == "binary" || scheme == "binary-v2") {
    // copy_ stays false, since the program reads the pipes itself.
    pio->io_ = HB_TRY(NewBinaryIO(ctx, id, *u));
  } else {
    return Fail(Error::New(fmt::format("unknown STDIO scheme {}", u->scheme)));
  }
  return pio;
}

Result<void> ProcessIO::Copy(const Context& ctx, sync::WaitGroup wg) {
  if (!copy_) return Ok();
  // Counts tasks that have yet to begin, while wg counts output that has yet to end. Both are
  // captured by value in the tasks, which relies on copies of a WaitGroup sharing one count.
  sync::WaitGroup started;
  auto setup = [&]() -> Result<void> {
    std::shared_ptr<CountingFile> same_file;
    bool same = stdio_.Stdout == stdio_.Stderr;
    struct Out {
      std::shared_ptr<sys::File> reader;
      const std::string& name;
      const char* what;
    };
    Out outs[2] = {{io_->Stdout(), stdio_.Stdout, "error copying stdout"},
                   {io_->Stderr(), stdio_.Stderr, "error copying stderr"}};
    for (int i = 0; i < 2; ++i) {
      Out& o = outs[i];
      std::shared_ptr<Sink> sink;
      bool is_fifo = HB_TRY(fifo::IsFifo(o.name));
      if (is_fifo) {
        auto w = fifo::OpenFifo(ctx, o.name, O_WRONLY, 0);
        if (!w) return Fail(Wrap(w.error(), fmt::format("hullbay-shim: opening w/o fifo {} failed", gofmt::Quote(o.name))));
        auto r = fifo::OpenFifo(ctx, o.name, O_RDONLY, 0);
        if (!r) {
          (void)(*w)->Close();
          return Fail(Wrap(r.error(), fmt::format("hullbay-shim: opening r/o fifo {} failed", gofmt::Quote(o.name))));
        }
        sink = std::make_shared<FifoSink>(*w, *r);
      } else if (same && i == 1 && same_file) {
        same_file->count.fetch_add(1);
        sink = std::make_shared<FileSink>(same_file);
      } else {
        // Append mode puts each write at the current end of the file, so the two streams do not
        // overwrite each other. An empty name is reported as ENOENT without calling open.
        int fd = o.name.empty() ? (errno = ENOENT, -1) : ::open(o.name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
          return Fail(Wrap(Error::PathError("open", o.name, errno),
                           fmt::format("hullbay-shim: opening file {} failed", gofmt::Quote(o.name))));
        }
        auto cf = std::make_shared<CountingFile>(fd, o.name);
        cf->count = 1;
        if (same) same_file = cf;
        sink = std::make_shared<FileSink>(cf);
      }
      // One option on either stream is enough to wrap both. A stream without a pipe of its own
      // then gets a LogSink with an invalid tee.
      if (!is_fifo && log_ && (log_->formatted || !log_->fifo.empty() || !err_fifo_.empty())) {
        // The file's log: lines with their time and stream, and the stream
        // passed on to its pipe.
        auto fs = std::static_pointer_cast<FileSink>(sink);
        const std::string& pipe = i == 0 ? log_->fifo : err_fifo_;
        sys::UniqueFd tee;
        if (!pipe.empty()) {
          auto t = OpenTee(pipe);
          if (!t) {
            // Gives back this stream's share of the file count, as no task will do it.
            sink->Close();
            return Fail(Wrap(t.error(), "hullbay-shim: opening the log's fifo failed"));
          }
          tee = std::move(*t);
        }
        // Takes over the FileSink's share of the count. The FileSink is dropped without a Close,
        // so the count needs no change.
        sink = std::make_shared<LogSink>(fs->Shared(), i == 0 ? logfmt::Stream::kStdout : logfmt::Stream::kStderr,
                                         log_->formatted, std::move(tee));
      }
      // Counted before the task exists, or a waiter could find the group at zero while output is
      // still to come.
      wg.Add(1);
      started.Add(1);
      auto reader = o.reader;
      const char* what = o.what;
      auto r = stdio::Go([reader, sink, wg, started, what, ctx]() mutable {
        // Reported first, before any byte is moved: Copy waits for this, and the stream itself may
        // last as long as the container.
        started.Done();
        Error err;
        // Pipe to pipe (or file): the kernel moves the bytes.
        bool spliced = reader && SpliceAll(reader->Fd(), sink->Fd(), &err);
        auto buf = spliced ? nullptr : stdio::GetBuf();
        // A stream without a pipe has no reader; its task only closes the sink and reports done.
        if (reader && !spliced) {
          while (true) {
            auto n = reader->Read(buf.get(), stdio::kBufSize);
            if (!n) {
              err = n.error();
              break;
            }
            if (*n == 0) break;
            if (auto w = sink->Write(buf.get(), *n); !w) {
              err = w.error();
              break;
            }
          }
        }
        if (err) log::G(ctx).WithError(err).Warn(what);
        // Closed before the wait group hears of it: whoever waits sees the
        // output complete and the file closed.
        sink->Close();
        wg.Done();
        stdio::PutBuf(std::move(buf));
      });
      if (!r) {
        // The task never ran, so both counts and the sink are settled here in its place.
        wg.Done();
        started.Done();
        sink->Close();
        return Fail(r.error());
      }
    }
    if (!stdio_.Stdin.empty()) {
      // Opened non-blocking and with a fresh context: it does not wait for a client to appear, and
      // the input outlives the request and the time limit Create sets.
      auto in = fifo::OpenFifo(Context(), stdio_.Stdin, O_RDONLY | O_NONBLOCK, 0);
      if (!in) {
        return Fail(Error::New(fmt::format("hullbay-shim: opening {} failed: {}", stdio_.Stdin, in.error().Text())));
      }
      started.Add(1);
      auto writer = io_->Stdin();
      auto fin = *in;
      // Not counted in wg: a read on the client's fifo can last beyond the container's end, and a
      // delete that waits for the output would then wait for input as well.
      auto r = stdio::Go([fin, writer, started]() mutable {
        started.Done();
        auto buf = stdio::GetBuf();
        while (writer) {
          auto n = fin->Read(buf.get(), stdio::kBufSize);
          // A read error, the end of input and a failed write all end the copy in the same way,
          // without a report.
          if (!n || *n == 0) break;
          if (!writer->Write(buf.get(), *n)) break;
        }
        // Passes the end of input on: the container sees it only once this write end is closed.
        if (writer) (void)writer->Close();
        (void)fin->Close();
        stdio::PutBuf(std::move(buf));
      });
      if (!r) {
        started.Done();
        return Fail(r.error());
      }
    }
    return Ok();
  };
  if (auto r = setup(); !r) return Fail(Wrap(r.error(), "unable to copy pipes"));
  // Returns when every task is running, not when the streams are finished.
  started.Wait();
  return Ok();
}

}  // namespace hullbay::runcshim::process
