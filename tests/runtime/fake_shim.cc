// A stand-in shim executable for the shim runtime's end-to-end tests, for the
// kinds of shim this system's own shim is not: one that speaks only task API
// version 2 over ferrow, one that speaks version 3 over gRPC, one that
// answers with a version the daemon does not know, and start actions that
// hang or answer garbage.
//
// The kind comes from HB_FAKE_SHIM (the daemon passes its configured
// environment to the start action):
//   ferrow-v2  serves "hullbay.task.v2.Task" only; answers version 3
//   grpc-v3    serves "hullbay.task.v3.Task" over gRPC
//   ferrow-v4  serves version 2 but answers version 4
//   hang       prints a line, makes "hang.started" and sleeps until killed
//   garbage    starts serving version 2, but prints a line that is no answer
//   fork-hang  starts serving version 2, then prints a line and sleeps
// With HB_FAKE_SHUTDOWN_FAILS set, a Shutdown without "now" fails and the
// shim exits shortly after (a shim that dies after a failed shutdown).
// The long-running part is a child in a session of its own with its standard
// streams on /dev/null, so the start action's output ends when it exits. It
// serves one task ("pid" 4242 while it exists) and exits on Shutdown once the
// task is deleted, or on Shutdown with "now". The delete action answers an
// empty DeleteResponse.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "api/grpcstub/grpcstub.h"
#include "api/grpcstub/server.h"
#include "ferrow/server.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v2/shim.ferrow.pb.h"
#include "runtime/task/v3/shim.pb.h"
#include "runtime/task/v3/shim.service.pb.h"

