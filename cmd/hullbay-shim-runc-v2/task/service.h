// The runc shim's task service: answers the daemon's task API v3 for every
// container this shim process serves, and turns the child reaper's exits
// into task exits in the right order (an init's exit waits for its exec
// processes; everything left of a container whose init died is killed).
//
// Events go through a queue of 128 to a forwarder that publishes them to
// the daemon, in order; OOM events bypass the queue. The forwarder runs on
// the shared pool while events are queued and ends when the queue is empty,
// so a sleeping shim keeps no thread for it; the v1 OOM watcher's loop
// starts when first needed, not before the shim serves.
//
// Locks: mu_ guards containers_; lifecycle_mu_ guards the exit bookkeeping.
// They are never held together. A container's own lock may be taken under
// lifecycle_mu_ (reading an init's pid), never the other way round.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cmd/hullbay-shim-runc-v2/process/process.h"
#include "cmd/hullbay-shim-runc-v2/runc/container.h"
#include "core/server/service.h"
#include "internal/oom/oom.h"
#include "pkg/oom/v1/v1.h"
#include "pkg/shim/publisher.h"
#include "pkg/shutdown/shutdown.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/queue.h"
#include "plugin/plugin.h"
#include "runcdriver/monitor.h"
#include "runtime/task/v3/shim.ferrow.pb.h"

namespace hullbay::runcshim::task {

namespace taskapi = ::hullbay::task::v3;
using Exit = runcdriver::Exit;

class Service final : public taskapi::FERROWTaskService,
                      public plugin::Instance,
                      public server::FERROWService,
                      public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> New(const Context& ctx, std::shared_ptr<shim::Publisher> publisher,
                                              std::shared_ptr<shutdown::Service> sd);
  ~Service() override;

  Result<void> RegisterFERROW(ferrow::Server& server) override;

  // The console platform handed to every container (for tests).
  const std::shared_ptr<stdio::Platform>& PlatformForTest() const { return platform_; }

  Result<taskapi::StateResponse> State(const Context& ctx, const taskapi::StateRequest& req) override;
  Result<taskapi::CreateTaskResponse> Create(const Context& ctx, const taskapi::CreateTaskRequest& req) override;
  Result<taskapi::StartResponse> Start(const Context& ctx, const taskapi::StartRequest& req) override;
  Result<taskapi::DeleteResponse> Delete(const Context& ctx, const taskapi::DeleteRequest& req) override;
  Result<taskapi::PidsResponse> Pids(const Context& ctx, const taskapi::PidsRequest& req) override;
  Result<google::protobuf::Empty> Pause(const Context& ctx, const taskapi::PauseRequest& req) override;
  Result<google::protobuf::Empty> Resume(const Context& ctx, const taskapi::ResumeRequest& req) override;
  Result<google::protobuf::Empty> Checkpoint(const Context& ctx, const taskapi::CheckpointTaskRequest& req) override;
  Result<google::protobuf::Empty> Kill(const Context& ctx, const taskapi::KillRequest& req) override;
  Result<google::protobuf::Empty> Exec(const Context& ctx, const taskapi::ExecProcessRequest& req) override;
  Result<google::protobuf::Empty> ResizePty(const Context& ctx, const taskapi::ResizePtyRequest& req) override;
  Result<google::protobuf::Empty> CloseIO(const Context& ctx, const taskapi::CloseIORequest& req) override;
  Result<google::protobuf::Empty> Update(const Context& ctx, const taskapi::UpdateTaskRequest& req) override;
  Result<taskapi::WaitResponse> Wait(const Context& ctx, const taskapi::WaitRequest& req) override;
  Result<taskapi::StatsResponse> Stats(const Context& ctx, const taskapi::StatsRequest& req) override;
  Result<taskapi::ConnectResponse> Connect(const Context& ctx, const taskapi::ConnectRequest& req) override;
  Result<google::protobuf::Empty> Shutdown(const Context& ctx, const taskapi::ShutdownRequest& req) override;

 private:
  using ContainerPtr = std::shared_ptr<runc::Container>;
  using ProcessPtr = std::shared_ptr<process::Process>;
  struct ContainerProcess {
    ContainerPtr container;
    ProcessPtr process;
  };
  // Exits seen while one start is in progress, by pid.
  using ExitCollection = std::map<int, std::vector<Exit>>;
  struct StartRegistration {
    std::shared_ptr<ExitCollection> collection;
    bool forgotten = false;
  };
  struct Event {
    std::string topic;
    std::shared_ptr<google::protobuf::Message> msg;
  };

