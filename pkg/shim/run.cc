#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <google/protobuf/any.pb.h>

#include "anykind/anykind.h"
#include "api/types/timestamp.h"
#include "core/server/service.h"
#include "ferrow/errors.h"
#include "fifo/fifo.h"
#include "ferrow/handshake.h"
#include "ferrow/server.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"
#include "pkg/shim/address.h"
#include "pkg/shim/debug.h"
#include "pkg/shim/idle.h"
#include "pkg/shim/publisher.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/socket.h"
#include "pkg/shutdown/shutdown.h"
#include "pkg/sys/reaper/reaper.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "runtime/task/v3/shim.pb.h"
#include "version/version.h"

namespace hullbay::shim {
namespace {

using faultset::Wrap;

constexpr size_t kMaxStdin = 10 * 1024 * 1024;
constexpr std::chrono::microseconds kSlice{100};

Flags& MutableFlags() {
  static auto* f = new Flags();
  return *f;
}

[[gnu::cold]] std::string Usage(const std::string& argv0) {
  struct Row {
    const char* name;
    const char* kind;
    std::string text;
  };
  std::vector<Row> rows = {
      {"address", "string", "grpc address back to main hullbay"},
      {"bundle", "string", "path to the bundle if not workdir"},
      {"debug", "", "enable debug output in logs"},
      {"debug-socket", "string", "debug socket path to serve"},
      {"id", "string", "id of the task"},
      {"info", "", "get the option protobuf from stdin, print the shim info protobuf to stdout, and exit"},
      {"namespace", "string", "namespace that owns the shim"},
      {"publish-binary", "string",
       fmt::format("path to publish binary (used for publishing events), but {} will ignore this flag, please use "
                   "the {} env",
                   argv0, "FERROW_ADDRESS")},
      {"socket", "string", "socket path to serve"},
      {"v", "", ""},
      {"version", "", "show the shim version and exit"},
  };
  std::string out = fmt::format("Usage of {}:\n", argv0);
  for (const auto& r : rows) {
    out += fmt::format("  -{}{}{}\n", r.name, *r.kind ? " " : "", r.kind);
    if (!r.text.empty()) out += fmt::format("    \t{}\n", r.text);
  }
  return out;
}

// The error of a bad command line and whether help was asked for.
struct FlagError {
  bool help = false;
};

Result<std::string> ReadAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The thread limit: HULLBAY_SHIM_THREADS when set, else 2 (set for our
// children too).
int ThreadLimit() {
  const char* v = ::getenv(kThreadsEnv);
  if (v && *v) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 2;
}

}  // namespace

std::string WithStackCacheTunable(const char* current) {
  std::string rest = WithoutStackCacheTunable(current);
  return rest.empty() ? std::string(kStackCacheTunable) : rest + ":" + kStackCacheTunable;
}

std::string WithoutStackCacheTunable(const char* current) {
  std::string out;
  std::string_view v = current ? current : "";
  while (!v.empty()) {
    size_t colon = v.find(':');
    std::string_view item = v.substr(0, colon);
    v = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
    if (item.empty() || item == kStackCacheTunable) continue;
    if (!out.empty()) out += ':';
    out.append(item);
  }
  return out;
}

namespace {

void Tune() {
  // The stack-cache setting was for this process only (see
  // kStackCacheTunable); glibc read it at start.
  if (const char* t = ::getenv("GLIBC_TUNABLES")) {
    std::string rest = WithoutStackCacheTunable(t);
    if (rest.empty()) {
      ::unsetenv("GLIBC_TUNABLES");
    } else if (rest != t) {
      ::setenv("GLIBC_TUNABLES", rest.c_str(), 1);
    }
  }
  // Few arenas keep a lean process lean; the threshold returns freed tops
  // of the heap early.
  ::mallopt(M_ARENA_MAX, ThreadLimit());
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// The stack dump of every thread: their names and states from /proc, and
// the backtrace of the dumping thread.
[[gnu::cold]] void DumpStacks(const log::Entry& entry) {
  std::string text = ThreadList();
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  text += "dumping thread:\n";
  for (int i = 0; i < n; ++i) text += fmt::format("  {}\n", syms ? syms[i] : "?");
  std::free(syms);
  entry.Info(fmt::format("=== BEGIN thread stack dump ===\n{}\n=== END thread stack dump ===", text));
}

// The one signal loop of the process. Returns when ctx is done.
struct SignalLoop {
  int sfd = -1;
  bool reap = true;
  std::function<void()> on_exit_signal;  // SIGTERM and SIGINT; null: ignored
  bool dump = false;
  IdleRelease* idle = nullptr;  // the long-running shim's: memory given back when quiet

  void Run(const Context& ctx, const log::Entry& entry) {
    entry.Debug("starting signal loop");
    int done_fd = ctx.DoneFd();
    auto last_trim = std::chrono::steady_clock::now();
    while (true) {
      // Before the wait, after what woke the loop was handled: a release
      // is followed by nothing but the wait.
      if (idle) {
        idle->Tick();  // the trim included
      } else if (std::chrono::steady_clock::now() - last_trim >= std::chrono::seconds(30)) {
        ::malloc_trim(0);
        last_trim = std::chrono::steady_clock::now();
      }
      // Negative descriptors are skipped by poll.
      pollfd p[3] = {{sfd, POLLIN, 0}, {done_fd, POLLIN, 0}, {idle ? idle->Fd() : -1, POLLIN, 0}};
      int r = ::poll(p, 3, idle ? idle->TimeoutMs() : 30000);
      if (r < 0 && errno != EINTR) return;
      if (ctx.Err()) return;
      if (r <= 0 || !(p[0].revents & POLLIN)) continue;
      signalfd_siginfo si{};
      if (::read(sfd, &si, sizeof si) != sizeof si) continue;
      switch (si.ssi_signo) {
        case SIGCHLD:
          // An exit sets the exit handling and its events going.
          if (idle) idle->Note();
          if (reap) {
            if (auto e = reaper::Reap(); !e) entry.WithError(e.error()).Error("reap exit status");
          }
          break;
        case SIGTERM:
        case SIGINT:
          if (on_exit_signal) {
            entry.WithField("signal", strsignal(static_cast<int>(si.ssi_signo))).Debug("Caught exit signal");
            on_exit_signal();
          }
          break;
        case SIGUSR1:
          if (dump) DumpStacks(entry);
          break;
        default:
          break;  // SIGPIPE and the rest: ignored
      }
    }
  }
};

int OpenSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGUSR1}) sigaddset(&set, s);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Opens the bundle's log FIFO for writing and makes it our standard error.
Result<void> SetupLogger(const Context& ctx, bool debug) {
  log::StandardLogger().SetFormat(log::Format::kText);
  if (debug) log::StandardLogger().SetLevel(log::Level::kDebug);
  // The FIFO stays open for the life of the process.
  static std::shared_ptr<fifo::Fifo> log_fifo;
  log_fifo = HB_TRY(fifo::OpenFifoDup2(ctx, "log", O_WRONLY, 0700, 2));
  log::StandardLogger().SetOutput(log::FdSink(2));
  return Ok();
}

Result<std::unique_ptr<ferrow::Listener>> ServeListener(const std::string& path, int inherited_fd) {
  if (!path.empty()) {
    auto l = HB_TRY(ListenAt(path));
    return ferrow::NewFdListener(l.Release(), path);
  }
  return ferrow::NewFdListener(inherited_fd, "[inherited from parent]");
}

// Removes the sockets the long-running shim served.
void CleanupSockets(const Context& ctx, const Flags& f) {
  if (auto a = ReadAddress("address"); a) (void)RemoveSocket(*a);
  std::string dir;
  char buf[4096];
  ssize_t n = ::readlink("s", buf, sizeof buf);
  if (n > 0) dir.assign(buf, static_cast<size_t>(n));
  if (dir.empty()) dir = kDefaultSocketDir;
  if (!f.socket.empty()) {
    (void)RemoveSocket("unix://" + f.socket);
  } else if (auto a = CreateSocketAddress(ctx, dir, f.address, f.id, false); a) {
    (void)RemoveSocket(*a);
  }
  if (!f.debug_socket.empty()) {
    (void)RemoveSocket("unix://" + f.debug_socket);
  } else if (auto a = CreateSocketAddress(ctx, dir, f.address, f.id, true); a) {
    (void)RemoveSocket(*a);
  }
}

// The path the inherited listener (descriptor 3) is bound to, so exactly the
// socket that was served is removed at the end.
std::string InheritedSocketPath() {
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(3, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sun_family != AF_UNIX) return "";
  if (len <= offsetof(sockaddr_un, sun_path) || sa.sun_path[0] == '\0') return "";
  return std::string(sa.sun_path);
}

// The plug-ins of a long-running shim, kept for the life of the process:
// the shutdown goes on after Serve returns (its callbacks, then the end of
// the shim's context with the done-callbacks registered on it), and the
// plug-ins' own threads (the task service's event forwarder and its OOM
// watcher) use them until the process ends, with _exit, destroying
// nothing. Plug-ins destroyed on the way out were used after they had been
// freed.
struct ServedPlugins {
  plugin::Set set;
  std::vector<std::shared_ptr<plugin::Plugin>> keep;
};
std::mutex& KeptPluginsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::shared_ptr<ServedPlugins>>& KeptPlugins() {
  static auto* kept = new std::vector<std::shared_ptr<ServedPlugins>>();  // guarded by KeptPluginsMutex
  return *kept;
}

Result<void> Serve(const Context& ctx, const Flags& f, std::shared_ptr<shutdown::Service> svc, Shim& shim,
                   int sfd) {
  // Plug-ins of the long-running shim.
  plugin::Register([&] {
    plugin::Registration r;
    r.type = plugin::kInternalPlugin;
    r.id = "shutdown";
    r.init_fn = [svc](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
      return std::shared_ptr<plugin::Instance>(std::make_shared<ShutdownInstance>(svc));
    };
    return r;
  }());
  std::string ferrow_address = ::getenv("FERROW_ADDRESS") ? ::getenv("FERROW_ADDRESS") : "";
  plugin::Register([&] {
    plugin::Registration r;
    r.type = plugin::kEventPlugin;
    r.id = "publisher";
    r.init_fn = [ferrow_address](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
      std::vector<PublisherOpt> opts;
      if (auto o = ic.GetByID(plugin::kFerrowPlugin, "otelferrow"); o) {
        if (auto* c = dynamic_cast<FERROWClientUnaryOptioner*>(o->get())) {
          opts.push_back(WithPublishFERROWOpts({ferrow::WithUnaryClientInterceptor(c->UnaryClientInterceptor())}));
        }
      }
      return std::shared_ptr<plugin::Instance>(
          std::make_shared<PublisherInstance>(RemoteEventsPublisher::New(ferrow_address, std::move(opts))));
    };
    return r;
  }());

  // The debug endpoint, served only when the shim runs with -debug.
  plugin::Register([] {
    plugin::Registration r;
    r.type = plugin::kHTTPHandler;
    r.id = "pprof";
    r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
      return std::shared_ptr<plugin::Instance>(std::make_shared<DebugServer>());
    };
    return r;
  }());

