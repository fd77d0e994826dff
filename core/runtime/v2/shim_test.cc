/*
 * Drives Shim and ShimTask against a fake task service on a real ferrow socket, so requests pass
 * through real connections, clients and bundles. A harness serves the fake on a thread of its own,
 * connects a Shim record to it and takes both down in order. Tests set errors on the fake before a
 * call and read the calls it noted afterwards. The fake is a template over the API version, which
 * lets the same code check v3 and the bridge to v2. Further tests cover the choice of client, the
 * bounds on dialling, and a gRPC connection dropped by its own close action.
 */
#include "core/runtime/v2/shim.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/server.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/shim/address.h"
#include "pkg/testutil/testutil.h"
#include "runtime/task/v2/shim.ferrow.pb.h"

namespace hullbay::runtime::v2 {
namespace {

namespace t3 = hullbay::task::v3;
namespace t2 = hullbay::task::v2;
using google::protobuf::Empty;

// A shim's task service that records what it is asked and answers what the
// test sets.
template <typename NS>
struct FakeTask : NS::FERROWTaskService {
  // Taken where handlers write the notes and the last requests, because the fake is served away
  // from the test's thread.
  std::mutex mu;
  std::vector<std::string> calls;
  // An unset error lets its handler succeed. A test sets one before the call that should fail and
  // can clear it again by assigning Error().
  Error delete_err, shutdown_err, state_err;
  typename NS::KillRequest last_kill;
  typename NS::CreateTaskRequest last_create;
  // Differs from the 7 that Create, State and Delete answer, so the pid in a result shows whether
  // it came from Connect.
  uint32_t task_pid = 4242;

