#include "core/runtime/v2/binary.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/types/timestamp.h"
#include "core/runtime/v2/orphan.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "pkg/timeout/timeout.h"
#include "pkg/shim/address.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v3/shim.pb.h"
#include "api/runtime/bootstrap/v1/bootstrap.h"
#include "version/version.h"


namespace hullbay::runtime::v2 {
namespace {

using faultset::Wrap;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Asks a shim whose launch cannot be finished to shut down (it exits once it
// serves no container) and closes the connection; returns once the
// connection's close action has run, so the failed start leaves nothing
// running behind the caller's back.
void Abandon(const Context& ctx, const std::shared_ptr<Shim>& shim) {
  {
    auto [sctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimShutdownTimeout);
    if (auto t = ShimTask::New(shim); t) (void)(*t)->Shutdown(sctx);
    cancel();
  }
  (void)shim->Close();
  auto [wctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimCleanupTimeout);
  const ShimConn& c = shim->Client();
  if (c.ferrow) (void)c.ferrow->UserOnCloseWait(wctx);
  if (c.grpc) (void)c.grpc->UserOnCloseWait(wctx);
  cancel();
}

ShimDialer StartDialer() {
  return [](std::string_view a, std::chrono::nanoseconds t) { return shim::AnonDialer(a, t); };
}

bool IsLegacy(const std::string& path) {
  std::string base = pathutil::Base(path);
  return base.find("shim-runc-v1") != std::string::npos || base.find("shim-runhcs-v1") != std::string::npos;
}

}  // namespace

Result<process::Cmd> Command(const Context& ctx, const CommandConfig& c) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string self = HB_TRY(sys::Executable());
  std::vector<std::string> args{c.runtime_path, "-namespace", ns, "-address", c.grpc_address,
                                "-publish-binary", self, "-id", c.id};
  if (!c.bundle_path.empty()) {
    args.push_back("-bundle");
    args.push_back(c.bundle_path);
  }
  if (c.log_level >= log::Level::kDebug) args.push_back("-debug");
  if (c.action.empty()) return Fail(Error::New("action must be specified in commandConfig"));
  args.push_back(c.action);
  args.insert(args.end(), c.args.begin(), c.args.end());

  process::Cmd cmd;
  cmd.path = c.runtime_path;
  cmd.args = std::move(args);
  cmd.dir = c.work_dir;
  cmd.new_process_group = true;
  std::vector<std::string> extra{fmt::format("{}=2", kShimThreadsEnv), "MAX_SHIM_VERSION=2",
                                 "FERROW_ADDRESS=" + c.ferrow_address, "GRPC_ADDRESS=" + c.grpc_address,
                                 "NAMESPACE=" + ns};
  if (!c.state_dir.empty()) extra.push_back(fmt::format("{}={}", kShimStateDirEnv, c.state_dir));
  extra.insert(extra.end(), c.env.begin(), c.env.end());
  cmd.env = process::EnvironWith(extra);

  cmd.stdin_ = process::Stdio::Null();
  if (IsLegacy(c.runtime_path)) {
    if (c.opts) {
      google::protobuf::Any a;
      anykind::MarshalProto(*c.opts, &a);
      cmd.stdin_ = process::Stdio::Data(a.SerializeAsString());
    }
  } else if (c.action == "start") {
    bootstrap::v1::BootstrapParams p;
    p.set_instance_id(c.id);
    p.set_namespace_(ns);
    p.set_log_level(bootstrap::v1::LogLevelFromString(log::LevelName(c.log_level)));
    p.set_hullbay_version(version::kVersion);
    p.set_hullbay_ferrow_address(c.ferrow_address);
    p.set_hullbay_grpc_address(c.grpc_address);
    p.set_hullbay_binary(self);
    if (c.opts) {
      google::protobuf::Any a;
      anykind::MarshalProto(*c.opts, &a);
      if (auto r = bootstrap::v1::AddExtension(&p, a); !r) {
        return Fail(Wrap(r.error(), "unable to add runtime options extensions"));
      }
    }
    if (!c.socket_dir.empty()) p.set_socket_dir(c.socket_dir);
    std::string data;
    if (!p.SerializeToString(&data)) return Fail(Error::New("unable to marshal bootstrap params: serialization failed"));
    cmd.stdin_ = process::Stdio::Data(std::move(data));
  }
  return cmd;
}

Error ShimCallError(const Error& ctx_err, std::string_view output, const Error& err) {
  Error e = err;
  if (ctx_err) e = Wrap(err, fmt::format("shim killed after {}", ctx_err.Text()));
  std::string_view out = Trim(output);
  if (!out.empty()) e = Wrap(e, std::string(out));
  return e;
}

// ---- ShimLogs --------------------------------------------------------------

ShimLogs& ShimLogs::Default() {
  static ShimLogs* logs = [] {
    auto* l = new ShimLogs();
    l->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::thread([l] { l->Loop(); }).detach();
    return l;
  }();
  return *logs;
}

Result<void> ShimLogs::Add(int fd) {
  auto pipe = std::make_shared<sys::UniqueFd>(fd);
  std::lock_guard l(mu_);
  uint64_t token = next_++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Error::Errno(errno));
  live_[token] = std::move(pipe);
  return Ok();
}

