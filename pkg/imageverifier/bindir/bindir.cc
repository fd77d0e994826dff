#include "pkg/imageverifier/bindir/bindir.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/oci/image_json.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"

namespace hullbay::imageverifier::bindir {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One end of a pipe to the program, read and written against the run's
// context: once it ends (the time-out passed or the caller gave up) every
// operation fails with an i/o time-out, as a descriptor deadline would, so no
// task of the run can outlive it however the program treats its streams.
class DeadlinePipe {
 public:
  DeadlinePipe(int fd, std::string name, const Context& ctx) : fd_(fd), name_(std::move(name)), ctx_(ctx) {
    int fl = ::fcntl(fd_.Get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd_.Get(), F_SETFL, fl | O_NONBLOCK);
  }

  // One read; 0 at end of input.
  Result<size_t> Read(char* buf, size_t n) {
    while (true) {
      HB_CHECK(await(POLLIN));
      ssize_t r = ::read(fd_.Get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::PathError("read", name_, errno));
    }
  }

  Result<void> WriteAll(std::string_view data) {
    while (!data.empty()) {
      HB_CHECK(await(POLLOUT));
      ssize_t r = ::write(fd_.Get(), data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(Error::PathError("write", name_, errno));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }

  // Reads up to `limit` bytes, stopping early only at end of input.
  Result<std::string> ReadUpTo(size_t limit) {
    std::string out(limit, '\0');
    size_t got = 0;
    while (got < limit) {
      auto n = Read(out.data() + got, limit - got);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }

  // True when at least one more byte could be read (the byte is dropped).
  bool MoreToRead() {
    char c;
    auto n = Read(&c, 1);
    return n && *n == 1;
  }

  // Reads and drops everything up to end of input.
  Result<void> Drain() {
    char buf[16384];
    while (true) {
      auto n = Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
    }
  }

  void Close() { fd_.Reset(); }

 private:
  // Waits until the descriptor is ready for `events`; the end of the
  // context wins over readiness, so a program that never stops writing
  // cannot keep a drain going past it.
  Result<void> await(short events) {
    int done = ctx_.DoneFd();
    while (true) {
      if (ctx_.Done()) return Fail(Error::New(fmt::format("{} {}: i/o timeout", events == POLLIN ? "read" : "write", name_),
                                              faultset::Kind::kDeadlineExceeded));
      pollfd p[2] = {{fd_.Get(), events, 0}, {done, POLLIN, 0}};
      int r = ::poll(p, done >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::SyscallError("poll", errno));
      }
      if (p[0].revents != 0) return Ok();
    }
  }

  sys::UniqueFd fd_;
  const std::string name_;
  const Context ctx_;
};

// Names in the directory, sorted; every kind of entry counts.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The writer thread's end of a pipe: a program that stops reading makes the
// write fail with EPIPE, which must not come as a signal that ends the
// daemon. SIGPIPE raised by a write is directed at the writing thread.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Logs standard error line by line, at most kOutputLimit bytes of it, then
// drops the rest.
void LogStderr(DeadlinePipe& pipe, const log::Entry& entry, const std::string& verifier) {
  log::Entry lines = entry.WithField("image_verifier", verifier).WithField("stream", "stderr");
  char buf[4096];
  std::string line;
  size_t budget = kOutputLimit;
  while (budget > 0) {
    auto n = pipe.Read(buf, std::min(sizeof buf, budget));
    if (!n) {
      entry.WithError(n.error()).Debug("error logging image verifier stderr");
      break;
    }
    if (*n == 0) break;
    budget -= *n;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.Debug(line);
      line.clear();
    }
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    lines.Debug(line);
  }
  if (budget == 0 && pipe.MoreToRead()) lines.Debug("(previous logs may be truncated)");
  if (auto r = pipe.Drain(); !r) entry.WithError(r.error()).Error("error flushing stderr");
  pipe.Close();
}

}  // namespace

std::string DescriptorJSON(const oci::Descriptor& d) {
  nlohmann::ordered_json j = d;
  // Annotations come from registries: invalid UTF-8 becomes U+FFFD rather
  // than failing the encoding.
  return jsontext::Dump(j, -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<Judgement> ImageVerifier::VerifyImage(const Context& ctx, const std::string& name,
                                             const oci::Descriptor& desc) {
  const std::string& dir = config_.BinDir;
  auto entries = ListDir(dir);
  if (!entries) {
    if (faultset::IsErrno(entries.error(), ENOENT)) {
      return Judgement{true, fmt::format("image verifier directory {} does not exist", dir)};
    }
    return Fail(Wrap(entries.error(), "failed to list directory contents"));
  }
  if (entries->empty()) return Judgement{true, fmt::format("no image verifier binaries found in {}", dir)};

  std::string reasons;
  for (size_t i = 0; i < entries->size(); ++i) {
    if (config_.MaxVerifiers >= 0 && static_cast<int64_t>(i) >= config_.MaxVerifiers) {
      log::G(ctx).Warnf(
          "image verifiers are being skipped since directory {} has {} entries, more than configured max of {} "
          "verifiers",
          dir, entries->size(), config_.MaxVerifiers);
      break;
    }
    const std::string& entry = (*entries)[i];
    auto start = std::chrono::steady_clock::now();
    auto v = runVerifier(ctx, entry, name, desc);
    auto runtime = std::chrono::steady_clock::now() - start;
    if (!v) {
      return Fail(Wrapf(v.error(), "failed to call verifier {} (runtime {})", entry,
                        gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(runtime))));
    }
    if (v->exit_code != 0) {
      return Judgement{false,
                       fmt::format("verifier {} rejected image (exit code {}): {}", entry, v->exit_code, v->reason)};
    }
    if (!reasons.empty()) reasons += ", ";
    reasons += entry + " => " + v->reason;
  }
  return Judgement{true, std::move(reasons)};
}

Result<ImageVerifier::Verdict> ImageVerifier::runVerifier(const Context& ctx, const std::string& entry,
                                                          const std::string& image_name,
                                                          const oci::Descriptor& desc) const {
  auto [tctx, cancel] = ctx.WithTimeout(config_.PerVerifierTimeout);
  context::ScopedCancel release(cancel);
  log::Entry logger = log::G(ctx);

  process::Cmd cmd;
  cmd.path = pathutil::Join({config_.BinDir, entry});
  cmd.args = {cmd.path, "-name", image_name, "-digest", desc.Digest.String(), "-stdin-media-type", kStdinMediaType};
  cmd.env = process::EnvironWith({});
  cmd.stdin_ = process::Stdio::Pipe();
  cmd.stdout_ = process::Stdio::Pipe();
  cmd.stderr_ = process::Stdio::Pipe();
  cmd.new_process_group = true;
  cmd.cancel_signal = SIGKILL;

  // A run whose time is already up never starts.
  if (Error e = tctx.Err()) return Fail(Wrap(e, "starting process"));
  auto started = process::Process::Start(cmd);
  if (!started) return Fail(Wrap(started.error(), "starting process"));
  std::unique_ptr<process::Process> proc = std::move(*started);

  // Our ends of the pipes; the program's ends were closed by Start.
  auto in = std::make_shared<DeadlinePipe>(proc->TakeStdin(), "|1", tctx);
  DeadlinePipe out(proc->TakeStdout(), "|0", tctx);
  DeadlinePipe err(proc->TakeStderr(), "|0", tctx);

  // At the time-out, or when the caller gives up, the whole group goes, so
  // that children the program started die with it. The leader is reaped
  // only by the wait below, so until then the group id is still ours.
  context::DoneRegistration kill = tctx.OnDone([&] { (void)proc->SignalGroup(SIGKILL); });

  std::jthread writer([in, data = DescriptorJSON(desc), logger] {
    BlockSigpipe();
    if (auto r = in->WriteAll(data); !r) {
      logger.WithError(r.error()).Warn("failed to completely write descriptor to stdin");
    }
    in->Close();
  });
  std::jthread stderr_reader([&err, &logger, &entry] { LogStderr(err, logger, entry); });

  std::string reason;
  if (auto text = out.ReadUpTo(kOutputLimit); !text) {
    logger.WithError(text.error()).Error("error reading stdout");
  } else {
    reason = std::string(TrimSpace(*text));
    if (out.MoreToRead()) reason += "(stdout truncated)";
  }
  if (auto r = out.Drain(); !r) logger.WithError(r.error()).Error("error flushing stdout");
  out.Close();

  stderr_reader.join();
  auto waited = proc->WaitStatus(tctx);
  // The kill callback touches proc: it must be gone before anything else is.
  kill.Reset();
  writer.join();

  if (waited) {
    if (waited->signal != 0) return Fail(faultset::Errorf("waiting on command to exit: {}", waited->String()));
    return Verdict{waited->code, std::move(reason)};
  }
  // The run's context ended first, and the wait killed the group too: a
  // program killed by it, or one that exited but left a child holding its
  // streams, gave no verdict in time.
  if (proc->Exited() && proc->status().signal != 0) {
    return Fail(faultset::Errorf("waiting on command to exit: {}", proc->status().String()));
  }
  return Fail(faultset::Errorf("waiting on command to exit: {}", waited.error().Text()));
}

}  // namespace hullbay::imageverifier::bindir