  // Locks mu itself, so a handler calls it before taking the lock. The mutex is not recursive, and
  // calling this with it held would deadlock.
  void Note(const std::string& m) {
    std::lock_guard l(mu);
    calls.push_back(m);
  }
  // Returns a copy, so a test can search the notes while handlers go on adding to them.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  Result<typename NS::StateResponse> State(const Context&, const typename NS::StateRequest& r) override {
    // The exec id is part of the note, which tells a request for an exec from one for the task. It
    // is noted before the error check, so failed calls show up as well.
    Note("State:" + r.exec_id());
    if (state_err) return Fail(state_err);
    typename NS::StateResponse s;
    s.set_id(r.id());
    s.set_pid(7);
    // The cast goes to whichever status enum the response has, since v2 and v3 each generate their
    // own.
    s.set_status(static_cast<decltype(s.status())>(4));  // PAUSED
    s.set_stdout("/out");
    return s;
  }
  Result<typename NS::CreateTaskResponse> Create(const Context&, const typename NS::CreateTaskRequest& r) override {
    Note("Create");
    std::lock_guard l(mu);
    last_create = r;
    typename NS::CreateTaskResponse resp;
    resp.set_pid(7);
    return resp;
  }
  Result<typename NS::StartResponse> Start(const Context&, const typename NS::StartRequest& r) override {
    // An exec's start is noted as, say, "Start:e1" and the task's own as the bare "Start:".
    Note("Start:" + r.exec_id());
    return typename NS::StartResponse();
  }
  Result<typename NS::DeleteResponse> Delete(const Context&, const typename NS::DeleteRequest&) override {
    Note("Delete");
    if (delete_err) return Fail(delete_err);
    typename NS::DeleteResponse d;
    d.set_pid(7);
    d.set_exit_status(3);
    return d;
  }
  Result<typename NS::PidsResponse> Pids(const Context&, const typename NS::PidsRequest&) override {
    Note("Pids");
    typename NS::PidsResponse p;
    // Only the pid is set and no info, so the daemon's side should return this process with its
    // info unset.
    p.add_processes()->set_pid(7);
    return p;
  }
  // The comma operator notes the call first and then yields the empty answer as the returned
  // value. The other one-line handlers work the same way.
  Result<Empty> Pause(const Context&, const typename NS::PauseRequest&) override { return Note("Pause"), Empty(); }
  Result<Empty> Resume(const Context&, const typename NS::ResumeRequest&) override { return Note("Resume"), Empty(); }
  Result<Empty> Checkpoint(const Context&, const typename NS::CheckpointTaskRequest&) override {
    return Note("Checkpoint"), Empty();
  }
  Result<Empty> Kill(const Context&, const typename NS::KillRequest& r) override {
    Note("Kill");
    std::lock_guard l(mu);
    last_kill = r;
    return Empty();
  }
  Result<Empty> Exec(const Context&, const typename NS::ExecProcessRequest&) override { return Note("Exec"), Empty(); }
  Result<Empty> ResizePty(const Context&, const typename NS::ResizePtyRequest&) override {
    return Note("ResizePty"), Empty();
  }
  Result<Empty> CloseIO(const Context&, const typename NS::CloseIORequest&) override { return Note("CloseIO"), Empty(); }
  Result<Empty> Update(const Context&, const typename NS::UpdateTaskRequest&) override { return Note("Update"), Empty(); }
  Result<typename NS::WaitResponse> Wait(const Context&, const typename NS::WaitRequest&) override {
    Note("Wait");
    typename NS::WaitResponse w;
    // Only a status is answered here, so a pid in the daemon's result has to come from somewhere
    // else.
    w.set_exit_status(9);
    return w;
  }
  Result<typename NS::StatsResponse> Stats(const Context&, const typename NS::StatsRequest&) override {
    return Note("Stats"), typename NS::StatsResponse();
  }
  Result<typename NS::ConnectResponse> Connect(const Context&, const typename NS::ConnectRequest&) override {
    Note("Connect");
    typename NS::ConnectResponse c;
    c.set_task_pid(task_pid);
    return c;
  }
  Result<Empty> Shutdown(const Context&, const typename NS::ShutdownRequest&) override {
    Note("Shutdown");
    if (shutdown_err) return Fail(shutdown_err);
    return Empty();
  }
};

// A namespace cannot be a template argument, so this type carries the names of t3 for FakeTask and
// Harness. Register belongs here because each version has its own generated registration function.
struct V3 {
  using FERROWTaskService = t3::FERROWTaskService;
  using StateRequest = t3::StateRequest;
  using StateResponse = t3::StateResponse;
  using CreateTaskRequest = t3::CreateTaskRequest;
  using CreateTaskResponse = t3::CreateTaskResponse;
  using StartRequest = t3::StartRequest;
  using StartResponse = t3::StartResponse;
  using DeleteRequest = t3::DeleteRequest;
  using DeleteResponse = t3::DeleteResponse;
  using PidsRequest = t3::PidsRequest;
  using PidsResponse = t3::PidsResponse;
  using PauseRequest = t3::PauseRequest;
  using ResumeRequest = t3::ResumeRequest;
  using CheckpointTaskRequest = t3::CheckpointTaskRequest;
  using KillRequest = t3::KillRequest;
  using ExecProcessRequest = t3::ExecProcessRequest;
  using ResizePtyRequest = t3::ResizePtyRequest;
  using CloseIORequest = t3::CloseIORequest;
  using UpdateTaskRequest = t3::UpdateTaskRequest;
  using WaitRequest = t3::WaitRequest;
  using WaitResponse = t3::WaitResponse;
  using StatsRequest = t3::StatsRequest;
  using StatsResponse = t3::StatsResponse;
  using ConnectRequest = t3::ConnectRequest;
  using ConnectResponse = t3::ConnectResponse;
  using ShutdownRequest = t3::ShutdownRequest;
  static void Register(ferrow::Server& s, std::shared_ptr<FERROWTaskService> impl) {
    t3::RegisterFERROWTaskService(s, std::move(impl));
  }
};

// Declares the same names as V3, so that either fits as NS. A message type newly used in FakeTask
// has to be added to both.
struct V2 {
  using FERROWTaskService = t2::FERROWTaskService;
  using StateRequest = t2::StateRequest;
  using StateResponse = t2::StateResponse;
  using CreateTaskRequest = t2::CreateTaskRequest;
  using CreateTaskResponse = t2::CreateTaskResponse;
  using StartRequest = t2::StartRequest;
  using StartResponse = t2::StartResponse;
  using DeleteRequest = t2::DeleteRequest;
  using DeleteResponse = t2::DeleteResponse;
  using PidsRequest = t2::PidsRequest;
  using PidsResponse = t2::PidsResponse;
  using PauseRequest = t2::PauseRequest;
  using ResumeRequest = t2::ResumeRequest;
  using CheckpointTaskRequest = t2::CheckpointTaskRequest;
  using KillRequest = t2::KillRequest;
  using ExecProcessRequest = t2::ExecProcessRequest;
  using ResizePtyRequest = t2::ResizePtyRequest;
  using CloseIORequest = t2::CloseIORequest;
  using UpdateTaskRequest = t2::UpdateTaskRequest;
  using WaitRequest = t2::WaitRequest;
  using WaitResponse = t2::WaitResponse;
  using StatsRequest = t2::StatsRequest;
  using StatsResponse = t2::StatsResponse;
  using ConnectRequest = t2::ConnectRequest;
  using ConnectResponse = t2::ConnectResponse;
  using ShutdownRequest = t2::ShutdownRequest;
  static void Register(ferrow::Server& s, std::shared_ptr<FERROWTaskService> impl) {
    t2::RegisterFERROWTaskService(s, std::move(impl));
  }
};

// A fake shim served over ferrow on a socket in a temporary directory, and
// a Shim record connected to it with a real bundle.
template <typename NS>
struct Harness {
  // Declared first and so destroyed last: the socket and the bundle's directories lie in it.
  testutil::TempDir tmp{"shimtask"};
  std::shared_ptr<FakeTask<NS>> fake = std::make_shared<FakeTask<NS>>();
  std::shared_ptr<ferrow::Server> srv;
  std::thread th;
  std::shared_ptr<Shim> shim;
  // Counts the runs of the connection's close action. It is atomic because the action may run on a
  // thread other than the test's.
  std::atomic<int> closed{0};

