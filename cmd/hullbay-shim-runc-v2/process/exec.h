// The exec process: an extra process that runc exec starts inside a
// container. It has no runc state of its own: it is signalled through a
// pidfd opened when its pid is read, and deleting it only tears down its
// IO and pid file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/hullbay-shim-runc-v2/process/init.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/fd.h"

namespace hullbay::runcshim::process {

class ExecState;

class ExecProcess final : public Process {
 public:
  ExecProcess(std::string id, std::string path, std::shared_ptr<Init> parent, oci::Process spec, stdio::Stdio stdio);
  ~ExecProcess() override;

  Result<void> Delete(const Context& ctx) override;
  int ExitStatus() override;
  timestamp::Timestamp ExitedAt() override;
  std::string ID() const override { return id_; }
  Result<void> Kill(const Context& ctx, uint32_t signal, bool all) override;
  int Pid() override;
  Result<void> Resize(const console::WinSize& ws) override;
  void SetExited(int status) override;
  Result<void> Start(const Context& ctx) override;
  Result<std::string> Status(const Context& ctx) override;
  std::shared_ptr<fifo::Fifo> Stdin() override;
  stdio::Stdio Stdio() const override { return stdio_; }
  Result<void> Wait(const Context& ctx) override;

 private:
  friend class ExecCreatedState;
  friend class ExecRunningState;
  friend class ExecStoppedState;

  std::unique_lock<std::mutex> lock();
  Result<void> start(const Context& ctx);
  Result<void> deleteProcess(const Context& ctx, std::unique_lock<std::mutex>& l);
  Result<void> kill(const Context& ctx, uint32_t signal);
  void setExited(int status);
  Result<void> openStdin(const std::string& path);
  Result<void> resize(const console::WinSize& ws);
  std::string PidFile() const;

  sync::WaitGroup wg_;
  std::unique_ptr<ExecState> state_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable deleting_cv_;  // with mu_
  bool deleting_ = false;                // guarded by mu_
  const std::string id_;
  std::shared_ptr<console::Console> console_;  // guarded by mu_
  std::unique_ptr<ProcessIO> io_;              // guarded by mu_
  int status_ = 0;                             // guarded by mu_
  timestamp::Timestamp exited_;                // guarded by mu_
  // The pid and its pidfd; a read waits while a start holds pid_mu_.
  std::mutex pid_mu_;
  int pid_ = 0;            // guarded by pid_mu_
  sys::UniqueFd pidfd_;    // guarded by pid_mu_
  std::vector<std::shared_ptr<fifo::Fifo>> closers_;  // guarded by mu_
  std::shared_ptr<fifo::Fifo> stdin_;                 // guarded by mu_
  const stdio::Stdio stdio_;
  const std::string path_;
  oci::Process spec_;
  const std::shared_ptr<Init> parent_;
  sync::OneShot<bool> wait_block_;
};

}  // namespace hullbay::runcshim::process
