// Events through the engine to test plug-in processes: the merge of their
// answers, the error policy and the validators.
#include <gtest/gtest.h>
#include <signal.h>

#include "log/log.h"
#include "plexa/pkg/adaptation/timeouts.h"
#include "pkg/testutil/testutil.h"
#include "tests/plexa/engine_fixture.h"

namespace hullbay::plexa::adaptation {
namespace {

using namespace enginetest;

// Builds the same request on each call, so a test can compare the one it passed in with a fresh
// one to prove that the engine left it alone.
v1::CreateContainerRequest Creation() {
  v1::CreateContainerRequest req;
  req.mutable_pod()->set_id("p1");
  req.mutable_pod()->set_name("pod");
  req.mutable_container()->set_id("c1");
  req.mutable_container()->set_name("ctr");
  req.mutable_container()->add_env("PATH=/bin");
  return req;
}

// A context whose log lines are kept.
struct CapturedLog {
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  std::shared_ptr<log::Logger> logger = log::Logger::New();
  Context ctx;
  CapturedLog() {
    logger->SetOutput(sink);
    ctx = log::WithLogger(Context(), logger->NewEntry());
  }
  // Holds the lines logged through ctx only, so each test case sees its own log and not that of
  // another case.
  std::string Text() const { return sink->Contents(); }
};

// An engine over the fixture's plug-ins, started, with a 200 ms request
// time-out and a recording metrics hook.
struct Engine {
  // Declared first so that the short time-out is in place before the engine is made and is
  // destroyed only after the engine is gone.
  ScopedTimeouts timeouts{kDefaultRegistrationTimeout, testutil::Scaled(200ms)};
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::unique_ptr<Adaptation> a;
  explicit Engine(Fixture& f, std::vector<Option> opts = {}) {
    opts.push_back(WithMetrics(metrics));
    // External connections are disabled here, so the engine has just the installed plug-ins and
    // those given as options. Plug-ins must be installed in the fixture before this constructor
    // runs, because it also starts the engine.
    auto made = f.New(false, std::move(opts));
    EXPECT_TRUE(made) << made.error().Text();
    // The ASSERT macros cannot be used in a constructor, so a failed New is recorded and leaves a
    // null. The destructor checks for that.
    if (!made) return;
    a = std::move(*made);
    auto r = a->Start();
    EXPECT_TRUE(r) << r.error().Text();
  }
  ~Engine() {
    if (a) a->Stop();
  }
};

// Two plug-ins adjust different things, so nothing conflicts and their answers are joined into
// one. Hooks are the exception to one owner per item: both plug-ins add a prestart hook, and both
// hooks are kept in plug-in order.
TEST(Events, CreateContainerMergesInPluginOrder) {
  Fixture f;
  f.Install("05-a", "events=0x8\nreply.CreateContainer=adjust { annotations { key: \"a\" value: \"1\" } "
                    "env { key: \"FOO\" value: \"bar\" } hooks { prestart { path: \"/hook-a\" } } }\n");
  f.Install("10-b", "events=0x8\nreply.CreateContainer=adjust { annotations { key: \"b\" value: \"2\" } "
                    "hooks { prestart { path: \"/hook-b\" } } linux { resources { memory { limit { value: 1048576 } } } } }\n");
  // The handler writes to this through a reference, so it has to be declared before the engine,
  // which is stopped first when the test ends.
  v1::ValidateContainerAdjustmentRequest seen;
  builtin::BuiltinHandlers h;
  h.ValidateContainerAdjustment = [&](const Context&, const v1::ValidateContainerAdjustmentRequest& req) -> Result<void> {
    seen = req;
    return Ok();
  };
  // Index 99 sorts the built-in plug-in behind 05-a and 10-b, which is why it is expected at
  // position 2 of the request's plug-in list.
  Engine e(f, {WithBuiltinPlugin(std::make_shared<builtin::BuiltinPlugin>("watch", "99", h))});
  const auto req = Creation();
  auto r = e.a->CreateContainer(Context(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->adjust().annotations().at("a"), "1");
  EXPECT_EQ(r->adjust().annotations().at("b"), "2");
  EXPECT_EQ(r->adjust().env(0).key(), "FOO");
  EXPECT_EQ(r->adjust().linux().resources().memory().limit().value(), 1048576);
  ASSERT_EQ(r->adjust().hooks().prestart_size(), 2);
  EXPECT_EQ(r->adjust().hooks().prestart(0).path(), "/hook-a");
  EXPECT_EQ(r->adjust().hooks().prestart(1).path(), "/hook-b");
  // 10-b saw 05-a's changes in its request.
  std::string rep_b = ReadFile(f.dir.File("10-b.report"));
  EXPECT_NE(rep_b.find("key: \"a\" value: \"1\""), std::string::npos) << rep_b;
  // The adjustment held FOO and bar as separate key and value. The next plug-in sees them as one
  // entry of the container's environment.
  EXPECT_NE(rep_b.find("env: \"FOO=bar\""), std::string::npos) << rep_b;
  // The validator saw the untouched container, the owners and every
  // plug-in, itself included (it does not subscribe to creation).
  EXPECT_EQ(seen.container().annotations_size(), 0);
  // An item with several owners lists them joined by a comma, in the order in which they were
  // called.
  EXPECT_EQ(seen.owners().owners().at("c1").simple().at(v1::OciHooks), "05-a,10-b");
  ASSERT_EQ(seen.plugins_size(), 3);
  EXPECT_EQ(seen.plugins(0).name(), "a");
  EXPECT_EQ(seen.plugins(1).index(), "10");
  EXPECT_EQ(seen.plugins(2).name(), "watch");
  // The caller's request is untouched.
  EXPECT_EQ(r->adjust().linux().rdt().ShortDebugString(), "");
  EXPECT_EQ(req.SerializeAsString(), Creation().SerializeAsString());
}

// Both plug-ins set the annotation "a". The error names the later plug-in, 20-c, first and then
// the owner so far, 05-a. The creation fails as a whole, so the value 05-a had already set is not
// returned either.
TEST(Events, ConflictFailsTheCreationAndLeavesTheRequest) {
  Fixture f;
  f.Install("05-a", "events=0x8\nreply.CreateContainer=adjust { annotations { key: \"a\" value: \"1\" } }\n");
  f.Install("20-c", "events=0x8\nreply.CreateContainer=adjust { annotations { key: \"a\" value: \"3\" } }\n");
  Engine e(f);
  const auto req = Creation();
  auto r = e.a->CreateContainer(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "plugins \"20-c\" and \"05-a\" both tried to set Annotations a");
  EXPECT_EQ(req.SerializeAsString(), Creation().SerializeAsString());
}

// Updates are merged by container ID, in the order in which the IDs first appear. For
// StopContainer, 05-a answers c3, c2 and 10-b answers c4, c3. The second c3 joins the first one,
// which gives c3, c2, c4.
TEST(Events, UpdateAndStopReturnMergedUpdates) {
  Fixture f;
  f.Install("05-a", "events=0xa80\n"
                    "reply.UpdateContainer=update { container_id: \"c2\" linux { resources { cpu { shares { value: 5 } } } } }\n"
                    "reply.StopContainer=update { container_id: \"c3\" } update { container_id: \"c2\" }\n"
                    "reply.UpdatePodSandbox=\n");
  f.Install("10-b", "events=0x280\n"
                    "reply.UpdateContainer=update { container_id: \"c1\" linux { resources { memory { limit { value: 7 } } } } }\n"
                    "reply.StopContainer=update { container_id: \"c4\" } update { container_id: \"c3\" }\n");
  Engine e(f);
  v1::UpdateContainerRequest up;
  up.mutable_container()->set_id("c1");
  auto u = e.a->UpdateContainer(Context(), up);
  ASSERT_TRUE(u) << u.error().Text();
  // The request is for c1, yet c2 comes first because 05-a ran first. The entry for c1 holds the
  // limit of 7 that 10-b set, and no further empty entry follows, since the requested container
  // already has one.
  ASSERT_EQ(u->update_size(), 2);
  EXPECT_EQ(u->update(0).container_id(), "c2");
  EXPECT_EQ(u->update(1).container_id(), "c1");
  EXPECT_EQ(u->update(1).linux().resources().memory().limit().value(), 7);
  // 10-b's request carried no update of its own yet; the caller's never does.
  EXPECT_FALSE(up.has_linux_resources());

  // Nobody touches c9: after the updates of c2 and c1 comes its entry, the
  // empty one.
  v1::UpdateContainerRequest other;
  other.mutable_container()->set_id("c9");
  auto u9 = e.a->UpdateContainer(Context(), other);
  ASSERT_TRUE(u9);
  ASSERT_EQ(u9->update_size(), 3);
  EXPECT_EQ(u9->update(1).container_id(), "c1");
  EXPECT_EQ(u9->update(2).ShortDebugString(), "");

  auto s = e.a->StopContainer(Context(), v1::StopContainerRequest());
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::string> ids;
  for (const auto& x : s->update()) ids.push_back(x.container_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"c3", "c2", "c4"}));