  Service(const Context& ctx, std::shared_ptr<shim::Publisher> publisher, std::shared_ptr<shutdown::Service> sd);

  // The container, once the set-up after its create answer has finished
  // (or ctx is done).
  Result<ContainerPtr> GetContainer(const Context& ctx, const std::string& id);
  // What the create does after its answer, in order: queue `ev`, load the
  // cgroup (with what `prefetch` read during runc create, when given),
  // watch it for OOM kills, register the init as started.
  void SetUpCreated(const Context& ctx, const ContainerPtr& c, const std::shared_ptr<StartRegistration>& reg,
                    std::shared_ptr<google::protobuf::Message> ev, const runc::CgroupPrefetch* prefetch);
  void Send(std::shared_ptr<google::protobuf::Message> ev);
  // With lifecycle_mu_ held.
  std::shared_ptr<StartRegistration> PreStart(const ContainerPtr& c);
  void Started(const std::shared_ptr<StartRegistration>& reg, const ContainerPtr& c, const ProcessPtr& p);
  void CleanupStart(const std::shared_ptr<StartRegistration>& reg);
  void ProcessExits();
  void HandleInitExit(const Exit& e, const ContainerPtr& c, const std::shared_ptr<process::Init>& p);
  void HandleProcessExit(const Exit& e, const ContainerPtr& c, const ProcessPtr& p);
  // Publishes the queued events until the queue is empty; the last one,
  // once it is closed, closes the publisher and sets forwarded_.
  void Forward();
  // Starts a forwarder on the shared pool unless one runs.
  void StartForwarder();
  void OOMEvent(const std::string& id);

  const Context ctx_;
  const std::shared_ptr<shim::Publisher> publisher_;
  const std::shared_ptr<shutdown::Service> shutdown_;
  std::string address_;  // this shim's socket address, from the bundle's "address" file
  std::shared_ptr<stdio::Platform> platform_;  // constant after New
  std::unique_ptr<oom::v1::Epoller> cg1oom_;    // constant after New; null on a unified host
  std::unique_ptr<oom::Interface> cg2oom_;      // constant after New
  runcdriver::ExitQueue ec_;                   // constant after New

  sync::Queue<Event> events_{128};
  // Set by Forward once every queued event was published.
  sync::OneShot<bool> forwarded_;

  std::mutex mu_;
  std::map<std::string, ContainerPtr> containers_;  // guarded by mu_
  // Creates running, their clean-up after a failure included: a Shutdown
  // waits for them, as the shim must not exit while one still removes what
  // runc made (its caller gone, the create fails on its way out).
  int creating_ = 0;                      // guarded by mu_
  std::condition_variable creates_done_;  // signalled under mu_
  // Containers whose set-up after the create answer still runs, with what
  // their requests wait for.
  std::map<runc::Container*, std::shared_ptr<sync::OneShot<bool>>> settling_;  // guarded by mu_

  std::mutex lifecycle_mu_;
  std::map<int, std::vector<ContainerProcess>> running_;                             // guarded by lifecycle_mu_
  std::map<runc::Container*, int> running_execs_;                                     // guarded by lifecycle_mu_
  std::map<runc::Container*, std::shared_ptr<sync::Queue<int>>> exec_count_subs_;     // guarded by lifecycle_mu_
  std::map<runc::Container*, Exit> container_init_exit_;                              // guarded by lifecycle_mu_
  std::set<std::shared_ptr<ExitCollection>> exit_subscribers_;                        // guarded by lifecycle_mu_
  // Containers whose init exit was seen but whose TaskExit is not queued
  // yet: a delete waits for it, so "/tasks/exit" always precedes
  // "/tasks/delete" (a client may see the exit through Wait first).
  std::set<runc::Container*> exit_pending_;  // guarded by lifecycle_mu_
  std::condition_variable exit_queued_;      // signalled under lifecycle_mu_

  std::thread exits_thread_;
  std::mutex forward_mu_;
  bool forwarding_ = false;  // a forwarder runs; guarded by forward_mu_
  // The v1 OOM watcher's loop runs from the first cgroup it watches.
  std::once_flag cg1oom_once_;
};

}  // namespace hullbay::runcshim::task
