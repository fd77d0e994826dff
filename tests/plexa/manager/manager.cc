/*
 * Plays a small container manager for the tests: it keeps pods and containers in two maps, runs
 * real tasks through the daemon's gRPC clients and reports the life cycle to the plug-in side
 * through api_. A creation first asks the plug-ins, folds their adjustment into the OCI spec and
 * only then creates the daemon's record and task. In the other direction the domain methods at the
 * end list the state and carry out updates and evictions that plug-ins ask for. Open must succeed
 * before any life-cycle call, since it sets api_. mu_ guards the maps and is released before each
 * call to api_ or the daemon.
 */
#include "tests/plexa/manager/manager.h"

#include <signal.h>

#include <algorithm>

#include "api/grpcstub/client.h"
#include "pkg/namespaces/namespaces.h"
#include "plexa/pkg/api/oci.h"
#include "plexa/pkg/api/optional.h"
#include "events/task.pb.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/events/v1/events.service.pb.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::plexatest {

namespace api = ::hullbay::plexa::api;
namespace containers = ::hullbay::services::containers::v1;
namespace tasks = ::hullbay::services::tasks::v1;

// The type is complete only from here on, so the code that creates or destroys clients_ has to
// follow it in this file. All three clients share the one connection dialled in the constructor.
struct Manager::Clients {
  std::shared_ptr<containers::ContainersClient> containers;
  std::shared_ptr<tasks::TasksClient> tasks;
  std::shared_ptr<services::events::v1::EventsClient> events;
};

namespace {
constexpr char kSpecType[] = "types.hullbay.io/opencontainers/runtime-spec/1/Spec";
constexpr char kResourcesType[] = "types.hullbay.io/opencontainers/runtime-spec/1/LinuxResources";

// Removes all entries whose key matches and keeps the others in order. If none matches, the list
// stays as it is.
template <typename List, typename Key>
void RemoveWhere(List* l, const std::string& key, Key key_of) {
  l->erase(std::remove_if(l->begin(), l->end(), [&](const auto& e) { return key_of(e) == key; }), l->end());
}
}  // namespace

// Changes the spec in place. Annotations, environment and mounts are matched by key, and a key
// marked for removal only deletes. Of the resources, only the memory limit, the CPU shares and the
// pids setting are taken over; hooks in the adjustment are not applied.
void ApplyAdjustment(const v1::ContainerAdjustment& adj, oci::Spec* spec) {
  for (const auto& [k, v] : adj.annotations()) {
    auto [key, marked] = api::IsMarkedForRemoval(k);
    spec->annotations.erase(key);
    if (!marked) spec->annotations[key] = v;
  }
  if (!spec->process) spec->process.emplace();
  // "PATH=/bin" gives "PATH". Without a '=' find returns npos, and the whole string is the name.
  auto env_name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (const auto& kv : adj.env()) {
    auto [key, marked] = api::IsMarkedForRemoval(kv.key());
    // Removing first avoids a duplicate variable: with PATH=/bin in the spec, an adjustment of
    // PATH to /usr/bin leaves just PATH=/usr/bin, now at the end of the list.
    RemoveWhere(&spec->process->env, key, env_name);
    if (!marked) spec->process->env.push_back(key + "=" + kv.value());
  }
  for (const auto& m : adj.mounts()) {
    auto [dest, marked] = api::IsMarkedForRemoval(m.destination());
    // The destination identifies a mount. A replaced mount also moves to the end, behind the
    // mounts that were kept.
    RemoveWhere(&spec->mounts, dest, [](const oci::Mount& x) { return x.destination; });
    if (!marked) spec->mounts.push_back(api::ToOCI(m));
  }
  // Arguments are replaced as a whole, never merged. An empty list means no change.
  if (!adj.args().empty()) spec->process->args.assign(adj.args().begin(), adj.args().end());
  if (adj.has_linux() && adj.linux().has_resources()) {
    auto r = api::ToOCI(&adj.linux().resources());
    if (!spec->linux) spec->linux.emplace();
    auto& res = spec->linux->resources;
    if (!res) res.emplace();
    // Only values that are set are copied, so an adjustment with just a memory limit leaves the
    // spec's CPU shares as they were. A missing section is created first.
    if (r->memory && r->memory->limit) {
      if (!res->memory) res->memory.emplace();
      res->memory->limit = r->memory->limit;
    }
    if (r->cpu && r->cpu->shares) {
      if (!res->cpu) res->cpu.emplace();
      res->cpu->shares = r->cpu->shares;
    }
    if (r->pids) res->pids = r->pids;
  }
}