void ShimLogs::Remove(int fd) {
  std::shared_ptr<sys::UniqueFd> gone;
  {
    std::lock_guard l(mu_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->second->Get() == fd) {
        gone = std::move(it->second);
        live_.erase(it);
        break;
      }
    }
    if (gone) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }
  // The descriptor closes with the last reference: here, or on the copying
  // thread once it has finished with the pipe (the number is never reused
  // while that thread may still read it).
}

void ShimLogs::Loop() {
  char buf[32 * 1024];
  epoll_event evs[16];
  while (true) {
    int n = ::epoll_wait(epfd_, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::shared_ptr<sys::UniqueFd>> ready;
    {
      std::lock_guard l(mu_);
      for (int i = 0; i < n; ++i) {
        // An event of a pipe removed since the wait is passed over.
        if (auto it = live_.find(evs[i].data.u64); it != live_.end()) ready.push_back(it->second);
      }
    }
    for (const auto& pipe : ready) {
      // Bounded per wake-up, so one chatty shim cannot starve the others;
      // what is left wakes the wait again (level-triggered).
      size_t copied = 0;
      while (copied < kMaxCopyPerWake) {
        ssize_t r = ::read(pipe->Get(), buf, std::min(sizeof buf, kMaxCopyPerWake - copied));
        if (r > 0) {
          copied += static_cast<size_t>(r);
          size_t off = 0;
          while (off < static_cast<size_t>(r)) {
            ssize_t w = ::write(2, buf + off, static_cast<size_t>(r) - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) {
          log::L().WithError(Error::Errno(errno)).Error("copy shim log");
        }
        break;
      }
    }
  }
}

Result<int> OpenShimLog(const v2::Bundle& bundle) {
  std::string path = pathutil::Join({bundle.path, "log"});
  if (::mkfifo(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::PathError("mkfifo", path, errno));
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return fd;
}

// ---- Binary ----------------------------------------------------------------

Result<std::shared_ptr<Shim>> Binary::Start(const Context& ctx, const std::optional<anykind::Any>& opts,
                                            std::function<void()> on_close) {
  CommandConfig c;
  c.id = bundle_.id;
  c.runtime_path = runtime_;
  c.grpc_address = grpc_address_;
  c.ferrow_address = ferrow_address_;
  c.work_dir = bundle_.path;
  c.opts = opts;
  c.env = env_;
  c.state_dir = state_dir_;
  c.log_level = log::GetLevel();
  c.action = "start";
  c.socket_dir = socket_dir_;
  process::Cmd cmd = HB_TRY(Command(ctx, c));

  int log_fd = -1;
  {
    auto fd = OpenShimLog(bundle_);
    if (!fd) return Fail(Wrap(fd.error(), "open shim log pipe"));
    log_fd = *fd;
  }
  auto& logs = ShimLogs::Default();
  HB_CHECK(logs.Add(log_fd));
  bool keep_log = false;
  struct LogGuard {
    ShimLogs& logs;
    int fd;
    bool& keep;
    ~LogGuard() {
      if (!keep) logs.Remove(fd);
    }
  } log_guard{logs, log_fd, keep_log};

  cmd.stdout_ = process::Stdio::Capture();
  cmd.stderr_ = process::Stdio::Capture();
  auto out = process::Run(ctx, std::move(cmd));
  if (!out) {
    std::string combined;
    if (const auto* ee = faultset::As<process::ExitError>(out.error())) {
      combined = ee->stdout_data + ee->stderr_data;
    }
    // The action may have started the long-running shim before it failed
    // or was killed: the shim leads a process group of its own, so killing
    // the action spares it.
    (void)StopOrphanShims(ctx.WithoutCancel(), bundle_.id, bundle_.path, StartDialer());
    return Fail(ShimCallError(ctx.Err(), combined, out.error()));
  }
  // The answer is standard output; a warning on standard error must not
  // corrupt it. A shim that answers on standard error alone still works.
  if (!out->stderr_data.empty()) {
    log::G(ctx).WithField("stderr", std::string(Trim(out->stderr_data))).Warn("shim start action wrote to stderr");
  }
  std::string answer = out->stdout_data.empty() ? out->stderr_data : out->stdout_data;
  auto parsed = ParseStartResponse(answer);
  // Stops the shim the action started when the launch cannot be finished:
  // asked through its answer when that can be reached, else found in its
  // bundle.
  auto stop_started = [&] {
    if (parsed) {
      if (auto conn = MakeConnection(ctx, bundle_.id, *parsed, nullptr, StartDialer()); conn) {
        Abandon(ctx, std::make_shared<Shim>(bundle_, *conn, "", parsed->version(), *parsed));
        return;
      }
    }
    (void)StopOrphanShims(ctx.WithoutCancel(), bundle_.id, bundle_.path, StartDialer());
  };
  if (auto w = WriteShimBinaryPath(); !w) {
    stop_started();
    return Fail(w.error());
  }
  // An answer we cannot use may still have started a shim: it must not be
  // left running with nobody to reach it.
  if (!parsed) {
    stop_started();
    return Fail(parsed.error());
  }
  const auto& result = *parsed;
  // The shim's address is recorded before anything else can fail or the
  // daemon can die: a reload finds the shim through it (a shim that runs
  // before this point is found in its bundle instead).
  if (auto w = WriteBootstrapParams(pathutil::Join({bundle_.path, "bootstrap.json"}), result); !w) {
    stop_started();
    return Fail(Wrap(w.error(), "failed to write bootstrap.json"));
  }

  auto wrapped_close = [on_close = std::move(on_close), &logs, log_fd] {
    if (on_close) on_close();
    logs.Remove(log_fd);
  };
  auto conn = MakeConnection(ctx, bundle_.id, result, wrapped_close, StartDialer());
  if (!conn) {
    (void)StopOrphanShims(ctx.WithoutCancel(), bundle_.id, bundle_.path, StartDialer());
    // Nothing is left to find through it.
    (void)::unlink(pathutil::Join({bundle_.path, "bootstrap.json"}).c_str());
    return Fail(conn.error());
  }
  // From here the connection's close action owns the log pipe.
  keep_log = true;
  return std::make_shared<Shim>(bundle_, *conn, fmt::format("{}+{}", result.protocol(), result.address()),
                                result.version(), result);
}

Result<void> Binary::WriteShimBinaryPath() const {
  std::string p = pathutil::Join({bundle_.path, "shim-binary-path"});
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathError("open", p, errno));
  bool ok = ::write(fd, runtime_.data(), runtime_.size()) == static_cast<ssize_t>(runtime_.size());
  int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::PathError("write", p, err));
  return Ok();
}

Result<Exit> Binary::Delete(const Context& ctx) {
  log::G(ctx).WithField("id", bundle_.id).Info("cleaning up dead shim");
  CommandConfig c;
  c.id = bundle_.id;
  c.runtime_path = runtime_;
  c.bundle_path = bundle_.path;
  c.grpc_address = grpc_address_;
  c.ferrow_address = ferrow_address_;
  c.work_dir = bundle_.path;
  c.state_dir = state_dir_;
  c.log_level = log::GetLevel();
  c.action = "delete";
  process::Cmd cmd = HB_TRY(Command(ctx, c));
  std::string shown;
  for (const auto& a : cmd.args) shown += (shown.empty() ? "" : " ") + a;
  cmd.stdout_ = process::Stdio::Capture();
  cmd.stderr_ = process::Stdio::Capture();
  auto out = process::Run(ctx, std::move(cmd));
  if (!out) {
    std::string err_out;
    if (const auto* ee = faultset::As<process::ExitError>(out.error())) err_out = ee->stderr_data;
    log::G(ctx)
        .WithField("cmd", shown)
        .WithField("id", bundle_.id)
        .WithField("stderr", err_out)
        .WithError(out.error())
        .Error("failed to delete dead shim");
    return Fail(ShimCallError(ctx.Err(), err_out, out.error()));
  }
  if (!out->stderr_data.empty()) {
    log::G(ctx).WithField("id", bundle_.id).WithField("warnings", out->stderr_data).Warn("warnings while cleaning up dead shim");
  }
  task::v3::DeleteResponse resp;
  if (!resp.ParseFromString(out->stdout_data)) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  }
  HB_CHECK(bundle_.Delete());
  Exit e{resp.pid(), resp.exit_status(), Timestamp::FromUnix(0, 0)};
  if (resp.has_exited_at()) e.timestamp = types::FromProto(resp.exited_at());
  return e;
}

}  // namespace hullbay::runtime::v2
