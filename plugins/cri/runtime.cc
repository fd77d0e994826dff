/*
 * Runs pods and containers on top of the daemon's client: a pod is a sandbox record plus a pause
 * container that holds its namespaces, and a container joins those namespaces through the pause
 * process's /proc entries. The state lives twice, in the maps `pods_` and `ctrs_` under `mu_` and
 * as an extension on the stored records, from which `load` rebuilds the maps at start. Requests
 * change it under the object's `op` lock, while a thread reading task events records exits through
 * `onExit`. Where both locks are needed, `op` is taken before `mu_`; slow work on tasks is done
 * with `mu_` released.
 */
#include "plugins/cri/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "anykind/anykind.h"
#include "client/client.h"
#include "client/handles.h"
#include "client/spec_opts.h"
#include "core/containers/containers.h"
#include "core/runtime/runtime.h"
#include "core/sandbox/sandbox.h"
#include "core/snapshots/snapshots.h"
#include "events/task.pb.h"
#include "fifo/fifo.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "pkg/timestamp/timestamp.h"
#include "plugins/cri/logs.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "plugins/cri/pause.h"

namespace hullbay::cri {

namespace v1 = ::runtime::v1;
namespace st1 = hullbay::cri::state::v1;
using namespace std::chrono_literals;

namespace {

// The two extension keys are how `load` recognises its own records in the stores. They are
// persisted: with another value, the pods and containers already stored would be skipped at the
// next start.
constexpr char kPodExtension[] = "io.hullbay.cri.v1.sandbox";
constexpr char kCtrExtension[] = "io.hullbay.cri.v1.container";
constexpr char kKindLabel[] = "io.hullbay.cri.v1.kind";
constexpr char kSandboxIDLabel[] = "io.hullbay.cri.v1.sandbox-id";
constexpr char kSandboxAnnotation[] = "io.kubernetes.cri.sandbox-id";
constexpr char kContainerTypeAnnotation[] = "io.kubernetes.cri.container-type";
constexpr char kSandboxer[] = "cri";

Error Invalid(std::string msg) { return Error::New(std::move(msg), faultset::Kind::kInvalidArgument); }
Error NotFound(std::string msg) { return Error::New(std::move(msg), faultset::Kind::kNotFound); }
Error Precondition(std::string msg) { return Error::New(std::move(msg), faultset::Kind::kFailedPrecondition); }

// Returns 64 hex digits for 32 random bytes; the byte 0xaf gives "af".
std::string RandomID() {
  unsigned char b[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal. A short result
  // advances `got`, a failed one is tried again.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

int64_t NowNanos() { return Timestamp::Now().UnixNano(); }

Result<void> WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  // One write has to take the whole text; a shorter count is reported as a failure. errno is kept
  // before close can change it.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::PathError("write", path, err));
  return Ok();
}

// Whether every label of `want` is in `have`.
bool Selects(const google::protobuf::Map<std::string, std::string>& want,
             const google::protobuf::Map<std::string, std::string>& have) {
  // An empty `want` selects everything, which is what a filter without labels relies on. A key
  // that is present with another value counts as missing.
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

// The sysctls a pod's own namespaces cover: IPC ones unless the pod shares
// the host's IPC namespace, network ones unless it shares the host's
// network.
Result<void> CheckSysctls(const v1::PodSandboxConfig& cfg) {
  const auto& ns = cfg.linux().security_context().namespace_options();
  for (const auto& [k, v] : cfg.linux().sysctls()) {
    bool ipc = k == "kernel.sem" || k.starts_with("kernel.shm") || k.starts_with("kernel.msg") ||
               k.starts_with("fs.mqueue.");
    bool net = k.starts_with("net.");
    // With a network of its own, a pod may set "net.core.somaxconn"; on the host's network the
    // same key is refused. "vm.swappiness" belongs to neither group and is refused for every pod,
    // as it would change the whole machine.
    if (ipc && ns.ipc() != v1::NODE) continue;
    if (net && ns.network() != v1::NODE) continue;
    return Fail(Invalid("sysctl " + gofmt::QuoteCut(k) + " is not in the pod's namespaces"));
  }
  return Ok();
}

// A relative path inside its root: no "..", not absolute.
bool Confined(const std::string& rel) {
  // A zero byte is refused because the system calls would end the path there while the string goes
  // on.
  if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string::npos) return false;
  std::string c = pathutil::Clean(rel);
  // Judged after cleaning: "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is
  // refused. A name that merely begins with two dots, such as "..data", passes.
  return c != ".." && !c.starts_with("../");
}

// `path` has three meanings: nullopt removes the entry, so the process stays in the host's
// namespace; an empty string asks for a new namespace; any other value names an existing one to
// join. Old entries of the type are erased first, so at most one is left. `s.linux` must be set.
void SetNamespace(oci::Spec& s, const std::string& type, std::optional<std::string> path) {
  auto& nss = s.linux->namespaces;
  nss.erase(std::remove_if(nss.begin(), nss.end(), [&](const oci::LinuxNamespace& n) { return n.type == type; }),
            nss.end());
  if (path) nss.push_back(oci::LinuxNamespace{.type = type, .path = *path});
}

// The generator's default sysctls that belong to a namespace the pod
// shares with the host (runc refuses to set those).
void DropHostSysctls(oci::Spec& s, bool host_net, bool host_ipc) {
  if (!s.linux) return;
  std::erase_if(s.linux->sysctl, [&](const auto& kv) {
    const std::string& k = kv.first;
    // The same IPC keys as in CheckSysctls. The two lists must agree, or a sysctl accepted there
    // could be dropped here or the other way round.
    bool ipc = k == "kernel.sem" || k.starts_with("kernel.shm") || k.starts_with("kernel.msg") ||
               k.starts_with("fs.mqueue.");
    return (host_net && k.starts_with("net.")) || (host_ipc && ipc);
  });
}

// Replaces whatever the spec mounts at `dst`, including an earlier bind, so the last call for a
// destination wins. The new mount goes to the end of the list.
void AddBind(oci::Spec& s, const std::string& src, const std::string& dst, bool ro,
             const std::vector<std::string>& extra = {}) {
  s.mounts.erase(std::remove_if(s.mounts.begin(), s.mounts.end(),
                                [&](const oci::Mount& m) { return m.destination == dst; }),
                 s.mounts.end());
  oci::Mount m{.destination = dst, .type = "bind", .source = src, .options = {"rbind", ro ? "ro" : "rw"}};
  for (const auto& o : extra) m.options.push_back(o);
  s.mounts.push_back(std::move(m));
}

// Returns an empty string when the file cannot be opened, which callers treat as "no value", and
// stops growing at 64 KiB.
std::string ReadSmall(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) out.append(buf, n);
  ::close(fd);
  return out;
}

// The capabilities of this process's bounding set, by name.
std::set<std::string> BoundingSet() {
  std::set<std::string> out;
  std::string status = ReadSmall("/proc/self/status");
  size_t pos = status.find("CapBnd:");
  if (pos == std::string::npos) return out;
  // Skips the seven characters of "CapBnd:"; strtoull passes over the tab that follows and reads
  // the mask as hex.
  uint64_t mask = std::strtoull(status.c_str() + pos + 7, nullptr, 16);
  auto all = client::AllCapabilities();
  for (size_t i = 0; i < all.size() && i < 64; ++i) {
    // Bit i stands for the i-th name, so AllCapabilities has to list the names in the kernel's
    // numbering. A mask of 5 (binary 101) yields the first and the third. Should /proc/self/status
    // be unreadable, the set is empty and CreateContainer's filter removes every capability.
    if (mask & (uint64_t{1} << i)) out.insert(all[i]);
  }
  return out;
}

// The image's stop signal ("SIGINT", "INT" or "2"); SIGTERM for none or
// one not known.
int StopSignal(std::string name) {
  if (name.empty()) return SIGTERM;
  // The length limit keeps stoi from overflowing. "2" gives 2, "0" is out of range and gives
  // SIGTERM, and "100" fails the length test, matches no name below and gives SIGTERM as well.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) && name.size() < 3) {
    int n = std::stoi(name);
    return n > 0 && n < NSIG ? n : SIGTERM;
  }
  // Both spellings meet in one table: "SIGINT" and "INT" are looked up as "INT". The comparison is
  // case-sensitive, so "int" ends as SIGTERM.
  if (name.starts_with("SIG")) name = name.substr(3);
  static const std::pair<const char*, int> kNames[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},
                                                       {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                                                       {"TERM", SIGTERM}, {"WINCH", SIGWINCH}, {"PWR", SIGPWR}};
  for (const auto& [n, v] : kNames) {
    if (name == n) return v;
  }
  return SIGTERM;
}

// With the parent "/kubepods/pod1" and the ID "ab" the result is "/kubepods/pod1/ab"; without a
// parent, in the namespace "ns1", it is "/ns1/ab". ContainerStats computes the path again to find
// the cgroup's files, so it must pass the same parent, namespace and ID as the spec was made with.
std::string CgroupsPath(const std::string& parent, const std::string& ns, const std::string& id) {
  if (parent.empty()) return "/" + ns + "/" + id;
  return pathutil::Join({parent, id});
}

// The CRI resources as the OCI ones.
void ApplyResources(const v1::LinuxContainerResources& r, oci::LinuxResources& out) {
  // Zero means "not given" in these requests, so a limit of zero leaves what `out` already holds.
  // CreateContainer applies this to a fresh spec and UpdateContainerResources to the stored one.
  if (r.memory_limit_in_bytes() > 0) {
    if (!out.memory) out.memory.emplace();
    out.memory->limit = r.memory_limit_in_bytes();
  }
  if (r.memory_swap_limit_in_bytes() > 0) {
    if (!out.memory) out.memory.emplace();
    out.memory->swap = r.memory_swap_limit_in_bytes();
  }
  if (r.cpu_shares() > 0 || r.cpu_quota() != 0 || r.cpu_period() > 0 || !r.cpuset_cpus().empty() ||
      !r.cpuset_mems().empty()) {
    if (!out.cpu) out.cpu.emplace();
    if (r.cpu_shares() > 0) out.cpu->shares = static_cast<uint64_t>(r.cpu_shares());
    // Tested against zero rather than for being positive, because a negative quota is a value of
    // its own: it lifts the limit.
    if (r.cpu_quota() != 0) out.cpu->quota = r.cpu_quota();
    if (r.cpu_period() > 0) out.cpu->period = static_cast<uint64_t>(r.cpu_period());
    out.cpu->cpus = r.cpuset_cpus();
    out.cpu->mems = r.cpuset_mems();
  }
  // Merged key by key; entries of `out` that the request does not name stay.
  for (const auto& [k, v] : r.unified()) out.unified[k] = v;
}

}  // namespace

