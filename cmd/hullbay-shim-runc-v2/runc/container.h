// Container: one OCI bundle run by runc in the shim — its init process,
// its exec processes and the cgroup runc put the init in.
//
//   auto c = HB_TRY(runc::NewContainer(ctx, platform, create_request));
//   HB_TRY(c->Start(ctx, start_request));
//   ...
//   HB_TRY(c->Delete(ctx, delete_request));
//
// NewContainer writes "options.json" and "runtime" into the bundle, mounts
// the request's rootfs mounts onto <bundle>/rootfs (and unmounts them again
// when a later step fails) and runs runc create. LoadCgroup then loads the
// init's cgroup (v2 on a unified host, else v1; a load failure is only
// logged): the task service does that after answering the create, with
// what a CgroupPrefetch read while runc create ran.
//
// Thread-safety: only the accessors take the container's lock; process
// operations run concurrently and rely on the processes' own locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cgroups/cgroup1/cgroup1.h"
#include "cgroups/cgroup2/manager.h"
#include "cmd/hullbay-shim-runc-v2/process/init.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/stdio/stdio.h"
#include "pkg/sync/one_shot.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::task::v3 {
class CreateTaskRequest;
class StartRequest;
class DeleteRequest;
class ExecProcessRequest;
class ResizePtyRequest;
class KillRequest;
class CloseIORequest;
class CheckpointTaskRequest;
class UpdateTaskRequest;
}  // namespace hullbay::task::v3

namespace hullbay::runc::v1 {
class Options;
}  // namespace hullbay::runc::v1

namespace hullbay::runcshim::runc {

namespace taskapi = ::hullbay::task::v3;

// The init's cgroup: none, a v2 manager or a v1 group.
using Cgroup = std::variant<std::monostate, cgroups::cgroup2::Manager, std::shared_ptr<cgroups::cgroup1::Cgroup>>;

// What loading a v1 group needs that does not depend on the process: the
// controllers of the hierarchy and the mount table. A create reads them
// while runc create runs, so that the load after it (which the task's start
// waits for) reads only the init's own "/proc/<pid>/cgroup" and looks at its
// directories. Failures are kept and surface where the load would have
// met them.
class CgroupPrefetch {
 public:
  // Read on the shared pool; null on a unified host, which has nothing to
  // read ahead.
  static std::shared_ptr<CgroupPrefetch> Start();
  // Read on the calling thread.
  static std::shared_ptr<CgroupPrefetch> ReadNow();

  // Blocks until the reads are done.
  void Wait() const { (void)done_.Wait(); }
  // After Wait: the hierarchy's controllers and the mount table's text.
  const Result<cgroups::cgroup1::SubsystemList>& Hierarchy() const { return hierarchy_; }
  const Result<std::string>& MountInfo() const { return mountinfo_; }

 private:
  void Read();
  sync::OneShot<bool> done_;
  Result<cgroups::cgroup1::SubsystemList> hierarchy_;  // set once before done_
  Result<std::string> mountinfo_;                      // set once before done_
};

class Container {
 public:
  Container(std::string id, std::string bundle, std::shared_ptr<process::Init> init);

  const std::string ID;
  const std::string Bundle;

  // Every exec process followed by the init.
  std::vector<std::shared_ptr<process::Process>> All();
  std::vector<std::shared_ptr<process::Process>> ExecdProcesses();
  int Pid();
  Cgroup GetCgroup();
  void CgroupSet(Cgroup cg);
  // The cgroup of the init's pid, set when it can be loaded; a v1 group
  // with what `prefetch` read ahead, when given.
  void LoadCgroup(const Context& ctx, const CgroupPrefetch* prefetch = nullptr);
  // ShouldKillAllOnExit for the bundle, decided on the first call and kept:
  // the config.json runc created the container from does not change, and
  // the init's exit, which needs the answer, then need not decode it.
  bool KillAllOnExit(const Context& ctx);
  // The init itself (null after construction only in tests).
  std::shared_ptr<process::Init> Init();
  // "" gives the init ("container must be created: failed precondition"
  // without one); else the exec process ("process does not exist %s: not
  // found").
  Result<std::shared_ptr<process::Process>> Process(const std::string& id);
  // False when the ID names an exec process or is reserved; else a release
  // callback (call it without holding anything of the container's).
  std::pair<std::function<void()>, bool> ReserveProcess(const std::string& id);
  void ProcessAdd(std::shared_ptr<process::Process> p);
  void ProcessRemove(const std::string& id);
  bool HasPid(int pid);

  // Each gives the process also when its operation fails (null when the
  // lookup failed) together with the error.
  std::pair<std::shared_ptr<process::Process>, Error> Start(const Context& ctx, const taskapi::StartRequest& r);
  std::pair<std::shared_ptr<process::Process>, Error> Delete(const Context& ctx, const taskapi::DeleteRequest& r);
  Result<std::shared_ptr<process::Process>> Exec(const Context& ctx, const taskapi::ExecProcessRequest& r);
  Result<void> Pause(const Context& ctx);
  Result<void> Resume(const Context& ctx);
  Result<void> ResizePty(const Context& ctx, const taskapi::ResizePtyRequest& r);
  Result<void> Kill(const Context& ctx, const taskapi::KillRequest& r);
  Result<void> CloseIO(const Context& ctx, const taskapi::CloseIORequest& r);
  Result<void> Checkpoint(const Context& ctx, const taskapi::CheckpointTaskRequest& r);
  Result<void> Update(const Context& ctx, const taskapi::UpdateTaskRequest& r);

 private:
  std::mutex mu_;
  Cgroup cgroup_;                                                        // guarded by mu_
  std::optional<bool> kill_all_on_exit_;                                 // guarded by mu_
  std::shared_ptr<process::Init> process_;                               // guarded by mu_
  std::map<std::string, std::shared_ptr<process::Process>> processes_;  // guarded by mu_
  std::set<std::string> reserved_;                                       // guarded by mu_
};

Result<std::shared_ptr<Container>> NewContainer(const Context& ctx, std::shared_ptr<stdio::Platform> platform,
                                                const taskapi::CreateTaskRequest& r);

// "options.json": the runc options as JSON, keys in field order, zero
// values left out ("{}" for none). ReadOptions gives null when the file
// does not exist.
Result<std::unique_ptr<::hullbay::runc::v1::Options>> ReadOptions(const std::string& bundle);
Result<void> WriteOptions(const std::string& bundle, const ::hullbay::runc::v1::Options& opts);
Result<std::string> ReadRuntime(const std::string& bundle);
Result<void> WriteRuntime(const std::string& bundle, const std::string& name);

// "exit.json", replaced atomically.
struct ExitStatusRecord {
  timestamp::Timestamp Timestamp;
  int Pid = 0;
  int Status = 0;
};
Result<void> WriteExitStatus(const std::string& bundle, const timestamp::Timestamp& ts, int pid, int status);
Result<ExitStatusRecord> ReadExitStatus(const std::string& bundle);

// False only when config.json gives the container a pid namespace of its
// own (type "pid" without a path).
bool ShouldKillAllOnExit(const Context& ctx, const std::string& bundle);

}  // namespace hullbay::runcshim::runc
