#include "plugins/restart/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/grpcstub/inprocess.h"
#include "client/client.h"
#include "client/services.h"
#include "core/containers/containers.h"
#include "core/events/exchange/exchange.h"
#include "core/runtime/restart/restart.h"
#include "events/task.pb.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/tasks/v1/tasks.service.pb.h"

namespace hullbay::restartmonitor {
namespace {

namespace tv1 = services::tasks::v1;
namespace restart = runtime::restart;
using namespace std::chrono_literals;

class FakeNamespaces final : public namespaces::Store {
 public:
  explicit FakeNamespaces(std::vector<std::string> names) : names_(std::move(names)) {}
  Result<void> Create(const Context&, std::string_view, const std::map<std::string, std::string>&) override { return Ok(); }
  Result<void> Delete(const Context&, std::string_view, const std::vector<namespaces::DeleteOpts>&) override { return Ok(); }
  Result<std::map<std::string, std::string>> Labels(const Context&, std::string_view) override { return {}; }
  Result<std::vector<std::string>> List(const Context&) override { return names_; }
  Result<void> SetLabel(const Context&, std::string_view, std::string_view, std::string_view) override { return Ok(); }

 private:
  std::vector<std::string> names_;
};

// Container records by namespace; List answers only the status-label
// filter the monitor sends.
class FakeContainers final : public containers::Store {
 public:
  void Add(const std::string& ns, const std::string& id, std::map<std::string, std::string> labels) {
    std::lock_guard l(mu_);
    containers::Container c;
    c.ID = id;
    c.Labels = std::move(labels);
    c.Runtime.Name = "io.hullbay.runc.v2";
    recs_[ns][id] = c;
  }
  Result<containers::Container> Get(const Context& ctx, const std::string& id) override {
    std::lock_guard l(mu_);
    auto& m = recs_[namespaces::Namespace(ctx).first];
    auto it = m.find(id);
    if (it == m.end()) return Fail(faultset::Errorf("container {}: not found", id));
    return it->second;
  }
  Result<std::vector<containers::Container>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    EXPECT_EQ(filters, std::vector<std::string>{"labels.\"hullbay.io/restart.status\""});
    std::lock_guard l(mu_);
    std::vector<containers::Container> out;
    for (auto& [id, c] : recs_[namespaces::Namespace(ctx).first]) {
      if (c.Labels.count(std::string(restart::kStatusLabel))) out.push_back(c);
    }
    return out;
  }
  Result<containers::Container> Create(const Context&, containers::Container c) override { return c; }
  // Without paths the record is replaced; "labels.KEY" paths set (or, with
  // no value given, remove) those labels alone, as the real store does.
  Result<containers::Container> Update(const Context& ctx, containers::Container c,
                                       const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    auto& rec = recs_[namespaces::Namespace(ctx).first][c.ID];
    ++updates;
    if (paths.empty()) {
      rec = c;
      return c;
    }
    for (const auto& p : paths) {
      EXPECT_TRUE(p.starts_with("labels.")) << p;
      const std::string key = p.substr(7);
      if (auto it = c.Labels.find(key); it != c.Labels.end()) {
        rec.Labels[key] = it->second;
      } else {
        rec.Labels.erase(key);
      }
    }
    return rec;
  }
  Result<void> Delete(const Context&, const std::string&) override { return Ok(); }