PodManager::PodManager(Config cfg, std::shared_ptr<client::Client> c, std::shared_ptr<ImageService> images)
    : cfg_(std::move(cfg)), c_(std::move(c)), images_(std::move(images)) {}

PodManager::~PodManager() { Close(); }

// The constructor only stores its arguments; the work that can fail is done here. The steps are:
// make the directories, subscribe to events, read the records, then start the thread that handles
// the events. An early return destroys `p`, whose Close copes with a thread that was never
// started.
Result<std::shared_ptr<PodManager>> PodManager::New(const Context& ctx, Config cfg, std::shared_ptr<client::Client> c,
                                                    std::shared_ptr<ImageService> images) {
  HB_CHECK(sys::MkdirAll(cfg.state_dir, 0700));
  HB_CHECK(sys::MkdirAll(cfg.root_dir, 0700));
  auto p = std::shared_ptr<PodManager>(new PodManager(std::move(cfg), std::move(c), std::move(images)));
  // Without the caller's cancellation, so that reading the records is not cut off half-way.
  Context nctx = namespaces::WithNamespace(ctx.WithoutCancel(), p->cfg_.ns);
  // The event stream gets a context of its own that ends with Close, not with the call that
  // created the manager.
  auto [ectx, cancel] = Context::Background().WithCancel();
  p->events_ctx_ = namespaces::WithNamespace(ectx, p->cfg_.ns);
  p->cancel_events_ = cancel;
  // Subscribed before the records are read: an exit between the two is
  // seen by both, and handled once.
  auto sub = HB_TRY(p->c_->Subscribe(p->events_ctx_, {"namespace==\"" + p->cfg_.ns + "\",topic==\"/tasks/exit\"",
                                                      "namespace==\"" + p->cfg_.ns + "\",topic==\"/tasks/oom\""}));
  HB_CHECK(p->load(nctx));
  // A plain pointer is enough, since the destructor joins the thread before the members go. A
  // shared_ptr here would keep the manager alive from its own thread, and the destructor would not
  // run while the thread did.
  PodManager* self = p.get();
  p->events_ = std::jthread([self, s = std::shared_ptr<events::Subscription>(std::move(sub))](std::stop_token) {
    while (auto env = s->Next()) {
      if (!env->event) continue;
      if (env->topic == "/tasks/exit") {
        hullbay::events::TaskExit e;
        if (!anykind::UnmarshalTo(*env->event, &e)) continue;
        // Exec processes end too; only a task's own exit counts.
        if (e.id() != e.container_id()) continue;
        // Seconds and nanoseconds become one count of nanoseconds: 3 s and 5 ns give 3000000005.
        int64_t at = e.exited_at().seconds() * 1000000000 + e.exited_at().nanos();
        // Handled without the stream's cancellation, so that a Close in the meantime lets the
        // deletion and the save of this exit finish; Close waits for it in join.
        self->onExit(self->events_ctx_.WithoutCancel(), e.container_id(), e.exit_status(), at);
      } else if (env->topic == "/tasks/oom") {
        hullbay::events::TaskOOM e;
        if (!anykind::UnmarshalTo(*env->event, &e)) continue;
        std::lock_guard l(self->mu_);
        // The flag is set in memory only. `onExit` turns it into the reason "OOMKilled" and saves
        // it with the rest of the state.
        if (auto it = self->ctrs_.find(e.container_id()); it != self->ctrs_.end()) it->second->st.set_oom_killed(true);
      }
    }
  });
  return p;
}

// Ends the event thread and the log copiers; the containers' tasks are left running, and `load`
// picks them up at the next start.
void PodManager::Close() {
  if (cancel_events_) cancel_events_();
  // Joined before `mu_` is taken: the thread takes `mu_` itself while it handles an event, and
  // holding it here would leave both waiting.
  if (events_.joinable()) events_.join();
  std::vector<std::shared_ptr<LogCopier>> logs;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : ctrs_) {
      // Moved out of the map under the lock and stopped after it is released, so that a slow Stop
      // does not block other users of `mu_`. A second Close finds the pointers empty.
      if (c->logs) logs.push_back(std::move(c->logs));
    }
  }
  for (auto& l : logs) l->Stop();
}

std::string PodManager::podDir(const std::string& id) const { return cfg_.state_dir + "/sandboxes/" + id; }
std::string PodManager::ctrDir(const std::string& id) const { return cfg_.state_dir + "/containers/" + id; }

// Writes the pod's state into its sandbox record. The record is fetched first because AddExtension
// works on the full object; the field mask then limits the update to the extensions.
Result<void> PodManager::savePod(const Context& ctx, const std::string& id, const st1::PodSandbox& st) {
  auto store = HB_TRY(c_->SandboxStore());
  auto sb = HB_TRY(store->Get(ctx, id));
  HB_CHECK(sb.AddExtension(kPodExtension, st));
  HB_TRY(store->Update(ctx, sb, {"extensions"}));
  return Ok();
}

// Unlike savePod it does not read the record first: the object carries just the ID and one
// extension, and the field mask names that extension alone. With a wider mask, the empty fields of
// `rec` would be written too.
Result<void> PodManager::saveCtr(const Context& ctx, const std::string& id, const st1::Container& st) {
  auto store = HB_TRY(c_->ContainerService());
  containers::Container rec;
  rec.ID = id;
  rec.Extensions[kCtrExtension] = HB_TRY(anykind::MarshalAny(st));
  HB_TRY(store->Update(ctx, rec, {std::string("extensions.") + kCtrExtension}));
  return Ok();
}

// The lock covers the lookup only. The returned pointer keeps the object alive even if it leaves
// the map meanwhile, but its `st` has to be read under `mu_` again.
Result<std::shared_ptr<PodManager::Pod>> PodManager::pod(const std::string& id) {
  if (id.empty()) return Fail(Invalid("pod sandbox ID is empty"));
  std::lock_guard l(mu_);
  auto it = pods_.find(id);
  if (it == pods_.end()) return Fail(NotFound("pod sandbox " + gofmt::QuoteCut(id) + " not found"));
  return it->second;
}

Result<std::shared_ptr<PodManager::Ctr>> PodManager::ctr(const std::string& id) {
  if (id.empty()) return Fail(Invalid("container ID is empty"));
  std::lock_guard l(mu_);
  auto it = ctrs_.find(id);
  if (it == ctrs_.end()) return Fail(NotFound("container " + gofmt::QuoteCut(id) + " not found"));
  return it->second;
}

// ---- start-up ----

Result<void> PodManager::load(const Context& ctx) {
  // Fills both maps without taking `mu_`: New has not handed the manager out yet, and the event
  // thread starts afterwards.
  auto sbs = HB_TRY(c_->SandboxStore());
  for (const auto& sb : HB_TRY(sbs->List(ctx))) {
    st1::PodSandbox st;
    // Sandboxes that do not carry this extension belong to someone else and are left alone.
    if (!sb.GetExtension(kPodExtension, &st)) continue;
    auto p = std::make_shared<Pod>();
    p->id = sb.ID;
    if (st.state() == v1::SANDBOX_READY) {
      // Ready only while its pause task runs.
      bool running = false;
      // A failure at any of the three steps (container, task, status) counts as not running, so a
      // pod is not reported ready on a guess.
      if (auto c = c_->LoadContainer(ctx, sb.ID); c) {
        if (auto t = (*c)->Task(ctx, nullptr); t) {
          if (auto s = (*t)->Status(ctx); s && s->Status == client::kStatusRunning) running = true;
        }
      }
      if (!running) st.set_state(v1::SANDBOX_NOTREADY);
    }
    p->st = st;
    pods_[sb.ID] = p;
  }
  auto cs = HB_TRY(c_->ContainerService());
  for (const auto& rec : HB_TRY(cs->List(ctx))) {
    auto it = rec.Extensions.find(kCtrExtension);
    if (it == rec.Extensions.end()) continue;
    st1::Container st;
    if (!anykind::UnmarshalTo(it->second, &st)) continue;
    auto c = std::make_shared<Ctr>();
    c->id = rec.ID;
    // Only a record that says "running" can be out of date through an exit while the daemon was
    // down. Created and exited containers are taken over as stored.
    if (st.state() == v1::CONTAINER_RUNNING) {
      std::optional<client::Status> status;
      std::shared_ptr<client::Task> task;
      if (auto h = c_->LoadContainer(ctx, rec.ID); h) {
        if (auto t = (*h)->Task(ctx, nullptr); t) {
          task = *t;
          if (auto s = task->Status(ctx); s) status = *s;
        }
      }
      if (status && status->Status == client::kStatusRunning) {
        // The output of a task that still runs needs a new copier. If none can be started, the
        // container is kept with `logs` empty, and ReopenContainerLog then does nothing.
        if (auto lc = LogCopier::Start(ctrDir(rec.ID), st.log_path(), static_cast<size_t>(cfg_.max_log_line_size)); lc) {
          c->logs = *lc;
        }
      } else {
        // It ended while the daemon was down.
        st.set_state(v1::CONTAINER_EXITED);
        // A task that stopped but still exists tells its exit code and time. If it is gone there
        // is nothing to read, so the code becomes 255, the time is now and the reason "Unknown".
        if (status && status->Status == client::kStatusStopped) {
          st.set_exit_code(static_cast<int32_t>(status->ExitStatus));
          st.set_finished_at(status->ExitTime.UnixNano());
          st.set_reason(st.oom_killed() ? "OOMKilled" : status->ExitStatus == 0 ? "Completed" : "Error");
        } else {
          st.set_exit_code(255);
          st.set_finished_at(NowNanos());
          st.set_reason("Unknown");
          st.set_message("the container's task was gone after a restart of the runtime");
        }
        // Deleted only after its status has been read above, because the exit code and time go
        // with the task.
        if (task) (void)task->Delete(ctx);
        // The ended container's output gets one more copier, with two seconds at most to finish
        // before it is stopped.
        if (auto lc = LogCopier::Start(ctrDir(rec.ID), st.log_path(), static_cast<size_t>(cfg_.max_log_line_size)); lc) {
          (*lc)->Wait(2s);
          (*lc)->Stop();
        }
        (void)saveCtr(ctx, rec.ID, st);
      }
    }
    c->st = st;
    ctrs_[rec.ID] = c;
  }
  // Writes back the pods that were switched to not ready above. Containers need no such pass,
  // since a changed one was saved in the loop.
  for (auto& [id, p] : pods_) (void)savePod(ctx, id, p->st);
  return Ok();
}