  // The program's own registrations (the task service) join the ones above.
  plugin::RegisterCatalog(plugin::Global(), {});
  // The plug-ins are never destroyed (see KeptPlugins).
  auto plugins = std::make_shared<ServedPlugins>();
  {
    std::lock_guard l(KeptPluginsMutex());
    KeptPlugins().push_back(plugins);
  }
  plugin::Set& set = plugins->set;
  std::vector<server::FERROWService*> services;
  std::vector<ferrow::UnaryServerInterceptor> interceptors;
  std::vector<std::shared_ptr<plugin::Plugin>>& keep = plugins->keep;
  std::shared_ptr<ProfilingServer> pprof;
  for (const auto& reg : plugin::Graph()) {
    std::string id = reg.URI();
    log::G(ctx).WithField("id", id).WithField("type", reg.type).Debug("loading plugin");
    plugin::InitContext ic(ctx, &set);
    ic.properties[plugin::kPropertyStateDir] = pathutil::Join({f.bundle, id});
    ic.properties[plugin::kPropertyGRPCAddress] = f.address;
    ic.properties[plugin::kPropertyFERROWAddress] = ferrow_address;
    ic.config = reg.config;
    auto p = plugin::Init(reg, ic);
    if (auto a = set.Add(p); !a) return Fail(Wrap(a.error(), "could not add plugin result to plugin set"));
    keep.push_back(p);
    auto inst = p->GetInstance();
    if (!inst) {
      if (plugin::IsSkipPlugin(inst.error())) {
        log::G(ctx).WithField("id", id).WithField("type", reg.type).WithError(inst.error()).Info("skip loading plugin");
        continue;
      }
      return Fail(Wrap(inst.error(), fmt::format("failed to load plugin {}", id)));
    }
    if (auto* s = dynamic_cast<server::FERROWService*>(inst->get())) {
      log::G(ctx).WithField("id", id).Debug("registering ferrow service");
      services.push_back(s);
    }
    if (auto* o = dynamic_cast<FERROWServerUnaryOptioner*>(inst->get())) {
      if (reg.id == "otelferrow") {
        interceptors.insert(interceptors.begin(), o->UnaryServerInterceptor());
      } else {
        interceptors.push_back(o->UnaryServerInterceptor());
      }
    }
    if (reg.id == "pprof") {
      if (auto ps = std::dynamic_pointer_cast<ProfilingServer>(*inst)) pprof = std::move(ps);
    }
    if (reg.id == "tracing") {
      if (auto* c = dynamic_cast<plugin::Closer*>(inst->get())) {
        svc->RegisterCallback([c](const Context&) { return c->Close(); });
      }
    }
  }
  if (services.empty()) return Fail(Error::New("required that ferrow service"));