  int updates = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, containers::Container>> recs_;
};

// Tasks by container ID: "stuck" runs and never exits (Wait answers only
// when the call's context ends); "flaky" runs, but every query after the
// first answers unavailable; any other ID has no task until created (or
// Seed), and the tasks of CrashOnStart IDs exit as soon as they start.
class FakeTasks final : public tv1::UnimplementedTasksServer {
 public:
  Result<tv1::GetResponse> Get(const Context&, const tv1::GetRequest& req) override {
    const std::string& id = req.container_id();
    std::lock_guard l(mu_);
    calls.push_back("get " + id);
    if (id == "flaky" && flaky_gets_++ > 0) return Fail(Wrap(faultset::ErrUnavailable(), "state time-out"));
    if (id != "stuck" && id != "flaky" && !created_.count(id)) {
      return Fail(Wrap(faultset::ErrNotFound(), "task " + id + " not found"));
    }
    tv1::GetResponse resp;
    resp.mutable_process()->set_id(id);
    resp.mutable_process()->set_pid(42);
    resp.mutable_process()->set_status(killed_.count(id) ? ::hullbay::v1::types::STOPPED
                                                         : ::hullbay::v1::types::RUNNING);
    return resp;
  }
  // A created task ends once killed; "stuck" and "flaky" never do.
  Result<tv1::WaitResponse> Wait(const Context& ctx, const tv1::WaitRequest& req) override {
    const std::string& id = req.container_id();
    std::unique_lock l(mu_);
    calls.push_back("wait " + id);
    if (created_.count(id) && cv_.wait_for(l, 30s, [&] { return killed_.count(id) > 0; })) {
      tv1::WaitResponse resp;
      resp.set_exit_status(137);
      return resp;
    }
    l.unlock();
    (void)ctx.Sleep(1h);
    return Fail(ctx.Err());
  }
  Result<google::protobuf::Empty> Kill(const Context&, const tv1::KillRequest& req) override {
    std::lock_guard l(mu_);
    calls.push_back("kill " + req.container_id() + (req.all() ? " all" : ""));
    if (created_.count(req.container_id())) killed_.insert(req.container_id());
    cv_.notify_all();
    return google::protobuf::Empty();
  }
  Result<tv1::CreateTaskResponse> Create(const Context&, const tv1::CreateTaskRequest& req) override {
    std::lock_guard l(mu_);
    calls.push_back("create " + req.container_id());
    created_.insert(req.container_id());
    killed_.erase(req.container_id());
    tv1::CreateTaskResponse resp;
    resp.set_container_id(req.container_id());
    resp.set_pid(43);
    return resp;
  }
  Result<tv1::StartResponse> Start(const Context&, const tv1::StartRequest& req) override {
    std::lock_guard l(mu_);
    calls.push_back("start " + req.container_id());
    if (crash_.count(req.container_id())) killed_.insert(req.container_id());
    tv1::StartResponse resp;
    resp.set_pid(43);
    return resp;
  }
  Result<tv1::DeleteResponse> Delete(const Context&, const tv1::DeleteTaskRequest& req) override {
    std::lock_guard l(mu_);
    calls.push_back("delete " + req.container_id());
    return tv1::DeleteResponse();
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls;
  }
  size_t CountCalls(const std::string& call) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
  // A running task of id, made before the monitor looks.
  void Seed(const std::string& id) {
    std::lock_guard l(mu_);
    created_.insert(id);
  }
  // The task of id exits now.
  void Exit(const std::string& id) {
    std::lock_guard l(mu_);
    killed_.insert(id);
    cv_.notify_all();
  }
  void CrashOnStart(const std::string& id) {
    std::lock_guard l(mu_);
    crash_.insert(id);
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int flaky_gets_ = 0;
  std::set<std::string> created_, killed_, crash_;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::StringSink>();
    log::StandardLogger().SetOutput(sink_);
    conn_ = std::make_shared<grpcstub::InProcessConn>();
    tv1::RegisterTasksServer(conn_.get(), tasks_);
  }
  void TearDown() override { log::StandardLogger().SetOutput(log::FdSink(2)); }

  // With an event exchange, the monitor's client subscribes to it.
  std::unique_ptr<Monitor> MakeMonitor(std::vector<std::string> namespaces,
                                       std::shared_ptr<exchange::Exchange> events = nullptr) {
    auto nss = std::make_shared<FakeNamespaces>(std::move(namespaces));
    auto c = client::Client::New(
        "", {client::WithServices({[nss](client::Services& s) { s.namespaceStore = nss; },
                                   [this](client::Services& s) { s.containerStore = containers_; },
                                   [events](client::Services& s) {
                                     if (events) s.eventService = client::EventService::Of(events);
                                   },
                                   client::WithTaskClient(tv1::NewTasksClient(conn_))})});
    EXPECT_TRUE(c) << c.error().Text();
    return std::make_unique<Monitor>(*c);
  }