  // The version goes into the bootstrap result and the record but is not compared with NS.
  // Harness<V2> with 3 therefore gives a v2 server recorded as version 3, which the downgrade test
  // needs.
  explicit Harness(int version) {
    srv = *ferrow::Server::New();
    NS::Register(*srv, fake);
    // The socket listens before anything dials it, so the connection below can be made even if the
    // serving thread has not yet run.
    auto l = ferrow::ListenUnix(tmp.File("shim.sock"));
    // The thread holds its own reference to the server and takes over the listener, so both last
    // as long as Serve runs.
    th = std::thread([s = srv, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
    auto b = NewBundle(Ctx(), tmp.File("root"), tmp.File("state"), "task1", std::nullopt);
    bootstrap::v1::BootstrapResult br;
    br.set_version(version);
    br.set_protocol("ferrow");
    br.set_address("unix://" + tmp.File("shim.sock"));
    auto conn = MakeConnection(Ctx(), "task1", br, [this] { ++closed; },
                               [](std::string_view a, std::chrono::nanoseconds t) { return ::hullbay::shim::AnonDialer(a, t); });
    shim = std::make_shared<Shim>(*b, *conn, "ferrow+" + br.address(), version, br);
  }
  ~Harness() {
    // The close action touches this harness: wait for it before going.
    (void)shim->Close();
    (void)shim->Client().ferrow->UserOnCloseWait(Context());
    (void)srv->Close();
    // Comes after the server's close, which lets Serve return. Destroying a thread that is still
    // joinable would end the whole process.
    th.join();
  }
  static Context Ctx() { return namespaces::WithNamespace(Context(), "ns1"); }
  // Makes a new handle each time, with a client chosen by the version the record has at that
  // moment.
  std::shared_ptr<ShimTask> Task() { return *ShimTask::New(shim); }
};

TEST(ShimTask, OperationsReachTheShim) {
  Harness<V3> h(3);
  auto t = h.Task();
  auto ctx = h.Ctx();
  HB_ASSERT_OK(t->Start(ctx));
  auto st = t->State(ctx);
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->status, Status::kPaused);  // the API's PAUSED 4
  EXPECT_EQ(st->stdout_path, "/out");
  auto w = t->Wait(ctx);
  HB_ASSERT_OK(w);
  EXPECT_EQ(w->pid, 4242u);  // from Connect
  EXPECT_EQ(w->status, 9u);

  // The space makes the id invalid, so the error comes from the daemon's own check and the fake is
  // not asked.
  auto bad = t->Exec(ctx, "bad id", ExecOpts{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid exec id bad id: "));
  auto p = t->Exec(ctx, "e1", ExecOpts{});
  HB_ASSERT_OK(p);
  HB_ASSERT_OK((*p)->Kill(ctx, 9, true));
  EXPECT_FALSE(h.fake->last_kill.all());  // an exec never sends all
  EXPECT_EQ(h.fake->last_kill.exec_id(), "e1");
  auto pw = (*p)->Wait(ctx);
  // An exec's wait reports pid 0, while the task's wait above gets its pid through Connect.
  EXPECT_EQ(pw->pid, 0u);
  // Succeeds because the fake answers State for the id; the handle itself is not needed.
  HB_ASSERT_OK(t->Process(ctx, "e1"));

  CreateOpts opts;
  opts.task_options = anykind::Any{"x.Empty", ""};  // present without a value
  opts.runtime_options = anykind::Any{"x.Runtime", "abc"};
  opts.restore_from_path = true;
  opts.checkpoint = h.tmp.File("ckpt/image");  // no rootfs-diff.tar beside it
  // With no archive to be found, Create skips the unpacking and goes straight on to the start.
  HB_ASSERT_OK(t->Create(ctx, opts));
  // The task options hold no value, so the runtime options were sent in their place.
  EXPECT_EQ(h.fake->last_create.options().type_url(), "x.Runtime");
  auto calls = h.fake->Calls();
  EXPECT_EQ(calls.back(), "Start:");  // restored tasks are started
}

// The init's pid from the create's answer serves later asks without a
// connect request; a restore (its init is made by the start) and a task the
// daemon did not create (reloaded) ask the shim.
TEST(ShimTask, PidFromTheCreate) {
  // The wanted pid applies to both PID and Wait, and connects counts the Connect requests the two
  // make together: one each, so 2, where nothing was recorded, and 0 where the 7 from Create was
  // kept.
  struct Case {
    const char* name;
    bool create;
    bool restore;
    uint32_t want;
    int connects;
  };
  for (const Case& c : {Case{"created", true, false, 7, 0}, Case{"restored", true, true, 4242, 2},
                        Case{"reloaded", false, false, 4242, 2}}) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that neither a recorded pid nor noted calls carry over from
    // the one before.
    Harness<V3> h(3);
    auto t = h.Task();
    auto ctx = h.Ctx();
    if (c.create) {
      CreateOpts opts;
      if (c.restore) {
        opts.restore_from_path = true;
        opts.checkpoint = h.tmp.File("ckpt/image");
      }
      HB_ASSERT_OK(t->Create(ctx, opts));
    }
    // In the restored case Create was answered with 7 as well, but that pid is not recorded, so
    // the 4242 from Connect is expected.
    auto pid = t->PID(ctx);
    HB_ASSERT_OK(pid);
    EXPECT_EQ(*pid, c.want);
    // A new handle on the same shim (as each request of the tasks service
    // makes) knows it too.
    auto w = h.Task()->Wait(ctx);
    HB_ASSERT_OK(w);
    EXPECT_EQ(w->pid, c.want);
    auto calls = h.fake->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Connect"), c.connects);
  }
}

TEST(ShimTask, DeleteSequence) {
  {
    Harness<V3> h(3);
    auto t = h.Task();
    // The link's target is read before the delete, because the link goes away together with the
    // bundle.
    std::string work = std::filesystem::read_symlink(h.shim->Bundle() + "/work");
    ASSERT_TRUE(std::filesystem::exists(work));
    bool removed = false;
    auto e = t->Delete(h.Ctx(), [&](const Context&, const std::string& id) { removed = id == "task1"; });
    HB_ASSERT_OK(e);
    EXPECT_EQ(e->status, 3u);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(std::filesystem::exists(h.shim->Bundle()));
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_EQ(h.closed.load(), 1);  // the close action ran before Delete returned
    // The exit remains readable from the record after the bundle and the connection are gone.
    EXPECT_EQ(h.shim->TaskDeleteResult()->status, 3u);
  }
  {
    // Not found from the shim: shutdown and clean-up still run; no exit was
    // ever recorded, so the not-found error is the result.
    Harness<V3> h(3);
    // Becomes the daemon's not-found kind, one of the two failures the delete sequence goes on
    // past.
    h.fake->delete_err = errgrpc::StatusError(5, "no such task");
    std::string work = std::filesystem::read_symlink(h.shim->Bundle() + "/work");
    bool removed = false;
    auto e = h.Task()->Delete(h.Ctx(), [&](const Context&, const std::string&) { removed = true; });
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(faultset::IsNotFound(e.error())) << e.error().Text();
    EXPECT_TRUE(removed);
    EXPECT_FALSE(std::filesystem::exists(h.shim->Bundle()));
    // No early removal was started, as the shim's delete failed, so here the bundle's own delete
    // has taken the work directory away.
    EXPECT_FALSE(std::filesystem::exists(work));
    auto calls = h.fake->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Shutdown"), calls.end());
  }
  {
    Harness<V3> h(3);
    // Delete succeeds and only the shutdown fails, which stops the sequence between recording the
    // exit and deleting the instance.
    h.fake->shutdown_err = errgrpc::StatusError(13, "boom");
    bool removed = false;
    auto e = h.Task()->Delete(h.Ctx(), [&](const Context&, const std::string&) { removed = true; });
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Text().starts_with("failed to invoke shutdown: ")) << e.error().Text();
    // Stopping there means that the callback is not run and the bundle is kept.
    EXPECT_FALSE(removed);
    EXPECT_TRUE(std::filesystem::exists(h.shim->Bundle()));
    // The task was deleted in the shim, so its work directory is already
    // being removed; a later delete of the instance waits for that and
    // removes the rest.
    EXPECT_TRUE(std::filesystem::is_symlink(h.shim->Bundle() + "/work"));
    std::string work = std::filesystem::read_symlink(h.shim->Bundle() + "/work");
    h.fake->shutdown_err = Error();
    // Bounds the close wait inside the delete, so that a connection that does not finish closing
    // shows up as an error.
    auto [dctx, cancel] = h.Ctx().WithTimeout(std::chrono::seconds(10));
    HB_EXPECT_OK(h.shim->Delete(dctx));
    cancel();
    EXPECT_FALSE(std::filesystem::exists(h.shim->Bundle()));
    EXPECT_FALSE(std::filesystem::exists(work));
  }
  {
    // A work directory that cannot be removed (a mount inside it): the
    // instance's delete reports it, as when nothing removed it early.
    Harness<V3> h(3);
    std::filesystem::path work = std::filesystem::read_symlink(h.shim->Bundle() + "/work");
    std::string point = work / "m";
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    // A mount point cannot be removed as a directory, which makes the removal fail. Mounting needs
    // privileges, so the case is skipped where it is refused.
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "no mount here";
    // The name the directory is expected to be left under when its removal fails: its own with a
    // dot in front, so /w/task1 would give /w/.task1.
    std::string hidden = work.parent_path() / ("." + work.filename().string());
    // Detaches the mount under both names, because the test may end before or after the directory
    // has been moved. The guard is destroyed before the harness, whose temporary directory could
    // not be removed with the mount still in it.
    struct Unmount {
      std::string a, b;
      ~Unmount() {
        ::umount2(a.c_str(), MNT_DETACH);
        ::umount2(b.c_str(), MNT_DETACH);
      }
    } guard{point, hidden + "/m"};
    // Called directly, without a task delete, so that only the instance's part of the removal is
    // tested.
    h.shim->StartWorkDelete();
    h.shim->Close();
    auto d = h.shim->Delete(h.Ctx());
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().Text().find("failed to delete bundle: "), std::string::npos) << d.error().Text();
    // The bundle's directory goes even though its work directory could not; the mount point is
    // still there under the hidden name.
    EXPECT_FALSE(std::filesystem::exists(h.shim->Bundle()));
    EXPECT_TRUE(std::filesystem::exists(hidden + "/m"));
  }
}

TEST(ShimTask, ClosedConnectionRules) {
  Harness<V3> h(3);
  auto t = h.Task();
  h.shim->Close();
  // Waiting for the close action makes sure that the requests below meet a connection that is
  // closed, and not one still closing.
  HB_ASSERT_OK(h.shim->Client().ferrow->UserOnCloseWait(h.Ctx()));
  auto st = t->State(h.Ctx());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(faultset::ErrNotFound())) << st.error().Text();
  HB_EXPECT_OK(t->Shutdown(h.Ctx()));
  // Start has no special rule for a closed connection, unlike State and Shutdown above, so it
  // simply fails.
  EXPECT_FALSE(t->Start(h.Ctx()).has_value());
}

