// The shim program as the daemon runs it: the start action with bootstrap
// parameters on standard input, then the task API over ferrow with real
// runc, events forwarded to a test events server, and the delete action.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/shim/address.h"
#include "pkg/testutil/testutil.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v3/shim.ferrow.pb.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay {
namespace {

namespace fs = std::filesystem;
namespace t3 = hullbay::task::v3;
namespace fev = services::events::ferrow::v1;
using namespace std::chrono_literals;

// The daemon's events service, recording topics in arrival order.
class Events : public fev::FERROWEventsService {
 public:
  Result<google::protobuf::Empty> Forward(const Context&, const fev::ForwardRequest& req) override {
    std::lock_guard l(mu_);
    topics_.push_back(req.envelope().topic());
    return google::protobuf::Empty();
  }
  std::vector<std::string> Topics() {
    std::lock_guard l(mu_);
    return topics_;
  }
  bool WaitFor(const std::string& topic, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto t = Topics();
      if (std::find(t.begin(), t.end(), topic) != t.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> topics_;
};

struct ShimFixture {
  testutil::TempDir tmp{"shim-e2e"};
  std::string id = testbundle::UniqueID("shimt");
  std::string bundle = tmp.File("state/ns1/" + id);
  std::string socket_dir = tmp.File("s");
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<ferrow::Server> srv;
  std::thread th;
  int log_fd = -1;
  std::vector<int> shim_pids;

  ShimFixture() {
    fs::create_directories(bundle);
    srv = *ferrow::Server::New();
    fev::RegisterFERROWEventsService(*srv, events);
    auto l = ferrow::ListenUnix(tmp.File("events.sock"));
    th = std::thread([s = srv, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
    // The daemon holds the log pipe open for reading and writing, so the
    // shim's open never waits.
    ::mkfifo((bundle + "/log").c_str(), 0700);
    log_fd = ::open((bundle + "/log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~ShimFixture() {
    for (int pid : shim_pids) ::kill(pid, SIGKILL);
    std::system(fmt::format("runc --root {} delete --force {} >/dev/null 2>&1", tmp.File("runc"), id).c_str());
    (void)srv->Close();
    th.join();
    if (log_fd >= 0) {
      char buf[65536];
      ssize_t n = ::read(log_fd, buf, sizeof buf);
      if (n > 0 && ::testing::Test::HasFailure()) std::fprintf(stderr, "shim log:\n%.*s\n", static_cast<int>(n), buf);
      ::close(log_fd);
    }
  }

  Result<process::Output> Action(const std::string& action, const std::string& stdin_data) {
    process::Cmd cmd;
    cmd.path = SHIM_BINARY;
    cmd.args = {SHIM_BINARY, "-namespace", "ns1", "-id", id, "-address", tmp.File("grpc.sock"), action};
    if (action == "delete") cmd.args.insert(cmd.args.end() - 1, {"-bundle", bundle});
    cmd.dir = bundle;
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "FERROW_ADDRESS=" + tmp.File("events.sock")};
    cmd.stdin_ = process::Stdio::Data(stdin_data);
    return process::Run(Context(), cmd);
  }

  // Runs the start action, connects to the shim and creates the task with
  // this test's runc root. Fills client and task.
  ::testing::AssertionResult StartAndCreate(uint32_t* pid = nullptr) {
    auto out = Action("start", Params());
    if (!out) return ::testing::AssertionFailure() << out.error().Text();
    runtime::bootstrap::v1::BootstrapResult br;
    if (!br.ParseFromString(out->stdout_data)) return ::testing::AssertionFailure() << "bad bootstrap result";
    auto fd = shim::AnonDialer(br.address(), 5s);
    if (!fd) return ::testing::AssertionFailure() << fd.error().Text();
    client = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()));
    task = t3::NewFERROWTaskClient(client);
    t3::CreateTaskRequest cr;
    cr.set_id(id);
    cr.set_bundle(bundle);
    hullbay::runc::v1::Options opts;
    opts.set_root(tmp.File("runc"));
    cr.mutable_options()->set_type_url("hullbay.runc.v1.Options");
    cr.mutable_options()->set_value(opts.SerializeAsString());
    auto created = task->Create(ctx, cr);
    if (!created) return ::testing::AssertionFailure() << created.error().Text();
    if (pid) *pid = created->pid();
    t3::ConnectRequest conn;
    conn.set_id(id);
    if (auto c = task->Connect(ctx, conn)) shim_pids.push_back(static_cast<int>(c->shim_pid()));
    return ::testing::AssertionSuccess();
  }
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  std::shared_ptr<ferrow::Client> client;
  std::unique_ptr<t3::FERROWTaskService> task;

  std::string Params() {
    runtime::bootstrap::v1::BootstrapParams p;
    p.set_instance_id(id);
    p.set_namespace_("ns1");
    p.set_hullbay_grpc_address(tmp.File("grpc.sock"));
    p.set_socket_dir(socket_dir);
    return p.SerializeAsString();
  }
};

TEST(ShimE2E, StartServeAndShutDown) {
  ShimFixture f;
  testbundle::Options o;
  o.args = {"sh", "-c", "echo hello; echo oops >&2"};
  HB_ASSERT_OK(testbundle::WriteBusyboxBundle(f.bundle, o));

  auto out = f.Action("start", f.Params());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  runtime::bootstrap::v1::BootstrapResult br;
  ASSERT_TRUE(br.ParseFromString(out->stdout_data));
  EXPECT_EQ(br.version(), 3);
  EXPECT_EQ(br.protocol(), "ferrow");
  ASSERT_TRUE(br.address().starts_with("unix://" + f.socket_dir + "/")) << br.address();
  EXPECT_EQ(br.address().size(), 7 + f.socket_dir.size() + 1 + 64);
  std::string sock = br.address().substr(7);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::read_symlink(f.bundle + "/s"), f.socket_dir);

  // A second start for the same task finds the live shim.
  auto again = f.Action("start", f.Params());
  ASSERT_TRUE(again.has_value());
  runtime::bootstrap::v1::BootstrapResult br2;
  ASSERT_TRUE(br2.ParseFromString(again->stdout_data));
  EXPECT_EQ(br2.address(), br.address());

  auto fd = shim::AnonDialer(br.address(), 5s);
  HB_ASSERT_OK(fd);
  auto client = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()));
  auto task = t3::NewFERROWTaskClient(client);
  Context ctx = namespaces::WithNamespace(Context(), "ns1");