  // Every call's start and end put off the release of an idle shim's memory
  // (null without an eventfd: then nothing is released).
  std::shared_ptr<IdleRelease> idle;
  if (auto i = IdleRelease::New(kIdleRelease, kIdleSettle); i) idle = std::move(*i);
  if (idle) {
    // The connection to the daemon's events service goes with the quiet.
    for (const auto& p : keep) {
      auto inst = p->GetInstance();
      auto* pi = inst ? dynamic_cast<PublisherInstance*>(inst->get()) : nullptr;
      if (auto rp = pi ? std::dynamic_pointer_cast<RemoteEventsPublisher>(pi->publisher) : nullptr) {
        idle->OnRelease([rp] { rp->ReleaseIdle(); });
      }
    }
  }
  std::vector<ferrow::ServerOpt> opts;
  opts.push_back(ferrow::WithUnaryServerInterceptor(
      [chain = interceptors, idle](const Context& c, const ferrow::Unmarshaler& u, const ferrow::UnaryServerInfo& info,
                                   const ferrow::Method& handler) -> Result<ferrow::MessagePtr> {
        struct Busy {
          IdleRelease* idle;
          explicit Busy(IdleRelease* i) : idle(i) {
            if (idle) idle->Note();
          }
          ~Busy() {
            if (idle) idle->Note();
          }
        } busy(idle.get());
        if (chain.empty()) return handler(c, u);
        std::function<Result<ferrow::MessagePtr>(size_t, const Context&, const ferrow::Unmarshaler&)> run =
            [&](size_t i, const Context& cc, const ferrow::Unmarshaler& uu) -> Result<ferrow::MessagePtr> {
          if (i == chain.size()) return handler(cc, uu);
          return chain[i](cc, uu, info, [&, i](const Context& c2, const ferrow::Unmarshaler& u2) {
            return run(i + 1, c2, u2);
          });
        };
        return run(0, c, u);
      }));
  opts.push_back(ferrow::WithServerHandshaker(ferrow::RequireSameUser()));
  auto server = ferrow::Server::New(std::move(opts));
  if (!server) return Fail(Wrap(server.error(), "failed creating server"));
  for (auto* s : services) {
    if (auto r = s->RegisterFERROW(**server); !r) return Fail(Wrap(r.error(), "failed to register service"));
  }

