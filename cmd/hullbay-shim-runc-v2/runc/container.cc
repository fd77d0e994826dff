/*
 * Builds a container from a create request and routes later task requests to the right process in
 * it. NewContainer decodes the options, writes them to the bundle, mounts the root file system and
 * creates the init; only then does a Container exist. Requests carry an exec ID, which Process
 * resolves to the init when empty and to an exec process otherwise. The lock mu_ guards the
 * process table, the reservations, the cgroup and the cached kill-all answer, and is released
 * before a process operation such as Start or Kill runs. LoadCgroup finds the init's cgroup, on
 * cgroup v1 optionally from data read ahead by CgroupPrefetch.
 */
#include "cmd/hullbay-shim-runc-v2/runc/container.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "anykind/anykind.h"
#include "cgroups/cgroups.h"
#include "cgroups/cgroup1/paths.h"
#include "cgroups/fileutil.h"
#include "core/mount/mount.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "fifo/fifo.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/pool.h"
#include "runtime/task/v3/shim.pb.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::runcshim::runc {

namespace {

constexpr std::string_view kOptionsTypeURL = "hullbay.runc.v1.Options";

// Copies the type URL and the bytes without decoding them.
process::AnyValue FromProto(const google::protobuf::Any& a) { return {a.type_url(), a.value()}; }

// The name part of a type URL (after its last slash) is our options type,
// as a lookup by name would resolve it.
bool IsOptionsTypeURL(std::string_view url) {
  // "x/hullbay.runc.v1.Options" and the bare "hullbay.runc.v1.Options" both match; an empty URL
  // does not.
  size_t slash = url.rfind('/');
  return (slash == std::string_view::npos ? url : url.substr(slash + 1)) == kOptionsTypeURL;
}

}  // namespace

Container::Container(std::string id, std::string bundle, std::shared_ptr<process::Init> init)
    : ID(std::move(id)), Bundle(std::move(bundle)), process_(std::move(init)) {}

// Returns a snapshot of shared pointers, exec processes first and the init last, so callers can
// work on the processes without holding mu_. Reserved IDs have no process yet and do not appear.
std::vector<std::shared_ptr<process::Process>> Container::All() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<process::Process>> out;
  for (auto& [id, p] : processes_) out.push_back(p);
  if (process_) out.push_back(process_);
  return out;
}

std::vector<std::shared_ptr<process::Process>> Container::ExecdProcesses() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<process::Process>> out;
  for (auto& [id, p] : processes_) out.push_back(p);
  return out;
}

// Gives 0 when there is no init, the same value a process reports while its pid is unknown.
int Container::Pid() {
  std::lock_guard l(mu_);
  return process_ ? process_->Pid() : 0;
}

Cgroup Container::GetCgroup() {
  std::lock_guard l(mu_);
  return cgroup_;
}

void Container::CgroupSet(Cgroup cg) {
  std::lock_guard l(mu_);
  cgroup_ = std::move(cg);
}

std::shared_ptr<process::Init> Container::Init() {
  std::lock_guard l(mu_);
  return process_;
}

// An empty ID selects the init. The two failures differ in kind: a missing init is a failed
// precondition, an unknown exec ID is not found. The returned pointer keeps the process alive even
// if ProcessRemove drops it from the table meanwhile.
Result<std::shared_ptr<process::Process>> Container::Process(const std::string& id) {
  std::lock_guard l(mu_);
  if (id.empty()) {
    if (!process_) return Fail(Wrap(faultset::ErrFailedPrecondition(), "container must be created"));
    return std::shared_ptr<process::Process>(process_);
  }
  auto it = processes_.find(id);
  if (it == processes_.end()) return Fail(Wrap(faultset::ErrNotFound(), fmt::format("process does not exist {}", id)));
  return it->second;
}

// Claims an exec ID before its process exists. The check and the insert share one lock, so of two
// concurrent callers with the same ID only one gets true. The claim ends when the returned
// function runs or when ProcessAdd stores the process. On false the function is empty and must not
// be called; on true it holds a plain pointer to this container, which must still exist when it
// runs.
std::pair<std::function<void()>, bool> Container::ReserveProcess(const std::string& id) {
  std::lock_guard l(mu_);
  if (processes_.contains(id) || reserved_.contains(id)) return {nullptr, false};
  reserved_.insert(id);
  return {[this, id] {
            std::lock_guard g(mu_);
            reserved_.erase(id);
          },
          true};
}

