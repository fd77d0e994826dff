// The daemon's plexa configuration, metrics and interface object, with a
// built-in plug-in that records what reaches it.
#include "internal/plexa/plexa.h"

#include <gtest/gtest.h>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/errors.h"
#include "pkg/metrics/metrics.h"
#include "pkg/testutil/testutil.h"
#include "plexa/pkg/adaptation/timeouts.h"

namespace hullbay::internalplexa {
namespace {

using namespace std::chrono_literals;

// The options a configuration gives, seen through an engine: the paths,
// the listening switch and the validator.
TEST(Config, OptionsAndTimeouts) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    size_t options;  // socket, plug-in, config paths, disabled connections, validator, metrics, tracing
  };
  // The counts follow from the default of six: three paths plus validator, metrics and tracing.
  // Clearing the three paths leaves 3, and switching connections off adds an option of its own,
  // giving 7.
  std::vector<Case> cases = {
      {"defaults: three paths, validator, metrics, tracing", [](Config&) {}, 6},
      {"empty paths give no option", [](Config& c) { c.SocketPath = c.PluginPath = c.PluginConfigPath = ""; }, 3},
      {"disabled connections", [](Config& c) { c.DisableConnections = true; }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.set(cfg);
    EXPECT_EQ(cfg.ToOptions().size(), c.options);
  }
  // Known starting values of 3s and 4s, different from the 5s a default Config carries for
  // registration. The checks after the zeroed Config therefore pass only if a zero field leaves
  // the timeout in force alone.
  adaptation::ScopedTimeouts keep(3s, 4s);
  Config zero;
  zero.PluginRegistrationTimeout = 0;
  zero.PluginRequestTimeout = 0;
  zero.ConfigureTimeouts();
  EXPECT_EQ(adaptation::RegistrationTimeout(), 3s);
  EXPECT_EQ(adaptation::RequestTimeout(), 4s);
  Config set;
  // The field holds a plain count of nanoseconds, so the 250ms are converted before they are
  // stored.
  set.PluginRequestTimeout = std::chrono::nanoseconds(250ms).count();
  set.ConfigureTimeouts();
  // Only the request timeout was changed in this Config, so its default of 5s for registration
  // replaces the 3s from above.
  EXPECT_EQ(adaptation::RegistrationTimeout(), 5s);
  EXPECT_EQ(adaptation::RequestTimeout(), 250ms);
}

TEST(Metrics, ErrorTypes) {
  struct Case {
    Error err;
    std::string want;
  };
  // An empty error gives an empty label, a wrapped error is classified by what it wraps, and an
  // error of no known kind becomes "other". A status code without a name, here 99, gets a label of
  // its own instead of "other".
  std::vector<Case> cases = {
      {Error(), ""},
      {faultset::Wrap(faultset::ErrDeadlineExceeded(), "call"), "deadline_exceeded"},
      {faultset::ErrCanceled(), "canceled"},
      {faultset::Errorf("plain"), "other"},
      {errgrpc::StatusError(5, "gone"), "not_found"},
      {errgrpc::StatusError(16, "who"), "unauthenticated"},
      {errgrpc::StatusError(99, "odd"), "unknown_code"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetErrorType(c.err), c.want) << c.err.Text();

  auto m = NewMetrics();
  // The exact count of 1 expected below holds only while nothing else in this process records the
  // same labels, hence a plug-in name that the other tests do not use.
  m->RecordPluginInvocation("10-t", "CreateContainer", errgrpc::StatusError(5, "gone"));
  m->RecordPluginAdjustments("10-t", "CreateContainer", nullptr, 0, 0);
  m->UpdatePluginCount(2);
  std::string text = metrics::Default().Gather();
  EXPECT_NE(text.find("hullbay_plexa_plugin_invocations_total{plugin=\"10-t\",operation=\"CreateContainer\","
                      "status=\"error\",error=\"not_found\"} 1"),
            std::string::npos)
      << text;
  // A call that adjusted nothing must not create a series. The searched text ends after the
  // plug-in label, so a series for any operation of "10-t" would make this fail.
  EXPECT_EQ(text.find("hullbay_plexa_plugin_adjustments_total{plugin=\"10-t\""), std::string::npos);
  EXPECT_NE(text.find("hullbay_plexa_active_plugins_total 2"), std::string::npos);
  EXPECT_NE(text.find("# TYPE hullbay_plexa_plugin_latency_seconds histogram"), std::string::npos);
}

// A domain of record containers.
class TestDomain : public Domain {
 public:
  std::string GetName() const override { return "test"; }
  // With both lists empty, the plug-in has no earlier pods or containers to be told of when Start
  // synchronises it, so the recorder sees just the events of the test.
  std::vector<std::shared_ptr<PodSandbox>> ListPodSandboxes() const override { return {}; }
  std::vector<std::shared_ptr<Container>> ListContainers() const override { return {}; }
  std::shared_ptr<PodSandbox> GetPodSandbox(const std::string&) const override { return nullptr; }
  std::shared_ptr<Container> GetContainer(const std::string& id) const override {
    // Only "known" resolves. The recorder asks for updates of both "known" and "unknown", which
    // lets one creation exercise the carried-out and the dropped case.
    if (id != "known") return nullptr;
    v1::Container c;
    c.set_id(id);
    return std::make_shared<RecordContainer>("test", c);
  }
  Result<void> UpdateContainer(const Context&, const v1::ContainerUpdate& u) override {
    // Keeps the IDs in call order. Each creation adds another "known", so a test has to compare
    // the list before it creates a second container.
    updated.push_back(u.container_id());
    return Ok();
  }
  Result<void> EvictContainer(const Context&, const v1::ContainerEviction&) override { return Ok(); }
  std::vector<std::string> updated;
};

// Event log shared between the plug-in's handlers and the test. The lock is needed because exit
// notifications are reported from a background thread while the test may be reading.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    // Hands over the log and leaves it empty in one step under the lock, so each check sees only
    // what arrived since the previous Take.
    return std::exchange(events, {});
  }
};

