#include "cmd/hullbay-shim-runc-v2/task/service.h"

#include "cmd/hullbay-shim-runc-v2/runc/platform.h"

#include <unistd.h>

#include <fmt/format.h>

#include "anykind/anykind.h"
#include "api/types/timestamp.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "cgroups/cgroups.h"
#include "core/runtime/topic.h"
#include "events/task.pb.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "internal/cleanup/cleanup.h"
#include "log/log.h"
#include "pkg/shim/address.h"
#include "pkg/shim/socket.h"
#include "pkg/sys/oom.h"
#include "pkg/sync/pool.h"
#include "pkg/sys/reaper/reaper.h"
#include "runcdriver/runc.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::runcshim::task {
namespace {

using faultset::Wrap;
using google::protobuf::Empty;

Error Conv(const Error& e) { return errgrpc::ToGRPC(e); }

template <typename T>
std::shared_ptr<T> Make() {
  return std::make_shared<T>();
}

hullbay::v1::types::Status StatusOf(const std::string& s) {
  if (s == "created") return static_cast<hullbay::v1::types::Status>(1);
  if (s == "running") return static_cast<hullbay::v1::types::Status>(2);
  if (s == "stopped") return static_cast<hullbay::v1::types::Status>(3);
  if (s == "paused") return static_cast<hullbay::v1::types::Status>(4);
  if (s == "pausing") return static_cast<hullbay::v1::types::Status>(5);
  return static_cast<hullbay::v1::types::Status>(0);
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(const Context& ctx, std::shared_ptr<shim::Publisher> publisher,
                                              std::shared_ptr<shutdown::Service> sd) {
  auto s = std::shared_ptr<Service>(new Service(ctx, std::move(publisher), std::move(sd)));
  if (cgroups::Mode() != cgroups::CgroupMode::kUnified) {
    s->cg1oom_ = HB_TRY(oom::v1::New(s->publisher_));
  }
  s->cg2oom_ = oom::New();
  s->ec_ = reaper::Default().Subscribe();
  s->exits_thread_ = std::thread([s = s.get()] { s->ProcessExits(); });
  runcdriver::SetMonitor(&reaper::Default());
  auto platform = runc::NewPlatform();
  if (!platform) return Fail(Wrap(platform.error(), "failed to initialized platform behavior"));
  s->platform_ = *platform;
  // The console loop and its epoll instance end with the shim.
  s->shutdown_->RegisterCallback([p = s->platform_](const Context&) { return p->Close(); });
  // The shim exits once the shutdown callbacks have returned: the events
  // still queued (a task's "/tasks/delete" just before the Shutdown call)
  // must be forwarded by then, or they are lost.
  // Bounded below the 5 s the shim gives its callbacks: a daemon that does
  // not take them costs the events, not a failed exit.
  s->shutdown_->RegisterCallback([s = s.get()](const Context& c) -> Result<void> {
    // Closed first: a forwarder that finds the queue closed and empty is the
    // last (even when nothing was queued).
    s->events_.Close();
    s->StartForwarder();
    auto [wctx, cancel] = c.WithTimeout(std::chrono::seconds(3));
    auto f = s->forwarded_.Wait(wctx);
    cancel();
    if (!f) log::G(c).WithError(f.error()).Warn("events not forwarded before shutdown");
    return Ok();
  });
  if (auto addr = shim::ReadAddress("address"); addr) s->address_ = *addr;
  return s;
}

Service::Service(const Context& ctx, std::shared_ptr<shim::Publisher> publisher, std::shared_ptr<shutdown::Service> sd)
    : ctx_(ctx), publisher_(std::move(publisher)), shutdown_(std::move(sd)) {}

Service::~Service() {
  // The service lives for the life of the shim (the shim never destroys its
  // plug-ins); its threads end with it.
  if (exits_thread_.joinable()) exits_thread_.detach();
}

Result<void> Service::RegisterFERROW(ferrow::Server& server) {
  taskapi::RegisterFERROWTaskService(server, shared_from_this());
  return Ok();
}

Result<Service::ContainerPtr> Service::GetContainer(const Context& ctx, const std::string& id) {
  ContainerPtr c;
  std::shared_ptr<sync::OneShot<bool>> settling;
  {
    std::lock_guard l(mu_);
    auto it = containers_.find(id);
    if (it == containers_.end()) return Fail(errgrpc::ToGRPCf(faultset::ErrNotFound(), "container not created"));
    c = it->second;
    if (auto s = settling_.find(c.get()); s != settling_.end()) settling = s->second;
  }
  if (settling) {
    if (auto w = settling->Wait(ctx); !w) return Fail(Conv(w.error()));
  }
  return c;
}

void Service::StartForwarder() {
  {
    std::lock_guard l(forward_mu_);
    if (forwarding_) return;
    forwarding_ = true;
  }
  sync::Pool::Shared().SubmitOrRun([this] { Forward(); });
}

void Service::Send(std::shared_ptr<google::protobuf::Message> ev) {
  Event e{runtime::GetTopic(*ev), std::move(ev)};
  // Wait while the queue is full, but never past the shutdown. A full queue
  // has its forwarder running: the one started after the push that filled
  // it, at the latest.
  if (shutdown_->Done().Err()) return;
  if (events_.Push(shutdown_->Done(), std::move(e))) StartForwarder();
}

std::shared_ptr<Service::StartRegistration> Service::PreStart(const ContainerPtr& c) {
  auto reg = std::make_shared<StartRegistration>();
  reg->collection = std::make_shared<ExitCollection>();
  exit_subscribers_.insert(reg->collection);
  if (c) {
    int pid = c->Pid();
    if (auto it = running_.find(pid); it != running_.end()) {
      auto& list = it->second;
      std::erase_if(list, [&](const ContainerProcess& cp) { return cp.container == c; });
      if (list.empty()) running_.erase(it);
    }
  }
  return reg;
}

void Service::Started(const std::shared_ptr<StartRegistration>& reg, const ContainerPtr& c, const ProcessPtr& p) {
  int pid = p ? p->Pid() : 0;
  std::vector<Exit> early;
  {
    std::unique_lock l(lifecycle_mu_);
    if (auto it = reg->collection->find(pid); it != reg->collection->end()) early = it->second;
    exit_subscribers_.erase(reg->collection);
    reg->forgotten = true;
    if (pid != 0 && early.empty()) {
      running_[pid].push_back(ContainerProcess{c, p});
      return;
    }
  }
  for (const auto& e : early) HandleProcessExit(e, c, p);
}

void Service::CleanupStart(const std::shared_ptr<StartRegistration>& reg) {
  std::lock_guard l(lifecycle_mu_);
  if (reg->forgotten) return;
  exit_subscribers_.erase(reg->collection);
  reg->forgotten = true;
}

Result<taskapi::CreateTaskResponse> Service::Create(const Context& ctx, const taskapi::CreateTaskRequest& req) {
  {
    std::lock_guard l(mu_);
    ++creating_;
  }
  // Left after the container is stored, or after a failed create removed
  // what it made.
  cleanup::Deferred running([this] {
    std::lock_guard l(mu_);
    if (--creating_ == 0) creates_done_.notify_all();
  });
  std::shared_ptr<StartRegistration> reg;
  {
    std::lock_guard l(lifecycle_mu_);
    reg = PreStart(nullptr);
  }
  struct Cleanup {
    Service* s;
    std::shared_ptr<StartRegistration> reg;
    ~Cleanup() {
      if (reg) s->CleanupStart(reg);
    }
  } cleanup{this, reg};
  // The set-up after the answer loads the init's cgroup, and the task's
  // start waits for it: what that load needs of the host is read while
  // runc create runs.
  auto prefetch = runc::CgroupPrefetch::Start();
  auto c = HB_TRY(runc::NewContainer(ctx, platform_, req));
  auto ev = Make<events::TaskCreate>();
  ev->set_container_id(req.id());
  ev->set_bundle(req.bundle());
  *ev->mutable_rootfs() = req.rootfs();
  ev->mutable_io()->set_stdin(req.stdin());
  ev->mutable_io()->set_stdout(req.stdout());
  ev->mutable_io()->set_stderr(req.stderr());
  ev->mutable_io()->set_terminal(req.terminal());
  ev->set_checkpoint(req.checkpoint());
  ev->set_pid(static_cast<uint32_t>(c->Pid()));
  // The answer needs only the pid. The rest (the event, the cgroup, its OOM
  // watch, the exit registration: about a millisecond of reading and
  // writing cgroup files) runs after it, in the same order, while the
  // daemon goes on; every request for this container but Connect waits for
  // it (GetContainer), so none sees it half done and the process never runs
  // before its OOM watch exists.
  auto settled = std::make_shared<sync::OneShot<bool>>();
  {
    std::lock_guard l(mu_);
    containers_[req.id()] = c;
    settling_[c.get()] = settled;
  }
  Context dctx = ctx.WithoutCancel();
  auto rest = [self = shared_from_this(), c, reg, ev, settled, dctx, prefetch]() mutable {
    self->SetUpCreated(dctx, c, reg, std::move(ev), prefetch.get());
    {
      std::lock_guard l(self->mu_);
      self->settling_.erase(c.get());
    }
    settled->Set(true);
    // Decided now, while the task is still being started, rather than when
    // its init exits and a Wait waits for the exit's handling.
    (void)c->KillAllOnExit(dctx);
  };
  cleanup.reg = nullptr;  // the set-up calls the started callback
  // With no thread to be had: before the answer, as the set-up ever was.
  sync::Pool::Shared().SubmitOrRun(std::move(rest));
  taskapi::CreateTaskResponse resp;
  resp.set_pid(static_cast<uint32_t>(c->Pid()));
  return resp;
}

void Service::SetUpCreated(const Context& ctx, const ContainerPtr& c, const std::shared_ptr<StartRegistration>& reg,
                           std::shared_ptr<google::protobuf::Message> ev, const runc::CgroupPrefetch* prefetch) {
  Send(std::move(ev));
  c->LoadCgroup(ctx, prefetch);
  auto cg = c->GetCgroup();
  if (auto* m = std::get_if<cgroups::cgroup2::Manager>(&cg)) {
    auto all = m->RootControllers();
    if (!all) {
      log::G(ctx).WithError(all.error()).Error("failed to get root controllers");
    } else if (auto t = m->ToggleControllers(*all, cgroups::cgroup2::ControllerToggle::kEnable); !t) {
      auto e = log::G(ctx).WithError(t.error());
      std::string list;
      for (const auto& s : *all) list += (list.empty() ? "" : " ") + s;
      if (sys::RunningInUserNS()) {
        e.Debugf("failed to enable controllers ([{}])", list);
      } else {
        e.Errorf("failed to enable controllers ([{}])", list);
      }
    }
    if (auto w = cg2oom_->Add(c->ID, c->Pid(), [this](const std::string& id) { OOMEvent(id); }); !w) {
      log::G(ctx).WithField("container_id", c->ID).WithError(w.error()).Error("failed to watch oom events");
    }
  } else if (auto* v1 = std::get_if<std::shared_ptr<cgroups::cgroup1::Cgroup>>(&cg); v1 && cg1oom_) {
    if (auto a = cg1oom_->Add(c->ID, *v1); !a) log::G(ctx).WithError(a.error()).Error("add cg to OOM monitor");
    std::call_once(cg1oom_once_, [this] { std::thread([ep = cg1oom_.get(), c = ctx_] { ep->Run(c); }).detach(); });
  }
  Started(reg, c, c->Init());
  CleanupStart(reg);
}

Result<taskapi::StartResponse> Service::Start(const Context& ctx, const taskapi::StartRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  std::shared_ptr<StartRegistration> reg;
  {
    std::lock_guard l(lifecycle_mu_);
    if (!req.exec_id().empty()) {
      if (container_init_exit_.contains(c.get())) {
        return Fail(errgrpc::ToGRPC(Wrap(faultset::ErrFailedPrecondition(),
                                         fmt::format("container {} init process is not running", req.id()))));
      }
      running_execs_[c.get()]++;
      reg = PreStart(nullptr);
    } else {
      reg = PreStart(c);
    }
  }
  struct Cleanup {
    Service* s;
    std::shared_ptr<StartRegistration> reg;
    ~Cleanup() { s->CleanupStart(reg); }
  } cleanup{this, reg};
  auto [p, err] = c->Start(ctx, req);
  if (err) {
    if (!req.exec_id().empty()) {
      std::lock_guard l(lifecycle_mu_);
      int n = --running_execs_[c.get()];
      if (auto it = exec_count_subs_.find(c.get()); it != exec_count_subs_.end()) (void)it->second->TryPush(n);
    }
    Started(reg, c, p);
    return Fail(Conv(err));
  }
  if (!req.exec_id().empty()) {
    auto ev = Make<events::TaskExecStarted>();
    ev->set_container_id(req.id());
    ev->set_exec_id(req.exec_id());
    ev->set_pid(static_cast<uint32_t>(p->Pid()));
    Send(ev);
  } else {
    auto ev = Make<events::TaskStart>();
    ev->set_container_id(req.id());
    ev->set_pid(static_cast<uint32_t>(p->Pid()));
    Send(ev);
  }
  Started(reg, c, p);
  taskapi::StartResponse resp;
  resp.set_pid(static_cast<uint32_t>(p->Pid()));
  return resp;
}

Result<taskapi::DeleteResponse> Service::Delete(const Context& ctx, const taskapi::DeleteRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  auto [p, err] = c->Delete(ctx, req);
  if (err) return Fail(Conv(err));
  if (req.exec_id().empty()) {
    {
      // The init's exit event goes out before its delete event.
      // Registered before the lock is taken: a context already done runs the
      // callback at once, and the callback takes the lock.
      auto reg = ctx.OnDone([this] {
        std::lock_guard g(lifecycle_mu_);
        exit_queued_.notify_all();
      });
      std::unique_lock l(lifecycle_mu_);
      exit_queued_.wait(l, [&] { return !exit_pending_.contains(c.get()) || ctx.Err(); });
    }
    {
      std::lock_guard l(mu_);
      containers_.erase(req.id());
    }
    auto ev = Make<events::TaskDelete>();
    ev->set_container_id(req.id());
    ev->set_pid(static_cast<uint32_t>(p->Pid()));
    ev->set_exit_status(static_cast<uint32_t>(p->ExitStatus()));
    types::ToProto(p->ExitedAt(), ev->mutable_exited_at());
    Send(ev);
    std::lock_guard l(lifecycle_mu_);
    container_init_exit_.erase(c.get());
  }
  taskapi::DeleteResponse resp;
  resp.set_pid(static_cast<uint32_t>(p->Pid()));
  resp.set_exit_status(static_cast<uint32_t>(p->ExitStatus()));
  types::ToProto(p->ExitedAt(), resp.mutable_exited_at());
  return resp;
}

Result<google::protobuf::Empty> Service::Exec(const Context& ctx, const taskapi::ExecProcessRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  auto [release, ok] = c->ReserveProcess(req.exec_id());
  if (!ok) return Fail(errgrpc::ToGRPCf(faultset::ErrAlreadyExists(), "id {}", req.exec_id()));
  auto p = c->Exec(ctx, req);
  if (!p) {
    release();
    return Fail(Conv(p.error()));
  }
  auto ev = Make<events::TaskExecAdded>();
  ev->set_container_id(req.id());
  ev->set_exec_id((*p)->ID());
  Send(ev);
  return Empty();
}

Result<taskapi::StateResponse> Service::State(const Context& ctx, const taskapi::StateRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  auto p = c->Process(req.exec_id());
  if (!p) return Fail(Conv(p.error()));
  auto st = HB_TRY((*p)->Status(ctx));
  auto io = (*p)->Stdio();
  taskapi::StateResponse resp;
  resp.set_id((*p)->ID());
  resp.set_bundle(c->Bundle);
  resp.set_pid(static_cast<uint32_t>((*p)->Pid()));
  resp.set_status(StatusOf(st));
  resp.set_stdin(io.Stdin);
  resp.set_stdout(io.Stdout);
  resp.set_stderr(io.Stderr);
  resp.set_terminal(io.Terminal);
  resp.set_exit_status(static_cast<uint32_t>((*p)->ExitStatus()));
  types::ToProto((*p)->ExitedAt(), resp.mutable_exited_at());
  return resp;
}

Result<google::protobuf::Empty> Service::Pause(const Context& ctx, const taskapi::PauseRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  if (auto r = c->Pause(ctx); !r) return Fail(Conv(r.error()));
  auto ev = Make<events::TaskPaused>();
  ev->set_container_id(req.id());
  Send(ev);
  return Empty();
}

Result<google::protobuf::Empty> Service::Resume(const Context& ctx, const taskapi::ResumeRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  if (auto r = c->Resume(ctx); !r) return Fail(Conv(r.error()));
  auto ev = Make<events::TaskResumed>();
  ev->set_container_id(req.id());
  Send(ev);
  return Empty();
}

Result<google::protobuf::Empty> Service::Kill(const Context& ctx, const taskapi::KillRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  if (auto r = c->Kill(ctx, req); !r) return Fail(Conv(r.error()));
  return Empty();
}

Result<taskapi::PidsResponse> Service::Pids(const Context& ctx, const taskapi::PidsRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  auto init = c->Process("");
  if (!init) return Fail(Conv(init.error()));
  auto* ip = dynamic_cast<process::Init*>(init->get());
  if (!ip) return Fail(Conv(faultset::ErrNotFound()));
  auto pids = ip->Runtime()->Ps(ctx, req.id());
  if (!pids) return Fail(Conv(pids.error()));
  auto execs = c->ExecdProcesses();
  taskapi::PidsResponse resp;
  for (int pid : *pids) {
    auto* info = resp.add_processes();
    info->set_pid(static_cast<uint32_t>(pid));
    for (const auto& e : execs) {
      if (e->Pid() != pid) continue;
      hullbay::runc::v1::ProcessDetails d;
      d.set_exec_id(e->ID());
      if (auto m = anykind::MarshalAnyToProto(d, info->mutable_info()); !m) {
        return Fail(Wrap(m.error(), fmt::format("failed to marshal process {} info", pid)));
      }
      break;
    }
  }
  return resp;
}

Result<google::protobuf::Empty> Service::CloseIO(const Context& ctx, const taskapi::CloseIORequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  HB_CHECK(c->CloseIO(ctx, req));
  return Empty();
}

Result<google::protobuf::Empty> Service::Checkpoint(const Context& ctx, const taskapi::CheckpointTaskRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  if (auto r = c->Checkpoint(ctx, req); !r) return Fail(Conv(r.error()));
  return Empty();
}

Result<google::protobuf::Empty> Service::Update(const Context& ctx, const taskapi::UpdateTaskRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  if (auto r = c->Update(ctx, req); !r) return Fail(Conv(r.error()));
  return Empty();
}

Result<google::protobuf::Empty> Service::ResizePty(const Context& ctx, const taskapi::ResizePtyRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  if (auto r = c->ResizePty(ctx, req); !r) return Fail(Conv(r.error()));
  return Empty();
}

Result<taskapi::WaitResponse> Service::Wait(const Context& ctx, const taskapi::WaitRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  auto p = c->Process(req.exec_id());
  if (!p) return Fail(Conv(p.error()));
  if (auto w = (*p)->Wait(ctx); !w) return Fail(Conv(w.error()));
  taskapi::WaitResponse resp;
  resp.set_exit_status(static_cast<uint32_t>((*p)->ExitStatus()));
  types::ToProto((*p)->ExitedAt(), resp.mutable_exited_at());
  return resp;
}

Result<taskapi::StatsResponse> Service::Stats(const Context& ctx, const taskapi::StatsRequest& req) {
  auto c = HB_TRY(GetContainer(ctx, req.id()));
  auto cg = c->GetCgroup();
  taskapi::StatsResponse resp;
  if (auto* m = std::get_if<cgroups::cgroup2::Manager>(&cg)) {
    auto stats = HB_TRY(m->Stat());
    HB_CHECK(anykind::MarshalAnyToProto(*stats, resp.mutable_stats()));
  } else if (auto* v1 = std::get_if<std::shared_ptr<cgroups::cgroup1::Cgroup>>(&cg)) {
    auto stats = HB_TRY((*v1)->Stat({cgroups::cgroup1::IgnoreNotExist}));
    HB_CHECK(anykind::MarshalAnyToProto(*stats, resp.mutable_stats()));
  } else {
    return Fail(errgrpc::ToGRPCf(faultset::ErrNotFound(), "cgroup does not exist"));
  }
  return resp;
}

Result<taskapi::ConnectResponse> Service::Connect(const Context&, const taskapi::ConnectRequest& req) {
  taskapi::ConnectResponse resp;
  resp.set_shim_pid(static_cast<uint32_t>(::getpid()));
  std::lock_guard l(mu_);
  if (auto it = containers_.find(req.id()); it != containers_.end()) {
    resp.set_task_pid(static_cast<uint32_t>(it->second->Pid()));
  }
  return resp;
}

Result<google::protobuf::Empty> Service::Shutdown(const Context& ctx, const taskapi::ShutdownRequest&) {
  // A create still running decides first: one that succeeds keeps the shim,
  // one that fails (a daemon that died mid-create is asked by its successor
  // to stop this shim while the create still cleans up after runc) must
  // finish removing the container's cgroups and init before the shim exits.
  // Registered before the lock is taken: a context already done runs the
  // callback at once, and the callback takes the lock.
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    creates_done_.notify_all();
  });
  std::unique_lock l(mu_);
  creates_done_.wait(l, [&] { return creating_ == 0 || ctx.Err(); });
  if (creating_ != 0) {
    return Fail(Conv(Wrap(ctx.Err(), "shutdown while a task create is still running")));
  }
  if (!containers_.empty()) return Empty();
  // The socket goes before the answer: once the caller has it, it may start
  // the next task of this ID, whose shim must find the address free rather
  // than this one still listening there on its way out.
  // The socket served is the one claimed when serving began (an inherited
  // listener); a bundle's "address" file, from older daemons, names it too.
  if (!address_.empty()) {
    if (auto r = shim::RemoveSocket(address_); !r) log::G(ctx_).WithError(r.error()).Warn("remove shim socket");
  }
  if (auto r = shim::RemoveClaimedSockets(); !r) log::G(ctx_).WithError(r.error()).Warn("remove shim socket");
  shutdown_->Shutdown();
  return Empty();
}