  size_t Count(std::string_view text) {
    std::string all = sink_->Contents();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<log::StringSink> sink_;
  std::shared_ptr<FakeContainers> containers_ = std::make_shared<FakeContainers>();
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
  std::shared_ptr<grpcstub::InProcessConn> conn_;
};

TEST(SleepForTest, ZeroMeansTenSeconds) {
  EXPECT_EQ(SleepFor(0s), 10s);
  EXPECT_EQ(SleepFor(1s), 1s);
  EXPECT_EQ(SleepFor(1h), 1h);
}

// A task that never exits after SIGKILL fails its stop change at the kill
// deadline; a start change of another namespace in the same pass still
// happens, and the pass ends.
TEST_F(MonitorTest, StuckStopFailsAtTheDeadlineAndOtherChangesGoOn) {
  ScopedKillDeadline hook(300ms);
  containers_->Add("a", "stuck", {{std::string(restart::kStatusLabel), "stopped"}});
  containers_->Add("b", "gone", {{std::string(restart::kStatusLabel), "running"}});
  auto m = MakeMonitor({"a", "b"});
  auto t0 = std::chrono::steady_clock::now();
  HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto calls = tasks_->Calls();
  auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(has("kill stuck all"));
  EXPECT_FALSE(has("delete stuck"));
  EXPECT_TRUE(has("create gone"));
  EXPECT_TRUE(has("start gone"));
  EXPECT_EQ(Count("apply change"), 1u) << sink_->Contents();
  EXPECT_NE(sink_->Contents().find("deadline exceeded"), std::string::npos) << sink_->Contents();
  // The restart recorded its count before the new task.
  auto rec = containers_->Get(namespaces::WithNamespace(Context(), "b"), "gone");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Labels[std::string(restart::kCountLabel)], "1");
}

// A running task whose status query fails for a passing reason is left
// alone: only "monitor" is logged, nothing is killed or created.
TEST_F(MonitorTest, UnavailableStatusLeavesARunningTaskAlone) {
  containers_->Add("a", "flaky", {{std::string(restart::kStatusLabel), "running"},
                                   {std::string(restart::kPolicyLabel), "always"}});
  auto m = MakeMonitor({"a"});
  auto changes = m->Changes(namespaces::WithNamespace(Context(), "a"));
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->empty());
  EXPECT_EQ(Count("msg=monitor"), 1u) << sink_->Contents();
  for (const auto& c : tasks_->Calls()) EXPECT_EQ(c, "get flaky");
}

// A log URI label that does not parse: no restart is counted or tried, and
// the failure is logged once while the label stays as it is; a new bad
// label is logged again, a good one brings the restart.
TEST_F(MonitorTest, BadLogURILabelLoggedOnceAndNothingCounted) {
  const std::string status(restart::kStatusLabel), policy(restart::kPolicyLabel), uri(restart::kLogURILabel);
  containers_->Add("a", "bad", {{status, "running"}, {policy, "always"}, {uri, "http://[::1"}});
  containers_->Add("a", "good", {{status, "running"}, {policy, "always"}});
  auto m = MakeMonitor({"a"});
  for (int pass = 0; pass < 3; ++pass) HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(Count("failed to parse http://[::1 into url"), 1u) << sink_->Contents();
  EXPECT_NE(sink_->Contents().find("missing ']' in host"), std::string::npos) << sink_->Contents();
  auto calls = tasks_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create bad"), 0) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create good"), 1) << ::testing::PrintToString(calls);
  const Context actx = namespaces::WithNamespace(Context(), "a");
  auto rec = containers_->Get(actx, "bad");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Labels.count(std::string(restart::kCountLabel)), 0u);

  // Another bad value is news.
  containers_->Add("a", "bad", {{status, "running"}, {policy, "always"}, {uri, "binary://h:x/log"}});
  for (int pass = 0; pass < 2; ++pass) HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(Count("failed to parse binary://h:x/log into url"), 1u) << sink_->Contents();

  containers_->Add("a", "bad", {{status, "running"}, {policy, "always"}, {uri, "file:///var/log/bad.log"}});
  HB_ASSERT_OK(m->Reconcile(Context()));
  calls = tasks_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create bad"), 1) << ::testing::PrintToString(calls);
  rec = containers_->Get(actx, "bad");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Labels[std::string(restart::kCountLabel)], "1");
}