  // Serving.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return Fail(Error::Errno(errno));
  std::string served = f.socket.empty() ? InheritedSocketPath() : f.socket;
  auto listener = HB_TRY(ServeListener(f.socket, 3));
  if (!served.empty()) ClaimSocket("unix://" + served);
  log::G(ctx).WithField("socket", f.socket.empty() ? "[inherited from parent]" : f.socket).Debug("serving api on socket");
  std::thread([srv = *server, l = std::move(listener), ctx]() mutable {
    auto r = srv->Serve(ctx, std::move(l));
    if (!r && !faultset::Is(r.error(), ferrow::ErrServerClosed())) {
      log::G(ctx).WithError(r.error()).Fatal("hullbay-shim: ferrow server failure");
    }
  }).detach();
  if (f.debug && pprof) {
    auto dl = DebugListener(f.debug_socket, 4);
    if (!dl) {
      log::G(ctx).WithError(Wrap(dl.error(), "could not setup pprof listener")).Warn("Could not setup pprof");
    } else {
      std::thread([pprof, l = std::move(*dl), ctx]() mutable {
        if (auto r = pprof->Serve(std::move(l)); !r) {
          log::G(ctx).WithError(r.error()).Fatal("hullbay-shim: pprof endpoint failure");
        }
      }).detach();
    }
  }
  // The process's first timed context starts the thread behind every
  // deadline. Started now, while the first request is read, rather than by
  // a task create between runc's exit and the answer.
  {
    auto [warm, cancel] = Context().WithTimeout(std::chrono::hours(1));
    cancel();
  }

