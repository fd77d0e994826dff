#include "core/diff/stream_processor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <google/protobuf/any.pb.h>

#include "core/images/mediatypes.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"

extern char** environ;

namespace hullbay::diff {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<Handler> handlers;  // guarded by mu
};

Registry& Reg() {
  static auto* r = new Registry;
  return *r;
}

class processorChain final : public StreamProcessor {
 public:
  processorChain(std::string mt, ioutil::Reader* r) : mt_(std::move(mt)), r_(r) {}
  ioutil::IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  std::string MediaType() const override { return mt_; }
  Result<void> Close() override { return Ok(); }

 private:
  const std::string mt_;
  ioutil::Reader* const r_;
};

class stdProcessor final : public StreamProcessor {
 public:
  explicit stdProcessor(StreamProcessor& in) : in_(in) {}
  ioutil::IoResult Read(std::span<char> buf) override { return in_.Read(buf); }
  std::string MediaType() const override { return images::kMediaTypeImageLayer; }
  Result<void> Close() override { return Ok(); }

 private:
  StreamProcessor& in_;
};

class compressedProcessor final : public StreamProcessor {
 public:
  explicit compressedProcessor(std::unique_ptr<compression::DecompressReadCloser> rc) : rc_(std::move(rc)) {}
  ioutil::IoResult Read(std::span<char> buf) override { return rc_->Read(buf); }
  std::string MediaType() const override { return images::kMediaTypeImageLayer; }
  Result<void> Close() override { return rc_->Close(); }

 private:
  std::unique_ptr<compression::DecompressReadCloser> rc_;
};

std::optional<StreamProcessorInit> compressedHandler(const Context& ctx, const std::string& media_type) {
  auto c = images::DiffCompression(ctx, media_type);
  if (!c) return std::nullopt;
  if (!c->empty()) {
    return [](const Context&, StreamProcessor& in, const Payloads&) -> Result<std::unique_ptr<StreamProcessor>> {
      auto rc = HB_TRY(compression::DecompressStream(in));
      return std::make_unique<compressedProcessor>(std::move(rc));
    };
  }
  return [](const Context&, StreamProcessor& in, const Payloads&) -> Result<std::unique_ptr<StreamProcessor>> {
    return std::make_unique<stdProcessor>(in);
  };
}

// The built-in handler joins the registry at program start.
const bool kBuiltin = [] {
  RegisterProcessor(compressedHandler);
  return true;
}();

// Writes to a pipe whose reader may have gone: the EPIPE answer must not
// come as a signal that ends the process. SIGPIPE raised by a write is
// directed at the writing thread, and a pending thread-directed signal dies
// with its thread.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The environment with the last entry of each name kept, in the order of
// first appearance.
std::vector<std::string> MergeEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::map<std::string, size_t> pos;
  for (const auto& e : entries) {
    std::string name = e.substr(0, e.find('='));
    if (auto it = pos.find(name); it != pos.end()) {
      out[it->second] = e;
    } else {
      pos[name] = out.size();
      out.push_back(e);
    }
  }
  return out;
}

class binaryProcessor final : public BinaryProcessor {
 public:
  binaryProcessor(std::unique_ptr<process::Process> proc, sys::UniqueFd out, std::string mt)
      : proc_(std::move(proc)), out_(std::move(out)), mt_(std::move(mt)) {}

  ~binaryProcessor() override {
    (void)Close();
    joinAll();
  }

  // Starts the collector of the program's exit; `ctx` ends the program.
  void StartWait(const Context& ctx) {
    wait_th_ = std::thread([this, ctx] {
      auto st = proc_->WaitStatus(ctx);
      if (st && !st->Success()) {
        std::lock_guard l(mu_);
        err_ = faultset::Errorf("{}", proc_->Stderr());
      }
      {
        std::lock_guard l(done_mu_);
        done_ = true;
      }
      done_cv_.notify_all();
    });
  }
  void StartFeeder(int fd, StreamProcessor& in) {
    feed_th_ = std::thread([fd, &in] {
      BlockSigpipe();
      sys::UniqueFd w(fd);
      std::vector<char> buf(128 * 1024);
      while (true) {
        auto r = in.Read(buf);
        if (r.n > 0 && !WriteAllFd(w.Get(), std::string_view(buf.data(), r.n))) return;
        if (r.err) return;
      }
    });
  }
  void StartPayloadWriter(sys::UniqueFd w, std::string data) {
    payload_th_ = std::thread([w = std::move(w), data = std::move(data)]() mutable {
      BlockSigpipe();
      (void)WriteAllFd(w.Get(), data);
      w.Reset();
    });
  }