Manager::Manager(std::string socket, std::string run_dir, std::string rootfs)
    : socket_(std::move(socket)), run_dir_(std::move(run_dir)), rootfs_(std::move(rootfs)) {
  auto conn = grpcstub::Dial("unix://" + socket_);
  clients_ = std::make_unique<Clients>();
  clients_->containers = containers::NewContainersClient(conn);
  clients_->tasks = tasks::NewTasksClient(conn);
  clients_->events = services::events::v1::NewEventsClient(conn);
}

Manager::~Manager() { Close(); }

Result<void> Manager::Open(const internalplexa::Config& cfg, internalplexa::WarningEmitter emit,
                           std::vector<plexa::adaptation::Option> extra) {
  // shared_from_this needs the Manager to be owned by a shared_ptr already; otherwise it throws.
  // The domain is registered before the engine is made and started, so it can be found from the
  // engine's first use on. If New fails, the registration stays until Close.
  internalplexa::RegisterDomain(shared_from_this());
  api_ = HB_TRY(internalplexa::Local::New(cfg, std::move(emit), std::move(extra)));
  // Started before the first event, as a container manager must.
  return api_->Start();
}

// Call it after Open, because the thread reaches api_ through NotifyExit, and only once before
// Close, because assigning to a joinable std::thread terminates the process.
Result<void> Manager::WatchExits() {
  auto [ctx, cancel] = Context().WithCancel();
  services::events::v1::SubscribeRequest req;
  req.add_filters("topic==\"/tasks/exit\"");
  auto stream = HB_TRY(clients_->events->Subscribe(ctx, req));
  // Kept for Close: cancelling this context is what ends the blocking Recv in the thread.
  stop_watch_ = cancel;
  watcher_ = std::thread([this, stream = std::move(stream)] {
    while (true) {
      auto env = stream->Recv();
      // No event means that the stream has ended, by the cancel or by an error. Either way the
      // thread finishes.
      if (!env) return;
      if (env->namespace_() != GetName()) continue;
      hullbay::events::TaskExit exit;
      if (!exit.ParseFromString(env->event().value())) continue;
      // The init process's exit: its ID is the container's.
      if (exit.id() != exit.container_id()) continue;
      // NotifyExit would add an empty entry for an unknown ID, so only containers in the map are
      // passed on. The lock is dropped before the call because NotifyExit takes it again.
      bool known;
      {
        std::lock_guard l(mu_);
        known = ctrs_.contains(exit.container_id());
      }
      if (known) NotifyExit(exit.container_id());
    }
  });
  return Ok();
}

// The order matters: the cancel wakes the watcher, the join waits for a notification in progress,
// and only then is api_ stopped, which that notification may still be using.
void Manager::Close() {
  stop_watch_();
  if (watcher_.joinable()) watcher_.join();
  if (api_) api_->Stop();
  internalplexa::UnregisterDomain(GetName());
}

// Returns a record built under the lock, so callers can pass it to api_ without holding mu_. An
// unknown ID gives an empty pod, not an error.
internalplexa::RecordPodSandbox Manager::PodOf(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = pods_.find(id);
  return internalplexa::RecordPodSandbox(GetName(), it == pods_.end() ? v1::PodSandbox() : it->second);
}

internalplexa::RecordContainer Manager::CtrOf(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = ctrs_.find(id);
  return internalplexa::RecordContainer(GetName(), it == ctrs_.end() ? v1::Container() : it->second.rec);
}