  auto entry = log::G(ctx)
                   .WithField("pid", std::to_string(::getpid()))
                   .WithField("path", cwd)
                   .WithField("namespace", f.namespace_);
  SignalLoop loop;
  loop.sfd = sfd;
  loop.dump = true;
  loop.idle = idle.get();
  loop.on_exit_signal = [svc] { svc->Shutdown(); };
  loop.Run(ctx, entry);

  // Remove the socket actually served, then the derived ones.
  if (!served.empty()) (void)RemoveSocket("unix://" + served);
  CleanupSockets(ctx, f);
  // The call that asked for the shutdown (and any other in flight) still
  // gets its answer before the process exits: closing at once would leave the
  // caller with a closed connection instead. Bounded, as a call that never
  // ends must not keep the shim alive.
  auto [dctx, dcancel] = Context().WithTimeout(std::chrono::seconds(2));
  if (!(*server)->Shutdown(dctx)) (void)(*server)->Close();
  dcancel();
  Error err = svc->Err();
  if (err && !faultset::Is(err, shutdown::ErrShutdown())) return Fail(err);
  return Ok();
}

}  // namespace

const Flags& CurrentFlags() { return MutableFlags(); }

namespace {
struct DeprecatedAPI {};
}  // namespace

const Error& ErrDeprecatedAPI() {
  static const auto* e = new Error(Error::WithPayload(
      "shim was started through the deprecated API but was built against the new API; if you upgraded hullbay, you "
      "may need to restart the daemon",
      DeprecatedAPI{}));
  return *e;
}

bool IsDeprecatedAPI(const Error& err) { return faultset::As<DeprecatedAPI>(err) != nullptr; }