namespace hullbay::fakeshim {
namespace {

using google::protobuf::Empty;
namespace t2 = hullbay::task::v2;
namespace t3 = hullbay::task::v3;

std::atomic<bool> g_task_deleted{false};

// Ends the process shortly after the answer to Shutdown went out.
void ExitSoon(int ms = 100) {
  std::thread([ms] {
    ::usleep(ms * 1000);
    ::_exit(0);
  }).detach();
}

// A Shutdown without "now" when HB_FAKE_SHUTDOWN_FAILS is set: refused, and
// the shim dies half a second later.
bool ShutdownFails() {
  if (!::getenv("HB_FAKE_SHUTDOWN_FAILS")) return false;
  ExitSoon(500);
  return true;
}

class V2Task final : public t2::FERROWTaskService {
 public:
  Result<t2::StateResponse> State(const Context&, const t2::StateRequest& r) override {
    t2::StateResponse s;
    s.set_id(r.id());
    s.set_pid(4242);
    s.set_status(static_cast<decltype(s.status())>(2));  // RUNNING
    return s;
  }
  Result<t2::CreateTaskResponse> Create(const Context&, const t2::CreateTaskRequest&) override {
    t2::CreateTaskResponse r;
    r.set_pid(4242);
    return r;
  }
  Result<t2::StartResponse> Start(const Context&, const t2::StartRequest&) override {
    t2::StartResponse r;
    r.set_pid(4242);
    return r;
  }
  Result<t2::DeleteResponse> Delete(const Context&, const t2::DeleteRequest&) override {
    g_task_deleted = true;
    t2::DeleteResponse r;
    r.set_pid(4242);
    r.set_exit_status(7);
    return r;
  }
  Result<t2::PidsResponse> Pids(const Context&, const t2::PidsRequest&) override {
    t2::PidsResponse r;
    if (!g_task_deleted) r.add_processes()->set_pid(4242);
    return r;
  }
  Result<Empty> Pause(const Context&, const t2::PauseRequest&) override { return Fail(grpcstub::Unimplemented("Pause")); }
  Result<Empty> Resume(const Context&, const t2::ResumeRequest&) override { return Fail(grpcstub::Unimplemented("Resume")); }
  Result<Empty> Checkpoint(const Context&, const t2::CheckpointTaskRequest&) override {
    return Fail(grpcstub::Unimplemented("Checkpoint"));
  }
  Result<Empty> Kill(const Context&, const t2::KillRequest&) override { return Empty(); }
  Result<Empty> Exec(const Context&, const t2::ExecProcessRequest&) override { return Fail(grpcstub::Unimplemented("Exec")); }
  Result<Empty> ResizePty(const Context&, const t2::ResizePtyRequest&) override {
    return Fail(grpcstub::Unimplemented("ResizePty"));
  }
  Result<Empty> CloseIO(const Context&, const t2::CloseIORequest&) override { return Empty(); }
  Result<Empty> Update(const Context&, const t2::UpdateTaskRequest&) override { return Fail(grpcstub::Unimplemented("Update")); }
  Result<t2::WaitResponse> Wait(const Context&, const t2::WaitRequest&) override {
    t2::WaitResponse r;
    r.set_exit_status(7);
    return r;
  }
  Result<t2::StatsResponse> Stats(const Context&, const t2::StatsRequest&) override {
    return Fail(grpcstub::Unimplemented("Stats"));
  }
  Result<t2::ConnectResponse> Connect(const Context&, const t2::ConnectRequest&) override {
    t2::ConnectResponse r;
    r.set_shim_pid(static_cast<uint32_t>(::getpid()));
    r.set_task_pid(4242);
    r.set_version("fake-v2");
    return r;
  }
  Result<Empty> Shutdown(const Context&, const t2::ShutdownRequest& r) override {
    if (!r.now() && ShutdownFails()) return Fail(Error::New("shutdown refused"));
    if (r.now() || g_task_deleted) ExitSoon();
    return Empty();
  }
};

class V3GrpcTask final : public t3::UnimplementedTaskServer {
 public:
  Result<t3::StateResponse> State(const Context&, const t3::StateRequest& r) override {
    t3::StateResponse s;
    s.set_id(r.id());
    s.set_pid(4242);
    s.set_status(static_cast<decltype(s.status())>(2));  // RUNNING
    return s;
  }
  Result<t3::CreateTaskResponse> Create(const Context&, const t3::CreateTaskRequest&) override {
    t3::CreateTaskResponse r;
    r.set_pid(4242);
    return r;
  }
  Result<t3::DeleteResponse> Delete(const Context&, const t3::DeleteRequest&) override {
    g_task_deleted = true;
    t3::DeleteResponse r;
    r.set_pid(4242);
    r.set_exit_status(7);
    return r;
  }
  Result<t3::PidsResponse> Pids(const Context&, const t3::PidsRequest&) override {
    t3::PidsResponse r;
    if (!g_task_deleted) r.add_processes()->set_pid(4242);
    return r;
  }
  Result<t3::ConnectResponse> Connect(const Context&, const t3::ConnectRequest&) override {
    t3::ConnectResponse r;
    r.set_shim_pid(static_cast<uint32_t>(::getpid()));
    r.set_task_pid(4242);
    r.set_version("fake-grpc-v3");
    return r;
  }
  Result<Empty> Shutdown(const Context&, const t3::ShutdownRequest& r) override {
    if (!r.now() && ShutdownFails()) return Fail(Error::New("shutdown refused"));
    if (r.now() || g_task_deleted) ExitSoon();
    return Empty();
  }
};

// The long-running part: serves `kind` on `socket`, then writes one byte to
// `ready`. Never returns.
[[noreturn]] void Serve(const std::string& kind, const std::string& socket, int ready) {
  if (kind == "grpc-v3") {
    grpcstub::Server server;
    t3::RegisterTaskServer(&server, std::make_shared<V3GrpcTask>());
    server.AddListeningPort("unix:" + socket);
    if (!server.Start()) ::_exit(3);
    (void)::write(ready, "x", 1);
    ::close(ready);
    while (true) ::pause();
  }
  auto srv = ferrow::Server::New();
  if (!srv) ::_exit(3);
  t2::RegisterFERROWTaskService(**srv, std::make_shared<V2Task>());
  auto l = ferrow::ListenUnix(socket);
  if (!l) ::_exit(3);
  (void)::write(ready, "x", 1);
  ::close(ready);
  (void)(*srv)->Serve(Context(), std::move(*l));
  ::_exit(0);
}

int Start(const std::string& kind) {
  if (kind == "hang") {
    std::printf("starting up\n");
    std::fflush(stdout);
    // Tells the test the line is out (in the bundle, our working directory).
    int marker = ::open("hang.started", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);
    while (true) ::pause();
  }
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 1;
  std::string socket = std::string(cwd) + (kind == "grpc-v3" ? "/g.sock" : "/f.sock");
  ::unlink(socket.c_str());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(p[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    Serve(kind, socket, p[1]);
  }
  ::close(p[1]);
  char b;
  if (::read(p[0], &b, 1) != 1) {
    std::fprintf(stderr, "fake shim server did not start\n");
    return 1;
  }
  if (kind == "garbage") {
    std::printf("\x01\xff this is no answer\n");
    return 0;
  }
  if (kind == "fork-hang") {
    std::printf("starting up\n");
    std::fflush(stdout);
    while (true) ::pause();
  }
  runtime::bootstrap::v1::BootstrapResult r;
  if (kind == "grpc-v3") {
    r.set_version(3);
    r.set_protocol("grpc");
    r.set_address(socket);
  } else {
    r.set_version(kind == "ferrow-v4" ? 4 : 3);
    r.set_protocol("ferrow");
    r.set_address("unix://" + socket);
  }
  std::string out = r.SerializeAsString();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace hullbay::fakeshim

int main(int argc, char** argv) {
  const char* kind = ::getenv("HB_FAKE_SHIM");
  std::string action = argc > 1 ? argv[argc - 1] : "";
  if (action == "start") return hullbay::fakeshim::Start(kind ? kind : "ferrow-v2");
  if (action == "delete") {
    hullbay::task::v3::DeleteResponse r;
    std::string out = r.SerializeAsString();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "fake shim: unknown action %s\n", action.c_str());
  return 1;
}