// Unlike CtrOf, this throws std::out_of_range for an unknown ID.
oci::Spec Manager::SpecOf(const std::string& id) {
  std::lock_guard l(mu_);
  return ctrs_.at(id).spec;
}

Result<void> Manager::RunPod(const std::string& pod_id, std::map<std::string, std::string> annotations) {
  v1::PodSandbox p;
  p.set_id(pod_id);
  p.set_name(pod_id);
  p.set_namespace_(GetName());
  for (auto& [k, v] : annotations) (*p.mutable_annotations())[k] = v;
  {
    std::lock_guard l(mu_);
    // Stored before the event, since PodOf below reads it back from the map. It stays there even
    // if the event fails.
    pods_[pod_id] = p;
  }
  return api_->RunPodSandbox(Context(), PodOf(pod_id));
}

Result<void> Manager::StopPod(const std::string& pod_id) { return api_->StopPodSandbox(Context(), PodOf(pod_id)); }

// The container record has to exist before the task, which refers to it by ID. If creating the
// task fails, the record stays with the daemon.
Result<void> Manager::CreateRecordAndTask(const std::string& id, const oci::Spec& spec) {
  Context ctx = namespaces::WithNamespace(Context(), GetName());
  containers::CreateContainerRequest cr;
  auto* c = cr.mutable_container();
  c->set_id(id);
  c->mutable_runtime()->set_name("io.hullbay.runc.v2");
  hullbay::runc::v1::Options opts;
  opts.set_root(run_dir_ + "/runc");
  c->mutable_runtime()->mutable_options()->set_type_url("hullbay.runc.v1.Options");
  c->mutable_runtime()->mutable_options()->set_value(opts.SerializeAsString());
  c->mutable_spec()->set_type_url(kSpecType);
  c->mutable_spec()->set_value(HB_TRY(oci::Marshal(spec)));
  HB_CHECK(clients_->containers->Create(ctx, cr));
  tasks::CreateTaskRequest tr;
  tr.set_container_id(id);
  // Both streams go to the same file, so a test finds the container's whole output in one place.
  tr.set_stdout("file://" + OutputOf(id));
  tr.set_stderr("file://" + OutputOf(id));
  auto* m = tr.add_rootfs();
  m->set_type("bind");
  m->set_source(rootfs_);
  m->add_options("rbind");
  m->add_options("ro");
  auto created = HB_TRY(clients_->tasks->Create(ctx, tr));
  // Taken only after the daemon's calls have returned, so a slow call does not block other users
  // of the maps.
  std::lock_guard l(mu_);
  ctrs_[id].rec.set_pid(created.pid());
  return Ok();
}

// Asks the daemon, not ctrs_, so a test can compare what really exists with what the manager
// believes.
Result<std::vector<std::string>> Manager::DaemonContainers() {
  auto list = HB_TRY(clients_->containers->List(namespaces::WithNamespace(Context(), GetName()), {}));
  std::vector<std::string> ids;
  for (const auto& c : list.containers()) ids.push_back(c.id());
  return ids;
}

Result<void> Manager::Create(const std::string& pod_id, const std::string& id, std::vector<std::string> args) {
  testbundle::Options o;
  o.args = std::move(args);
  oci::Spec spec = HB_TRY(testbundle::BundleSpec(o));
  spec.root->path = rootfs_;
  spec.root->readonly = true;
  v1::Container rec;
  rec.set_id(id);
  rec.set_pod_sandbox_id(pod_id);
  rec.set_name(id);
  rec.set_state(v1::CONTAINER_UNKNOWN);
  for (const auto& a : spec.process->args) rec.add_args(a);
  for (const auto& e : spec.process->env) rec.add_env(e);
  {
    std::lock_guard l(mu_);
    // Entered before the event because CtrOf reads it from the map. At this point the state is
    // still unknown; it becomes created once the plug-ins have agreed and their adjustment is in
    // the spec.
    ctrs_[id] = Ctr{rec, spec};
  }
  // Before the record and the task exist: the adjustment shapes the spec.
  auto adj = HB_TRY(api_->CreateContainer(Context(), PodOf(pod_id), CtrOf(id)));
  if (adj) ApplyAdjustment(*adj, &spec);
  {
    std::lock_guard l(mu_);
    ctrs_[id].spec = spec;
    ctrs_[id].rec.set_state(v1::CONTAINER_CREATED);
  }
  HB_CHECK(CreateRecordAndTask(id, spec));
  return api_->PostCreateContainer(Context(), PodOf(pod_id), CtrOf(id));
}