Result<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return Fail(Error::WithPayload("help requested", FlagError{true}));
    auto boolean = [&](bool& target) -> Result<void> {
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
          *value == "True") {
        target = true;
        return Ok();
      }
      if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
          *value == "False") {
        target = false;
        return Ok();
      }
      return Fail(Error::WithPayload(
          fmt::format("invalid boolean value {} for -{}: parse error", gofmt::Quote(*value), name), FlagError{}));
    };
    auto text = [&](std::string& target) -> Result<void> {
      if (!value) {
        if (i + 1 >= argc) return Fail(Error::WithPayload(fmt::format("flag needs an argument: -{}", name), FlagError{}));
        value = argv[++i];
      }
      target = *value;
      return Ok();
    };
    Result<void> r = Ok();
    if (name == "debug") r = boolean(f.debug);
    else if (name == "v" || name == "version") r = boolean(f.version);
    else if (name == "info") r = boolean(f.info);
    else if (name == "namespace") r = text(f.namespace_);
    else if (name == "id") r = text(f.id);
    else if (name == "socket") r = text(f.socket);
    else if (name == "debug-socket") r = text(f.debug_socket);
    else if (name == "bundle") r = text(f.bundle);
    else if (name == "address") r = text(f.address);
    else if (name == "publish-binary") r = text(f.publish_binary);
    else return Fail(Error::WithPayload(fmt::format("flag provided but not defined: -{}", name), FlagError{}));
    if (!r) return Fail(r.error());
  }
  if (i < argc) f.action = argv[i];
  return f;
}

Result<runtime::bootstrap::v1::BootstrapParams> ParseBootstrapParams(std::string_view data, const std::string& id,
                                                           const std::string& ns) {
  if (data.empty()) return Fail(ErrDeprecatedAPI());
  runtime::bootstrap::v1::BootstrapParams p;
  if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    Error decode = Error::New("proto: cannot parse invalid wire-format data");
    return Fail(faultset::CollapsedError(
        Error::WithPayload(fmt::format("{}: failed to unmarshal bootstrap parameters: {}", ErrDeprecatedAPI().Text(),
                                       decode.Text()),
                           DeprecatedAPI{}),
        {decode}));
  }
  if (p.instance_id() != id || p.namespace_() != ns) {
    return Fail(Wrap(ErrDeprecatedAPI(), "bootstrap parameters do not match command-line arguments"));
  }
  return p;
}

Result<void> ReadRuntimeOptions(std::string_view data, google::protobuf::Message* out) {
  if (data.empty()) return Fail(faultset::ErrNotFound());
  google::protobuf::Any any;
  if (!any.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  }
  auto obj = HB_TRY(anykind::UnmarshalAny(any));
  if (!obj.message() || obj.message()->GetDescriptor() != out->GetDescriptor()) {
    std::string name = obj.message() ? "*" + obj.message()->GetDescriptor()->full_name() : "<record>";
    return Fail(Wrap(faultset::ErrInvalidArgument(), fmt::format("invalid type {}", name)));
  }
  out->CopyFrom(*obj.message());
  return Ok();
}

std::string VersionText(const std::string& argv0) {
  return fmt::format("{}:\n  Version:  {}\n  Revision: {}\n  g++ version: {}\n\n", pathutil::Base(argv0),
                     version::kVersion, version::kRevision, __VERSION__);
}

