// The shim program as the daemon runs it, for end-to-end tests: a bundle
// directory under a private temporary state tree, the log FIFO held open as
// the daemon holds it, a ferrow events server recording what the shim
// forwards, and the start/delete actions run with the daemon's working
// directory, standard input and environment.
//
// Every long-running shim becomes a child of the test process (which is made
// a child subreaper), so its pid stays ours until the fixture reaps it: the
// fixture kills and reaps each shim it saw, deletes every container of its
// own runc root and removes the temporary tree, also when a test fails.
//
// Thread-safety: one fixture per test; Events is safe from any thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "events/task.pb.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/shim/address.h"
#include "pkg/shim/socket.h"
#include "pkg/testutil/testutil.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v3/shim.ferrow.pb.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::shimtest {

namespace fs = std::filesystem;
namespace t3 = hullbay::task::v3;
namespace fev = services::events::ferrow::v1;
using namespace std::chrono_literals;

// Polls cond every 20 ms until it holds or limit passes; its last answer.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The daemon's events service, recording topics in arrival order. An exit
// is recorded as "/tasks/exit:<process id>" so tests can tell whose it was.
class Events : public fev::FERROWEventsService {
 public:
  Result<google::protobuf::Empty> Forward(const Context&, const fev::ForwardRequest& req) override {
    std::string topic = req.envelope().topic();
    if (topic == "/tasks/exit") {
      events::TaskExit ev;
      if (ev.ParseFromString(req.envelope().event().value())) topic += ":" + ev.id();
    }
    std::lock_guard l(mu_);
    topics_.push_back(topic);
    return google::protobuf::Empty();
  }
  std::vector<std::string> Topics() {
    std::lock_guard l(mu_);
    return topics_;
  }
  bool WaitFor(const std::string& topic, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
          auto t = Topics();
          return std::find(t.begin(), t.end(), topic) != t.end();
        },
        limit);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> topics_;  // guarded by mu_
};

// The children of this process running the shim binary.
inline std::vector<int> ShimChildren() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == 'Z') continue;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(SHIM_BINARY)) out.push_back(std::stoi(name));
  }
  return out;
}

struct ShimFixture {
  testutil::TempDir tmp{"shim-e2e"};
  std::string id = testbundle::UniqueID("shimt");
  std::string bundle = tmp.File("state/ns1/" + id);
  std::string socket_dir = tmp.File("s");
  std::string runc_root = tmp.File("runc");
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<ferrow::Server> srv;
  std::thread th;
  int log_fd = -1;
  std::string log_text;
  std::vector<int> shim_pids;  // children of ours: safe to signal until reaped
  // Further environment entries of every action (as the daemon adds its own).
  std::vector<std::string> env;
  // The shims' sanitizer reports (a sanitized run), looked for whenever
  // one is reaped: a report fails the test.
  daemonutil::SanitizerLogs sanitizer;
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  std::shared_ptr<ferrow::Client> client;
  std::unique_ptr<t3::FERROWTaskService> task;

