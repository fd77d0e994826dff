#include "cmd/hullbay-shim-runc-v2/manager/manager.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "anykind/anykind.h"
#include "api/runtime/bootstrap/v1/bootstrap.h"
#include "api/types/timestamp.h"
#include "cgroups/cgroup1/cgroup1.h"
#include "cgroups/cgroup1/paths.h"
#include "cgroups/cgroup2/manager.h"
#include "cgroups/cgroups.h"
#include "cmd/hullbay-shim-runc-v2/process/init.h"
#include "cmd/hullbay-shim-runc-v2/process/process.h"
#include "cmd/hullbay-shim-runc-v2/runc/container.h"
#include "core/mount/mount.h"
#include "core/runtime/runtime.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/process/process.h"
#include "pkg/shim/socket.h"
#include "runcdriver/io.h"
#include "runcdriver/runc.h"
#include "types/introspection.pb.h"
#include "types/runc/options/oci.pb.h"
#include "version/version.h"


namespace hullbay::runcshim::manager {
namespace {

using faultset::Wrap;
namespace runcopts = hullbay::runc::v1;

Result<std::string> Cwd() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Fail(Error::Errno(errno));
  return std::string(buf);
}

// One socket made for the new shim: closed and its file removed unless the
// start succeeds.
struct ShimSocket {
  std::string addr;
  sys::UniqueFd s;
  bool keep = false;
  ~ShimSocket() {
    if (keep) return;
    if (s.Get() >= 0) {
      s.Reset();
      (void)shim::RemoveSocket(addr);
    }
  }
};

// The socket of a group: a fresh listener, or nullptr with *live set when a
// shim already serves the address.
Result<std::unique_ptr<ShimSocket>> NewShimSocket(const Context& ctx, const std::string& dir,
                                                  const std::string& grpc_address, const std::string& id, bool debug,
                                                  bool* live) {
  *live = false;
  auto sock = std::make_unique<ShimSocket>();
  sock->addr = HB_TRY(shim::CreateSocketAddress(ctx, dir, grpc_address, id, debug));
  auto l = shim::NewSocket(sock->addr);
  if (!l) {
    if (!shim::SocketEaddrinuse(l.error())) return Fail(Wrap(l.error(), "create new shim socket"));
    if (!debug && shim::CanConnect(sock->addr)) {
      *live = true;
      return sock;
    }
    if (auto r = shim::RemoveSocket(sock->addr); !r) return Fail(Wrap(r.error(), "remove pre-existing socket"));
    l = shim::NewSocket(sock->addr);
    if (!l) return Fail(Wrap(l.error(), "try create new shim socket 2x"));
  }
  sock->s = std::move(*l);
  return sock;
}

// One allocator arena for the long-running shim: its threads mostly sleep,
// and arenas of their own kept their free pages apart (with four,
// shim_memory counted 40 kB more anonymous memory with one container). No
// cache of ended threads' stacks (shim::kStackCacheTunable).
std::vector<std::string> ChildEnv(const std::string& instance_id) {
  return ::hullbay::process::EnvironWith(
      {fmt::format("{}=1", shim::kThreadsEnv), "OTEL_SERVICE_NAME=hullbay-shim-" + instance_id,
       "GLIBC_TUNABLES=" + shim::WithStackCacheTunable(::getenv("GLIBC_TUNABLES"))});
}

}  // namespace

namespace {

// Keeps the string values of the top level's "annotations" object while the
// rest of the document is only checked: a tree of the whole OCI spec was
// most of the start action's own work. As with a tree, a later key of the
// same name replaces an earlier one, and an "annotations" that is not an
// object counts as none.
class AnnotationsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // By key: the value, or nullopt for a value that is not a string.
  std::map<std::string, std::optional<std::string>> annotations;
  std::string error;

  bool null() override { return Value(std::nullopt); }
  bool boolean(bool) override { return Value(std::nullopt); }
  bool number_integer(number_integer_t) override { return Value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return Value(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return Value(std::nullopt); }
  bool string(string_t& v) override { return Value(std::move(v)); }
  bool binary(binary_t&) override { return Value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && key_is_annotations_) {
      in_annotations_ = true;
      annotations.clear();
    } else {
      Value(std::nullopt);
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) in_annotations_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_is_annotations_ = k == "annotations";
    if (depth_ == 2 && in_annotations_) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A value (or the start of one) at the current depth.
  bool Value(std::optional<std::string> v) {
    if (depth_ == 1 && key_is_annotations_) {
      annotations.clear();  // "annotations" that is not an object
    } else if (depth_ == 2 && in_annotations_) {
      annotations[key_] = std::move(v);
    }
    return true;
  }

  int depth_ = 0;
  bool key_is_annotations_ = false;  // the last key at the top level
  bool in_annotations_ = false;
  std::string key_;                  // the last key in "annotations"
};

}  // namespace