TEST(Shim, DowngradeAndV2Bridge) {
  // Only the v2 service is registered while the record says version 3, so the handle must be made
  // after the downgrade to reach it.
  Harness<V2> h(3);
  HB_ASSERT_OK(h.shim->Downgrade());
  EXPECT_EQ(h.shim->Endpoint().second, 2);
  // 2 is already below the current version, so the second call fails and leaves the version as it
  // is.
  auto again = h.shim->Downgrade();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "unable to downgrade because shim version (2) is lower than CurrentShimVersion (3)");
  // A fresh handle after the downgrade speaks v2.
  auto t = h.Task();
  auto st = t->State(h.Ctx());
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->pid, 7u);
  auto pids = t->Pids(h.Ctx());
  HB_ASSERT_OK(pids);
  ASSERT_EQ(pids->size(), 1u);
  h.fake->delete_err = errgrpc::StatusError(5, "gone");
  // The request is still a v3 message: the client's interface is that of v3, and the v2 client
  // translates behind it. It is called directly here, so no handle converts the error.
  t3::DeleteRequest dr;
  dr.set_id("task1");
  auto d = t->Client().Delete(h.Ctx(), dr);
  ASSERT_FALSE(d.has_value());  // the v2 error passes through unchanged
  EXPECT_NE(d.error().Text().find("gone"), std::string::npos);
}