  auto conn = task->Connect(ctx, [&] {
    t3::ConnectRequest r;
    r.set_id("nothing");
    return r;
  }());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_GT(conn->shim_pid(), 0u);
  EXPECT_EQ(conn->task_pid(), 0u);
  f.shim_pids.push_back(static_cast<int>(conn->shim_pid()));

  t3::CreateTaskRequest cr;
  cr.set_id(f.id);
  cr.set_bundle(f.bundle);
  cr.set_stdout("file://" + f.tmp.File("out.txt"));
  cr.set_stderr("file://" + f.tmp.File("out.txt"));
  hullbay::runc::v1::Options opts;
  opts.set_root(f.tmp.File("runc"));
  cr.mutable_options()->set_type_url("hullbay.runc.v1.Options");
  cr.mutable_options()->set_value(opts.SerializeAsString());
  auto created = task->Create(ctx, cr);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_GT(created->pid(), 0u);

  t3::StartRequest sr;
  sr.set_id(f.id);
  auto started = task->Start(ctx, sr);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  t3::WaitRequest wr;
  wr.set_id(f.id);
  auto waited = task->Wait(ctx, wr);
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  EXPECT_EQ(waited->exit_status(), 0u);

  // While the container exists, Shutdown does nothing.
  t3::ShutdownRequest shr;
  shr.set_id(f.id);
  HB_ASSERT_OK(task->Shutdown(ctx, shr));
  t3::StateRequest str;
  str.set_id(f.id);
  auto state = task->State(ctx, str);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(static_cast<int>(state->status()), 3);  // STOPPED

  t3::DeleteRequest dr;
  dr.set_id(f.id);
  auto deleted = task->Delete(ctx, dr);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  // The output is complete once the process is deleted (its copiers end).
  std::ifstream outf(f.tmp.File("out.txt"));
  std::string text((std::istreambuf_iterator<char>(outf)), {});
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
  EXPECT_NE(text.find("oops"), std::string::npos) << text;
  EXPECT_TRUE(f.events->WaitFor("/tasks/delete", 5s));
  auto topics = f.events->Topics();
  std::vector<std::string> want{"/tasks/create", "/tasks/start", "/tasks/exit", "/tasks/delete"};
  EXPECT_EQ(topics, want);

