// The state objects of init and exec processes. Every operation runs with
// the owning process's lock held.
#pragma once

#include <memory>
#include <string>

#include "cmd/hullbay-shim-runc-v2/process/init.h"

namespace hullbay::runcshim::process {

class InitState {
 public:
  virtual ~InitState() = default;
  virtual const char* Name() const = 0;
  virtual Result<void> Checkpoint(const Context& ctx, const CheckpointConfig& c) = 0;
  // `l` holds the Init's mu_; a delete releases it while it works.
  virtual Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) = 0;
  virtual Result<std::shared_ptr<Process>> Exec(const Context& ctx, const std::string& path, const ExecConfig& c) = 0;
  virtual Result<void> Kill(const Context& ctx, uint32_t sig, bool all) = 0;
  virtual Result<void> Pause(const Context& ctx) = 0;
  virtual Result<void> Resume(const Context& ctx) = 0;
  virtual void SetExited(int status) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<std::string> Status(const Context& ctx) = 0;
  virtual Result<void> Update(const Context& ctx, const std::string& resources_json) = 0;
};

// "invalid state transition %q to %q".
Error InvalidTransition(const char* from, const char* to);

std::unique_ptr<InitState> NewCreatedState(Init* p);
std::unique_ptr<InitState> NewCreatedCheckpointState(Init* p, runcdriver::RestoreOpts opts);
std::unique_ptr<InitState> NewDeletedInitState();

}  // namespace hullbay::runcshim::process