// Builds the plug-in whose handlers write "<event> <id>" lines to rec. The handlers keep the bare
// pointer, so rec must outlive every event the engine can still deliver. Events without a handler
// here, such as the start of a container, leave no line.
std::shared_ptr<plexa::builtin::BuiltinPlugin> Recorder(Recorded* rec) {
  plexa::builtin::BuiltinHandlers h;
  h.RunPodSandbox = [rec](const Context&, const v1::RunPodSandboxRequest& r) -> Result<void> {
    rec->Add("run " + r.pod().id());
    return Ok();
  };
  h.StopPodSandbox = [rec](const Context&, const v1::StopPodSandboxRequest& r) -> Result<void> {
    rec->Add("stop-pod " + r.pod().id());
    return Ok();
  };
  h.CreateContainer = [rec](const Context&, const v1::CreateContainerRequest& r) -> Result<v1::CreateContainerResponse> {
    rec->Add("create " + r.container().id());
    v1::CreateContainerResponse resp;
    (*resp.mutable_adjust()->mutable_annotations())["by"] = "recorder";
    // Both updates travel back with the creation's response, next to the annotation that shows up
    // in the merged adjustment.
    resp.add_update()->set_container_id("known");
    resp.add_update()->set_container_id("unknown");
    return resp;
  };
  h.StopContainer = [rec](const Context&, const v1::StopContainerRequest& r) -> Result<v1::StopContainerResponse> {
    rec->Add("stop " + r.container().id());
    return v1::StopContainerResponse();
  };
  h.RemoveContainer = [rec](const Context&, const v1::RemoveContainerRequest& r) -> Result<void> {
    rec->Add("remove " + r.container().id());
    return Ok();
  };
  h.UpdateContainer = [rec](const Context&, const v1::UpdateContainerRequest& r) -> Result<v1::UpdateContainerResponse> {
    rec->Add("update " + r.container().id());
    v1::UpdateContainerResponse resp;
    auto* u = resp.add_update();
    // The update names the very container being updated, which is what makes the interface return
    // its resources to the caller instead of passing them to the domain.
    u->set_container_id(r.container().id());
    u->mutable_linux()->mutable_resources()->mutable_cpu()->mutable_shares()->set_value(512);
    return resp;
  };
  return std::make_shared<plexa::builtin::BuiltinPlugin>("recorder", "10", h);
}

// Fixture that holds a started interface with the recorder as its plug-in. The members are
// destroyed in reverse order, so api goes before the log its plug-in writes to.
struct Interface {
  testutil::TempDir dir{"plexa-interface"};
  Recorded rec;
  std::shared_ptr<TestDomain> domain = std::make_shared<TestDomain>();
  std::shared_ptr<Local> api;
  Interface() {
    // The domain has to be in the table before Start, which synchronises the plug-ins through the
    // registered domains.
    RegisterDomain(domain);
    Config cfg;
    // A path inside the fresh temporary directory and closed connections keep plug-ins installed
    // on the machine out of the test, leaving the recorder as the only one.
    cfg.PluginPath = dir.File("none");
    cfg.DisableConnections = true;
    auto made = Local::New(cfg, nullptr, {adaptation::WithBuiltinPlugin(Recorder(&rec))});
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(made) << made.error().Text();
    api = *made;
    auto r = api->Start();
    EXPECT_TRUE(r) << r.error().Text();
  }
  ~Interface() {
    // Stop drains the pending exit notifications, which may still need the domain and the log, so
    // it comes before the domain leaves the table. A test may already have called Stop itself; the
    // second call must do no harm.
    api->Stop();
    UnregisterDomain("test");
  }
};