TEST(NewTaskClient, VersionsAndKinds) {
  // Supplies a live connection, so that the version is the only thing the first call can object
  // to.
  Harness<V3> h(3);
  auto v4 = NewTaskClient(h.shim->Client(), 4);
  ASSERT_FALSE(v4.has_value());
  EXPECT_EQ(v4.error().Text(), "hullbay client supports only v2 and v3 FERROW task client (got 4)");
  // Neither the ferrow nor the gRPC client is set, so a supported version alone is not enough.
  auto none = NewTaskClient(ShimConn{}, 3);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("unsupported shim client type"));
}

TEST(MakeConnection, Protocols) {
  bootstrap::v1::BootstrapResult br;
  br.set_protocol("");
  auto r = MakeConnection(Context(), "x", br, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unexpected protocol: \"\"");
  // The protocol is accepted in upper case too: the error expected below is about connecting, not
  // about an unexpected protocol.
  br.set_protocol("FERROW");
  br.set_address("unix:///nonexistent/x.sock");
  auto f = MakeConnection(Context(), "x", br, nullptr,
                          [](std::string_view a, std::chrono::nanoseconds t) { return ::hullbay::shim::AnonDialer(a, t); });
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Text().starts_with("failed to create FERROW connection: ")) << f.error().Text();
  testutil::TempDir tmp("grpcprobe");
  br.set_protocol("grpc");
  br.set_address(tmp.File("none.sock"));
  // Nothing listens at this path. Only the failure is checked here, not its text.
  auto g = MakeConnection(Context(), "x", br, nullptr, nullptr);
  ASSERT_FALSE(g.has_value());
}