// ---- exits ----

void PodManager::onExit(const Context& ctx, const std::string& id, uint32_t code, int64_t at) {
  // Works in two parts. Under `mu_` the state is switched to exited and copied, so that status
  // calls see the end at once; the slow part (draining the log, deleting the task, saving the
  // record) then runs without `mu_`, on the copies. `ctr` keeps the object and its `task_mu` alive
  // if the container is removed from the map meanwhile.
  std::shared_ptr<LogCopier> logs;
  std::shared_ptr<Ctr> ctr;
  st1::Container cst;
  bool is_ctr = false;
  {
    std::lock_guard l(mu_);
    if (auto it = pods_.find(id); it != pods_.end()) {
      // The ID of a pause task is the pod's ID. Its task is not deleted here; StopPodSandbox and
      // RemovePodSandbox do that through removeTask.
      it->second->st.set_state(v1::SANDBOX_NOTREADY);
      auto st = it->second->st;
      (void)savePod(ctx, id, st);
      return;
    }
    auto it = ctrs_.find(id);
    if (it == ctrs_.end()) return;
    auto& st = it->second->st;
    // Makes the handling happen once: a repeated event, or one for a container that `load` or a
    // failed start has already marked exited, stops here and does not overwrite the first result.
    if (st.state() != v1::CONTAINER_RUNNING) return;
    st.set_state(v1::CONTAINER_EXITED);
    st.set_exit_code(static_cast<int32_t>(code));
    st.set_finished_at(at);
    st.set_reason(st.oom_killed() ? "OOMKilled" : code == 0 ? "Completed" : "Error");
    cst = st;
    logs = it->second->logs;
    ctr = it->second;
    is_ctr = true;
  }
  if (!is_ctr) return;
  // A removal waits for this deletion, so that it never meets a task
  // being deleted under it.
  std::lock_guard tl(ctr->task_mu);
  // The copier gets up to two seconds to finish before the task is deleted.
  if (logs) {
    logs->Wait(2s);
    logs->Stop();
  }
  // If RemoveContainer held `task_mu` first, the container is gone by now: the load fails, the
  // save finds no record, and both results are ignored.
  if (auto h = c_->LoadContainer(ctx, id); h) {
    if (auto t = (*h)->Task(ctx, nullptr); t) (void)(*t)->Delete(ctx);
  }
  (void)saveCtr(ctx, id, cst);
}

// ---- the pause image ----

Result<std::string> PodManager::ensurePauseImage(const Context& ctx) {
  std::string name = HB_TRY(NormalizeImageRef(cfg_.pause_image));
  // Known to be there: the caller's GetImage finds out if it went since.
  if (pause_ready_.load()) {
    // The flag alone is not trusted: the image may have been deleted since. In that case the flag
    // is cleared and the image is made again below.
    if (auto img = c_->GetImage(ctx, name); img) return name;
    pause_ready_.store(false);
  }
  // One caller at a time makes the image. Others that start pods at the same moment wait here and
  // then find it in the store.
  std::lock_guard l(pause_mu_);
  if (HB_TRY(images_->Find(ctx, name))) {
    pause_ready_.store(true);
    return name;
  }
  std::string bin = cfg_.pause_binary;
  if (bin.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Looks beside the running daemon: for "/usr/bin/daemon" the candidate is
    // "/usr/bin/hullbay-pause". If the link cannot be read, `bin` stays empty and the image is
    // pulled.
    if (!ec) bin = pathutil::Join({pathutil::Dir(self.string()), "hullbay-pause"});
  }
  if (!bin.empty() && ::access(bin.c_str(), X_OK) == 0) {
    HB_CHECK(ImportPauseImage(ctx, *c_, name, bin, cfg_.snapshotter));
    pause_ready_.store(true);
    return name;
  }
  v1::PullImageRequest req;
  req.mutable_image()->set_image(name);
  HB_TRY(images_->Pull(ctx, req));
  pause_ready_.store(true);
  return name;
}

// ---- pods ----

void PodManager::removeTask(const Context& ctx, const std::string& id) {
  if (auto h = c_->LoadContainer(ctx, id); h) {
    if (auto t = (*h)->Task(ctx, nullptr); t) {
      (void)(*t)->Kill(ctx, SIGKILL, {client::WithKillAll});
      // The deletion below should meet a stopped task, so the exit is awaited first, for ten
      // seconds at most.
      if (auto q = (*t)->Wait(ctx); q) (void)(*q)->WaitFor(10s);
    }
  }
  // Through the service: a task the handle cannot load (its process never
  // made) is deleted too, and its shim with it.
  if (auto ts = c_->TaskService(); ts) {
    services::tasks::v1::DeleteTaskRequest req;
    req.set_container_id(id);
    (void)(*ts)->Delete(ctx, req);
  }
}

// Deletes a container and its snapshot. A container that is not there counts as success, so a
// removal that failed half-way can be repeated.
Result<void> PodManager::removeContainerRecord(const Context& ctx, const std::string& id) {
  auto h = c_->LoadContainer(ctx, id);
  if (!h) return faultset::IsNotFound(h.error()) ? Result<void>(Ok()) : Result<void>(Fail(h.error()));
  // Read before the deletion: the snapshot's key and snapshotter are known from the record alone.
  auto rec = (*h)->Info(ctx);
  if (auto d = (*h)->Delete(ctx); !d && !faultset::IsNotFound(d.error())) return Fail(d.error());
  if (rec && !rec->SnapshotKey.empty()) {
    if (auto sn = c_->SnapshotService(rec->Snapshotter); sn && *sn) (void)(*sn)->Remove(ctx, rec->SnapshotKey);
  }
  return Ok();
}

// Undoes what RunPodSandbox made, except the sandbox record and the map entry. Missing pieces are
// no error, so it serves a pod that failed at any step as well as a complete one.
Result<void> PodManager::cleanupPod(const Context& ctx, const std::string& id) {
  removeTask(ctx, id);
  HB_CHECK(removeContainerRecord(ctx, id));
  std::string dir = podDir(id);
  std::string shm = dir + "/shm";
  // Repeated until it fails, which removes mounts stacked on one another and ends at once where
  // nothing is mounted. It must come before remove_all, which would otherwise descend into the
  // mounted tmpfs and fail on the mount point.
  while (::umount2(shm.c_str(), MNT_DETACH) == 0) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return Ok();
}