Result<uint32_t> Manager::CreateAndStart(const std::string& pod_id, const std::string& id,
                                         std::vector<std::string> args) {
  HB_CHECK(Create(pod_id, id, std::move(args)));
  // Reported before the task is started, so an error here leaves the task created but not running.
  HB_CHECK(api_->StartContainer(Context(), PodOf(pod_id), CtrOf(id)));
  tasks::StartRequest sr;
  sr.set_container_id(id);
  auto started = HB_TRY(clients_->tasks->Start(namespaces::WithNamespace(Context(), GetName()), sr));
  {
    // State and PID are stored before the event below, so that plug-ins are told of a running
    // container. If that event fails, the caller gets an error although the task runs.
    std::lock_guard l(mu_);
    ctrs_[id].rec.set_state(v1::CONTAINER_RUNNING);
    ctrs_[id].rec.set_pid(started.pid());
  }
  HB_CHECK(api_->PostStartContainer(Context(), PodOf(pod_id), CtrOf(id)));
  return started.pid();
}

Result<void> Manager::Update(const std::string& id, const v1::LinuxResources& resources) {
  auto c = CtrOf(id);
  auto pod = PodOf(c.GetPodSandboxID());
  auto merged = HB_TRY(api_->UpdateContainer(Context(), pod, c, &resources));
  // The plug-ins' merged resources take the place of the caller's. Without a merged result the
  // caller's own are applied.
  HB_CHECK(UpdateTask(namespaces::WithNamespace(Context(), GetName()), id, merged ? *merged : resources));
  return api_->PostUpdateContainer(Context(), pod, c);
}

Result<void> Manager::Stop(const std::string& id) {
  HB_CHECK(Kill(id));
  return ReportStop(id);
}

Result<void> Manager::ReportStop(const std::string& id) {
  auto c = CtrOf(id);
  return api_->StopContainer(Context(), PodOf(c.GetPodSandboxID()), c);
}

// Blocks until the task exits by itself. mu_ is taken only afterwards; held during the wait, it
// would stop every other method that needs the maps.
Result<void> Manager::Wait(const std::string& id) {
  tasks::WaitRequest w;
  w.set_container_id(id);
  HB_CHECK(clients_->tasks->Wait(namespaces::WithNamespace(Context(), GetName()), w));
  std::lock_guard l(mu_);
  ctrs_[id].rec.set_state(v1::CONTAINER_STOPPED);
  return Ok();
}

Result<void> Manager::Kill(const std::string& id) {
  Context ctx = namespaces::WithNamespace(Context(), GetName());
  tasks::KillRequest k;
  k.set_container_id(id);
  k.set_signal(SIGKILL);
  HB_CHECK(clients_->tasks->Kill(ctx, k));
  // Sending the signal does not wait for the exit. Only after this wait is the container really
  // stopped, so that its task can be deleted.
  tasks::WaitRequest w;
  w.set_container_id(id);
  HB_CHECK(clients_->tasks->Wait(ctx, w));
  std::lock_guard l(mu_);
  ctrs_[id].rec.set_state(v1::CONTAINER_STOPPED);
  return Ok();
}

