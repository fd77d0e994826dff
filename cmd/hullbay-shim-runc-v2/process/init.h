// Init: the first process of a container, created (or restored) by runc.
//
//   auto init = std::make_shared<process::Init>(id, process::NewRunc(...), stdio);
//   init->Bundle = bundle; init->Platform = platform; ...   // before Create
//   HB_CHECK(init->Create(ctx, config));                  // runc create
//   HB_CHECK(init->Start(ctx));                           // runc start
//   ...  init->SetExited(status);                         // from the reaper
//   HB_CHECK(init->Delete(ctx));
//
// Lifecycle operations go through the current state object (created,
// created-checkpoint, running, paused, stopped, deleted); each takes the
// process lock, which also waits while a delete is in progress. Status,
// ExitStatus and ExitedAt answer during a delete.
//
// Thread-safety: after Create, every method may be called from any thread.
// The public fields are set before Create and constant afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/hullbay-shim-runc-v2/process/process.h"
#include "pkg/sync/one_shot.h"

namespace hullbay::runcshim::process {

class ProcessIO;
class InitState;
class ExecProcess;

// Removes what a runc create killed before it recorded the container left
// behind, which a forced delete cannot name: the inits still waiting in the
// bundle's root file system directory, and the container's cgroups (an
// absolute cgroupsPath) where they are empty once those are gone.
void RemoveUnrecordedCreate(const Context& ctx, const std::string& bundle);

class Init final : public Process, public std::enable_shared_from_this<Init> {
 public:
  // In the created state, with status 0 and a fresh wait signal.
  Init(std::string id, std::shared_ptr<runcdriver::Runc> runtime, stdio::Stdio stdio);
  ~Init() override;

  // Set before Create, constant afterwards.
  std::string WorkDir;
  std::string Bundle;
  std::shared_ptr<stdio::Platform> Platform;
  std::string Rootfs;  // unmounted at delete; empty: nothing to unmount
  int IoUID = 0;
  int IoGID = 0;
  bool NoPivotRoot = false;
  bool NoNewKeyring = false;
  std::string CriuWorkPath;

  // runc create, or the preparation of a restore when config.Checkpoint is
  // set. Runs once, before the Init is shared.
  Result<void> Create(const Context& ctx, const CreateConfig& config);

  Result<void> Start(const Context& ctx) override;
  Result<void> Delete(const Context& ctx) override;
  Result<void> Pause(const Context& ctx);
  Result<void> Resume(const Context& ctx);
  Result<void> Kill(const Context& ctx, uint32_t signal, bool all) override;
  // A new exec process (not started) whose pid file goes into `path`.
  Result<std::shared_ptr<Process>> Exec(const Context& ctx, const std::string& path, const ExecConfig& config);
  Result<void> Checkpoint(const Context& ctx, const CheckpointConfig& config);
  // `resources_json`: the value bytes of the resources Any (OCI Linux
  // resources as JSON).
  Result<void> Update(const Context& ctx, const std::string& resources_json);
  void SetExited(int status) override;
  Result<std::string> Status(const Context& ctx) override;

  // Whatever the state: runc kill --all with SIGKILL.
  Result<void> KillAll(const Context& ctx);
  // Whatever the state: resizes the console when there is one.
  Result<void> Resize(const console::WinSize& ws) override;
  Result<void> Wait(const Context& ctx) override;
  std::string ID() const override { return id_; }
  int Pid() override { return pid_.load(); }
  int ExitStatus() override;
  timestamp::Timestamp ExitedAt() override;
  std::shared_ptr<fifo::Fifo> Stdin() override;
  stdio::Stdio Stdio() const override { return stdio_; }
  const std::shared_ptr<runcdriver::Runc>& Runtime() const { return runtime_; }

 private:
  friend class InitState;
  friend class StateBase;
  friend class CreatedState;
  friend class CreatedCheckpointState;
  friend class RunningState;
  friend class PausedState;
  friend class StoppedState;
  friend class ExecProcess;

  // Takes mu_, waiting while a delete is in progress.
  std::unique_lock<std::mutex> lock();
  // Steps the states call with the lock held.
  Result<void> start(const Context& ctx);
  Result<void> deleteProcess(const Context& ctx, std::unique_lock<std::mutex>& l);
  Result<void> kill(const Context& ctx, uint32_t signal, bool all);
  Result<std::shared_ptr<Process>> exec(const Context& ctx, const std::string& path, const ExecConfig& config);
  Result<void> checkpoint(const Context& ctx, const CheckpointConfig& config);
  Result<void> update(const Context& ctx, const std::string& resources_json);
  void setExited(int status);
  Result<void> openStdin(const std::string& path);
  Result<void> restore(const Context& ctx, const runcdriver::RestoreOpts& opts);
  Error runtimeError(const Error& err, const std::string& msg) const;
  void transition(std::unique_ptr<InitState> next);

  sync::WaitGroup wg_;
  std::unique_ptr<InitState> state_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable deleting_cv_;  // with mu_
  bool deleting_ = false;                // guarded by mu_
  sync::OneShot<bool> wait_block_;
  const std::string id_;
  std::shared_ptr<console::Console> console_;  // guarded by mu_
  std::unique_ptr<ProcessIO> io_;              // guarded by mu_
  const std::shared_ptr<runcdriver::Runc> runtime_;
  std::atomic<bool> pausing_{false};
  int status_ = 0;                  // guarded by mu_
  timestamp::Timestamp exited_;     // guarded by mu_
  std::atomic<int> pid_{0};
  std::vector<std::shared_ptr<fifo::Fifo>> closers_;  // guarded by mu_
  std::shared_ptr<fifo::Fifo> stdin_;                 // guarded by mu_
  const stdio::Stdio stdio_;
};

}  // namespace hullbay::runcshim::process