Result<std::string> ReadGroup(const std::string& config_path, bool* found) {
  *found = false;
  // Read whole: the parser reads a stream a character at a time.
  std::string data = HB_TRY(sys::ReadFile(config_path));
  AnnotationsReader reader;
  bool ok;
  try {
    ok = jsontext::SaxParse(data, &reader);
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!ok) return Fail(Error::New(reader.error));
  for (const char* key : {kGroupAnnotation, kSandboxAnnotation}) {
    if (auto it = reader.annotations.find(key); it != reader.annotations.end() && it->second) {
      *found = true;
      return *it->second;
    }
  }
  return std::string();
}

Result<runtime::bootstrap::v1::BootstrapResult> Manager::Start(const Context& ctx,
                                                      const runtime::bootstrap::v1::BootstrapParams& params) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string self = HB_TRY(sys::Executable());
  std::string cwd = HB_TRY(Cwd());
  bool debug = static_cast<int>(params.log_level()) <= -4;
  ::hullbay::process::Cmd cmd;
  cmd.path = self;
  cmd.args = {self, "-namespace", ns, "-id", params.instance_id(), "-address", params.hullbay_grpc_address()};
  if (debug) cmd.args.push_back("-debug");
  cmd.dir = cwd;
  cmd.env = ChildEnv(params.instance_id());
  cmd.new_process_group = true;

  bool named = false;
  std::string group = HB_TRY(ReadGroup(pathutil::Join({cwd, "config.json"}), &named));
  if (!named) group = params.instance_id();
  std::string dir = params.has_socket_dir() && !params.socket_dir().empty() ? params.socket_dir()
                                                                             : shim::kDefaultSocketDir;
  bool live = false;
  auto sock = HB_TRY(NewShimSocket(ctx, dir, params.hullbay_grpc_address(), group, false, &live));
  runtime::bootstrap::v1::BootstrapResult result;
  result.set_version(3);
  result.set_protocol("ferrow");
  result.set_address(sock->addr);
  if (live) return result;
  cmd.extra_fds.push_back({3, sock->s.Get()});
  std::unique_ptr<ShimSocket> dsock;
  if (debug) {
    bool unused = false;
    dsock = HB_TRY(NewShimSocket(ctx, dir, params.hullbay_grpc_address(), group, true, &unused));
    cmd.extra_fds.push_back({4, dsock->s.Get()});
  }
  if (const char* sc = ::getenv("SCHED_CORE"); sc && *sc) {
    if (::prctl(PR_SCHED_CORE, PR_SCHED_CORE_CREATE, 0, PR_SCHED_CORE_SCOPE_PROCESS_GROUP, 0) != 0) {
      return Fail(Wrap(Error::Errno(errno), "enable sched core support"));
    }
  }
  auto child = HB_TRY(::hullbay::process::Process::Start(cmd));
  bool ok = false;
  struct Kill {
    ::hullbay::process::Process& p;
    bool& ok;
    ~Kill() {
      if (!ok) {
        (void)p.Signal(SIGKILL);
        (void)p.WaitStatus(Context());
      }
    }
  } kill{*child, ok};

  runcopts::Options opts;
  auto has = runtime::bootstrap::v1::FindExtension(params, &opts);
  if (!has) return Fail(Wrap(has.error(), "failed to fetch runc options"));
  if (*has && !opts.shim_cgroup().empty()) {
    const std::string& path = opts.shim_cgroup();
    if (cgroups::Mode() == cgroups::CgroupMode::kUnified) {
      auto m = cgroups::cgroup2::Load(path);
      if (!m) return Fail(Wrap(m.error(), fmt::format("failed to load cgroup {}", path)));
      if (auto a = m->AddProc(static_cast<uint64_t>(child->Pid())); !a) {
        return Fail(Wrap(a.error(), fmt::format("failed to join cgroup {}", path)));
      }
    } else {
      auto cg = cgroups::cgroup1::Load(cgroups::cgroup1::StaticPath(path));
      if (!cg) return Fail(Wrap(cg.error(), fmt::format("failed to load cgroup {}", path)));
      if (auto a = (*cg)->AddProc(static_cast<uint64_t>(child->Pid())); !a) {
        return Fail(Wrap(a.error(), fmt::format("failed to join cgroup {}", path)));
      }
    }
  }
  if (auto r = shim::AdjustOOMScore(child->Pid()); !r) {
    return Fail(Wrap(r.error(), "failed to adjust OOM score for shim"));
  }
  ok = true;
  sock->keep = true;
  if (dsock) dsock->keep = true;
  return result;
}