// Ends the reservation and stores the process under one lock, so there is no moment at which
// ReserveProcess would find the ID free. An existing entry with the same ID is replaced.
void Container::ProcessAdd(std::shared_ptr<process::Process> p) {
  std::lock_guard l(mu_);
  std::string id = p->ID();
  reserved_.erase(id);
  processes_[id] = std::move(p);
}

void Container::ProcessRemove(const std::string& id) {
  std::lock_guard l(mu_);
  processes_.erase(id);
}

// Takes no lock itself, because Pid and All each take mu_.
bool Container::HasPid(int pid) {
  if (Pid() == pid) return true;
  for (auto& p : All()) {
    if (p->Pid() == pid) return true;
  }
  return false;
}

// A null process means that the lookup failed. When the start itself fails, the process is
// returned together with the error, unlike in Delete.
std::pair<std::shared_ptr<process::Process>, Error> Container::Start(const Context& ctx,
                                                                     const taskapi::StartRequest& r) {
  auto p = Process(r.exec_id());
  if (!p) return {nullptr, p.error()};
  auto s = (*p)->Start(ctx);
  return {*p, s ? Error() : s.error()};
}

std::pair<std::shared_ptr<process::Process>, Error> Container::Delete(const Context& ctx,
                                                                      const taskapi::DeleteRequest& r) {
  auto p = Process(r.exec_id());
  if (!p) return {nullptr, p.error()};
  if (auto d = (*p)->Delete(ctx); !d) return {nullptr, d.error()};
  // An exec process leaves the table only after its deletion succeeded, so a failed delete can be
  // repeated under the same ID. The init stays in process_ even after its own delete.
  if (!r.exec_id().empty()) ProcessRemove(r.exec_id());
  return {*p, Error()};
}

// The init's current state decides whether the exec is allowed. A failure returns before
// ProcessAdd, so the table is unchanged and a reservation of the ID lasts until its release
// function runs.
Result<std::shared_ptr<process::Process>> Container::Exec(const Context& ctx, const taskapi::ExecProcessRequest& r) {
  process::ExecConfig c;
  c.ID = r.exec_id();
  c.Terminal = r.terminal();
  c.Stdin = r.stdin();
  c.Stdout = r.stdout();
  c.Stderr = r.stderr();
  c.Spec = FromProto(r.spec());
  auto init = Init();
  if (!init) return Fail(Wrap(faultset::ErrFailedPrecondition(), "container must be created"));
  auto p = HB_TRY(init->Exec(ctx, Bundle, c));
  ProcessAdd(p);
  return p;
}

// Goes to the init without a check, so it relies on the container having one, as those built by
// NewContainer do.
Result<void> Container::Pause(const Context& ctx) { return Init()->Pause(ctx); }
Result<void> Container::Resume(const Context& ctx) { return Init()->Resume(ctx); }

Result<void> Container::ResizePty(const Context& ctx, const taskapi::ResizePtyRequest& r) {
  auto p = HB_TRY(Process(r.exec_id()));
  console::WinSize ws;
  // The cast keeps the low 16 bits: 80 stays 80, and 65616 would also become 80.
  ws.width = static_cast<uint16_t>(r.width());
  ws.height = static_cast<uint16_t>(r.height());
  return p->Resize(ws);
}

Result<void> Container::Kill(const Context& ctx, const taskapi::KillRequest& r) {
  auto p = HB_TRY(Process(r.exec_id()));
  return p->Kill(ctx, r.signal(), r.all());
}

Result<void> Container::CloseIO(const Context& ctx, const taskapi::CloseIORequest& r) {
  auto p = HB_TRY(Process(r.exec_id()));
  // A process without a stdin pipe on the shim's side has nothing to close, and the request
  // succeeds.
  if (auto in = p->Stdin()) {
    if (auto c = in->Close(); !c) return Fail(faultset::Wrap(c.error(), "close stdin"));
  }
  return Ok();
}

// Rare, and CRIU takes far longer: compiled for size.
[[gnu::cold]] Result<void> Container::Checkpoint(const Context& ctx, const taskapi::CheckpointTaskRequest& r) {
  auto init = Init();
  ::hullbay::runc::v1::CheckpointOptions opts;
  // Without options in the request the message keeps its defaults: all flags off, paths and
  // namespace list empty.
  if (r.has_options()) HB_CHECK(anykind::UnmarshalTo(r.options(), &opts));
  process::CheckpointConfig c;
  c.Path = r.path();
  c.Exit = opts.exit();
  c.AllowOpenTCP = opts.open_tcp();
  c.AllowExternalUnixSockets = opts.external_unix_sockets();
  c.AllowTerminal = opts.terminal();
  c.FileLocks = opts.file_locks();
  c.EmptyNamespaces.assign(opts.empty_namespaces().begin(), opts.empty_namespaces().end());
  c.WorkDir = opts.work_path();
  c.ParentPath = opts.parent_path();
  return init->Checkpoint(ctx, c);
}