  // The reply is an empty message, so the test reads the plug-in's report to prove that the event
  // was delivered at all.
  auto pod = e.a->UpdatePodSandbox(Context(), v1::UpdatePodSandboxRequest());
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->ByteSizeLong(), 0u);
  EXPECT_NE(ReadFile(f.dir.File("05-a.report")).find("UpdatePodSandbox"), std::string::npos);
}

// Each case lets 10-b misbehave in StartContainer between two plug-ins that answer. What 05-a
// reports shows that the event began, and what 20-c reports shows whether it went on past the
// trouble.
TEST(Events, ErrorPolicy) {
  struct Case {
    std::string name;
    std::string behaviour;  // of 10-b; 05-a and 20-c answer StartContainer
    bool cancel;            // the caller's context is cancelled already
    // Compared with the whole error text, whereas want_log need only occur somewhere in the log.
    std::string want_error;  // "" for success
    bool b_kept;             // 10-b still in the engine afterwards
    bool c_called;
    // "" means that the log is not checked, not that it has to be empty.
    std::string want_log;
  };
  // An error that the plug-in returns itself ends the event but keeps the plug-in, so all 3
  // remain. A hang runs into the 200 ms time-out and by default costs 10-b its place, which leaves
  // 2 while 20-c is still called. The two policies change one half of that each: keep_connected
  // spares the plug-in, and fail_request turns the time-out into the event's error.
  const std::vector<Case> cases = {
      {"a plain error stops the event", "fail_in=StartContainer\n", false,
       "rpc error: code = Unknown desc = failed in StartContainer", true, false, ""},
      {"a hung plug-in is closed and the event goes on", "hang_in=StartContainer\n", false, "", false, true,
       "plugin 10-b failed to handle StartContainer request, proceeding without it: context deadline exceeded"},
      {"keep_connected keeps it", "hang_in=StartContainer\npolicy=keep_connected\n", false, "", true, true,
       "proceeding without it"},
      {"fail_request fails the event", "hang_in=StartContainer\npolicy=fail_request\n", false,
       "plugin 10-b failed to handle StartContainer request: context deadline exceeded", false, false,
       "closing plugin 10-b, failed to handle StartContainer request"},
      {"a caller cancelled during the call closes nothing", "hang_in=StartContainer\n", true, "context canceled", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Install("05-a", "events=0x20\n");
    f.Install("10-b", "events=0x20\n" + c.behaviour);
    f.Install("20-c", "events=0x20\n");
    Engine e(f);
    CapturedLog log;
    v1::StartContainerRequest req;
    req.mutable_container()->set_id("c1");
    Context ctx = log.ctx;
    auto [cctx, cancel] = ctx.WithCancel();
    // Its destructor joins, and it is declared after cancel, which the thread uses by reference.
    // So even an early return from a failed ASSERT ends the thread before cancel goes away.
    std::jthread canceller;
    if (c.cancel) {
      // Cancelled once 10-b has the event (and hangs in it).
      canceller = std::jthread([&cancel, report = f.dir.File("10-b.report")] {
        // The report is polled every 10 ms, so that the cancel lands well inside the request
        // time-out. If it came later, the hang would count as 10-b's own time-out and the plug-in
        // would be closed.
        WaitFor([&] { return ReadFile(report).find("StartContainer") != std::string::npos; });
        cancel();
      });
    }
    auto r = e.a->StartContainer(cctx, req);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    EXPECT_EQ(Names(e.a->Plugins()).size(), c.b_kept ? 3u : 2u);
    EXPECT_NE(ReadFile(f.dir.File("05-a.report")).find("StartContainer"), std::string::npos);
    EXPECT_EQ(ReadFile(f.dir.File("20-c.report")).find("StartContainer") != std::string::npos, c.c_called);
    if (!c.want_log.empty()) {
      EXPECT_NE(log.Text().find(c.want_log), std::string::npos) << log.Text();
    }
  }
}

TEST(Events, PluginKilledInCreateContainerIsDropped) {
  Fixture f;
  f.Install("05-a", "events=0x8\nexit_in=CreateContainer\n");
  f.Install("10-b", "events=0x8\nreply.CreateContainer=adjust { annotations { key: \"b\" value: \"2\" } }\n");
  Engine e(f);
  // Read before the event, because a dropped plug-in is no longer listed. Position 0 is 05-a, the
  // lowest index.
  int pid = static_cast<int>(e.a->Plugins()[0]->Pid());
  auto r = e.a->CreateContainer(Context(), Creation());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->adjust().annotations().at("b"), "2");
  EXPECT_EQ(Names(e.a->Plugins()), (std::vector<std::string>{"10-b"}));
  {
    // The count may be reported from another thread, hence the lock. Its own block releases mu
    // before the polling below.
    std::lock_guard l(e.metrics->mu);
    ASSERT_FALSE(e.metrics->counts.empty());
    EXPECT_EQ(e.metrics->counts.back(), 1);
  }
  // Reaped by the engine's stopper.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }));
}

