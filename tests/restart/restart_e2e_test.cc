// The restart monitor in the real daemon (polling every second), with the
// real shim and runc: containers labelled through the client library are
// restarted, counted, logged and stopped as their labels ask.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "client/client.h"
#include "core/introspection/introspection.h"
#include "core/runtime/restart/restart.h"
#include "core/runtime/runtime.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace restart = runtime::restart;
using namespace std::chrono_literals;

class RestartMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(dir_.path(), {}));
    d_ = std::make_unique<du::Daemon>(dir_.File("daemon"), du::DaemonOptions{
        .config_extra = "[plugins.\"io.hullbay.monitor.container.v1.restart\"]\n  interval = \"1s\"\n"});
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    auto c = client::Client::New(d_->Socket(), {client::WithDefaultNamespace(ns_)});
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    if (!c_) return;
    for (const auto& ns : {ns_, ns2_}) Clean(namespaces::WithNamespace(Context(), ns));
    for (const auto& ns : {ns_, ns2_}) (void)::rmdir((d_->State() + "/runc/" + ns).c_str());
  }
  // Shims outlive the daemon: stop the monitor's work first (drop the status
  // labels), then end every task.
  void Clean(const Context& ctx_) {
    auto all = c_->Containers(ctx_);
    if (!all) return;
    for (const auto& ctr : *all) {
      (void)ctr->Update(ctx_, {[](const Context&, client::Client&, containers::Container& rec) -> Result<void> {
                          rec.Labels.erase(std::string(restart::kStatusLabel));
                          return Ok();
                        }});
    }
    for (const auto& ctr : *all) {
      auto t = ctr->Task(ctx_, nullptr);
      if (!t) continue;
      auto w = (*t)->Wait(ctx_);
      if ((*t)->Kill(ctx_, SIGKILL, {client::WithKillAll}) && w) (void)(*w)->WaitFor(10s);
      (void)(*t)->Delete(ctx_);
    }
  }

  // A container running `args` on the bundle's busybox root, with labels.
  std::shared_ptr<client::Container> Make(const std::string& id, std::vector<std::string> args,
                                          std::map<std::string, std::string> labels) {
    return MakeIn(ctx_, id, std::move(args), std::move(labels));
  }
  std::shared_ptr<client::Container> MakeIn(const Context& ctx, const std::string& id, std::vector<std::string> args,
                                            std::map<std::string, std::string> labels) {
    testbundle::Options o;
    o.args = std::move(args);
    o.cgroups_path = "/" + testbundle::UniqueID("hullbay-restart-" + id);
    auto spec = testbundle::BundleSpec(o);
    EXPECT_TRUE(spec);
    spec->root->path = dir_.File("rootfs");
    spec->root->readonly = true;
    auto json = oci::Marshal(*spec);
    auto made = c_->NewContainer(ctx, id,
                                 {[&](const Context&, client::Client&, containers::Container& rec) -> Result<void> {
                                    rec.Spec = anykind::Any{runtime::kSpecTypeURL, *json};
                                    return Ok();
                                  },
                                  client::WithAdditionalContainerLabels(std::move(labels))});
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return made ? *made : nullptr;
  }

  Result<void> SetStatus(client::Container& c, const std::string& desired) {
    return c.Update(ctx_, {client::WithAdditionalContainerLabels({{std::string(restart::kStatusLabel), desired}})});
  }

  std::string LabelOf(client::Container& c, std::string_view key) { return LabelIn(ctx_, c, key); }
  std::string LabelIn(const Context& ctx, client::Container& c, std::string_view key) {
    auto l = c.Labels(ctx);
    if (!l) return "<error>";
    auto it = l->find(std::string(key));
    return it == l->end() ? "" : it->second;
  }

  std::string TaskStatus(client::Container& c) { return TaskStatusIn(ctx_, c); }
  std::string TaskStatusIn(const Context& ctx, client::Container& c) {
    auto t = c.Task(ctx, nullptr);
    if (!t) return faultset::IsNotFound(t.error()) ? "none" : "<error: " + t.error().Text() + ">";
    auto st = (*t)->Status(ctx);
    return st ? st->Status : "<error>";
  }

  // Polls until `cond` holds, at most `limit`.
  static bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  // Restarts the daemon on the same directories (SIGTERM, or SIGKILL for a
  // crash) and connects anew.
  void RestartDaemon(bool crash) {
    if (crash) {
      d_->Kill();
    } else {
      ASSERT_EQ(d_->Terminate(), 0) << d_->LogText();
    }
    d_->Start();
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    auto c = client::Client::New(d_->Socket(), {client::WithDefaultNamespace(ns_)});
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  std::shared_ptr<client::Container> Load(const Context& ctx, const std::string& id) {
    auto c = c_->LoadContainer(ctx, id);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  const std::string ns_ = testbundle::UniqueID("restart");
  const std::string ns2_ = testbundle::UniqueID("restart2");
  testutil::TempDir dir_{"restart-e2e"};
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<client::Client> c_;
  Context ctx_ = namespaces::WithNamespace(Context(), ns_);
};

TEST_F(RestartMonitor, OnFailureCountsItsRestartsAndStopsAtTheMaximum) {
  auto c = Make("fails", {"sh", "-c", "exit 1"},
                {{std::string(restart::kStatusLabel), "running"}, {std::string(restart::kPolicyLabel), "on-failure:2"}});
  ASSERT_NE(c, nullptr);
  auto t = c->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(t) << t.error().Text();
  HB_ASSERT_OK((*t)->Start(ctx_));
  EXPECT_TRUE(Eventually([&] { return LabelOf(*c, restart::kCountLabel) == "1"; })) << LabelOf(*c, restart::kCountLabel);
  EXPECT_TRUE(Eventually([&] { return LabelOf(*c, restart::kCountLabel) == "2"; })) << LabelOf(*c, restart::kCountLabel);
  // After the third failure nothing happens: the task stays stopped and the
  // count at 2 over several passes. The count is written before the old
  // task goes, so wait for the third task itself to be made and stop.
  auto created = [&] {
    const std::string log = d_->LogText();
    int n = 0;
    for (size_t at = 0; (at = log.find("msg=\"creating task\" id=fails ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return created() == 3 && TaskStatus(*c) == client::kStatusStopped; }))
      << created() << " " << TaskStatus(*c);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(LabelOf(*c, restart::kCountLabel), "2");
  EXPECT_EQ(TaskStatus(*c), client::kStatusStopped);
  EXPECT_EQ(created(), 3);
}

TEST_F(RestartMonitor, OnFailureLeavesACleanExitAlone) {
  auto c = Make("clean", {"true"},
                {{std::string(restart::kStatusLabel), "running"}, {std::string(restart::kPolicyLabel), "on-failure:2"}});
  ASSERT_NE(c, nullptr);
  auto t = c->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(t) << t.error().Text();
  HB_ASSERT_OK((*t)->Start(ctx_));
  EXPECT_TRUE(Eventually([&] { return TaskStatus(*c) == client::kStatusStopped; }));
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(LabelOf(*c, restart::kCountLabel), "");
}

TEST_F(RestartMonitor, AlwaysRestartsIntoItsLogURI) {
  std::string log = dir_.File("run.log");
  auto c = Make("always", {"sh", "-c", "echo run; exit 0"},
                {{std::string(restart::kStatusLabel), "running"},
                 {std::string(restart::kPolicyLabel), "always"},
                 {std::string(restart::kLogURILabel), "file://" + log},
                 {std::string(restart::kLogPathLabel), "/var/log/old"}});
  ASSERT_NE(c, nullptr);
  // No task at all: the first pass starts one.
  auto lines = [&] {
    std::ifstream f(log);
    int n = 0;
    for (std::string l; std::getline(f, l);) n += l == "run";
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return lines() >= 2; }, 30s)) << lines();
  EXPECT_GE(std::stoi("0" + LabelOf(*c, restart::kCountLabel)), 2);
  EXPECT_NE(d_->LogText().find("is no longer supported since hullbay v2.0"), std::string::npos);
}

TEST_F(RestartMonitor, DesiredStoppedKillsAndDeletesTheTask) {
  // Desired "stopped" with no task: only the "monitor" line, nothing applied.
  auto absent = Make("absent", {"true"}, {{std::string(restart::kStatusLabel), "stopped"}});
  ASSERT_NE(absent, nullptr);
  EXPECT_TRUE(Eventually([&] {
    return d_->LogText().find("msg=monitor error=\"no running task found") != std::string::npos;
  })) << d_->LogText();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(d_->LogText().find("apply change"), std::string::npos) << d_->LogText();
  EXPECT_EQ(TaskStatus(*absent), "none");
  auto c = Make("stopme", {"sleep", "1000"}, {});
  ASSERT_NE(c, nullptr);
  auto t = c->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(t) << t.error().Text();
  auto w = (*t)->Wait(ctx_);
  ASSERT_TRUE(w);
  HB_ASSERT_OK((*t)->Start(ctx_));
  HB_ASSERT_OK(SetStatus(*c, "stopped"));
  auto exit = (*w)->WaitFor(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->ExitCode(), 137u);
  EXPECT_TRUE(Eventually([&] { return TaskStatus(*c) == "none"; }));
}

// A task that was created but never started is not "running": it is
// killed, deleted and created again, and this time started.
TEST_F(RestartMonitor, CreatedTaskIsReplacedAndStarted) {
  auto c = Make("created", {"sleep", "1000"}, {{std::string(restart::kPolicyLabel), "always"}});
  ASSERT_NE(c, nullptr);
  auto t = c->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(t) << t.error().Text();
  const uint32_t created_pid = (*t)->Pid();
  HB_ASSERT_OK(SetStatus(*c, "running"));
  EXPECT_TRUE(Eventually([&] { return TaskStatus(*c) == client::kStatusRunning; })) << TaskStatus(*c);
  // "1" as a rule; a restart whose new task failed to come up is counted
  // and tried again by the next pass.
  EXPECT_GE(std::stoi("0" + LabelOf(*c, restart::kCountLabel)), 1);
  auto now = c->Task(ctx_, nullptr);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_NE((*now)->Pid(), created_pid);
}

TEST_F(RestartMonitor, PausedAndUnlabelledAndUnknownStatesAreLeftAlone) {
  auto paused = Make("paused", {"sleep", "1000"}, {});
  auto unknown = Make("odd", {"sleep", "1000"}, {{std::string(restart::kStatusLabel), "sleeping"}});
  auto plain = Make("plain", {"true"}, {{std::string(restart::kPolicyLabel), "always"}});
  ASSERT_TRUE(paused && unknown && plain);
  // A paused task whose container wants "running" stays paused.
  auto pt = paused->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(pt);
  HB_ASSERT_OK((*pt)->Start(ctx_));
  HB_ASSERT_OK((*pt)->Pause(ctx_));
  HB_ASSERT_OK(SetStatus(*paused, "running"));
  auto ut = unknown->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(ut);
  HB_ASSERT_OK((*ut)->Start(ctx_));
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(TaskStatus(*paused), client::kStatusPaused);
  EXPECT_EQ(TaskStatus(*unknown), client::kStatusRunning);
  EXPECT_EQ(TaskStatus(*plain), "none");
  HB_ASSERT_OK((*pt)->Resume(ctx_));
}

TEST_F(RestartMonitor, BadLogURIFailsBeforeTheCountChanges) {
  auto c = Make("badlog", {"true"},
                {{std::string(restart::kStatusLabel), "running"}, {std::string(restart::kLogURILabel), "::bad"}});
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Eventually([&] { return d_->LogText().find("failed to parse ::bad into url") != std::string::npos; }))
      << d_->LogText();
  EXPECT_EQ(LabelOf(*c, restart::kCountLabel), "");
  EXPECT_EQ(TaskStatus(*c), "none");
}

// An explicit stop holds for the daemon's run only: after a restart the
// label is reset for "always" (and for no policy, which reads as "always")
// and the first pass starts those containers, in every namespace, while
// "unless-stopped" stays down.
TEST_F(RestartMonitor, ExplicitStopLastsUntilTheDaemonRestarts) {
  const std::string stopped(restart::kExplicitlyStoppedLabel);
  auto labels = [&](std::string policy) {
    std::map<std::string, std::string> l = {{std::string(restart::kStatusLabel), "running"}, {stopped, "true"}};
    if (!policy.empty()) l[std::string(restart::kPolicyLabel)] = policy;
    return l;
  };
  Context ctx2 = namespaces::WithNamespace(Context(), ns2_);
  ASSERT_NE(Make("always", {"sleep", "1000"}, labels("always")), nullptr);
  ASSERT_NE(Make("nopolicy", {"sleep", "1000"}, labels("")), nullptr);
  ASSERT_NE(Make("unless", {"sleep", "1000"}, labels("unless-stopped")), nullptr);
  ASSERT_NE(MakeIn(ctx2, "other", {"sleep", "1000"}, labels("always")), nullptr);
  // Down during the run: several passes start nothing.
  std::this_thread::sleep_for(3000ms);
  for (const char* id : {"always", "nopolicy", "unless"}) {
    auto c = Load(ctx_, id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(TaskStatus(*c), "none") << id;
    EXPECT_EQ(LabelOf(*c, stopped), "true") << id;
  }

  ASSERT_NO_FATAL_FAILURE(RestartDaemon(false));
  struct Want {
    Context ctx;
    std::string id, label, status;
  };
  const std::vector<Want> wants = {{ctx_, "always", "false", client::kStatusRunning},
                                   {ctx_, "nopolicy", "false", client::kStatusRunning},
                                   {ctx2, "other", "false", client::kStatusRunning},
                                   {ctx_, "unless", "true", "none"}};
  for (const auto& w : wants) {
    auto c = Load(w.ctx, w.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(LabelIn(w.ctx, *c, stopped), w.label) << w.id;
    EXPECT_TRUE(Eventually([&] { return TaskStatusIn(w.ctx, *c) == w.status; })) << w.id << ": " << TaskStatusIn(w.ctx, *c);
  }
  // The started ones were started once, by the same pass or the next.
  std::this_thread::sleep_for(2000ms);
  for (const auto& w : wants) {
    auto c = Load(w.ctx, w.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(TaskStatusIn(w.ctx, *c), w.status) << w.id;
    EXPECT_EQ(LabelIn(w.ctx, *c, restart::kCountLabel), w.status == "none" ? "" : "1") << w.id;
  }
}

// A crashed daemon's running tasks are reloaded from their shims and left
// running: no pass replaces them.
TEST_F(RestartMonitor, TasksReloadedAfterACrashAreNotRestarted) {
  std::map<std::string, uint32_t> pids;
  for (std::string policy : {"always", "unless-stopped", "on-failure:3"}) {
    // The status label comes once the task runs, so that no pass starts
    // one first.
    auto c = Make(policy.substr(0, policy.find(':')), {"sleep", "1000"},
                  {{std::string(restart::kPolicyLabel), policy}});
    ASSERT_NE(c, nullptr);
    auto t = c->NewTask(ctx_, cio::NullIO);
    ASSERT_TRUE(t) << t.error().Text();
    HB_ASSERT_OK((*t)->Start(ctx_));
    HB_ASSERT_OK(SetStatus(*c, "running"));
    pids[c->ID()] = (*t)->Pid();
  }
  std::this_thread::sleep_for(1500ms);
  ASSERT_NO_FATAL_FAILURE(RestartDaemon(true));
  std::this_thread::sleep_for(3500ms);
  for (const auto& [id, pid] : pids) {
    auto c = Load(ctx_, id);
    ASSERT_NE(c, nullptr);
    auto t = c->Task(ctx_, nullptr);
    ASSERT_TRUE(t) << id << ": " << t.error().Text();
    EXPECT_EQ((*t)->Pid(), pid) << id;
    EXPECT_EQ(TaskStatus(*c), client::kStatusRunning) << id;
    EXPECT_EQ(LabelOf(*c, restart::kCountLabel), "") << id;
  }
}

// The old table name of the monitor's configuration moves to the new one
// in files older than version 4, and only there.
TEST(RestartMonitorConfig, OldTableMovesBeforeVersion4) {
  testutil::TempDir dir("restart-config");
  const std::string old_key = "[plugins.\"io.hullbay.internal.v1.restart\"]";
  const std::string new_key = "[plugins.\"io.hullbay.monitor.container.v1.restart\"]";
  for (int version : {3, 4}) {
    std::string file = dir.File("v" + std::to_string(version) + ".toml");
    std::ofstream(file) << "version = " << version << "\n" << old_key << "\n  interval = \"7s\"\n";
    auto out = du::RunProgram({du::HullbayBinary(), "-c", file, "config", "migrate"});
    ASSERT_EQ(out.status, 0) << out.err;
    const auto moved = out.out.find(new_key + "\n    interval = \"7s\"\n");
    if (version < 4) {
      EXPECT_NE(moved, std::string::npos) << out.out;
      EXPECT_EQ(out.out.find(old_key), std::string::npos) << out.out;
    } else {
      EXPECT_EQ(moved, std::string::npos) << out.out;
      EXPECT_NE(out.out.find(old_key + "\n    interval = \"7s\"\n"), std::string::npos) << out.out;
    }
  }
}

// With the default configuration the plug-in loads and lists its
// capabilities; with a long interval the daemon still stops at once on
// SIGTERM, since closing the monitor wakes its sleep.
TEST(RestartMonitorConfig, IntrospectionAndPromptShutdown) {
  testutil::TempDir dir("restart-intro");
  {
    du::Daemon d(dir.File("default"), du::DaemonOptions{});
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    auto c = client::Client::New(d.Socket(), {client::WithDefaultNamespace("default")});
    ASSERT_TRUE(c) << c.error().Text();
    auto intro = (*c)->IntrospectionService();
    ASSERT_TRUE(intro);
    auto plugins = (*intro)->Plugins(Context(), {"type==io.hullbay.monitor.container.v1,id==restart"});
    ASSERT_TRUE(plugins) << plugins.error().Text();
    ASSERT_EQ(plugins->plugins_size(), 1);
    const auto& p = plugins->plugins(0);
    EXPECT_FALSE(p.has_init_err()) << p.init_err().message();
    EXPECT_EQ(std::vector<std::string>(p.capabilities().begin(), p.capabilities().end()),
              (std::vector<std::string>{"no", "always", "on-failure", "unless-stopped"}));
    EXPECT_EQ(d.Terminate(), 0) << d.LogText();
  }
  du::Daemon d(dir.File("hour"), du::DaemonOptions{
      .config_extra = "[plugins.\"io.hullbay.monitor.container.v1.restart\"]\n  interval = \"1h\"\n"});
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  ASSERT_EQ(::kill(d.Pid(), SIGTERM), 0);
  // WaitExit gives up (and kills) after 30 s: a sleep that Close does not
  // wake would last the hour.
  EXPECT_EQ(d.WaitExit(), 0) << d.LogText();
}

}  // namespace
}  // namespace hullbay