// ---- exits and events --------------------------------------------------------

void Service::ProcessExits() {
  while (true) {
    auto e = ec_->Pop();
    if (!e) return;
    std::vector<ContainerProcess> cps;
    {
      std::lock_guard l(lifecycle_mu_);
      for (auto& sub : exit_subscribers_) (*sub)[e->pid].push_back(*e);
      if (auto it = running_.find(e->pid); it != running_.end()) {
        cps = std::move(it->second);
        running_.erase(it);
      }
      for (const auto& cp : cps) {
        if (dynamic_cast<process::Init*>(cp.process.get())) {
          container_init_exit_[cp.container.get()] = *e;
          exit_pending_.insert(cp.container.get());
        }
      }
    }
    for (const auto& cp : cps) {
      if (auto init = std::dynamic_pointer_cast<process::Init>(cp.process)) {
        HandleInitExit(*e, cp.container, init);
      } else {
        HandleProcessExit(*e, cp.container, cp.process);
      }
    }
  }
}

void Service::HandleInitExit(const Exit& e, const ContainerPtr& c, const std::shared_ptr<process::Init>& p) {
  if (c->KillAllOnExit(ctx_)) {
    if (auto r = p->KillAll(ctx_); !r) {
      log::G(ctx_).WithField("id", p->ID()).WithError(r.error()).Error("failed to kill init's children");
    }
  }
  std::unique_lock l(lifecycle_mu_);
  int n = running_execs_[c.get()];
  if (n == 0) {
    running_execs_.erase(c.get());
    l.unlock();
    HandleProcessExit(e, c, p);
    return;
  }
  auto q = std::make_shared<sync::Queue<int>>(static_cast<size_t>(n));
  exec_count_subs_[c.get()] = q;
  l.unlock();
  std::thread([this, e, c, p, q] {
    while (true) {
      auto v = q->Pop();
      if (!v || *v <= 0) break;
    }
    HandleProcessExit(e, c, p);
    std::lock_guard g(lifecycle_mu_);
    exec_count_subs_.erase(c.get());
    running_execs_.erase(c.get());
  }).detach();
}

