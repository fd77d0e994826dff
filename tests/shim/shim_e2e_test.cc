// The shim program as the daemon runs it: the start action with bootstrap
// parameters on standard input, then the task API over ferrow with real
// runc, events forwarded to a test events server, and the delete action.
#include "tests/shim/fixture.h"

#include <sys/un.h>

#include "pkg/sys/fd.h"

namespace hullbay {
namespace {

using namespace shimtest;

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
  EXPECT_TRUE(f.events->WaitFor("/tasks/delete", 60s));
  auto topics = f.events->Topics();
  std::vector<std::string> want{"/tasks/create", "/tasks/start", "/tasks/exit:" + f.id, "/tasks/delete"};
  EXPECT_EQ(topics, want);

  // With no container left, Shutdown ends the shim and its socket goes.
  (void)task->Shutdown(ctx, shr);
  client->Close();
  EXPECT_EQ(f.WaitShim(static_cast<int>(conn->shim_pid())), 0);
  EXPECT_FALSE(fs::exists(sock));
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
  // Four lines and a blank one; -version wins over -info.
  std::istringstream text(version->stdout_data);
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << version->stdout_data;
  EXPECT_EQ(lines[0], "hullbay-shim-runc-v2:");
  EXPECT_TRUE(lines[1].starts_with("  Version:  ") && lines[1].size() > 12) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("  Revision: ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  g++ version: ")) << lines[3];
  EXPECT_EQ(lines[4], "");
}