RecordPodSandbox Pod(const std::string& id) {
  v1::PodSandbox p;
  p.set_id(id);
  return RecordPodSandbox("test", p);
}
// Every container claims pod "p1", whichever pod record is passed beside it.
RecordContainer Ctr(const std::string& id) {
  v1::Container c;
  c.set_id(id);
  c.set_pod_sandbox_id("p1");
  return RecordContainer("test", c);
}

TEST(Interface, StateRules) {
  Interface i;
  auto pod = Pod("p1");
  // A pod that never ran: its stop and removal report nothing.
  ASSERT_TRUE(i.api->StopPodSandbox(Context(), pod));
  ASSERT_TRUE(i.api->RemovePodSandbox(Context(), pod));
  EXPECT_TRUE(i.rec.Take().empty());

  // Created only, then removed: a stop first, then the removal.
  auto c1 = Ctr("c1");
  // The pod was never reported as running, yet the creation goes through: the state rules track
  // each ID on its own.
  auto adj = i.api->CreateContainer(Context(), pod, c1);
  ASSERT_TRUE(adj) << adj.error().Text();
  ASSERT_TRUE(adj->has_value());
  EXPECT_EQ((*adj)->annotations().at("by"), "recorder");
  // The update of a known container went to its domain; the unknown one
  // was dropped.
  EXPECT_EQ(i.domain->updated, (std::vector<std::string>{"known"}));
  EXPECT_EQ(i.api->StateOf("c1"), Local::kCreated);
  ASSERT_TRUE(i.api->RemoveContainer(Context(), pod, c1));
  EXPECT_EQ(i.rec.Take(), (std::vector<std::string>{"create c1", "stop c1", "remove c1"}));
  EXPECT_EQ(i.api->StateOf("c1"), Local::kRemoved);

  // Stopped twice, or after its exit was notified: reported once.
  auto c2 = Ctr("c2");
  ASSERT_TRUE(i.api->CreateContainer(Context(), pod, c2));
  ASSERT_TRUE(i.api->StartContainer(Context(), pod, c2));
  // The exit is queued for the worker, which may run before or after the StopContainer calls
  // below. Whichever comes first records the container as stopped and the rest report nothing, so
  // the count is 1 in either order.
  i.api->NotifyContainerExit(Context(), pod, c2);
  ASSERT_TRUE(i.api->StopContainer(Context(), pod, c2));
  ASSERT_TRUE(i.api->StopContainer(Context(), pod, c2));
  auto seen = i.rec.Take();
  // Counts one entry instead of comparing the whole log, which also holds "create c2".
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stop c2"), 1) << testing::PrintToString(seen);

  // UpdateContainer gives the container's own resources back.
  auto res = i.api->UpdateContainer(Context(), pod, c2, nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_TRUE(res->has_value());
  EXPECT_EQ((*res)->cpu().shares().value(), 512u);

  // After Stop, an exit notification does nothing.
  i.api->Stop();
  // "c3" was never created, and no engine is left to report to. The call must return without
  // queuing anything, and a later StopContainer must still succeed.
  i.api->NotifyContainerExit(Context(), pod, Ctr("c3"));
  ASSERT_TRUE(i.api->StopContainer(Context(), pod, c2));
}

// A disabled object answers every call with success and no adjustment, so a container manager
// needs no special path for it. No domain is registered here, since nothing reaches one.
TEST(Interface, Disabled) {
  Config cfg;
  cfg.Disable = true;
  auto api = Local::New(cfg, nullptr);
  ASSERT_TRUE(api);
  EXPECT_FALSE((*api)->IsEnabled());
  EXPECT_TRUE((*api)->Start());
  auto adj = (*api)->CreateContainer(Context(), Pod("p"), Ctr("c"));
  ASSERT_TRUE(adj);
  EXPECT_FALSE(adj->has_value());
  (*api)->NotifyContainerExit(Context(), Pod("p"), Ctr("c"));
  (*api)->Stop();
}

}  // namespace
}  // namespace hullbay::internalplexa