// Hands over the raw bytes of the resources; their type URL is not looked at here.
Result<void> Container::Update(const Context& ctx, const taskapi::UpdateTaskRequest& r) {
  return Init()->Update(ctx, r.resources().value());
}

Result<std::shared_ptr<Container>> NewContainer(const Context& ctx, std::shared_ptr<stdio::Platform> platform,
                                                const taskapi::CreateTaskRequest& r) {
  // The namespace becomes the last part of runc's root, so the same container ID can exist in two
  // namespaces.
  auto ns = namespaces::NamespaceRequired(ctx);
  if (!ns) return Fail(Wrap(ns.error(), "create namespace"));
  ::hullbay::runc::v1::Options opts;
  if (IsOptionsTypeURL(r.options().type_url()) && !r.options().value().empty()) {
    // Our own options type, as every caller sends it: parsed directly. The
    // lookup by name below would build the schema pool's descriptors for
    // it first (most of a millisecond, on every task create).
    if (!opts.ParseFromString(r.options().value())) {
      return Fail(faultset::Errorf("proto: cannot parse invalid wire-format data for {}", r.options().type_url()));
    }
  } else if (!r.options().value().empty()) {
    // Options under any other type URL are decoded by name, and are accepted only if the result is
    // still our Options message. An empty value skips both branches and leaves the defaults,
    // whatever its type URL says.
    auto obj = HB_TRY(anykind::UnmarshalAny(r.options()));
    auto* o = dynamic_cast<::hullbay::runc::v1::Options*>(obj.message());
    if (!o) {
      return Fail(Wrap(faultset::ErrInvalidArgument(),
                       fmt::format("unsupported runtime options type {}", r.options().type_url())));
    }
    opts = *o;
  }
  std::vector<mount::Mount> mounts;
  for (const auto& m : r.rootfs()) {
    mounts.push_back(mount::Mount{m.type(), m.source(), m.target(), {m.options().begin(), m.options().end()}});
  }
  std::string rootfs;
  // Without mounts `rootfs` stays empty: no directory is made, nothing is mounted, and the init
  // gets an empty Rootfs. A directory that already exists is accepted.
  if (!mounts.empty()) {
    rootfs = pathutil::Join({r.bundle(), "rootfs"});
    if (::mkdir(rootfs.c_str(), 0711) != 0 && errno != EEXIST) return Fail(Error::PathError("mkdir", rootfs, errno));
  }
  process::CreateConfig config;
  config.ID = r.id();
  config.Bundle = r.bundle();
  config.Runtime = opts.binary_name();
  for (const auto& m : mounts) config.Rootfs.push_back({m.Type, m.Source, m.Target, m.Options});
  config.Terminal = r.terminal();
  config.Stdin = r.stdin();
  config.Stdout = r.stdout();
  config.Stderr = r.stderr();
  config.Checkpoint = r.checkpoint();
  config.ParentCheckpoint = r.parent_checkpoint();
  config.Options = FromProto(r.options());

  // Both files are written before anything is mounted, so a failure here has no mounts to undo.
  HB_CHECK(WriteOptions(r.bundle(), opts));
  HB_CHECK(WriteRuntime(r.bundle(), opts.binary_name()));

  bool ok = false;
  // Unmounts the root file system on every return that leaves `ok` false. It is set up ahead of
  // mount::All so that a failure partway through several mounts is undone too. An unmount failure
  // is only logged, and the caller still gets the error that ended the create.
  struct Cleanup {
    const Context& ctx;
    const std::vector<mount::Mount>& mounts;
    const std::string& rootfs;
    bool& ok;
    ~Cleanup() {
      if (ok || mounts.empty()) return;
      if (auto u = mount::UnmountMounts(mounts, rootfs, 0); !u) {
        log::G(ctx).WithError(u.error()).Warn("failed to cleanup rootfs mount");
      }
    }
  } cleanup{ctx, mounts, rootfs, ok};

  if (!mounts.empty()) {
    if (auto m = mount::All(mounts, rootfs); !m) return Fail(Wrap(m.error(), "failed to mount rootfs component"));
  }

  stdio::Stdio sio{r.stdin(), r.stdout(), r.stderr(), r.terminal()};
  // With namespace "ns1" and no root in the options, runc's root is DefaultRuncRoot() plus "/ns1",
  // and its log is log.json in the bundle.
  auto init = std::make_shared<process::Init>(
      r.id(), process::NewRunc(opts.root(), r.bundle(), *ns, opts.binary_name(), opts.systemd_cgroup()), sio);
  init->Bundle = r.bundle();
  init->Platform = std::move(platform);
  init->Rootfs = rootfs;
  init->WorkDir = pathutil::Join({r.bundle(), "work"});
  init->IoUID = static_cast<int>(opts.io_uid());
  init->IoGID = static_cast<int>(opts.io_gid());
  init->NoPivotRoot = opts.no_pivot_root();
  init->NoNewKeyring = opts.no_new_keyring();
  // Falls back to the bundle's "work" directory when the options name no path for CRIU.
  init->CriuWorkPath = opts.criu_work_path().empty() ? init->WorkDir : opts.criu_work_path();
  if (auto c = init->Create(ctx, config); !c) return Fail(errgrpc::ToGRPC(c.error()));

  auto container = std::make_shared<Container>(r.id(), r.bundle(), init);
  // From here on the mounts belong to the running container, and the cleanup must leave them
  // alone.
  ok = true;
  return container;
}