void Service::HandleProcessExit(const Exit& e, const ContainerPtr& c, const ProcessPtr& p) {
  p->SetExited(e.status);
  bool init = dynamic_cast<process::Init*>(p.get()) != nullptr;
  if (init) {
    if (auto w = runc::WriteExitStatus(c->Bundle, p->ExitedAt(), e.pid, e.status); !w) {
      log::G(ctx_).WithField("container_id", c->ID).WithError(w.error()).Error("failed to store exit status in bundle");
    }
    auto cg = c->GetCgroup();
    if (!std::holds_alternative<cgroups::cgroup2::Manager>(cg)) {
    } else if (auto st = cg2oom_->Stop(c->ID); !st) {
      log::G(ctx_).WithField("container_id", c->ID).WithError(st.error()).Error("failed to stop oom event watcher");
    }
  }
  auto ev = Make<events::TaskExit>();
  ev->set_container_id(c->ID);
  ev->set_id(p->ID());
  ev->set_pid(static_cast<uint32_t>(e.pid));
  ev->set_exit_status(static_cast<uint32_t>(e.status));
  types::ToProto(p->ExitedAt(), ev->mutable_exited_at());
  Send(ev);
  if (init) {
    std::lock_guard l(lifecycle_mu_);
    exit_pending_.erase(c.get());
    exit_queued_.notify_all();
  }
  if (!init) {
    std::lock_guard l(lifecycle_mu_);
    int n = --running_execs_[c.get()];
    if (auto it = exec_count_subs_.find(c.get()); it != exec_count_subs_.end()) (void)it->second->TryPush(n);
  }
}

void Service::OOMEvent(const std::string& id) {
  events::TaskOOM ev;
  ev.set_container_id(id);
  if (auto r = publisher_->Publish(ctx_, "/tasks/oom", ev); !r) log::G(ctx_).WithError(r.error()).Error("post event");
}

void Service::Forward() {
  Context keep = ctx_.WithoutCancel();
  auto publish = [&](const Event& ev) {
    if (auto r = publisher_->Publish(keep, ev.topic, *ev.msg); !r) {
      log::G(keep).WithError(r.error()).Error("post event");
    }
  };
  while (true) {
    while (auto ev = events_.TryPop()) publish(*ev);
    // Ends only with the queue empty under forward_mu_: an event pushed
    // after that finds no forwarder and starts one.
    std::lock_guard l(forward_mu_);
    if (events_.Size() != 0) continue;
    forwarding_ = false;
    if (!events_.Closed()) return;
    break;
  }
  // The shutdown's: every queued event was published.
  (void)publisher_->Close();
  forwarded_.Set(true);
}

}  // namespace hullbay::runcshim::task