// A stop that lands after a pass chose to restart a container, before the
// new task starts (the command line's stop: its labels first, then the
// task, which does not exist yet): the new task is deleted unstarted, and
// the count the restart records leaves the stop's labels as they are.
TEST_F(MonitorTest, StopBetweenTheDecisionAndTheStartWins) {
  const std::string status(restart::kStatusLabel), policy(restart::kPolicyLabel),
      stopped(restart::kExplicitlyStoppedLabel);
  containers_->Add("a", "racer", {{status, "running"}, {policy, "always"}});
  containers_->Add("a", "other", {{status, "running"}, {policy, "always"}});
  auto m = MakeMonitor({"a"});
  {
    ScopedStartHook hook([&](const std::string& id) {
      if (id == "racer") containers_->Add("a", id, {{status, "stopped"}, {policy, "always"}, {stopped, "true"}});
    });
    HB_ASSERT_OK(m->Reconcile(Context()));
  }
  auto calls = tasks_->Calls();
  auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(has("create racer")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has("kill racer all")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has("delete racer")) << ::testing::PrintToString(calls);
  EXPECT_FALSE(has("start racer")) << ::testing::PrintToString(calls);
  // The container nobody stopped is restarted as ever.
  EXPECT_TRUE(has("start other")) << ::testing::PrintToString(calls);
  auto rec = containers_->Get(namespaces::WithNamespace(Context(), "a"), "racer");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Labels[status], "stopped");
  EXPECT_EQ(rec->Labels[stopped], "true");
  EXPECT_EQ(rec->Labels[std::string(restart::kCountLabel)], "1");
}

// A start by the container's user between the pass's look and its start:
// the user's running task is neither killed nor replaced.
TEST_F(MonitorTest, StartBetweenTheDecisionAndTheApplyIsLeftRunning) {
  const std::string status(restart::kStatusLabel), policy(restart::kPolicyLabel);
  containers_->Add("a", "late", {{status, "running"}, {policy, "always"}});
  auto m = MakeMonitor({"a"});
  {
    ScopedStartHook hook([&](const std::string& id) {
      if (id == "late") tasks_->Seed(id);
    });
    HB_ASSERT_OK(m->Reconcile(Context()));
  }
  auto calls = tasks_->Calls();
  auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_FALSE(has("kill late all")) << ::testing::PrintToString(calls);
  EXPECT_FALSE(has("create late")) << ::testing::PrintToString(calls);
  EXPECT_FALSE(has("delete late")) << ::testing::PrintToString(calls);
}

TEST_F(MonitorTest, StartUpResetOnlyForAlways) {
  const std::string stopped(restart::kExplicitlyStoppedLabel), policy(restart::kPolicyLabel),
      status(restart::kStatusLabel);
  containers_->Add("a", "always", {{status, "running"}, {policy, "always"}, {stopped, "true"}});
  containers_->Add("a", "nopolicy", {{status, "running"}, {stopped, "1"}});
  containers_->Add("a", "unless", {{status, "running"}, {policy, "unless-stopped"}, {stopped, "true"}});
  containers_->Add("a", "bad", {{status, "running"}, {policy, "sometimes"}, {stopped, "true"}});
  auto m = MakeMonitor({"a"});
  m->ResetAlwaysContainerExplicitlyStoppedLabel(Context());
  auto ctx = namespaces::WithNamespace(Context(), "a");
  EXPECT_EQ(containers_->Get(ctx, "always")->Labels[stopped], "false");
  EXPECT_EQ(containers_->Get(ctx, "nopolicy")->Labels[stopped], "false");
  EXPECT_EQ(containers_->Get(ctx, "unless")->Labels[stopped], "true");
  EXPECT_EQ(containers_->Get(ctx, "bad")->Labels[stopped], "true");
  EXPECT_EQ(Count("failed to parse restart policy"), 1u) << sink_->Contents();
}