// Works the answer out once and keeps it. The lock is not held during ShouldKillAllOnExit, so two
// threads may both compute it; the first to store its result wins, and both return that stored
// value.
bool Container::KillAllOnExit(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (kill_all_on_exit_) return *kill_all_on_exit_;
  }
  bool kill_all = ShouldKillAllOnExit(ctx, Bundle);
  std::lock_guard l(mu_);
  if (!kill_all_on_exit_) kill_all_on_exit_ = kill_all;
  return *kill_all_on_exit_;
}

// Starts reading the cgroup v1 data on a pool thread. The result is null on a unified host, where
// LoadCgroup makes no use of it. The task holds its own shared pointer, so the object survives
// even if the caller drops it before Read finishes.
std::shared_ptr<CgroupPrefetch> CgroupPrefetch::Start() {
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) return nullptr;
  auto p = std::make_shared<CgroupPrefetch>();
  try {
    sync::Pool::Shared().Submit([p] { p->Read(); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the load reads for itself
  }
  return p;
}

// Does the same read on the calling thread, so the data is complete on return.
std::shared_ptr<CgroupPrefetch> CgroupPrefetch::ReadNow() {
  auto p = std::make_shared<CgroupPrefetch>();
  p->Read();
  return p;
}

void CgroupPrefetch::Read() {
  hierarchy_ = cgroups::cgroup1::Default();
  mountinfo_ = cgroups::ReadFile("/proc/self/mountinfo");
  // Set last, so that whoever waits for it finds both fields filled in.
  done_.Set(true);
}

// Does nothing until the init has a pid. A failed load is logged and leaves the cgroup as it was,
// so callers learn of it only through GetCgroup.
void Container::LoadCgroup(const Context& ctx, const CgroupPrefetch* prefetch) {
  int pid = Pid();
  if (pid <= 0) return;
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) {
    auto g = cgroups::cgroup2::PidGroupPath(pid);
    auto m = g ? cgroups::cgroup2::Load(*g) : Result<cgroups::cgroup2::Manager>(Fail(g.error()));
    if (!m) {
      log::G(ctx).WithError(m.error()).Errorf("loading cgroup2 for {}", pid);
    } else {
      CgroupSet(std::move(*m));
    }
  } else {
    auto cg = [&]() -> Result<std::shared_ptr<cgroups::cgroup1::Cgroup>> {
      if (!prefetch) return cgroups::cgroup1::Load(cgroups::cgroup1::PidPath(pid));
      // Blocks until the read-ahead has finished. The hierarchy is then used by reference, so the
      // prefetch must stay alive throughout the load.
      prefetch->Wait();
      const auto& hierarchy = prefetch->Hierarchy();
      return cgroups::cgroup1::Load(cgroups::cgroup1::PidPathWithMountInfo(pid, prefetch->MountInfo()),
                                    {[&hierarchy](cgroups::cgroup1::InitConfig* c) -> Result<void> {
                                      // Supplies the hierarchy that Read already obtained, so it
                                      // need not be looked up again for this container.
                                      c->hierarchy = [&hierarchy] { return hierarchy; };
                                      return Ok();
                                    }});
    }();
    if (!cg) {
      log::G(ctx).WithError(cg.error()).Errorf("loading cgroup for {}", pid);
    } else {
      CgroupSet(*cg);
    }
  }
}

}  // namespace hullbay::runcshim::runc
