// hullbay-shim-testsandbox-v1: a small sandbox shim for the tests of the
// shim sandbox controller. Its start action starts the long-running shim
// (this program again, on a socket handed over as descriptor 3) and answers
// its ferrow address; the long-running shim serves the sandbox shim API for
// its one sandbox and enough of the task API v3 for the daemon to reload it
// (PID, Pids) and for tasks to join it (Create, Start, State, Delete, ...).
//
// The sandbox is imaginary: StartSandbox reports the shim's own pid,
// StopSandbox ends it with status 143 (not found before StartSandbox), and
// ShutdownSandbox ends the shim.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "api/types/timestamp.h"
#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"
#include "pkg/shim/shim.h"
#include "pkg/shim/socket.h"
#include "pkg/sys/fs.h"
#include "platforms/platforms.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "runtime/sandbox/v1/sandbox.ferrow.pb.h"
#include "runtime/task/v3/shim.ferrow.pb.h"

namespace hullbay::testsandboxshim {
namespace {

namespace sbapi = runtime::sandbox::v1;
namespace taskapi = task::v3;
using google::protobuf::Empty;

constexpr char kRuntime[] = "io.hullbay.testsandbox.v1";
constexpr uint32_t kStoppedStatus = 143;

// Errors leave as statuses, so the daemon sees their kinds.
Error Status(const std::string& msg, faultset::Kind kind) { return errgrpc::ToGRPC(Error::New(msg, kind)); }
// The name leads the message, so Unimplemented("pause") gives "pause: not implemented", and
// callers can tell the case by its kind without reading the text.
Error Unimplemented(std::string_view what) {
  return Status(fmt::format("{}: not implemented", what), faultset::Kind::kNotImplemented);
}

// Handles the actions that run outside the long-running shim. It holds no state, because the
// sandbox and its tasks live only in the memory of the process that Start launches.
class Manager final : public shim::Shim {
 public:
  Result<std::string> Info(const Context&, std::string_view) override { return Fail(Unimplemented("info")); }
  std::string Name() const override { return kRuntime; }

  // Makes the socket first, then launches this program again with that socket and returns without
  // waiting for the child. Each failure on the way ends the action with an error instead of an
  // address.
  Result<runtime::bootstrap::v1::BootstrapResult> Start(
      const Context& ctx, const runtime::bootstrap::v1::BootstrapParams& params) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    std::string self = HB_TRY(sys::Executable());
    char cwd[4096];
    // A working directory whose path does not fit in the buffer makes getcwd fail, and its errno
    // is returned. The child is given this directory explicitly below.
    if (!::getcwd(cwd, sizeof cwd)) return Fail(Error::Errno(errno));
    std::string dir = params.socket_dir().empty() ? shim::kDefaultSocketDir : params.socket_dir();
    // The address is derived from the directory, the daemon's address and the instance id. The
    // final false asks for the main socket rather than the debug one.
    std::string addr =
        HB_TRY(shim::CreateSocketAddress(ctx, dir, params.hullbay_grpc_address(), params.instance_id(), false));
    auto sock = shim::NewSocket(addr);
    if (!sock) return Fail(sock.error());
    process::Cmd cmd;
    cmd.path = self;
    // The first argument repeats the program path, as is usual for argv[0]. No action word follows
    // the flags, which sets this run apart from one that asks for start or delete.
    cmd.args = {self, "-namespace", ns, "-id", params.instance_id(), "-address", params.hullbay_grpc_address()};
    cmd.dir = cwd;
    cmd.env = process::EnvironWith({});
    // In a group of its own, the child is not hit by signals sent to the process group of the
    // short-lived start action.
    cmd.new_process_group = true;
    // The pair is the number in the child, then our descriptor: whatever number the socket has
    // here, the child finds it as 3.
    cmd.extra_fds.push_back({3, sock->Get()});
    auto child = process::Process::Start(cmd);
    if (!child) {
      // Without a child nobody will serve the socket, so our descriptor is closed and the path
      // removed before the error is returned.
      sock->Reset();
      (void)shim::RemoveSocket(addr);
      return Fail(child.error());
    }
    runtime::bootstrap::v1::BootstrapResult r;
    r.set_version(3);
    r.set_protocol("ferrow");
    r.set_address(addr);
    return r;
  }