// The dial never outlasts the caller's context: its 100 s shrink to what
// the context has left, and an ended context dials nothing.
TEST(MakeConnection, TheCallersContextBoundsTheDial) {
  using namespace std::chrono_literals;
  bootstrap::v1::BootstrapResult br;
  br.set_protocol("ferrow");
  br.set_address("unix:///nonexistent/x.sock");
  std::optional<std::chrono::nanoseconds> got;
  // Keeps the time it is offered and refuses at once, so the test needs no socket and does not
  // wait for any of the bounds.
  ShimDialer dialer = [&](std::string_view, std::chrono::nanoseconds t) -> Result<sys::UniqueFd> {
    got = t;
    return Fail(Error::New("refused"));
  };
  ASSERT_FALSE(MakeConnection(Context(), "x", br, nullptr, dialer).has_value());
  EXPECT_EQ(got, std::chrono::nanoseconds(100s));
  auto [ctx, cancel] = Context().WithTimeout(2s);
  // Cleared before the next attempt, so that a value found afterwards can only come from that
  // attempt.
  got.reset();
  ASSERT_FALSE(MakeConnection(ctx, "x", br, nullptr, dialer).has_value());
  ASSERT_TRUE(got);
  // A range and not an equality, because some of the 2 s has passed by the time the dialer is
  // called.
  EXPECT_LE(*got, std::chrono::nanoseconds(2s));
  EXPECT_GT(*got, std::chrono::nanoseconds(0));
  // From here on the context has ended. The dialer must not be called, and the error must still be
  // recognisable as a cancellation under its added prefix.
  cancel();
  got.reset();
  auto r = MakeConnection(ctx, "x", br, nullptr, dialer);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(got) << "dialled after the context ended";
  EXPECT_TRUE(faultset::IsCanceled(r.error())) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("failed to create FERROW connection: ")) << r.error().Text();
  testutil::TempDir tmp("grpcended");
  br.set_protocol("grpc");
  br.set_address(tmp.File("none.sock"));
  // The same rule holds for gRPC, which is given no dialer: an ended context yields the
  // cancellation and not a connection error.
  auto g = MakeConnection(ctx, "x", br, nullptr, nullptr);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(faultset::IsCanceled(g.error())) << g.error().Text();
}