// Checks the request, stores the record, makes the pod's files and last starts the pause
// container. Until the record exists an error simply returns; from then on errors go through
// `fail`, which takes everything back.
Result<v1::RunPodSandboxResponse> PodManager::RunPodSandbox(const Context& ctx, const v1::RunPodSandboxRequest& req) {
  const auto& cfg = req.config();
  const auto& md = cfg.metadata();
  if (!req.has_config() || !cfg.has_metadata() || md.name().empty() || md.uid().empty() || md.namespace_().empty()) {
    return Fail(Invalid("pod sandbox metadata needs a name, a uid and a namespace"));
  }
  if (!req.runtime_handler().empty() && req.runtime_handler() != "runc") {
    return Fail(NotFound("runtime handler " + gofmt::QuoteCut(req.runtime_handler()) + " is not configured"));
  }
  HB_CHECK(CheckSysctls(cfg));
  if (!cfg.log_directory().empty()) {
    std::string d = pathutil::Clean(cfg.log_directory());
    std::string root = pathutil::Clean(cfg_.pod_log_root);
    // Compared after cleaning, so ".." cannot lead out. The added slash keeps neighbours apart:
    // with the root "/var/log/pods", "/var/log/pods/a" passes and "/var/log/pods-old" does not.
    if (d[0] != '/' || !(d == root || d.starts_with(root + "/"))) {
      return Fail(Invalid("log directory " + gofmt::QuoteCut(cfg.log_directory()) + " is outside " + root));
    }
  }
  {
    // One pod per name, namespace, uid and attempt.
    std::lock_guard l(mu_);
    for (const auto& [id, p] : pods_) {
      const auto& o = p->st.config().metadata();
      if (o.name() == md.name() && o.namespace_() == md.namespace_() && o.uid() == md.uid() &&
          o.attempt() == md.attempt()) {
        return Fail(Error::New("pod sandbox " + gofmt::QuoteCut(md.name()) + " exists already as " + id,
                               faultset::Kind::kAlreadyExists));
      }
    }
  }
  std::string image = HB_TRY(ensurePauseImage(ctx));
  auto img = HB_TRY(c_->GetImage(ctx, image));

  std::string id = RandomID();
  const auto& nsopt = cfg.linux().security_context().namespace_options();
  // NODE means the host's namespace. These three flags steer both the files made below and the
  // spec.
  bool host_net = nsopt.network() == v1::NODE;
  bool host_ipc = nsopt.ipc() == v1::NODE;
  bool host_pid = nsopt.pid() == v1::NODE;

  st1::PodSandbox st;
  *st.mutable_config() = cfg;
  // Stored as not ready until the pause task runs. After a crash in between, `load` finds a pod
  // that is not ready and can be removed in the normal way.
  st.set_state(v1::SANDBOX_NOTREADY);
  st.set_created_at(NowNanos());
  st.set_runtime_handler(req.runtime_handler());

  // The record first: whatever follows can be found from it and cleared.
  auto sbs = HB_TRY(c_->SandboxStore());
  sandbox::Sandbox sb;
  sb.ID = id;
  sb.Labels = {{kKindLabel, "sandbox"}};
  sb.Runtime.Name = client::kDefaultRuntime;
  sb.Sandboxer = kSandboxer;
  HB_CHECK(sb.AddExtension(kPodExtension, st));
  HB_TRY(sbs->Create(ctx, sb));
  auto pod = std::make_shared<Pod>();
  pod->id = id;
  pod->st = st;
  // Taken before the pod appears in the map, so that a stop or a removal arriving early waits
  // until the pod is complete or cleared again.
  std::unique_lock op(pod->op);
  {
    std::lock_guard l(mu_);
    pods_[id] = pod;
  }
  // Clears the files, the record and the map entry, and hands the error back for the return
  // statement. It takes `mu_`, so it must not be called with that lock held.
  auto fail = [&](const Error& e) -> Error {
    (void)cleanupPod(ctx, id);
    (void)sbs->Delete(ctx, id);
    std::lock_guard l(mu_);
    pods_.erase(id);
    return e;
  };

  // The pod's files: hostname, hosts, resolv.conf and its /dev/shm.
  std::string dir = podDir(id);
  if (auto r = sys::MkdirAll(dir + "/shm", 0755); !r) return Fail(fail(r.error()));
  std::string hostname = cfg.hostname();
  if (hostname.empty() && !host_net) hostname = md.name();
  // On the host's network the pod also shares the host's UTS namespace, so an unnamed pod gets the
  // machine's name in its hostname file. The buffer is zeroed and one byte is held back, which
  // keeps the name terminated.
  if (host_net && hostname.empty()) {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    hostname = buf;
  }
  std::string resolv;
  for (const auto& s : cfg.dns_config().servers()) resolv += "nameserver " + s + "\n";
  if (cfg.dns_config().searches_size() > 0) {
    resolv += "search";
    for (const auto& s : cfg.dns_config().searches()) resolv += " " + s;
    resolv += "\n";
  }
  if (cfg.dns_config().options_size() > 0) {
    resolv += "options";
    for (const auto& s : cfg.dns_config().options()) resolv += " " + s;
    resolv += "\n";
  }
  for (auto [name, text] : {std::pair<const char*, std::string>{"hostname", hostname + "\n"},
                            {"hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"},
                            {"resolv.conf", resolv}}) {
    if (auto w = WriteFile(dir + "/" + name, text); !w) return Fail(fail(w.error()));
  }
  if (!host_net && cfg.dns_config().servers_size() == 0) {
    // Without servers of its own, the host's (the pod has no network to
    // reach them yet, but names resolve the same way once it does).
    std::error_code ec;
    std::filesystem::copy_file("/etc/resolv.conf", dir + "/resolv.conf",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (!host_ipc) {
    std::string shm = dir + "/shm";
    // 64 MiB shared by the whole pod, writable for every user with the sticky bit, as /dev/shm
    // usually is. CreateContainer binds this same directory into the containers.
    if (::mount("shm", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777,size=65536k") != 0) {
      return Fail(fail(Error::PathError("mount tmpfs", shm, errno)));
    }
  }

  std::vector<client::SpecOpt> sopts = {
      client::WithImageConfig(img),
      [=, this](const Context&, client::Client&, containers::Container&, oci::Spec& s) -> Result<void> {
        // The spec carries no hostname on the host's network, where setting one would rename the
        // machine.
        s.hostname = host_net ? "" : hostname;
        if (!s.linux) s.linux.emplace();
        SetNamespace(s, "network", host_net ? std::nullopt : std::optional<std::string>(""));
        SetNamespace(s, "ipc", host_ipc ? std::nullopt : std::optional<std::string>(""));
        SetNamespace(s, "pid", host_pid ? std::nullopt : std::optional<std::string>(""));
        // There is no UTS choice in the request; the UTS namespace follows the network one.
        SetNamespace(s, "uts", host_net ? std::nullopt : std::optional<std::string>(""));
        // The pause container is the first of its pod and joins nothing, so each namespace left in
        // the list is a new one.
        for (auto& n : s.linux->namespaces) n.path.clear();
        DropHostSysctls(s, host_net, host_ipc);
        // Set after the defaults have been dropped. CheckSysctls has made sure that these keys lie
        // in namespaces the pod does not share with the host.
        for (const auto& [k, v] : cfg.linux().sysctls()) s.linux->sysctl[k] = v;
        s.linux->cgroups_path = CgroupsPath(cfg.linux().cgroup_parent(), cfg_.ns, id);
        s.annotations[kSandboxAnnotation] = id;
        s.annotations[kContainerTypeAnnotation] = "sandbox";
        for (const auto& [k, v] : cfg.annotations()) s.annotations[k] = v;
        AddBind(s, podDir(id) + "/shm", "/dev/shm", false);
        // Replaces the bind of the line before, as AddBind keeps one mount per destination.
        if (host_ipc) AddBind(s, "/dev/shm", "/dev/shm", false);
        if (s.root) s.root->readonly = true;
        if (s.process) s.process->no_new_privileges = true;
        return Ok();
      }};
  auto h = c_->NewContainer(ctx, id,
                            {client::WithNewSnapshot(id, img, cfg_.snapshotter), client::WithNewSpec(sopts),
                             client::WithImageName(image),
                             client::WithAdditionalContainerLabels({{kKindLabel, "sandbox"}, {kSandboxIDLabel, id}})});
  // From here on the snapshot, the container and the task are found again by the pod's ID, which
  // is what cleanupPod goes by.
  if (!h) return Fail(fail(Wrap(h.error(), "failed to create the pause container")));
  auto t = (*h)->NewTask(ctx, cio::NullIO);
  if (!t) return Fail(fail(Wrap(t.error(), "failed to create the pause task")));
  if (auto s = (*t)->Start(ctx); !s) return Fail(fail(Wrap(s.error(), "failed to start the pause task")));
  st.set_pid((*t)->Pid());
  st.set_state(v1::SANDBOX_READY);
  {
    std::lock_guard l(mu_);
    pod->st = st;
  }
  if (auto s = savePod(ctx, id, st); !s) return Fail(fail(s.error()));
  v1::RunPodSandboxResponse out;
  out.set_pod_sandbox_id(id);
  return out;
}

// Returns copies of the IDs so that callers can stop or remove the containers without holding
// `mu_`, which those calls take themselves.
std::vector<std::string> PodManager::containersOf(const std::string& pod_id) {
  std::vector<std::string> ids;
  std::lock_guard l(mu_);
  for (const auto& [id, c] : ctrs_) {
    if (c->st.sandbox_id() == pod_id) ids.push_back(id);
  }
  return ids;
}

Result<v1::StopPodSandboxResponse> PodManager::StopPodSandbox(const Context& ctx, const v1::StopPodSandboxRequest& req) {
  auto p = pod(req.pod_sandbox_id());
  // Stopping a pod that is gone succeeds.
  if (!p && faultset::IsNotFound(p.error())) return v1::StopPodSandboxResponse();
  if (!p) return Fail(p.error());
  // The containers end before the pause task whose namespaces they use. The first one that cannot
  // be stopped ends the call, and the pod then stays as it is.
  for (const auto& id : containersOf(req.pod_sandbox_id())) {
    v1::StopContainerRequest sr;
    sr.set_container_id(id);
    HB_TRY(StopContainer(ctx, sr));
  }
  // Taken only now, so the pod's lock is not held through the containers' grace periods. It also
  // waits for a RunPodSandbox still at work on this pod.
  std::lock_guard op((*p)->op);
  removeTask(ctx, (*p)->id);
  std::string shm = podDir((*p)->id) + "/shm";
  // The same loop as in cleanupPod. The directory itself stays until the pod is removed.
  while (::umount2(shm.c_str(), MNT_DETACH) == 0) {
  }
  st1::PodSandbox st;
  {
    std::lock_guard l(mu_);
    (*p)->st.set_state(v1::SANDBOX_NOTREADY);
    (*p)->st.set_stopped(true);
    (*p)->st.set_pid(0);
    st = (*p)->st;
  }
  // Saved from the copy, after `mu_` is released. If the save fails the caller sees an error, and
  // a repeated stop goes through the same steps without harm.
  HB_CHECK(savePod(ctx, (*p)->id, st));
  return v1::StopPodSandboxResponse();
}

Result<v1::RemovePodSandboxResponse> PodManager::RemovePodSandbox(const Context& ctx,
                                                                  const v1::RemovePodSandboxRequest& req) {
  auto p = pod(req.pod_sandbox_id());
  if (!p && faultset::IsNotFound(p.error())) return v1::RemovePodSandboxResponse();
  if (!p) return Fail(p.error());
  // Removes the containers with the pod, running ones included, since RemoveContainer kills them
  // first.
  for (const auto& id : containersOf(req.pod_sandbox_id())) {
    v1::RemoveContainerRequest rr;
    rr.set_container_id(id);
    HB_TRY(RemoveContainer(ctx, rr));
  }
  std::lock_guard op((*p)->op);
  // The order allows a retry: the sandbox record and the map entry go last, so after a failure the
  // pod can still be found, and what is already gone is not an error.
  HB_CHECK(cleanupPod(ctx, (*p)->id));
  auto sbs = HB_TRY(c_->SandboxStore());
  if (auto d = sbs->Delete(ctx, (*p)->id); !d && !faultset::IsNotFound(d.error())) return Fail(d.error());
  std::lock_guard l(mu_);
  pods_.erase((*p)->id);
  return v1::RemovePodSandboxResponse();
}

namespace {

v1::PodSandboxStatus PodStatus(const std::string& id, const st1::PodSandbox& st) {
  v1::PodSandboxStatus s;
  s.set_id(id);
  *s.mutable_metadata() = st.config().metadata();
  s.set_state(st.state());
  s.set_created_at(st.created_at());
  *s.mutable_labels() = st.config().labels();
  *s.mutable_annotations() = st.config().annotations();
  s.set_runtime_handler(st.runtime_handler());
  // Merely touching the field makes an empty message present; no address is set in it.
  s.mutable_network();
  auto* nso = s.mutable_linux()->mutable_namespaces()->mutable_options();
  *nso = st.config().linux().security_context().namespace_options();
  return s;
}

}  // namespace

Result<v1::PodSandboxStatusResponse> PodManager::PodSandboxStatus(const Context& ctx,
                                                                  const v1::PodSandboxStatusRequest& req) {
  (void)ctx;
  auto p = HB_TRY(pod(req.pod_sandbox_id()));
  v1::PodSandboxStatusResponse out;
  // Held while the answer is built, because PodStatus reads `p->st` by reference and the event
  // thread may change it.
  std::lock_guard l(mu_);
  *out.mutable_status() = PodStatus(p->id, p->st);
  out.set_timestamp(NowNanos());
  if (req.verbose()) (*out.mutable_info())["pid"] = std::to_string(p->st.pid());
  return out;
}

Result<v1::ListPodSandboxResponse> PodManager::ListPodSandbox(const Context& ctx, const v1::ListPodSandboxRequest& req) {
  (void)ctx;
  v1::ListPodSandboxResponse out;
  const auto& f = req.filter();
  std::lock_guard l(mu_);
  for (const auto& [id, p] : pods_) {
    if (req.has_filter()) {
      // The ID filter is a prefix, so a shortened ID works: "3f" lists every pod whose ID begins
      // with "3f". The conditions are joined: a pod has to pass all that are given.
      if (!f.id().empty() && !id.starts_with(f.id())) continue;
      if (f.has_state() && f.state().state() != p->st.state()) continue;
      if (!Selects(f.label_selector(), p->st.config().labels())) continue;
    }
    auto* s = out.add_items();
    s->set_id(id);
    *s->mutable_metadata() = p->st.config().metadata();
    s->set_state(p->st.state());
    s->set_created_at(p->st.created_at());
    *s->mutable_labels() = p->st.config().labels();
    *s->mutable_annotations() = p->st.config().annotations();
    s->set_runtime_handler(p->st.runtime_handler());
  }
  return out;
}

// ---- containers ----

Result<v1::CreateContainerResponse> PodManager::CreateContainer(const Context& ctx,
                                                                const v1::CreateContainerRequest& req) {
  // Makes the container's record, spec and snapshot but no task; that is StartContainer's work.
  // The request is checked in full first, and the spec is put together from options that run
  // inside NewContainer.
  const auto& cfg = req.config();
  if (!req.has_config() || !cfg.has_metadata() || cfg.metadata().name().empty()) {
    return Fail(Invalid("container metadata needs a name"));
  }
  if (cfg.image().image().empty()) return Fail(Invalid("container config names no image"));
  auto p = HB_TRY(pod(req.pod_sandbox_id()));
  st1::PodSandbox pst;
  {
    std::lock_guard l(mu_);
    // A copy, so that the long work below needs no lock. The spec is built from the pod as it was
    // at this moment, including the pid of its pause process.
    pst = p->st;
    for (const auto& [id, c] : ctrs_) {
      // The attempt number is part of the identity: a restarted container comes with the same name
      // and a higher attempt and is accepted while the old one is still listed.
      if (c->st.sandbox_id() == p->id && c->st.config().metadata().name() == cfg.metadata().name() &&
          c->st.config().metadata().attempt() == cfg.metadata().attempt()) {
        return Fail(Error::New("container " + gofmt::QuoteCut(cfg.metadata().name()) + " exists already in the pod",
                               faultset::Kind::kAlreadyExists));
      }
    }
  }
  if (pst.state() != v1::SANDBOX_READY) {
    return Fail(Precondition("pod sandbox " + gofmt::QuoteCut(p->id) + " is not ready"));
  }
  auto entry = HB_TRY(images_->Find(ctx, cfg.image().image()));
  if (!entry) return Fail(NotFound("image " + gofmt::QuoteCut(cfg.image().image()) + " not found"));
  // Prefers a tag over a digest reference, which contains "@". With "repo@sha256:..." and "repo:1"
  // the second is taken; if every name has a digest, the first stays.
  std::string image_name = entry->names.front();
  for (const auto& n : entry->names) {
    if (n.find('@') == std::string::npos) {
      image_name = n;
      break;
    }
  }
  auto img = HB_TRY(c_->GetImage(ctx, image_name));

  // Everything from the request checked before anything is made.
  const auto& sc = cfg.linux().security_context();
  std::vector<std::pair<v1::Mount, std::string>> mounts;  // with the resolved host path
  for (const auto& m : cfg.mounts()) {
    if (m.container_path().empty() || m.container_path()[0] != '/') {
      return Fail(Invalid("mount container path " + gofmt::QuoteCut(m.container_path()) + " is not absolute"));
    }
    std::error_code ec;
    // Resolves symbolic links and fails for a path that does not exist. The spec gets the resolved
    // path, so what is mounted is what was checked here.
    auto real = std::filesystem::canonical(m.host_path(), ec);
    if (m.host_path().empty() || ec) {
      return Fail(Invalid("mount host path " + gofmt::QuoteCut(m.host_path()) + " does not exist"));
    }
    mounts.emplace_back(m, real.string());
  }
  std::optional<std::string> seccomp_file;
  // Privileged wins over any profile in the request, which the next condition then does not even
  // look at.
  bool seccomp_unconfined = sc.privileged();
  bool seccomp_default = false;
  if (sc.has_seccomp() && !sc.privileged()) {
    switch (sc.seccomp().profile_type()) {
      case v1::SecurityProfile::Unconfined:
        seccomp_unconfined = true;
        break;
      case v1::SecurityProfile::RuntimeDefault:
        seccomp_default = true;
        break;
      case v1::SecurityProfile::Localhost: {
        const std::string& path = sc.seccomp().localhost_ref();
        std::string text;
        {
          // An empty or relative path is treated like a missing file, so the result does not
          // depend on the daemon's working directory.
          int fd = path.empty() || path[0] != '/' ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return Fail(Invalid("seccomp profile " + gofmt::QuoteCut(path) + " does not exist"));
          char buf[8192];
          ssize_t n;
          while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (4 << 20)) text.append(buf, n);
          ::close(fd);
        }
        // Converted just to find errors; the result is not used. The spec option gets the path,
        // and a bad profile is refused here, before anything has been made.
        if (auto conv = client::ConvertSeccompProfile(text, client::AllCapabilities(), client::HostArch()); !conv) {
          return Fail(Invalid("seccomp profile " + gofmt::QuoteCut(path) + " does not parse: " + conv.error().Text()));
        }
        seccomp_file = path;
        break;
      }
      default:
        break;
    }
  }
  std::string log_path;
  // Both the pod's directory and the container's path are needed; otherwise `log_path` stays
  // empty. With "/var/log/pods/p" and "app/0.log" it becomes "/var/log/pods/p/app/0.log".
  if (!pst.config().log_directory().empty() && !cfg.log_path().empty()) {
    if (!Confined(cfg.log_path())) return Fail(Invalid("log path " + gofmt::QuoteCut(cfg.log_path()) + " leaves the pod's log directory"));
    log_path = pathutil::Join({pathutil::Clean(pst.config().log_directory()), pathutil::Clean(cfg.log_path())});
  }

  std::string id = RandomID();
  st1::Container st;
  *st.mutable_config() = cfg;
  st.set_sandbox_id(p->id);
  st.set_image_ref(cfg.image().image());
  st.set_image_name(image_name);
  st.set_image_id(entry->id);
  st.set_state(v1::CONTAINER_CREATED);
  // The state is complete here apart from what a start and an exit add. It is stored with the
  // container below, so `load` can restore a container that was never started.
  st.set_created_at(NowNanos());
  st.set_log_path(log_path);
  *st.mutable_resources() = cfg.linux().resources();

  const auto& nso = sc.namespace_options();
  const auto& pod_ns = pst.config().linux().security_context().namespace_options();
  uint32_t pause_pid = pst.pid();
  std::string pdir = podDir(p->id);
  std::string hostname = pst.config().hostname().empty() ? pst.config().metadata().name() : pst.config().hostname();

  // The image's configuration comes first in the list, and the options after it carry what the
  // request sets: command, arguments, environment, directory and user.
  std::vector<client::SpecOpt> sopts = {client::WithImageConfig(img)};
  if (!cfg.command().empty()) sopts.push_back(client::WithEntrypoint({cfg.command().begin(), cfg.command().end()}));
  if (!cfg.args().empty()) sopts.push_back(client::WithProcessArgs({cfg.args().begin(), cfg.args().end()}));
  std::vector<std::string> env;
  for (const auto& kv : cfg.envs()) env.push_back(kv.key() + "=" + kv.value());
  if (!env.empty()) sopts.push_back(client::WithEnv(env));
  if (!cfg.working_dir().empty()) sopts.push_back(client::WithProcessCwd(cfg.working_dir()));
  // A user name takes precedence over a numeric ID. User 1000 with group 2000 becomes "1000:2000";
  // a group without a user is not looked at.
  if (!sc.run_as_username().empty()) {
    sopts.push_back(client::WithUser(sc.run_as_username()));
  } else if (sc.has_run_as_user()) {
    std::string u = std::to_string(sc.run_as_user().value());
    if (sc.has_run_as_group()) u += ":" + std::to_string(sc.run_as_group().value());
    sopts.push_back(client::WithUser(u));
  }
  if (sc.privileged()) {
    sopts.push_back(client::WithPrivileged());
  } else if (sc.has_capabilities()) {
    std::vector<std::string> add(sc.capabilities().add_capabilities().begin(), sc.capabilities().add_capabilities().end());
    std::vector<std::string> drop(sc.capabilities().drop_capabilities().begin(),
                                  sc.capabilities().drop_capabilities().end());
    sopts.push_back(client::WithCapabilities(add, drop));
  }
  for (const auto& [m, real] : mounts) sopts.push_back(client::WithBindMount(real, m.container_path(), m.readonly()));
  if (seccomp_unconfined) {
    sopts.push_back(client::WithSeccompUnconfined());
  } else if (seccomp_file) {
    sopts.push_back(client::WithSeccompProfile(*seccomp_file));
  } else if (seccomp_default) {
    sopts.push_back(client::WithSeccompDefault());
  }
  if (cfg.linux().resources().memory_limit_in_bytes() > 0) {
    sopts.push_back(client::WithMemoryLimit(cfg.linux().resources().memory_limit_in_bytes()));
  }
  // Captures by value, because it is stored in an option and called later. It is the last entry,
  // after the image's and the request's options.
  sopts.push_back([=, this](const Context&, client::Client&, containers::Container&, oci::Spec& s) -> Result<void> {
    if (!s.linux) s.linux.emplace();
    if (!s.process) s.process.emplace();
    // For a pause process with pid 4242 the network namespace is "/proc/4242/ns/net". These paths
    // exist only while that process lives, which is why a pod that is not ready was refused above.
    std::string proc = "/proc/" + std::to_string(pause_pid) + "/ns/";
    // The pod's namespaces, unless the pod shares the host's.
    SetNamespace(s, "network", pod_ns.network() == v1::NODE ? std::nullopt : std::optional(proc + "net"));
    SetNamespace(s, "ipc", pod_ns.ipc() == v1::NODE ? std::nullopt : std::optional(proc + "ipc"));
    SetNamespace(s, "uts", pod_ns.network() == v1::NODE ? std::nullopt : std::optional(proc + "uts"));
    // The container chooses for itself here: the host's processes, a view of its own, or by
    // default the pod's. The pod in turn may share the host's, and then there is nothing to join.
    switch (nso.pid()) {
      case v1::NODE:
        SetNamespace(s, "pid", std::nullopt);
        break;
      case v1::CONTAINER:
        SetNamespace(s, "pid", std::string());
        break;
      default:
        SetNamespace(s, "pid", pod_ns.pid() == v1::NODE ? std::nullopt : std::optional(proc + "pid"));
        break;
    }
    // Decided by the pod's choices, not the container's, because the network and IPC namespaces
    // are the pod's.
    DropHostSysctls(s, pod_ns.network() == v1::NODE, pod_ns.ipc() == v1::NODE);
    s.hostname = pod_ns.network() == v1::NODE ? "" : hostname;
    if (pod_ns.network() == v1::NODE) {
      // On the host's network the pod's name is not the machine's, so the variable is dropped
      // rather than left with a wrong value.
      std::erase_if(s.process->env, [](const std::string& e) { return e.starts_with("HOSTNAME="); });
    } else {
      for (auto& e : s.process->env) {
        if (e.starts_with("HOSTNAME=")) e = "HOSTNAME=" + hostname;
      }
    }
    // The files RunPodSandbox wrote, shared by all containers of the pod. They replace mounts that
    // the spec already has at these places.
    AddBind(s, pdir + "/hostname", "/etc/hostname", false);
    AddBind(s, pdir + "/hosts", "/etc/hosts", false);
    AddBind(s, pdir + "/resolv.conf", "/etc/resolv.conf", false);
    AddBind(s, pod_ns.ipc() == v1::NODE ? "/dev/shm" : pdir + "/shm", "/dev/shm", false);
    // Propagation of the request's mounts.
    for (const auto& [m, real] : mounts) {
      // The mounts were added through an option that takes no propagation, so each is found again
      // by its destination. One that AddBind has just replaced is found here too.
      for (auto& om : s.mounts) {
        if (om.destination != m.container_path()) continue;
        switch (m.propagation()) {
          case v1::PROPAGATION_HOST_TO_CONTAINER:
            om.options.push_back("rslave");
            break;
          case v1::PROPAGATION_BIDIRECTIONAL:
            om.options.push_back("rshared");
            break;
          default:
            om.options.push_back("rprivate");
            break;
        }
      }
      if (m.propagation() == v1::PROPAGATION_BIDIRECTIONAL || m.propagation() == v1::PROPAGATION_HOST_TO_CONTAINER) {
        s.linux->rootfs_propagation = m.propagation() == v1::PROPAGATION_BIDIRECTIONAL ? "rshared" : "rslave";
      }
    }
    if (sc.readonly_rootfs() && s.root) s.root->readonly = true;
    if (sc.no_new_privs()) s.process->no_new_privileges = true;
    if (!sc.privileged()) {
      // An empty list keeps the defaults of the spec, and a non-empty one replaces them instead of
      // adding to them. Privileged containers are left out, so the request's lists do not narrow
      // them.
      if (!sc.masked_paths().empty()) s.linux->masked_paths.assign(sc.masked_paths().begin(), sc.masked_paths().end());
      if (!sc.readonly_paths().empty()) {
        s.linux->readonly_paths.assign(sc.readonly_paths().begin(), sc.readonly_paths().end());
      }
    }
    if (!s.linux->resources) s.linux->resources.emplace();
    ApplyResources(cfg.linux().resources(), *s.linux->resources);
    s.linux->cgroups_path = CgroupsPath(pst.config().linux().cgroup_parent(), cfg_.ns, id);
    for (const auto& [k, v] : cfg.annotations()) s.annotations[k] = v;
    // Written after the request's annotations, so a request that uses one of these two keys does
    // not override them.
    s.annotations[kSandboxAnnotation] = p->id;
    s.annotations[kContainerTypeAnnotation] = "container";
    s.process->terminal = false;
    return Ok();
  });
  // The supplemental groups join what the user's resolution (the last step
  // of the generator) found in the image's /etc/group.
  std::vector<uint32_t> groups(sc.supplemental_groups().begin(), sc.supplemental_groups().end());
  // Generates the spec and then corrects it in ways that need the finished result: the
  // capabilities are cut to those the daemon holds, and the groups are added.
  client::NewContainerOpts with_spec = [sopts, groups](const Context& ctx, client::Client& cl,
                                                       containers::Container& rec) -> Result<void> {
    oci::Spec s = HB_TRY(client::GenerateSpec(ctx, cl, rec, sopts));
    // Nothing beyond what the daemon holds itself: privileged (or ALL) on a
    // host whose bounding set is short asks only for what there is.
    if (s.process && s.process->capabilities) {
      auto held = BoundingSet();
      auto keep = [&](std::vector<std::string>& v) {
        std::erase_if(v, [&](const std::string& c) { return !held.count(c); });
      };
      auto& caps = *s.process->capabilities;
      // All five sets are filtered with the same list, so that none of them names a capability
      // another has lost.
      for (auto* v : {&caps.bounding, &caps.effective, &caps.inheritable, &caps.permitted, &caps.ambient}) keep(*v);
    }
    if (s.process) {
      auto& gids = s.process->user.additional_gids;
      for (auto g : groups) {
        // A group the image already gives the user is not listed twice.
        if (std::find(gids.begin(), gids.end(), g) == gids.end()) gids.push_back(g);
      }
    }
    rec.Spec = anykind::Any{runtime::kSpecTypeURL, HB_TRY(oci::Marshal(s))};
    return Ok();
  };
  auto ext = HB_TRY(anykind::MarshalAny(st));
  client::NewContainerOpts with_ext = [ext](const Context&, client::Client&, containers::Container& c) -> Result<void> {
    // Stored together with the new record, so there is no moment at which the container exists
    // without the extension that `load` looks for.
    c.Extensions[kCtrExtension] = ext;
    return Ok();
  };
  auto h = c_->NewContainer(ctx, id,
                            {client::WithNewSnapshot(id, img, cfg_.snapshotter), with_spec,
                             client::WithImageName(image_name), client::WithSandbox(p->id),
                             client::WithAdditionalContainerLabels({{kKindLabel, "container"}, {kSandboxIDLabel, p->id}}),
                             with_ext});
  if (!h) {
    // A snapshot the failed creation made is not left behind.
    if (auto sn = c_->SnapshotService(cfg_.snapshotter); sn && *sn) (void)(*sn)->Remove(ctx, id);
    return Fail(h.error());
  }
  // Enters the map only after the record exists, so a failed creation leaves nothing to list.
  auto c = std::make_shared<Ctr>();
  c->id = id;
  c->st = st;
  {
    std::lock_guard l(mu_);
    ctrs_[id] = c;
  }
  v1::CreateContainerResponse out;
  out.set_container_id(id);
  return out;
}

Result<v1::StartContainerResponse> PodManager::StartContainer(const Context& ctx, const v1::StartContainerRequest& req) {
  auto c = HB_TRY(ctr(req.container_id()));
  // Held for the whole start. A second start waits and then finds the state changed; a stop or a
  // removal waits for the outcome.
  std::lock_guard op(c->op);
  st1::Container st;
  {
    std::lock_guard l(mu_);
    st = c->st;
  }
  if (st.state() != v1::CONTAINER_CREATED) {
    return Fail(Precondition("container " + gofmt::QuoteCut(c->id) + " is not in the created state"));
  }
  auto h = HB_TRY(c_->LoadContainer(ctx, c->id));
  // The copier comes before the task, because the task is made with the copier's ends as its
  // output.
  auto lc = HB_TRY(LogCopier::Start(ctrDir(c->id), st.log_path(), static_cast<size_t>(cfg_.max_log_line_size)));
  auto io = lc->IOConfig();
  cio::Creator creator = [io](const std::string&) -> Result<std::shared_ptr<cio::IO>> {
    return std::shared_ptr<cio::IO>(std::make_shared<cio::BasicIO>(io, std::nullopt, std::vector<cio::BasicIO::Closer>{}, nullptr));
  };
  // For failures once the copier runs: the container ends as exited with code 128 and "StartError"
  // and is not started again, since only the created state is accepted above. The message is cut
  // to 1024 bytes. It takes `mu_`, so callers must have released it.
  auto fail = [&](const Error& e) -> Error {
    lc->Stop();
    std::lock_guard l(mu_);
    c->st.set_state(v1::CONTAINER_EXITED);
    c->st.set_exit_code(128);
    c->st.set_finished_at(NowNanos());
    c->st.set_reason("StartError");
    c->st.set_message(e.Text().substr(0, 1024));
    auto s = c->st;
    (void)saveCtr(ctx, c->id, s);
    return e;
  };
  {
    std::lock_guard l(mu_);
    // Published before the task exists, so that an exit right after the start finds the copier to
    // drain.
    c->logs = lc;
  }
  auto t = h->NewTask(ctx, creator);
  if (!t) return Fail(fail(t.error()));
  {
    // Running before the start: an exit right after it finds the state to end.
    std::lock_guard l(mu_);
    c->st.set_state(v1::CONTAINER_RUNNING);
    c->st.set_started_at(NowNanos());
    st = c->st;
  }
  // The record says "running" before the process does. If the daemon dies in between, `load`
  // checks the task of such a record and corrects the state.
  if (auto s = saveCtr(ctx, c->id, st); !s) {
    (void)(*t)->Delete(ctx);
    return Fail(fail(s.error()));
  }
  if (auto s = (*t)->Start(ctx); !s) {
    (void)(*t)->Delete(ctx);
    return Fail(fail(s.error()));
  }
  return v1::StartContainerResponse();
}

// Sends one signal and waits for the exit. A container or task that cannot be loaded counts as
// ended. A timeout comes back as an error, which StopContainer answers with SIGKILL.
Result<void> PodManager::killAndWait(const Context& ctx, const std::string& id, int signal,
                                     std::chrono::nanoseconds timeout) {
  auto h = c_->LoadContainer(ctx, id);
  if (!h) return Ok();
  auto t = (*h)->Task(ctx, nullptr);
  if (!t) return Ok();
  // The wait is set up before the signal, so that an exit straight after the kill is not missed.
  auto q = HB_TRY((*t)->Wait(ctx));
  // A task that ended by itself in the meantime is no failure; the wait below then returns its
  // exit.
  if (auto k = (*t)->Kill(ctx, signal); !k && !faultset::IsNotFound(k.error())) return Fail(k.error());
  if (auto r = q->WaitFor(timeout); r) return Ok();
  return Fail(Error::New("timed out", faultset::Kind::kDeadlineExceeded));
}

Result<v1::StopContainerResponse> PodManager::StopContainer(const Context& ctx, const v1::StopContainerRequest& req) {
  auto c = ctr(req.container_id());
  if (!c) return Fail(c.error());
  std::lock_guard op((*c)->op);
  {
    std::lock_guard l(mu_);
    if ((*c)->st.state() != v1::CONTAINER_RUNNING) return v1::StopContainerResponse();
  }
  // Used if the image or its configuration can no longer be read, for instance because the image
  // was removed while the container ran.
  int sig = SIGTERM;
  if (auto img = c_->GetImage(ctx, (*c)->st.image_name()); img) {
    if (auto spec = (*img)->Spec(ctx); spec && spec->Config) sig = StopSignal(spec->Config->StopSignal);
  }
  auto timeout = std::chrono::seconds(std::max<int64_t>(req.timeout(), 0));
  // A timeout of zero or less skips the polite signal and goes straight to SIGKILL. Otherwise any
  // failure of the first attempt, not just the timeout, leads to SIGKILL with 30 seconds to take
  // effect.
  if (req.timeout() <= 0 || !killAndWait(ctx, (*c)->id, sig, timeout)) {
    HB_CHECK(killAndWait(ctx, (*c)->id, SIGKILL, 30s));
  }
  // The exit event may still be on its way: wait for its state.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(mu_);
      if ((*c)->st.state() != v1::CONTAINER_RUNNING) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return v1::StopContainerResponse();
}

Result<v1::RemoveContainerResponse> PodManager::RemoveContainer(const Context& ctx,
                                                                const v1::RemoveContainerRequest& req) {
  auto c = ctr(req.container_id());
  if (!c && faultset::IsNotFound(c.error())) return v1::RemoveContainerResponse();
  if (!c) return Fail(c.error());
  std::lock_guard op((*c)->op);
  bool running;
  {
    std::lock_guard l(mu_);
    running = (*c)->st.state() == v1::CONTAINER_RUNNING;
  }
  // The result is ignored because removeTask below kills once more; this step gives a running
  // container time to end first.
  if (running) (void)killAndWait(ctx, (*c)->id, SIGKILL, 30s);
  std::shared_ptr<LogCopier> logs;
  {
    std::lock_guard l(mu_);
    // Taken out of the object under the lock and stopped outside it, as in Close.
    logs = std::move((*c)->logs);
  }
  if (logs) logs->Stop();
  {
    // Waits for an `onExit` that is just deleting the same task. It is released before `mu_` is
    // taken below.
    std::lock_guard tl((*c)->task_mu);
    removeTask(ctx, (*c)->id);
    HB_CHECK(removeContainerRecord(ctx, (*c)->id));
  }
  std::error_code ec;
  std::filesystem::remove_all(ctrDir((*c)->id), ec);
  std::lock_guard l(mu_);
  // Last, so that a removal that failed above can be repeated with the same ID.
  ctrs_.erase((*c)->id);
  return v1::RemoveContainerResponse();
}

namespace {

v1::Container ToListed(const std::string& id, const st1::Container& st) {
  v1::Container o;
  o.set_id(id);
  o.set_pod_sandbox_id(st.sandbox_id());
  *o.mutable_metadata() = st.config().metadata();
  // `image` is what the request asked for, while `image_ref` carries the resolved image's ID.
  // ContainerStatus reports them the same way.
  o.mutable_image()->set_image(st.image_ref());
  o.set_image_ref(st.image_id());
  o.set_image_id(st.image_id());
  o.set_state(st.state());
  o.set_created_at(st.created_at());
  *o.mutable_labels() = st.config().labels();
  *o.mutable_annotations() = st.config().annotations();
  return o;
}

}  // namespace

Result<v1::ListContainersResponse> PodManager::ListContainers(const Context& ctx, const v1::ListContainersRequest& req) {
  (void)ctx;
  v1::ListContainersResponse out;
  const auto& f = req.filter();
  std::lock_guard l(mu_);
  for (const auto& [id, c] : ctrs_) {
    if (req.has_filter()) {
      // Container and pod IDs both match by prefix, as in ListPodSandbox.
      if (!f.id().empty() && !id.starts_with(f.id())) continue;
      if (f.has_state() && f.state().state() != c->st.state()) continue;
      if (!f.pod_sandbox_id().empty() && !c->st.sandbox_id().starts_with(f.pod_sandbox_id())) continue;
      if (!Selects(f.label_selector(), c->st.config().labels())) continue;
    }
    *out.add_containers() = ToListed(id, c->st);
  }
  return out;
}

Result<v1::ContainerStatusResponse> PodManager::ContainerStatus(const Context& ctx,
                                                                const v1::ContainerStatusRequest& req) {
  (void)ctx;
  auto c = HB_TRY(ctr(req.container_id()));
  v1::ContainerStatusResponse out;
  std::lock_guard l(mu_);
  const auto& st = c->st;
  auto* s = out.mutable_status();
  s->set_id(c->id);
  *s->mutable_metadata() = st.config().metadata();
  s->set_state(st.state());
  s->set_created_at(st.created_at());
  s->set_started_at(st.started_at());
  s->set_finished_at(st.finished_at());
  s->set_exit_code(st.exit_code());
  s->mutable_image()->set_image(st.image_ref());
  s->set_image_ref(st.image_id());
  s->set_image_id(st.image_id());
  s->set_reason(st.reason());
  s->set_message(st.message());
  *s->mutable_labels() = st.config().labels();
  *s->mutable_annotations() = st.config().annotations();
  *s->mutable_mounts() = st.config().mounts();
  s->set_log_path(st.log_path());
  *s->mutable_resources()->mutable_linux() = st.resources();
  // The user is reported only if the request gave a number; for a name or the image's default user
  // the field stays unset.
  if (st.config().linux().security_context().has_run_as_user()) {
    s->mutable_user()->mutable_linux()->set_uid(st.config().linux().security_context().run_as_user().value());
  }
  return out;
}

// ---- stats, exec, updates, logs ----

namespace {

// Finds "key value" at the start of a line and returns 0 when there is none. In
// "total_inactive_file 5\ninactive_file 7" the key "inactive_file" is met first inside the longer
// name, where the character before it is "_", so the search goes on and returns 7.
uint64_t StatField(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while ((pos = text.find(key + " ", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') return std::strtoull(text.c_str() + pos + key.size() + 1, nullptr, 10);
    pos += key.size();
  }
  return 0;
}

}  // namespace

Result<v1::ContainerStatsResponse> PodManager::ContainerStats(const Context& ctx, const v1::ContainerStatsRequest& req) {
  (void)ctx;
  auto c = HB_TRY(ctr(req.container_id()));
  st1::Container st;
  std::string parent;
  {
    std::lock_guard l(mu_);
    st = c->st;
    // The pod's cgroup parent is needed to build the path. State and parent are copied together,
    // and the files are read without the lock.
    if (auto it = pods_.find(st.sandbox_id()); it != pods_.end()) parent = it->second->st.config().linux().cgroup_parent();
  }
  v1::ContainerStatsResponse out;
  auto* s = out.mutable_stats();
  s->mutable_attributes()->set_id(c->id);
  *s->mutable_attributes()->mutable_metadata() = st.config().metadata();
  *s->mutable_attributes()->mutable_labels() = st.config().labels();
  *s->mutable_attributes()->mutable_annotations() = st.config().annotations();
  int64_t now = NowNanos();
  s->mutable_cpu()->set_timestamp(now);
  s->mutable_memory()->set_timestamp(now);
  s->mutable_writable_layer()->set_timestamp(now);
  // A container that does not run has no cgroup to read; its answer has attributes and timestamps
  // but no values.
  if (st.state() == v1::CONTAINER_RUNNING) {
    std::string path = CgroupsPath(parent, cfg_.ns, c->id);
    uint64_t cpu_ns = 0, cur = 0, inactive = 0;
    // This file exists at the root of the unified hierarchy (cgroup v2) only, so it decides which
    // layout is read.
    if (::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
      std::string cg = "/sys/fs/cgroup" + path;
      // cgroup v2 counts in microseconds, so 1500 becomes 1500000 ns. The v1 file in the other
      // branch holds nanoseconds already.
      cpu_ns = StatField(ReadSmall(cg + "/cpu.stat"), "usage_usec") * 1000;
      cur = std::strtoull(ReadSmall(cg + "/memory.current").c_str(), nullptr, 10);
      inactive = StatField(ReadSmall(cg + "/memory.stat"), "inactive_file");
    } else {
      cpu_ns = std::strtoull(ReadSmall("/sys/fs/cgroup/cpuacct" + path + "/cpuacct.usage").c_str(), nullptr, 10);
      std::string mem = "/sys/fs/cgroup/memory" + path;
      cur = std::strtoull(ReadSmall(mem + "/memory.usage_in_bytes").c_str(), nullptr, 10);
      inactive = StatField(ReadSmall(mem + "/memory.stat"), "total_inactive_file");
    }
    s->mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(cpu_ns);
    s->mutable_memory()->mutable_usage_bytes()->set_value(cur);
    // The working set is the usage without file cache that could be dropped: 300 MiB used with 100
    // MiB inactive gives 200 MiB. The two numbers are read one after the other, so the second may
    // be larger; the result is then 0 instead of wrapping round.
    s->mutable_memory()->mutable_working_set_bytes()->set_value(cur > inactive ? cur - inactive : 0);
  }
  return out;
}

Result<v1::ListContainerStatsResponse> PodManager::ListContainerStats(const Context& ctx,
                                                                      const v1::ListContainerStatsRequest& req) {
  std::vector<std::string> ids;
  {
    // Only the IDs are gathered under the lock, because ContainerStats takes `mu_` itself.
    std::lock_guard l(mu_);
    const auto& f = req.filter();
    for (const auto& [id, c] : ctrs_) {
      if (req.has_filter()) {
        if (!f.id().empty() && !id.starts_with(f.id())) continue;
        if (!f.pod_sandbox_id().empty() && !c->st.sandbox_id().starts_with(f.pod_sandbox_id())) continue;
        if (!Selects(f.label_selector(), c->st.config().labels())) continue;
      }
      ids.push_back(id);
    }
  }
  v1::ListContainerStatsResponse out;
  for (const auto& id : ids) {
    v1::ContainerStatsRequest r;
    r.set_container_id(id);
    auto s = ContainerStats(ctx, r);
    // A container removed since the IDs were gathered is left out; it does not fail the whole
    // list.
    if (s) *out.add_stats() = s->stats();
  }
  return out;
}

// Runs a command in the container and returns its output and exit code together. The output passes
// through two named pipes in a directory made for this call, each drained by its own thread.
Result<v1::ExecSyncResponse> PodManager::ExecSync(const Context& ctx, const v1::ExecSyncRequest& req) {
  if (req.cmd().empty()) return Fail(Invalid("exec needs a command"));
  auto c = HB_TRY(ctr(req.container_id()));
  {
    std::lock_guard l(mu_);
    if (c->st.state() != v1::CONTAINER_RUNNING) {
      return Fail(Precondition("container " + gofmt::QuoteCut(c->id) + " is not running"));
    }
  }
  auto h = HB_TRY(c_->LoadContainer(ctx, c->id));
  auto rec = HB_TRY(h->Info(ctx));
  client::ExecSettings es;
  es.args.assign(req.cmd().begin(), req.cmd().end());
  auto proc = HB_TRY(client::ExecProcess(ctx, *c_, rec, es));
  auto t = HB_TRY(h->Task(ctx, nullptr));
  std::string exec_id = "exec-" + RandomID().substr(0, 16);
  std::string dir = ctrDir(c->id) + "/" + exec_id;
  HB_CHECK(sys::MkdirAll(dir, 0700));
  // Removes the directory on every way out. It is declared before the threads, so it is destroyed
  // after they have been joined.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  constexpr size_t kMaxOutput = 16 << 20;
  Context bg;
  // Opened without blocking, because a blocking open for reading would wait for a writer, and the
  // process does not exist yet.
  auto fout = HB_TRY(fifo::OpenFifo(bg, dir + "/stdout", O_RDONLY | O_NONBLOCK | O_CREAT, 0600));
  auto ferr = HB_TRY(fifo::OpenFifo(bg, dir + "/stderr", O_RDONLY | O_NONBLOCK | O_CREAT, 0600));
  std::string out_text, err_text;
  auto reader = [kMaxOutput](std::shared_ptr<fifo::Fifo> f, std::string* dst) {
    char buf[16384];
    while (true) {
      auto n = f->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      // Keeps the first 16 MiB of each stream. Reading goes on after that and drops the rest, so
      // that a command with much output is not stuck on a full pipe.
      if (dst->size() < kMaxOutput) dst->append(buf, std::min(*n, kMaxOutput - dst->size()));
    }
  };
  std::jthread r1(reader, fout, &out_text), r2(reader, ferr, &err_text);
  // Closes the reading ends. In the error branches it is destroyed before the jthreads, whose
  // destructors join, so the pipes are closed before the threads are waited for.
  struct Closer {
    std::shared_ptr<fifo::Fifo> a, b;
    ~Closer() {
      (void)a->Close();
      (void)b->Close();
    }
  };
  cio::Config io{.Terminal = false, .Stdin = "", .Stdout = dir + "/stdout", .Stderr = dir + "/stderr"};
  cio::Creator creator = [io](const std::string&) -> Result<std::shared_ptr<cio::IO>> {
    return std::shared_ptr<cio::IO>(std::make_shared<cio::BasicIO>(io, std::nullopt, std::vector<cio::BasicIO::Closer>{}, nullptr));
  };
  auto p = t->Exec(ctx, exec_id, proc, creator);
  if (!p) {
    Closer cl{fout, ferr};
    return Fail(p.error());
  }
  // Set up before Start, so that a command that ends at once still reports its exit.
  auto q = (*p)->Wait(ctx);
  if (!q) {
    Closer cl{fout, ferr};
    (void)(*p)->Delete(ctx);
    return Fail(q.error());
  }
  if (auto s = (*p)->Start(ctx); !s) {
    Closer cl{fout, ferr};
    (void)(*p)->Delete(ctx);
    return Fail(s.error());
  }
  // No timeout in the request means 24 hours here, not an unlimited wait.
  auto timeout = req.timeout() > 0 ? std::chrono::nanoseconds(std::chrono::seconds(req.timeout()))
                                   : std::chrono::nanoseconds(std::chrono::hours(24));
  auto r = (*q)->WaitFor(timeout);
  // The process is killed and given ten seconds to end before it is deleted. Output read so far is
  // not returned; the caller gets just the error.
  if (!r) {
    (void)(*p)->Kill(ctx, SIGKILL);
    (void)(*q)->WaitFor(10s);
    (void)(*p)->Delete(ctx);
    Closer cl{fout, ferr};
    return Fail(Error::New("command " + gofmt::QuoteCut(req.cmd(0)) + " timed out after " +
                               gofmt::FormatDuration(timeout),
                           faultset::Kind::kDeadlineExceeded));
  }
  (void)(*p)->Delete(ctx);
  // The shim closes its ends once the output is copied.
  r1.join();
  // Both joins come before the texts are used: the threads write into them until the pipes end.
  r2.join();
  Closer cl{fout, ferr};
  v1::ExecSyncResponse out;
  out.set_stdout(out_text);
  out.set_stderr(err_text);
  out.set_exit_code(static_cast<int32_t>(r->ExitCode()));
  return out;
}

Result<v1::UpdateContainerResourcesResponse> PodManager::UpdateContainerResources(
    const Context& ctx, const v1::UpdateContainerResourcesRequest& req) {
  auto c = HB_TRY(ctr(req.container_id()));
  // Keeps a start from running between the change of the spec and the check whether there is a
  // task to update.
  std::lock_guard op(c->op);
  st1::Container st;
  {
    std::lock_guard l(mu_);
    st = c->st;
  }
  if (st.state() == v1::CONTAINER_EXITED) {
    return Fail(Precondition("container " + gofmt::QuoteCut(c->id) + " has exited"));
  }
  auto h = HB_TRY(c_->LoadContainer(ctx, c->id));
  // The record's spec first, so that a task started later has them.
  auto rec = HB_TRY(h->Info(ctx));
  // The whole spec is read, changed and written back, so settings that the request does not touch
  // survive.
  oci::Spec spec = HB_TRY(h->Spec(ctx));
  if (!spec.linux) spec.linux.emplace();
  if (!spec.linux->resources) spec.linux->resources.emplace();
  ApplyResources(req.linux(), *spec.linux->resources);
  rec.Spec = anykind::Any{runtime::kSpecTypeURL, HB_TRY(oci::Marshal(spec))};
  auto cs = HB_TRY(c_->ContainerService());
  HB_TRY(cs->Update(ctx, rec, {"spec"}));
  // A container that was only created has no task; the changed record is enough, as its task will
  // be made from it.
  if (st.state() == v1::CONTAINER_RUNNING) {
    auto t = HB_TRY(h->Task(ctx, nullptr));
    // The task gets the merged resources, not just the fields of the request, so the record and
    // the running cgroup are told the same.
    std::string json = HB_TRY(oci::Marshal(*spec.linux->resources));
    HB_CHECK(t->Update(ctx, {[json](const Context&, client::Client&, client::UpdateTaskInfo& i) -> Result<void> {
      i.Resources = anykind::Any{"types.hullbay.io/opencontainers/runtime-spec/1/LinuxResources", json};
      return Ok();
    }}));
  }
  {
    std::lock_guard l(mu_);
    // What ContainerStatus reports. Zero again means "not given", so the earlier value stays
    // visible.
    auto* r = c->st.mutable_resources();
    if (req.linux().memory_limit_in_bytes() > 0) r->set_memory_limit_in_bytes(req.linux().memory_limit_in_bytes());
    if (req.linux().cpu_quota() != 0) r->set_cpu_quota(req.linux().cpu_quota());
    if (req.linux().cpu_period() > 0) r->set_cpu_period(req.linux().cpu_period());
    if (req.linux().cpu_shares() > 0) r->set_cpu_shares(req.linux().cpu_shares());
    st = c->st;
  }
  HB_CHECK(saveCtr(ctx, c->id, st));
  return v1::UpdateContainerResourcesResponse();
}

Result<v1::ReopenContainerLogResponse> PodManager::ReopenContainerLog(const Context& ctx,
                                                                      const v1::ReopenContainerLogRequest& req) {
  (void)ctx;
  auto c = HB_TRY(ctr(req.container_id()));
  std::shared_ptr<LogCopier> logs;
  {
    std::lock_guard l(mu_);
    if (c->st.state() != v1::CONTAINER_RUNNING) {
      return Fail(Precondition("container " + gofmt::QuoteCut(c->id) + " is not running"));
    }
    // The pointer is copied so that Reopen runs without `mu_`; the copier stays alive even if the
    // container is removed meanwhile.
    logs = c->logs;
  }
  if (logs) HB_CHECK(logs->Reopen());
  return v1::ReopenContainerLogResponse();
}

}  // namespace hullbay::cri