  // With no container left, Shutdown ends the shim and its socket goes.
  (void)task->Shutdown(ctx, shr);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(sock) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(sock));
  while (::kill(static_cast<int>(conn->shim_pid()), 0) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(::kill(static_cast<int>(conn->shim_pid()), 0), 0);
  client->Close();
}

TEST(ShimE2E, BadInputAndInformation) {
  ShimFixture f;
  auto empty = f.Action("start", "");
  ASSERT_FALSE(empty.has_value());
  const auto* ee = faultset::As<process::ExitError>(empty.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_NE(ee->stderr_data.find("shim was started through the deprecated API"), std::string::npos) << ee->stderr_data;

  runtime::bootstrap::v1::BootstrapParams p;
  p.set_instance_id("other");
  p.set_namespace_("ns1");
  auto mismatch = f.Action("start", p.SerializeAsString());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(faultset::As<process::ExitError>(mismatch.error())->stderr_data.find(
                "bootstrap parameters do not match command-line arguments"),
            std::string::npos);

  process::Cmd cmd;
  cmd.path = SHIM_BINARY;
  cmd.args = {SHIM_BINARY, "start"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  auto nons = process::Run(Context(), cmd);
  ASSERT_FALSE(nons.has_value());
  EXPECT_NE(faultset::As<process::ExitError>(nons.error())->stderr_data.find("shim namespace cannot be empty"),
            std::string::npos);

  cmd.args = {SHIM_BINARY, "-version", "-info"};
  auto version = process::Run(Context(), cmd);
  HB_ASSERT_OK(version);
  EXPECT_NE(version->stdout_data.find("  Version:  "), std::string::npos);
}

TEST(ShimE2E, DeleteActionAfterTheShimDied) {
  ShimFixture f;
  testbundle::Options o;
  o.args = {"sleep", "1000"};
  HB_ASSERT_OK(testbundle::WriteBusyboxBundle(f.bundle, o));
  uint32_t created_pid = 0;
  ASSERT_TRUE(f.StartAndCreate(&created_pid));
  t3::StartRequest sr;
  sr.set_id(f.id);
  HB_ASSERT_OK(f.task->Start(f.ctx, sr));
  f.client->Close();
  ::kill(f.shim_pids.back(), SIGKILL);

  // The delete action runs in a directory beside the bundle, as the daemon
  // runs it: the working directory is the bundle itself.
  auto del = f.Action("delete", "");
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  t3::DeleteResponse resp;
  ASSERT_TRUE(resp.ParseFromString(del->stdout_data));
  EXPECT_EQ(resp.exit_status(), 137u);
  EXPECT_EQ(resp.pid(), created_pid);
  auto state = process::Run(Context(), [&] {
    process::Cmd c;
    c.path = "/usr/sbin/runc";
    c.args = {"runc", "--root", f.tmp.File("runc"), "state", f.id};
    return c;
  }());
  EXPECT_FALSE(state.has_value());  // runc no longer knows it
}

TEST(ShimE2E, OutOfMemoryKillIsReported) {
  ShimFixture f;
  testbundle::Options o;
  o.args = {"/bin/busybox", "tail", "/dev/zero"};
  o.cgroups_path = "/hullbay-test-oom-" + f.id;
  HB_ASSERT_OK(testbundle::WriteBusyboxBundle(f.bundle, o));
  auto spec = testbundle::BundleSpec(o);
  HB_ASSERT_OK(spec);
  if (!spec->linux) spec->linux.emplace();
  if (!spec->linux->resources) spec->linux->resources.emplace();
  spec->linux->resources->memory.emplace();
  spec->linux->resources->memory->limit = 16 << 20;
  std::ofstream(f.bundle + "/config.json") << *oci::Marshal(*spec);

  ASSERT_TRUE(f.StartAndCreate());
  auto& task = f.task;
  auto& ctx = f.ctx;
  t3::StartRequest sr;
  sr.set_id(f.id);
  HB_ASSERT_OK(task->Start(ctx, sr));
  EXPECT_TRUE(f.events->WaitFor("/tasks/oom", 20s));
  t3::WaitRequest wr;
  wr.set_id(f.id);
  auto waited = task->Wait(ctx, wr);
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->exit_status(), 137u);
  t3::DeleteRequest dr;
  dr.set_id(f.id);
  HB_EXPECT_OK(task->Delete(ctx, dr));
  t3::ShutdownRequest shr;
  shr.set_id(f.id);
  (void)task->Shutdown(ctx, shr);
  f.client->Close();
}

}  // namespace
}  // namespace hullbay