  // There is nothing to clean up here, so any id gets the same fixed status, stamped with the
  // current time.
  Result<shim::StopStatus> Stop(const Context&, const std::string&) override {
    return shim::StopStatus{0, static_cast<int>(kStoppedStatus), Timestamp::Now()};
  }
};

// The one sandbox of this shim and the tasks that joined it.
class Shared {
 public:
  explicit Shared(std::shared_ptr<shutdown::Service> sd) : sd_(std::move(sd)) {}

  // Both services run their calls against this one object, so each must hold mu while it touches
  // the fields below. WaitSandbox also sleeps on cv with it.
  std::mutex mu;
  std::condition_variable cv;
  std::string bundle;                      // guarded by mu
  std::map<std::string, std::string> annotations;  // guarded by mu
  // These flags only ever go from false to true. started implies created, but exited does not
  // imply started, since ShutdownSandbox sets it in any state.
  bool created = false, started = false, exited = false, shut = false;  // guarded by mu
  // created_at is stamped by StartSandbox and exited_at by Exit, so each means something only once
  // started or exited is set.
  Timestamp created_at, exited_at;        // guarded by mu
  std::vector<std::string> updated_fields;  // guarded by mu
  std::set<std::string> tasks;            // guarded by mu

  // The unnamed lock parameter makes the caller show that it holds mu. Only the first call counts:
  // a stop at 10:00:00 followed by a shutdown at 10:00:05 leaves exited_at at 10:00:00.
  void Exit(std::unique_lock<std::mutex>&) {
    if (exited) return;
    exited = true;
    exited_at = Timestamp::Now();
    cv.notify_all();
  }
  // Reads no guarded field, so it can be called with or without mu held.
  void ShutdownShim() { sd_->Shutdown(); }