void RunShim(int argc, char** argv, std::shared_ptr<Shim> shim, Config config) {
  // Every signal is blocked before any thread starts; the one loop takes
  // them from a signalfd.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::string name = shim->Name();
  auto fail = [&](const Error& e) {
    std::fprintf(stderr, "%s: %s", name.c_str(), e.Text().c_str());
    std::fflush(stderr);
    ::_exit(1);
  };
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    bool help = faultset::As<FlagError>(flags.error()) && faultset::As<FlagError>(flags.error())->help;
    if (!help) std::fprintf(stderr, "%s\n", flags.error().Text().c_str());
    std::fputs(Usage(argv[0]).c_str(), stderr);
    std::fflush(stderr);
    ::_exit(help ? 0 : 2);
  }
  MutableFlags() = *flags;
  const Flags& f = MutableFlags();
  bool long_running = f.action != "start" && f.action != "delete" && !f.version && !f.info;
  bool in_background = long_running && config.start_registering_types;
  if (config.register_types && f.action != "start" && !in_background) config.register_types();
  Context base = log::WithLogger(Context(), log::G(Context()).WithField("runtime", name));

  if (f.version) {
    std::fputs(VersionText(argv[0]).c_str(), stdout);
    std::fflush(stdout);
    ::_exit(0);
  }
  if (f.info) {
    auto in = ReadAll(0, kMaxStdin);
    if (!in) fail(Wrap(in.error(), "failed to read config bytes from stdin"));
    auto info = shim->Info(base, *in);
    if (!info) fail(info.error());
    if (auto w = WriteAll(1, *info); !w) fail(w.error());
    ::_exit(0);
  }
  if (f.namespace_.empty()) fail(Error::New("shim namespace cannot be empty"));

  // Every request of a task's life crosses several of our threads and
  // children, and on a busy machine each wake-up waited for another task's
  // slice to end (about 3 ms a hop, 15-20 ms per task create). Our bursts
  // are short: a short slice lets them in at once. runc and the container
  // get the usual slice back.
  (void)process::UseShortSlice(kSlice);
  Tune();
  // With the short slice (the thread is woken and run at once) and in one of
  // the arenas allowed.
  if (in_background) config.start_registering_types();
  int sfd = OpenSignalFd();
  if (sfd < 0) fail(Error::Errno(errno));
  if (!config.no_subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(Error::Errno(errno));
  Context ctx = namespaces::WithNamespace(base, f.namespace_);
  auto [sctx, svc] = shutdown::WithShutdown(ctx);

  if (f.action == "start") {
    auto in = ReadAll(0, kMaxStdin);
    if (!in) fail(Wrap(in.error(), "failed to read stdin"));
    auto params = ParseBootstrapParams(*in, f.id, f.namespace_);
    if (!params) fail(params.error());
    if (params->has_socket_dir() && !params->socket_dir().empty()) {
      if (auto w = WriteSocketDir(params->socket_dir()); !w) fail(Wrap(w.error(), "failed to write socket-dir"));
    }
    auto result = shim->Start(sctx, *params);
    if (!result) fail(result.error());
    std::string out;
    if (!result->SerializeToString(&out)) fail(Error::New("failed to marshal bootstrap params: serialization failed"));
    if (auto w = WriteAll(1, out); !w) fail(w.error());
    // No shutdown here: nothing registered a callback, and the thread the
    // shutdown starts would only delay our end (the daemon waits for it)
    // until the scheduler gets round to it.
    ::_exit(0);
  }
  if (f.action == "delete") {
    auto entry = log::G(sctx).WithField("pid", std::to_string(::getpid())).WithField("namespace", f.namespace_);
    if (f.debug) log::StandardLogger().SetLevel(log::Level::kDebug);
    // One reaper does every wait here too: the loop reaps, pkg/process and
    // the runc driver take their exits from it. Without reaping, children
    // are waited for by pkg/process itself.
    if (!config.no_reaper) reaper::Default().InstallProcessHook();
    std::thread([sfd, sctx = sctx, entry, no_reaper = config.no_reaper] {
      SignalLoop loop;
      loop.sfd = sfd;
      loop.reap = !no_reaper;
      loop.Run(sctx, entry);
    }).detach();
    auto st = shim->Stop(sctx, f.id);
    if (!st) fail(st.error());
    task::v3::DeleteResponse resp;
    resp.set_pid(static_cast<uint32_t>(st->pid));
    resp.set_exit_status(static_cast<uint32_t>(st->exit_status));
    types::ToProto(st->exited_at, resp.mutable_exited_at());
    if (auto w = WriteAll(1, resp.SerializeAsString()); !w) fail(w.error());
    svc->Shutdown();
    ::_exit(0);
  }

  // The long-running shim.
  if (!config.no_setup_logger) {
    if (auto r = SetupLogger(sctx, f.debug); !r) fail(r.error());
  }
  reaper::Default().InstallProcessHook();
  auto r = Serve(sctx, f, svc, *shim, sfd);
  if (!r) fail(r.error());
  // Wait at most 5 s for the shutdown callbacks to finish.
  auto [wctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
  pollfd p{svc->Done().DoneFd(), POLLIN, 0};
  int pr = ::poll(&p, 1, 5000);
  cancel();
  (void)wctx;
  if (pr <= 0) fail(Error::New("shim shutdown timeout"));
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check the sanitizer runs at exit.
  __lsan_do_leak_check();
#endif
  ::_exit(0);
}

}  // namespace hullbay::shim