// The delete action, after a shim died: compiled for size.
[[gnu::cold]] Result<shim::StopStatus> Manager::Stop(const Context& ctx, const std::string& id) {
  std::string cwd = HB_TRY(Cwd());
  std::string bundle = pathutil::Join({pathutil::Dir(cwd), id});
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string runtime;
  if (auto r = runc::ReadRuntime(bundle); r) {
    runtime = *r;
  } else if (!faultset::IsErrno(r.error(), ENOENT)) {
    return Fail(r.error());
  }
  auto opts = HB_TRY(runc::ReadOptions(bundle));
  // The options' root, or the default one; a bundle made while the default
  // root was the same for every daemon may have its container there. runc
  // is asked whose container an ID is before anything is removed: another
  // daemon (or another bundle) may run a container of the same ID in a root
  // it shares with this one.
  std::vector<std::string> roots;
  if (opts && !opts->root().empty()) {
    roots.push_back(opts->root());
  } else {
    roots.push_back(process::DefaultRuncRoot());
    if (roots.front() != process::kLegacyRuncRoot) roots.push_back(process::kLegacyRuncRoot);
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    auto r = process::NewRunc(roots[i], bundle, ns, runtime, false);
    // A directory without a record is this bundle's only in its own root.
    if (auto d = process::DeleteOwnContainer(ctx, *r, id, bundle, /*unrecorded=*/i == 0); !d) {
      log::G(ctx).WithError(d.error()).Warn("failed to remove runc container");
    }
  }
  // A shim that died during runc create (or before its own clean-up of a
  // failed one was done) leaves what no forced delete can name.
  process::RemoveUnrecordedCreate(ctx, bundle);
  Timestamp now = Timestamp::Now();
  if (auto u = mount::UnmountRecursive(pathutil::Join({bundle, "rootfs"}), 0); !u) {
    log::G(ctx).WithError(u.error()).Warn("failed to cleanup rootfs mount");
  }
  auto st = runc::ReadExitStatus(bundle);
  if (st) return shim::StopStatus{st->Pid, st->Status, st->Timestamp};
  if (!faultset::IsErrno(st.error(), ENOENT)) {
    log::G(ctx).WithError(st.error()).Warn("failed to read recorded exit status");
  }
  auto pid = runcdriver::ReadPidFile(pathutil::Join({bundle, "init.pid"}));
  int p = pid.pid;
  if (pid.err) {
    log::G(ctx).WithError(pid.err).Warn("failed to read init pid file");
    p = 0;
  }
  return shim::StopStatus{p, 128 + SIGKILL, now};
}

// Once per daemon start, waiting for "runc features": compiled for size.
[[gnu::cold]] Result<std::string> Manager::Info(const Context& ctx, std::string_view opts_data) {
  types::RuntimeInfo info;
  info.set_name(name_);
  info.mutable_version()->set_version(version::kVersion);
  info.mutable_version()->set_revision(version::kRevision);
  runcopts::Options opts;
  std::string binary = "runc";
  auto read = shim::ReadRuntimeOptions(opts_data, &opts);
  if (!read && !faultset::IsNotFound(read.error())) {
    return Fail(Wrap(read.error(), "failed to read runtime options (*options.Options)"));
  }
  if (read) {
    if (auto m = anykind::MarshalAnyToProto(opts, info.mutable_options()); !m) {
      return Fail(Wrap(m.error(), "failed to marshal *options.Options"));
    }
    if (!opts.binary_name().empty()) binary = opts.binary_name();
  }
  const char* path_env = ::getenv("PATH");
  auto exe = ::hullbay::process::LookPath(binary, path_env ? path_env : "");
  if (!exe) return Fail(Wrap(exe.error(), fmt::format("failed to look up the path of {}", gofmt::Quote(binary))));
  ::hullbay::process::Cmd cmd;
  cmd.path = *exe;
  cmd.args = {*exe, "features"};
  cmd.env = ::hullbay::process::EnvironWith({});
  auto out = ::hullbay::process::Run(ctx, cmd);
  oci::features::Features features;
  bool have = false;
  if (!out) {
    std::string err_out;
    if (const auto* ee = faultset::As<::hullbay::process::ExitError>(out.error())) err_out = ee->stderr_data;
    log::G(ctx)
        .WithError(Error::New(fmt::format("failed to execute [{} features]: {} (stderr: {})", *exe, out.error().Text(),
                                          gofmt::Quote(err_out))))
        .Debug("Failed to get the runtime features. The runc binary does not implement `runc features` command?");
  } else if (auto u = oci::Unmarshal(out->stdout_data, &features); !u) {
    log::G(ctx).WithError(u.error()).Debug(
        "Failed to get the runtime features. The runc binary does not implement `runc features` command?");
  } else {
    have = true;
  }
  if (have) {
    runtime::RegisterOCITypes();
    auto any = anykind::MarshalAny(features);
    if (!any) return Fail(Wrap(any.error(), "failed to marshal *features.Features"));
    anykind::MarshalProto(*any, info.mutable_features());
  }
  std::string data;
  info.SerializeToString(&data);
  return data;
}

}  // namespace hullbay::runcshim::manager