 private:
  std::shared_ptr<shutdown::Service> sd_;
};

class SandboxService final : public sbapi::FERROWSandboxService {
 public:
  explicit SandboxService(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Result<sbapi::CreateSandboxResponse> CreateSandbox(const Context&, const sbapi::CreateSandboxRequest& req) override {
    std::lock_guard l(s_->mu);
    // The check looks at the flag and not at the id, so a second create is refused even under
    // another sandbox id.
    if (s_->created) return Fail(Status("sandbox " + req.sandbox_id() + " exists", faultset::Kind::kAlreadyExists));
    s_->created = true;
    s_->bundle = req.bundle_path();
    s_->annotations.insert(req.annotations().begin(), req.annotations().end());
    return sbapi::CreateSandboxResponse();
  }
  Result<sbapi::StartSandboxResponse> StartSandbox(const Context&, const sbapi::StartSandboxRequest&) override {
    std::lock_guard l(s_->mu);
    if (!s_->created) return Fail(Status("sandbox not created", faultset::Kind::kFailedPrecondition));
    s_->started = true;
    s_->created_at = Timestamp::Now();
    sbapi::StartSandboxResponse r;
    r.set_pid(static_cast<uint32_t>(::getpid()));
    types::ToProto(s_->created_at, r.mutable_created_at());
    return r;
  }
  Result<sbapi::PlatformResponse> Platform(const Context&, const sbapi::PlatformRequest&) override {
    auto p = platforms::DefaultSpec();
    sbapi::PlatformResponse r;
    r.mutable_platform()->set_os(p.OS);
    r.mutable_platform()->set_architecture(p.Architecture);
    r.mutable_platform()->set_variant(p.Variant);
    return r;
  }
  // A sandbox that never started is not there to stop.
  Result<sbapi::StopSandboxResponse> StopSandbox(const Context&, const sbapi::StopSandboxRequest& req) override {
    std::unique_lock l(s_->mu);
    // started stays true after the exit, so a repeated stop succeeds as well and keeps the first
    // exit time.
    if (!s_->started) return Fail(Status("sandbox " + req.sandbox_id() + " not running", faultset::Kind::kNotFound));
    s_->Exit(l);
    return sbapi::StopSandboxResponse();
  }
  // Blocks until Exit has run. A sandbox that has already exited is answered at once, because the
  // flag is tested before the context.
  Result<sbapi::WaitSandboxResponse> WaitSandbox(const Context& ctx, const sbapi::WaitSandboxRequest&) override {
    std::unique_lock l(s_->mu);
    // Polls the context too: the request ends when the caller gives up.
    while (!s_->exited) {
      if (Error e = ctx.Err()) return Fail(errgrpc::ToGRPC(e));
      // The wait releases mu, which lets StopSandbox or ShutdownSandbox get in and call Exit.
      // Their notify ends it early; the 50 ms only bound how long a cancelled request goes
      // unnoticed.
      s_->cv.wait_for(l, std::chrono::milliseconds(50));
    }
    sbapi::WaitSandboxResponse r;
    r.set_exit_status(kStoppedStatus);
    types::ToProto(s_->exited_at, r.mutable_exited_at());
    return r;
  }
  Result<sbapi::SandboxStatusResponse> SandboxStatus(const Context&, const sbapi::SandboxStatusRequest& req) override {
    std::lock_guard l(s_->mu);
    sbapi::SandboxStatusResponse r;
    r.set_sandbox_id(req.sandbox_id());
    r.set_pid(static_cast<uint32_t>(::getpid()));
    // Ready means started and not yet exited, so a sandbox that is merely created reports the same
    // state as a stopped one.
    r.set_state(s_->started && !s_->exited ? "SANDBOX_READY" : "SANDBOX_NOTREADY");
    (*r.mutable_info())["bundle"] = s_->bundle;
    if (req.verbose()) {
      std::string fields;
      // The separator depends on what has been gathered so far, so "a" and "b" become "a,b" with
      // no leading comma.
      for (const auto& f : s_->updated_fields) fields += (fields.empty() ? "" : ",") + f;
      (*r.mutable_info())["updated"] = fields;
    }
    // Times that have not happened yet are left unset in the response rather than sent as zero
    // values.
    if (s_->started) types::ToProto(s_->created_at, r.mutable_created_at());
    if (s_->exited) types::ToProto(s_->exited_at, r.mutable_exited_at());
    return r;
  }
  Result<sbapi::PingResponse> PingSandbox(const Context&, const sbapi::PingRequest&) override {
    return sbapi::PingResponse();
  }
  Result<sbapi::ShutdownSandboxResponse> ShutdownSandbox(const Context&,
                                                         const sbapi::ShutdownSandboxRequest&) override {
    {
      std::unique_lock l(s_->mu);
      // Marking the exit first wakes the WaitSandbox calls, so they can answer before the shim
      // goes down. The block then releases mu ahead of the shutdown request.
      s_->Exit(l);
      s_->shut = true;
    }
    s_->ShutdownShim();
    return sbapi::ShutdownSandboxResponse();
  }
  Result<sbapi::SandboxMetricsResponse> SandboxMetrics(const Context&,
                                                       const sbapi::SandboxMetricsRequest& req) override {
    sbapi::SandboxMetricsResponse r;
    r.mutable_metrics()->set_id(req.sandbox_id());
    types::ToProto(Timestamp::Now(), r.mutable_metrics()->mutable_timestamp());
    return r;
  }
  Result<sbapi::UpdateSandboxResponse> UpdateSandbox(const Context&, const sbapi::UpdateSandboxRequest& req) override {
    std::lock_guard l(s_->mu);
    // Replaces the list, so a verbose status shows the fields of the latest update only.
    s_->updated_fields.assign(req.fields().begin(), req.fields().end());
    return sbapi::UpdateSandboxResponse();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Every task of the sandbox "runs" as the shim itself.
class TaskService final : public taskapi::FERROWTaskService {
 public:
  explicit TaskService(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Result<taskapi::StateResponse> State(const Context&, const taskapi::StateRequest& req) override {
    std::lock_guard l(s_->mu);
    // Being in the set is all there is to a task's state: it reports RUNNING from Create until
    // Delete.
    if (!s_->tasks.contains(req.id())) return Fail(NotFound(req.id()));
    taskapi::StateResponse r;
    r.set_id(req.id());
    r.set_pid(Pid());
    r.set_status(v1::types::RUNNING);
    return r;
  }
  Result<taskapi::CreateTaskResponse> Create(const Context&, const taskapi::CreateTaskRequest& req) override {
    std::lock_guard l(s_->mu);
    // The set keeps one entry per id, so creating the same id again changes nothing and still
    // succeeds.
    s_->tasks.insert(req.id());
    taskapi::CreateTaskResponse r;
    r.set_pid(Pid());
    return r;
  }
  Result<taskapi::StartResponse> Start(const Context&, const taskapi::StartRequest&) override {
    taskapi::StartResponse r;
    r.set_pid(Pid());
    return r;
  }
  Result<taskapi::DeleteResponse> Delete(const Context&, const taskapi::DeleteRequest& req) override {
    std::lock_guard l(s_->mu);
    // erase returns the number of ids removed, so 0 means the task was unknown or already deleted.
    if (!s_->tasks.erase(req.id())) return Fail(NotFound(req.id()));
    taskapi::DeleteResponse r;
    r.set_pid(Pid());
    types::ToProto(Timestamp::Now(), r.mutable_exited_at());
    return r;
  }
  Result<taskapi::PidsResponse> Pids(const Context&, const taskapi::PidsRequest&) override {
    taskapi::PidsResponse r;
    r.add_processes()->set_pid(Pid());
    return r;
  }
  Result<Empty> Pause(const Context&, const taskapi::PauseRequest&) override { return Fail(Unimplemented("pause")); }
  Result<Empty> Resume(const Context&, const taskapi::ResumeRequest&) override { return Fail(Unimplemented("resume")); }
  Result<Empty> Checkpoint(const Context&, const taskapi::CheckpointTaskRequest&) override {
    return Fail(Unimplemented("checkpoint"));
  }
  // Accepts the request but sends no signal: the pid reported for each task is the shim's own, and
  // signalling it would hit the shim.
  Result<Empty> Kill(const Context&, const taskapi::KillRequest&) override { return Empty(); }
  Result<Empty> Exec(const Context&, const taskapi::ExecProcessRequest&) override {
    return Fail(Unimplemented("exec"));
  }
  Result<Empty> ResizePty(const Context&, const taskapi::ResizePtyRequest&) override { return Empty(); }
  Result<Empty> CloseIO(const Context&, const taskapi::CloseIORequest&) override { return Empty(); }
  Result<Empty> Update(const Context&, const taskapi::UpdateTaskRequest&) override { return Empty(); }
  // Returns at once with the current time and leaves the exit status at its default of 0.
  Result<taskapi::WaitResponse> Wait(const Context&, const taskapi::WaitRequest&) override {
    taskapi::WaitResponse r;
    types::ToProto(Timestamp::Now(), r.mutable_exited_at());
    return r;
  }
  Result<taskapi::StatsResponse> Stats(const Context&, const taskapi::StatsRequest&) override {
    return Fail(Unimplemented("stats"));
  }
  Result<taskapi::ConnectResponse> Connect(const Context&, const taskapi::ConnectRequest&) override {
    taskapi::ConnectResponse r;
    r.set_shim_pid(Pid());
    r.set_task_pid(Pid());
    return r;
  }
  // The shim serves the sandbox until ShutdownSandbox; a task's shutdown
  // request ends it only when a sandbox was never created.
  Result<Empty> Shutdown(const Context&, const taskapi::ShutdownRequest&) override {
    std::lock_guard l(s_->mu);
    // Tasks hold the shim open too. With no sandbox, Create of "a" makes Shutdown a no-op, and
    // after Delete of "a" the next Shutdown ends the shim.
    if (s_->created || !s_->tasks.empty()) return Empty();
    s_->ShutdownShim();
    return Empty();
  }

 private:
  static uint32_t Pid() { return static_cast<uint32_t>(::getpid()); }
  static Error NotFound(const std::string& id) {
    return hullbay::testsandboxshim::Status("task " + id + " not found", faultset::Kind::kNotFound);
  }
  std::shared_ptr<Shared> s_;
};

// The plugin instance that ties the two services together. Both get the same Shared, which is how
// a task shutdown can see whether a sandbox was created.
class Services final : public plugin::Instance, public server::FERROWService {
 public:
  explicit Services(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<void> RegisterFERROW(ferrow::Server& srv) override {
    sbapi::RegisterFERROWSandboxService(srv, std::make_shared<SandboxService>(s_));
    taskapi::RegisterFERROWTaskService(srv, std::make_shared<TaskService>(s_));
    return Ok();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A namespace-scope object, so it is constructed before main calls RunShim.
const plugin::Registrar kServices([] {
  plugin::Registration r;
  r.type = plugin::kFerrowPlugin;
  r.id = "sandbox";
  // Names the plugin type from which init_fn fetches the shutdown service.
  r.requires_ = {plugin::kInternalPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // If the lookup fails, its error becomes the result of init_fn and no Shared is built.
    auto sd = HB_TRY(ic.GetByIDAs<shim::ShutdownInstance>(plugin::kInternalPlugin, "shutdown"));
    return std::shared_ptr<plugin::Instance>(std::make_shared<Services>(std::make_shared<Shared>(sd->service)));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::testsandboxshim

// Both roles enter here: Start launches this same main again, and the arguments tell the two
// apart.
int main(int argc, char** argv) {
  hullbay::shim::RunShim(argc, argv, std::make_shared<hullbay::testsandboxshim::Manager>());
}