// Polls until cond holds, at most 20 s.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The exit of a container's init brings its restart without a pass (the
// next one is an hour away); the exit of an exec process of a container
// whose task also stopped does not.
TEST_F(MonitorTest, InitExitEventRestartsWithoutAPass) {
  const std::string status(restart::kStatusLabel), policy(restart::kPolicyLabel);
  containers_->Add("a", "ev", {{status, "running"}, {policy, "always"}});
  containers_->Add("a", "ex", {{status, "running"}, {policy, "always"}});
  tasks_->Seed("ev");
  tasks_->Seed("ex");
  auto events = std::make_shared<exchange::Exchange>();
  auto m = MakeMonitor({"a"}, events);
  m->Start(1h);
  // Subscribed, and the first pass found both running.
  ASSERT_TRUE(Eventually([&] {
    return events->Subscribers() == 1 && tasks_->CountCalls("get ev") > 0 && tasks_->CountCalls("get ex") > 0;
  }));
  tasks_->Exit("ex");
  tasks_->Exit("ev");
  const Context actx = namespaces::WithNamespace(Context(), "a");
  ::hullbay::events::TaskExit exec_exit;
  exec_exit.set_container_id("ex");
  exec_exit.set_id("exec-1");
  HB_ASSERT_OK(events->Publish(actx, "/tasks/exit", exec_exit));
  ::hullbay::events::TaskExit init_exit;
  init_exit.set_container_id("ev");
  init_exit.set_id("ev");
  init_exit.set_exit_status(1);
  HB_ASSERT_OK(events->Publish(actx, "/tasks/exit", init_exit));
  EXPECT_TRUE(Eventually([&] { return tasks_->CountCalls("start ev") == 1; }))
      << ::testing::PrintToString(tasks_->Calls());
  m->Close();
  EXPECT_EQ(tasks_->CountCalls("start ex"), 0u) << ::testing::PrintToString(tasks_->Calls());
  EXPECT_EQ(containers_->Get(actx, "ev")->Labels[std::string(restart::kCountLabel)], "1");
}

// A container that exits right after each start waits 100 ms before its
// second restart, then twice as long each time up to 5 minutes; one that ran
// 10 s is restarted at once and starts the series again; a stop ends it.
TEST_F(MonitorTest, CrashLoopBacksOff) {
  const std::string status(restart::kStatusLabel), policy(restart::kPolicyLabel),
      stopped(restart::kExplicitlyStoppedLabel);
  const auto base = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ns{0};
  ScopedMonitorClock clock([&] { return base + std::chrono::nanoseconds(offset_ns.load()); });
  auto advance = [&](std::chrono::nanoseconds d) { offset_ns += d.count(); };
  containers_->Add("a", "crash", {{status, "running"}, {policy, "always"}});
  tasks_->CrashOnStart("crash");
  auto m = MakeMonitor({"a"});
  auto starts = [&] { return tasks_->CountCalls("start crash"); };
  // No start of the monitor's own seen yet: at once.
  HB_ASSERT_OK(m->Reconcile(Context()));
  ASSERT_EQ(starts(), 1u);
  const std::vector<std::chrono::nanoseconds> waits = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms,
                                                       12800ms, 25600ms, 51200ms, 102400ms, 204800ms, 5min, 5min};
  size_t n = 1;
  for (auto wait : waits) {
    SCOPED_TRACE(::testing::PrintToString(wait.count()));
    advance(1ms);  // it ran 1 ms
    HB_ASSERT_OK(m->Reconcile(Context()));
    EXPECT_EQ(starts(), n);
    advance(wait - 1ms);
    HB_ASSERT_OK(m->Reconcile(Context()));
    EXPECT_EQ(starts(), n);
    advance(1ms);
    HB_ASSERT_OK(m->Reconcile(Context()));
    EXPECT_EQ(starts(), ++n);
  }
  const Context actx = namespaces::WithNamespace(Context(), "a");
  EXPECT_EQ(containers_->Get(actx, "crash")->Labels[std::string(restart::kCountLabel)], std::to_string(n));

  // A run of 10 s: at once, and the next quick exit waits 100 ms again.
  advance(10s);
  HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(starts(), ++n);
  advance(1ms);
  HB_ASSERT_OK(m->Reconcile(Context()));
  advance(99ms);
  HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(starts(), n);
  advance(1ms);
  HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(starts(), ++n);

  // Stopped while it waits, then started again by its user: at once.
  advance(1ms);
  HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(starts(), n);
  containers_->Add("a", "crash", {{status, "stopped"}, {policy, "always"}, {stopped, "true"}});
  HB_ASSERT_OK(m->Reconcile(Context()));
  containers_->Add("a", "crash", {{status, "running"}, {policy, "always"}, {stopped, "false"}});
  HB_ASSERT_OK(m->Reconcile(Context()));
  EXPECT_EQ(starts(), ++n);
}

// Close wakes the loop's sleep at once.
TEST_F(MonitorTest, CloseWakesTheLoop) {
  auto m = MakeMonitor({});
  m->Start(1h);
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  m->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace hullbay::restartmonitor