  ShimFixture() {
    // Shims left by the start action are re-parented to us.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(bundle);
    srv = *ferrow::Server::New();
    fev::RegisterFERROWEventsService(*srv, events);
    auto l = ferrow::ListenUnix(tmp.File("events.sock"));
    th = std::thread([s = srv, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
    log_fd = OpenLog(bundle);
  }
  ~ShimFixture() {
    if (client) client->Close();
    for (int pid : shim_pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    sanitizer.ExpectNone("a shim of " + tmp.path());
    // The shim keeps a namespace's containers in <root>/<namespace>; tests
    // that run runc themselves may use the root itself.
    std::system(fmt::format("for r in {0} {0}/*/; do for c in $(runc --root $r list -q 2>/dev/null); do "
                            "runc --root $r delete --force $c; done; done >/dev/null 2>&1",
                            runc_root)
                    .c_str());
    (void)srv->Close();
    th.join();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "shim log:\n%s\n", Log().c_str());
    if (log_fd >= 0) ::close(log_fd);
  }

  // The daemon holds the log pipe open for reading and writing, so the
  // shim's open never waits.
  static int OpenLog(const std::string& dir) {
    ::mkfifo((dir + "/log").c_str(), 0700);
    return ::open((dir + "/log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  // Everything the shim logged so far.
  std::string Log() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(log_fd, buf, sizeof buf)) > 0) log_text.append(buf, static_cast<size_t>(n));
    return log_text;
  }

  Result<process::Output> Action(const std::string& action, const std::string& stdin_data,
                                 const std::string& dir = "", const std::string& task_id = "") {
    process::Cmd cmd;
    cmd.path = SHIM_BINARY;
    std::string tid = task_id.empty() ? id : task_id;
    cmd.args = {SHIM_BINARY, "-namespace", "ns1", "-id", tid, "-address", tmp.File("grpc.sock"), action};
    if (action == "delete") cmd.args.insert(cmd.args.end() - 1, {"-bundle", dir.empty() ? bundle : dir});
    cmd.dir = dir.empty() ? bundle : dir;
    cmd.env = sanitizer.Env();
    cmd.env.insert(cmd.env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "FERROW_ADDRESS=" + tmp.File("events.sock")});
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    // The shims outlive a killed test only until its guard ends them.
    if (!daemonutil::GuardEnv().empty()) cmd.env.push_back(daemonutil::GuardEnv());
    cmd.stdin_ = process::Stdio::Data(stdin_data);
    return process::Run(Context(), cmd);
  }

  runtime::bootstrap::v1::BootstrapParams ParamsFor(const std::string& task_id) {
    runtime::bootstrap::v1::BootstrapParams p;
    p.set_instance_id(task_id);
    p.set_namespace_("ns1");
    p.set_hullbay_grpc_address(tmp.File("grpc.sock"));
    p.set_socket_dir(socket_dir);
    return p;
  }
  std::string Params() { return ParamsFor(id).SerializeAsString(); }

  // The socket path the start action derives for a group (or task) name.
  std::string SocketPath(const std::string& group, bool debug = false) {
    auto a = shim::CreateSocketAddress(ctx, socket_dir, tmp.File("grpc.sock"), group, debug);
    return a ? a->substr(7) : "";
  }

  // Runs the start action; the address it printed.
  Result<std::string> Start(const std::string& params, const std::string& dir = "", const std::string& task_id = "") {
    auto out = HB_TRY(Action("start", params, dir, task_id));
    runtime::bootstrap::v1::BootstrapResult br;
    if (!br.ParseFromString(out.stdout_data)) return Fail(Error::New("bad bootstrap result"));
    return br.address();
  }

  // Connects to the shim at address and records its pid (the socket's
  // credentials name the start action, which made it).
  ::testing::AssertionResult Connect(const std::string& address) {
    auto fd = shim::AnonDialer(address, 5s);
    if (!fd) return ::testing::AssertionFailure() << fd.error().Text();
    if (client) client->Close();
    client = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()));
    task = t3::NewFERROWTaskClient(client);
    auto c = task->Connect(ctx, t3::ConnectRequest());
    if (!c) return ::testing::AssertionFailure() << c.error().Text();
    int pid = static_cast<int>(c->shim_pid());
    if (std::find(shim_pids.begin(), shim_pids.end(), pid) == shim_pids.end()) shim_pids.push_back(pid);
    return ::testing::AssertionSuccess();
  }
  int ShimPid() const { return shim_pids.empty() ? 0 : shim_pids.back(); }

  // Creates a task of this test's runc root over the connection.
  Result<t3::CreateTaskResponse> Create(const std::string& task_id, const std::string& dir,
                                        const std::string& stdout_uri = "", bool terminal = false) {
    t3::CreateTaskRequest cr;
    cr.set_id(task_id);
    cr.set_bundle(dir);
    cr.set_stdout(stdout_uri);
    cr.set_terminal(terminal);
    hullbay::runc::v1::Options opts;
    opts.set_root(runc_root);
    cr.mutable_options()->set_type_url("hullbay.runc.v1.Options");
    cr.mutable_options()->set_value(opts.SerializeAsString());
    return task->Create(ctx, cr);
  }

  // Runs the start action, connects to the shim and creates the task.
  ::testing::AssertionResult StartAndCreate(uint32_t* pid = nullptr) {
    auto addr = Start(Params());
    if (!addr) return ::testing::AssertionFailure() << addr.error().Text();
    if (auto c = Connect(*addr); !c) return c;
    auto created = Create(id, bundle);
    if (!created) return ::testing::AssertionFailure() << created.error().Text();
    if (pid) *pid = created->pid();
    return ::testing::AssertionSuccess();
  }

  // Waits up to 10 s for the shim (our child) to end; its wait status, or
  // -1 while it still runs.
  int WaitShim(int pid) {
    int ws = 0;
    bool ended = Eventually([&] { return ::waitpid(pid, &ws, WNOHANG) == pid; }, 60s);
    if (!ended) return -1;
    std::erase(shim_pids, pid);
    sanitizer.ExpectNone("a shim of " + tmp.path());
    return ws;
  }
};

}  // namespace hullbay::shimtest