// The close action may drop the last reference to the connection (the
// manager's does, unregistering the shim): the watcher that ran it must not
// touch the connection afterwards.
TEST(GrpcDialContext, CloseActionMayDropTheConnection) {
  testutil::TempDir tmp("grpcclose");
  std::string sock = tmp.File("shim.sock");
  grpc::CallbackGenericService nothing;  // a server needs a service
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
  b.RegisterCallbackGenericService(&nothing);
  std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
  ASSERT_TRUE(srv);
  std::mutex mu;
  std::condition_variable cv;
  // Keeps the test's only reference to the connection once it is filled below, as a manager's map
  // would.
  std::shared_ptr<GrpcConn> holder;
  bool closed = false;
  auto conn = GrpcDialContext(Context(), sock, [&] {
    // Declared before the lock and so destroyed after it is released: the last reference goes at
    // the end of the action, without mu held.
    std::shared_ptr<GrpcConn> last;
    std::lock_guard l(mu);
    last = std::move(holder);
    closed = true;
    // Notified with mu held, so the waiting test cannot go on, and destroy cv, before this call is
    // done.
    cv.notify_all();
  });
  HB_ASSERT_OK(conn);
  {
    std::lock_guard l(mu);
    // Moved and not copied, since a second reference left in conn would keep the connection alive
    // and the test would prove nothing.
    holder = std::move(*conn);
  }
  // Ends the connection from the server's side, which makes the watcher run the close action.
  srv->Shutdown();
  std::unique_lock l(mu);
  // The predicate also covers an action that ran before the wait began. The bound turns one that
  // never runs into a failure and not a hang.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return closed; }));
}

}  // namespace
}  // namespace hullbay::runtime::v2