// A daemon at debug level gets a shim that serves its debug endpoint on
// the debug socket the start action made (descriptor 4); the socket goes
// with the shim.
TEST(ShimE2E, DebugShimServesItsDebugSocket) {
  ShimFixture f;
  HB_ASSERT_OK(testbundle::WriteBusyboxBundle(f.bundle, testbundle::Options{}));
  auto params = f.ParamsFor(f.id);
  params.set_log_level(runtime::bootstrap::v1::LOG_LEVEL_DEBUG);
  auto addr = f.Start(params.SerializeAsString());
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  ASSERT_TRUE(f.Connect(*addr));
  std::string debug_sock = f.SocketPath(f.id, true);
  ASSERT_TRUE(fs::exists(debug_sock));

  auto get = [&](const std::string& path) -> std::string {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", debug_sock.c_str());
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "<connect failed>";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: shim\r\n\r\n";
    (void)::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return out + "<timeout>";
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  std::string index = get("/debug/pprof/");
  EXPECT_TRUE(index.starts_with("HTTP/1.1 200 OK\r\n")) << index;
  std::string vars = get("/debug/vars");
  EXPECT_TRUE(vars.starts_with("HTTP/1.1 200 OK\r\n")) << vars;
  EXPECT_NE(vars.find("\"-debug\""), std::string::npos) << vars;
  EXPECT_NE(vars.find("\"VmRSS\":"), std::string::npos) << vars;
  std::string threads = get("/debug/pprof/goroutine");
  EXPECT_NE(threads.find("thread " + std::to_string(f.ShimPid()) + " "), std::string::npos) << threads;

  t3::ShutdownRequest shr;
  shr.set_id(f.id);
  (void)f.task->Shutdown(f.ctx, shr);
  f.client->Close();
  EXPECT_EQ(f.WaitShim(f.ShimPid()), 0);
  EXPECT_FALSE(fs::exists(debug_sock));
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

// runc run -d of a busybox bundle under root/ns1.
Result<void> RuncRunDetached(const std::string& root, const std::string& bundle, const std::string& id) {
  process::Cmd c;
  c.path = "/usr/sbin/runc";
  c.args = {"runc", "--root", root + "/ns1", "run", "-d", "--bundle", bundle, id};
  // The container keeps what runc's own standard streams were.
  c.stdout_ = process::Stdio::Null();
  c.stderr_ = process::Stdio::Null();
  auto [ctx, cancel] = Context().WithTimeout(30s);
  context::ScopedCancel sc(cancel);
  HB_TRY(process::Run(ctx, c));
  return Ok();
}

// runc's status of the container, or "" when runc knows none.
std::string RuncStatus(const std::string& root, const std::string& id) {
  process::Cmd c;
  c.path = "/usr/sbin/runc";
  c.args = {"runc", "--root", root + "/ns1", "state", id};
  auto [ctx, cancel] = Context().WithTimeout(30s);
  context::ScopedCancel sc(cancel);
  auto out = process::Run(ctx, c);
  if (!out) return "";
  // runc prints its state indented, one key a line.
  const std::string key = "\"status\": \"";
  size_t at = out->stdout_data.find(key);
  if (at == std::string::npos) return "<bad state>";
  at += key.size();
  return out->stdout_data.substr(at, out->stdout_data.find('"', at) - at);
}

// The delete action removes the runc container of its bundle, wherever this
// bundle's container may be (the options' root; else runc's root in the
// daemon's state directory, or the default root of every daemon from before
// the root followed the state directory), and never the container of
// another bundle that holds the same ID in a shared root. A directory that
// runc keeps for the ID without a record (a create cut short) is removed
// from the bundle's own root only.
TEST(ShimE2E, DeleteActionRemovesOnlyItsOwnBundlesContainer) {
  const std::string legacy = "/run/hullbay/runc";
  struct Case {
    std::string name;
    bool options_root;  // the bundle's options name f.runc_root
    std::string where;  // "options", "state" or "legacy"
    std::string what;   // "this" bundle's container, an "other" bundle's, or "unrecorded"
    bool removed;
  };
  const Case cases[] = {
      {"in the options' root", true, "options", "this", true},
      {"another bundle's in the options' root", true, "options", "other", false},
      {"in the state directory's root", false, "state", "this", true},
      {"in the old default root", false, "legacy", "this", true},
      {"another bundle's in the old default root", false, "legacy", "other", false},
      {"unrecorded in the options' root", true, "options", "unrecorded", true},
      {"unrecorded in the old default root", false, "legacy", "unrecorded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShimFixture f;
    f.env.push_back("HULLBAY_STATE_DIR=" + f.tmp.File("state"));
    std::string other = f.tmp.File("other");
    fs::create_directories(other);
    HB_ASSERT_OK(testbundle::WriteBusyboxBundle(f.bundle, {}));
    HB_ASSERT_OK(testbundle::WriteBusyboxBundle(other, {}));
    if (c.options_root) {
      std::ofstream(f.bundle + "/options.json") << "{\"root\":\"" << f.runc_root << "\"}";
    }
    std::string root = c.where == "options" ? f.runc_root : c.where == "state" ? f.tmp.File("state/runc") : legacy;
    std::string dir = root + "/ns1/" + f.id;
    if (c.what == "unrecorded") {
      fs::create_directories(dir);
    } else {
      HB_ASSERT_OK(RuncRunDetached(root, c.what == "other" ? other : f.bundle, f.id));
      ASSERT_EQ(RuncStatus(root, f.id), "running");
    }

    auto del = f.Action("delete", "");
    ASSERT_TRUE(del.has_value()) << del.error().Text();
    t3::DeleteResponse resp;
    EXPECT_TRUE(resp.ParseFromString(del->stdout_data));
    EXPECT_EQ(fs::exists(dir), !c.removed);
    if (c.what == "other") {
      EXPECT_EQ(RuncStatus(root, f.id), "running");
      EXPECT_NE((f.Log() + del->stderr_data).find("leaving alone the runc container of another bundle"),
                std::string::npos)
          << del->stderr_data;
    } else if (c.what == "this") {
      EXPECT_EQ(RuncStatus(root, f.id), "");
    }
    if (root != f.runc_root) {
      process::Cmd rm;
      rm.path = "/usr/sbin/runc";
      rm.args = {"runc", "--root", root + "/ns1", "delete", "--force", f.id};
      auto [ctx, cancel] = Context().WithTimeout(30s);
      context::ScopedCancel sc(cancel);
      (void)process::Run(ctx, rm);
      (void)::rmdir(dir.c_str());
      if (root == legacy) (void)::rmdir((legacy + "/ns1").c_str());
    }
  }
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
