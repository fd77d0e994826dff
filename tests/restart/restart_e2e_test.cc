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
    // Shims outlive the daemon: stop the monitor's work first (drop the
    // status labels), then end every task.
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
    (void)::rmdir(("/run/hullbay/runc/" + ns_).c_str());
  }

  // A container running `args` on the bundle's busybox root, with labels.
  std::shared_ptr<client::Container> Make(const std::string& id, std::vector<std::string> args,
                                          std::map<std::string, std::string> labels) {
    testbundle::Options o;
    o.args = std::move(args);
    o.cgroups_path = "/" + testbundle::UniqueID("hullbay-restart-" + id);
    auto spec = testbundle::BundleSpec(o);
    EXPECT_TRUE(spec);
    spec->root->path = dir_.File("rootfs");
    spec->root->readonly = true;
    auto json = oci::Marshal(*spec);
    auto made = c_->NewContainer(ctx_, id,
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

  std::string LabelOf(client::Container& c, std::string_view key) {
    auto l = c.Labels(ctx_);
    if (!l) return "<error>";
    auto it = l->find(std::string(key));
    return it == l->end() ? "" : it->second;
  }

  std::string TaskStatus(client::Container& c) {
    auto t = c.Task(ctx_, nullptr);
    if (!t) return "none";
    auto st = (*t)->Status(ctx_);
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

  const std::string ns_ = testbundle::UniqueID("restart");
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
  // count at 2 over several passes.
  EXPECT_TRUE(Eventually([&] { return TaskStatus(*c) == client::kStatusStopped; }));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(LabelOf(*c, restart::kCountLabel), "2");
  EXPECT_EQ(TaskStatus(*c), client::kStatusStopped);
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

}  // namespace
}  // namespace hullbay