// Both validators reject, and 40-slow does so after a delay. The error must carry the reason of
// 30-fast alone, with nothing of the second rejection in it.
TEST(Events, Validators) {
  Fixture f;
  f.Install("30-fast", "events=0x2000\nreply.ValidateContainerAdjustment=reject: true reason: \"fast no\"\n");
  f.Install("40-slow", "events=0x2000\ndelay.ValidateContainerAdjustment=100\n"
                       "reply.ValidateContainerAdjustment=reject: true reason: \"slow no\"\n");
  Engine e(f);
  auto r = e.a->CreateContainer(Context(), Creation());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "validator \"30-fast\" rejected container adjustment, reason: fast no");
}

// The hang does not fail the creation directly. 10-need times out and is dropped, the event goes
// on without it, and the default validator then misses the plug-in it requires. The requirement is
// given by name, "need", without the index.
TEST(Events, DefaultValidatorRequiresPluginThatHung) {
  Fixture f;
  f.Install("10-need", "events=0x8\nhang_in=CreateContainer\n");
  defaultvalidator::DefaultValidatorConfig cfg{.Enable = true, .RequiredPlugins = {"need"}};
  Engine e(f, {WithDefaultValidator(&cfg)});
  EXPECT_EQ(Names(e.a->Validators()), (std::vector<std::string>{"00-default-validator"}));
  const auto req = Creation();
  auto r = e.a->CreateContainer(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "validator \"00-default-validator\" rejected container adjustment, reason: validation error: required "
            "plugin \"need\" not present");
  // A rejection after the plug-ins have run must leave the caller's request as it was, too.
  EXPECT_EQ(req.SerializeAsString(), Creation().SerializeAsString());
  // The hung plug-in was closed and dropped.
  EXPECT_EQ(Names(e.a->Plugins()), (std::vector<std::string>{"00-default-validator"}));
}

}  // namespace
}  // namespace hullbay::plexa::adaptation