void Manager::NotifyExit(const std::string& id) {
  {
    std::lock_guard l(mu_);
    // Set before CtrOf makes its copy, so the notification carries the stopped state.
    ctrs_[id].rec.set_state(v1::CONTAINER_STOPPED);
  }
  auto c = CtrOf(id);
  api_->NotifyContainerExit(Context(), PodOf(c.GetPodSandboxID()), c);
}

// The task must have exited, and it is deleted before its container record. If either deletion
// fails, the container stays in ctrs_.
Result<void> Manager::Remove(const std::string& id) {
  Context ctx = namespaces::WithNamespace(Context(), GetName());
  tasks::DeleteTaskRequest dt;
  dt.set_container_id(id);
  HB_CHECK(clients_->tasks->Delete(ctx, dt));
  containers::DeleteContainerRequest dc;
  dc.set_id(id);
  HB_CHECK(clients_->containers->Delete(ctx, dc));
  auto c = CtrOf(id);
  auto r = api_->RemoveContainer(Context(), PodOf(c.GetPodSandboxID()), c);
  // The entry goes even if the event returned an error, which is still passed to the caller. It
  // must not go earlier, since CtrOf above needs it.
  std::lock_guard l(mu_);
  ctrs_.erase(id);
  return r;
}

// Returns new objects built under the lock, so the caller can walk the list while the maps change.
std::vector<std::shared_ptr<internalplexa::PodSandbox>> Manager::ListPodSandboxes() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<internalplexa::PodSandbox>> out;
  for (auto& [id, p] : pods_) out.push_back(std::make_shared<internalplexa::RecordPodSandbox>(GetName(), p));
  return out;
}

std::vector<std::shared_ptr<internalplexa::Container>> Manager::ListContainers() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<internalplexa::Container>> out;
  for (auto& [id, c] : ctrs_) out.push_back(std::make_shared<internalplexa::RecordContainer>(GetName(), c.rec));
  return out;
}

// Gives null for an unknown ID, where PodOf gives an empty record.
std::shared_ptr<internalplexa::PodSandbox> Manager::GetPodSandbox(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = pods_.find(id);
  if (it == pods_.end()) return nullptr;
  return std::make_shared<internalplexa::RecordPodSandbox>(GetName(), it->second);
}

std::shared_ptr<internalplexa::Container> Manager::GetContainer(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = ctrs_.find(id);
  if (it == ctrs_.end()) return nullptr;
  return std::make_shared<internalplexa::RecordContainer>(GetName(), it->second.rec);
}

// Sends the resources as serialised OCI data along with their type URL. Update and the plug-ins'
// own requests both end here.
Result<void> Manager::UpdateTask(const Context& ctx, const std::string& id, const v1::LinuxResources& res) {
  auto r = api::ToOCI(&res);
  tasks::UpdateTaskRequest u;
  u.set_container_id(id);
  u.mutable_resources()->set_type_url(kResourcesType);
  u.mutable_resources()->set_value(HB_TRY(oci::Marshal(*r)));
  HB_CHECK(clients_->tasks->Update(ctx, u));
  return Ok();
}

// Uses ctx as it is, without adding the namespace as Update does.
Result<void> Manager::UpdateContainer(const Context& ctx, const v1::ContainerUpdate& u) {
  return UpdateTask(ctx, u.container_id(), u.linux().resources());
}

// The steps build on each other: the task can be deleted only once the wait has seen it exit. The
// daemon's container record and the entry in ctrs_ are left for Remove's part of the work.
Result<void> Manager::EvictContainer(const Context& ctx, const v1::ContainerEviction& e) {
  tasks::KillRequest k;
  k.set_container_id(e.container_id());
  k.set_signal(SIGKILL);
  HB_CHECK(clients_->tasks->Kill(ctx, k));
  tasks::WaitRequest w;
  w.set_container_id(e.container_id());
  HB_CHECK(clients_->tasks->Wait(ctx, w));
  tasks::DeleteTaskRequest dt;
  dt.set_container_id(e.container_id());
  HB_CHECK(clients_->tasks->Delete(ctx, dt));
  return Ok();
}

}  // namespace hullbay::plexatest