  ioutil::IoResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    while (true) {
      ssize_t n = ::read(out_.Get(), buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, ioutil::ErrEOF()};
      if (errno == EINTR) continue;
      return {0, faultset::Errorf("read |0: {}", std::strerror(errno))};
    }
  }
  std::string MediaType() const override { return mt_; }
  int File() const override { return out_.Get(); }
  void ReleaseFile() override { out_.Reset(); }

  Error Err() override {
    std::lock_guard l(mu_);
    return err_;
  }

  Result<void> Wait(const Context& ctx) override {
    std::unique_lock l(done_mu_);
    auto reg = ctx.OnDone([this] {
      { std::lock_guard g(done_mu_); }
      done_cv_.notify_all();
    });
    done_cv_.wait(l, [&] { return done_ || ctx.Done(); });
    if (!done_) return Fail(ctx.Err());
    l.unlock();
    if (Error e = Err()) return Fail(e);
    return Ok();
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    Error close_err;
    if (out_.Valid() && ::close(out_.Release()) != 0) close_err = faultset::Errorf("close |0: {}", std::strerror(errno));
    auto kill = proc_->Signal(SIGKILL);
    if (close_err) return Fail(close_err);
    // Once the exit was collected there is nothing left to kill.
    if (!kill && !collected()) return Fail(kill.error());
    return Ok();
  }

 private:
  bool collected() {
    std::lock_guard l(done_mu_);
    return done_;
  }
  void joinAll() {
    if (feed_th_.joinable()) feed_th_.join();
    if (payload_th_.joinable()) payload_th_.join();
    if (wait_th_.joinable()) wait_th_.join();
  }

  const std::unique_ptr<process::Process> proc_;
  sys::UniqueFd out_;
  const std::string mt_;
  std::mutex mu_;
  Error err_;  // guarded by mu_
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_
  std::atomic<bool> closed_{false};
  std::thread wait_th_, feed_th_, payload_th_;
};

Result<std::pair<sys::UniqueFd, sys::UniqueFd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(faultset::Errorf("pipe: {}", std::strerror(errno)));
  return std::make_pair(sys::UniqueFd(p[0]), sys::UniqueFd(p[1]));
}

}  // namespace

const Error& ErrNoProcessor() {
  static const Error e = faultset::Errorf("no processor for media-type");
  return e;
}

void RegisterProcessor(Handler h) {
  std::unique_lock l(Reg().mu);
  Reg().handlers.push_back(std::move(h));
}

Result<std::unique_ptr<StreamProcessor>> GetProcessor(const Context& ctx, StreamProcessor& input,
                                                      const Payloads& payloads) {
  std::vector<Handler> handlers;
  {
    std::shared_lock l(Reg().mu);
    handlers = Reg().handlers;
  }
  const std::string mt = input.MediaType();
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if (auto init = (*it)(ctx, mt)) return (*init)(ctx, input, payloads);
  }
  return Fail(ErrNoProcessor());
}

std::unique_ptr<StreamProcessor> NewProcessorChain(std::string media_type, ioutil::Reader* r) {
  return std::make_unique<processorChain>(std::move(media_type), r);
}

Handler BinaryHandler(std::string id, std::string returns, std::vector<std::string> accepts, std::string path,
                      std::vector<std::string> args, std::vector<std::string> env) {
  return [=](const Context&, const std::string& media_type) -> std::optional<StreamProcessorInit> {
    bool ok = false;
    for (const auto& a : accepts) ok = ok || a == media_type;
    if (!ok) return std::nullopt;
    return [=](const Context& ctx, StreamProcessor& in,
               const Payloads& payloads) -> Result<std::unique_ptr<StreamProcessor>> {
      const anykind::Any* payload = nullptr;
      if (auto p = payloads.find(id); p != payloads.end()) payload = &p->second;
      auto bp = HB_TRY(NewBinaryProcessor(ctx, in.MediaType(), returns, in, path, args, env, payload));
      return std::unique_ptr<StreamProcessor>(std::move(bp));
    };
  };
}

Result<std::unique_ptr<BinaryProcessor>> NewBinaryProcessor(const Context& ctx, const std::string& input_media_type,
                                                            const std::string& output_media_type,
                                                            StreamProcessor& input, const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            const anykind::Any* payload) {
  process::Cmd cmd;
  cmd.path = path;
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(fmt::format("{}={}", kMediaTypeEnvVar, input_media_type));
  cmd.env = MergeEnv(all);

  sys::UniqueFd payload_r, payload_w;
  std::string payload_bytes;
  if (payload) {
    google::protobuf::Any any;
    anykind::MarshalProto(*payload, &any);
    if (!any.SerializeToString(&payload_bytes)) return Fail(faultset::Errorf("failed to marshal payload"));
    auto p = HB_TRY(Pipe());
    payload_r = std::move(p.first);
    payload_w = std::move(p.second);
    cmd.extra_fds.push_back({3, payload_r.Get()});
  }

  auto* raw = dynamic_cast<RawProcessor*>(&input);
  if (raw && raw->File() >= 0) {
    cmd.stdin_ = process::Stdio::Fd(raw->File());
  } else {
    raw = nullptr;
    cmd.stdin_ = process::Stdio::Pipe();
  }
  auto out = HB_TRY(Pipe());
  cmd.stdout_ = process::Stdio::Fd(out.second.Get());
  cmd.stderr_ = process::Stdio::Capture();

  auto proc = HB_TRY(process::Process::Start(cmd));
  int stdin_w = raw ? -1 : proc->TakeStdin();
  auto bp = std::make_unique<binaryProcessor>(std::move(proc), std::move(out.first), output_media_type);
  bp->StartWait(ctx);
  // The program holds its own copies: our ends go, so that the output ends
  // when the program closes it and an upstream program sees its reader go.
  out.second.Reset();
  if (raw) raw->ReleaseFile();
  payload_r.Reset();
  if (payload) bp->StartPayloadWriter(std::move(payload_w), std::move(payload_bytes));
  if (stdin_w >= 0) bp->StartFeeder(stdin_w, input);
  return std::unique_ptr<BinaryProcessor>(std::move(bp));
}

}  // namespace hullbay::diff
