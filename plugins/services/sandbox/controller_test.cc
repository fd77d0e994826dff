/*
 * Drives the controller service in process, through its server object, with a scripted controller
 * registered as "shim" and a publisher that keeps events as text. A request enters srv_, is routed
 * by its sandboxer field to the fake, and the test then checks both the reply and what the fake
 * stored. The sandbox ID doubles as a switch: Start fails for "fails" and succeeds for "sb1". Each
 * test gets its own fixture, so the recorded events start empty and can be compared as a whole.
 */
#include "plugins/services/sandbox/controller.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/events/events.h"
#include "events/sandbox.pb.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::sandboxservice {
namespace {

namespace v1 = services::sandbox::v1;

// Gives -1 when the error carries no gRPC status. That is no gRPC code, so a comparison with an
// expected code fails cleanly instead of reading through a null pointer.
int ControllerCode(const Error& e) {
  auto* s = errgrpc::FromError(e);
  return s ? s->code : -1;
}

// Keeps each event as one line of topic, namespace and message text. The namespace is read from
// the context given to Publish, so a service that dropped the request's context would produce
// different lines. The lock covers the append alone: tests read got only after their calls have
// returned.
class Recorder final : public events::Publisher {
 public:
  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& e) override {
    std::lock_guard l(mu);
    got.push_back(topic + " " + namespaces::Namespace(ctx).first + " " + e.ShortDebugString());
    return Ok();
  }
  // Reports success but records nothing, so an event published this way would be missing from got
  // and the comparison with the wanted list would fail.
  Result<void> PublishAny(const Context&, const std::string&, std::optional<anykind::Any>) override { return Ok(); }
  std::mutex mu;
  std::vector<std::string> got;
};

// Remembers the arguments of the latest call in public fields and answers with fixed values. The
// fields have no lock, so tests must make their calls one after another.
class FakeController final : public sandbox::Controller {
 public:
  Result<void> Create(const Context&, const sandbox::Sandbox& sb, const std::vector<sandbox::CreateOpt>& opts) override {
    created = sb;
    // A failing option leaves here with its error, after created was set but before create_opts is
    // touched.
    auto o = HB_TRY(sandbox::ApplyCreateOpts(opts));
    create_opts = o;
    return Ok();
  }
  Result<sandbox::Metric> Metrics(const Context&, const std::string& id) override {
    return sandbox::Metric{timestamp::Timestamp::FromUnix(5, 0), id, anykind::Any{"m.T", "d"}};
  }
  Result<platforms::Platform> Platform(const Context&, const std::string&) override { return platforms::Platform{}; }
  Result<void> Shutdown(const Context&, const std::string& id) override {
    if (id == "unknown") return Fail(faultset::Wrap(faultset::ErrNotFound(), "no sandbox"));
    return Ok();
  }
  Result<sandbox::ControllerInstance> Start(const Context&, const std::string& id) override {
    // The error has a definite kind, so a test can check that the kind still shows as the matching
    // gRPC code once the service has added its own text.
    if (id == "fails") return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "cannot start"));
    sandbox::ControllerInstance i;
    i.SandboxID = id;
    i.Pid = 42;
    // Address and version get values other than their defaults, so that an empty address and a
    // zero version in the reply prove that the service leaves them out.
    i.Address = "ferrow+unix:///x";
    i.Version = 3;
    i.Labels = {{"l", "v"}};
    return i;
  }
  Result<sandbox::ControllerStatus> Status(const Context&, const std::string& id, bool) override {
    sandbox::ControllerStatus s;
    s.SandboxID = id;
    s.State = "running";
    return s;
  }
  Result<void> Stop(const Context&, const std::string&, const std::vector<sandbox::StopOpt>& opts) override {
    stop_opts = *sandbox::ApplyStopOpts(opts);
    return Ok();
  }
  Result<void> Update(const Context&, const std::string&, const sandbox::Sandbox& sb,
                      const std::vector<std::string>& fields) override {
    updated = sb;
    update_fields = fields;
    return Ok();
  }
  Result<sandbox::ExitStatus> Wait(const Context&, const std::string&) override {
    // Both numbers come back in the exit event: status 7, and 100 seconds with 5 nanoseconds as
    // exited_at.
    return sandbox::ExitStatus{7, timestamp::Timestamp::FromUnix(100, 5)};
  }

  sandbox::Sandbox created;
  sandbox::CreateOptions create_opts;
  sandbox::StopOptions stop_opts;
  sandbox::Sandbox updated;
  std::vector<std::string> update_fields;
};

// Members are initialised in the order they are declared, so fake_ and rec_ must stay above srv_,
// which takes both pointers. The tests keep their own references to read what the service did.
class ControllerServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeController> fake_ = std::make_shared<FakeController>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<v1::ControllerServer> srv_ = NewControllerServer({{"shim", fake_}}, rec_);
  Context ctx_ = namespaces::WithNamespace(Context(), "ns1");
};

// Sends one sandbox through the service in a fixed order, since the list of events at the end
// depends on that order.
TEST_F(ControllerServiceTest, OperationsReachTheNamedControllerAndPublish) {
  v1::ControllerCreateRequest c;
  c.set_sandbox_id("sb1");
  c.set_sandboxer("shim");
  c.set_netns_path("/run/netns/n");
  auto* m = c.add_rootfs();
  m->set_type("bind");
  m->set_source("/src");
  m->add_options("ro");
  (*c.mutable_annotations())["a"] = "b";
  auto cr = srv_->Create(ctx_, c);
  ASSERT_TRUE(cr) << cr.error().Text();
  EXPECT_EQ(cr->sandbox_id(), "sb1");
  EXPECT_EQ(fake_->created.ID, "sb1");  // no sandbox message: a record with only the ID
  EXPECT_EQ(fake_->create_opts.NetNSPath, "/run/netns/n");
  ASSERT_EQ(fake_->create_opts.Rootfs.size(), 1u);
  // The third member is empty because the request gives only a type, a source and an option.
  EXPECT_EQ(fake_->create_opts.Rootfs[0], (sandbox::Mount{"bind", "/src", "", {"ro"}}));
  // Options absent from the request must arrive as no value, not as an empty one.
  EXPECT_FALSE(fake_->create_opts.Options.has_value());

  v1::ControllerStartRequest s;
  s.set_sandbox_id("sb1");
  s.set_sandboxer("shim");
  auto st = srv_->Start(ctx_, s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid(), 42u);
  EXPECT_EQ(st->labels().at("l"), "v");
  EXPECT_EQ(st->address(), "");  // address and version are not filled
  EXPECT_EQ(st->version(), 0u);

  v1::ControllerStatusRequest q;
  q.set_sandbox_id("sb1");
  q.set_sandboxer("shim");
  auto status = srv_->Status(ctx_, q);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state(), "running");
  // The fake sets only the ID and the state, yet the reply still carries an extra message.
  EXPECT_TRUE(status->has_extra());

  v1::ControllerWaitRequest w;
  w.set_sandbox_id("sb1");
  w.set_sandboxer("shim");
  auto wr = srv_->Wait(ctx_, w);
  ASSERT_TRUE(wr);
  EXPECT_EQ(wr->exit_status(), 7u);

  v1::ControllerStopRequest stop;
  stop.set_sandbox_id("sb1");
  stop.set_sandboxer("shim");
  ASSERT_TRUE(srv_->Stop(ctx_, stop));
  // An unset timeout reads as 0 and reaches the controller as a zero duration. The second Stop
  // sends 3, which must arrive as three seconds and replaces the options stored by the first.
  EXPECT_EQ(fake_->stop_opts.Timeout, std::chrono::nanoseconds(0));
  stop.set_timeout_secs(3);
  ASSERT_TRUE(srv_->Stop(ctx_, stop));
  EXPECT_EQ(fake_->stop_opts.Timeout, std::chrono::seconds(3));

  v1::ControllerMetricsRequest mr;
  mr.set_sandbox_id("sb1");
  mr.set_sandboxer("shim");
  auto metrics = srv_->Metrics(ctx_, mr);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->metrics().id(), "sb1");
  EXPECT_EQ(metrics->metrics().data().type_url(), "m.T");

  // The whole list is compared, so this also shows that Status, Stop and Metrics publish nothing.
  std::vector<std::string> want = {"/sandboxes/create ns1 sandbox_id: \"sb1\"",
                                   "/sandboxes/start ns1 sandbox_id: \"sb1\"",
                                   "/sandboxes/exit ns1 sandbox_id: \"sb1\" exit_status: 7 exited_at { seconds: 100 nanos: 5 }"};
  EXPECT_EQ(rec_->got, want);
}

// An empty name and an unknown name are told apart by code: the first is an invalid argument, the
// second is not found.
TEST_F(ControllerServiceTest, ControllerNamesAndRefusals) {
  v1::ControllerStatusRequest q;
  q.set_sandbox_id("sb1");
  auto empty = srv_->Status(ctx_, q);
  ASSERT_FALSE(empty);
  EXPECT_EQ(ControllerCode(empty.error()), errgrpc::kInvalidArgument);
  EXPECT_NE(empty.error().Text().find("invalid argument: sandbox controller name can not be empty"), std::string::npos)
      << empty.error().Text();
  q.set_sandboxer("nope");
  auto unknown = srv_->Status(ctx_, q);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ControllerCode(unknown.error()), errgrpc::kNotFound);
  EXPECT_NE(unknown.error().Text().find("failed to get sandbox controller by nope"), std::string::npos);

  v1::ControllerStartRequest s;
  s.set_sandbox_id("fails");
  s.set_sandboxer("shim");
  auto sf = srv_->Start(ctx_, s);
  ASSERT_FALSE(sf);
  EXPECT_EQ(ControllerCode(sf.error()), errgrpc::kFailedPrecondition);
  EXPECT_NE(sf.error().Text().find("failed to start sandbox \"fails\": cannot start"), std::string::npos)
      << sf.error().Text();
  EXPECT_TRUE(rec_->got.empty());  // no event after a failure

  // The fake's own Platform succeeds, so the unimplemented code can only come from the service.
  v1::ControllerPlatformRequest p;
  p.set_sandboxer("shim");
  auto plat = srv_->Platform(ctx_, p);
  ASSERT_FALSE(plat);
  EXPECT_EQ(ControllerCode(plat.error()), errgrpc::kUnimplemented);

  v1::ControllerUpdateRequest u;
  u.set_sandboxer("shim");
  auto nosb = srv_->Update(ctx_, u);
  ASSERT_FALSE(nosb);
  EXPECT_EQ(ControllerCode(nosb.error()), errgrpc::kInvalidArgument);
  // Setting the runtime name creates both the sandbox and its runtime part, which is all the
  // refused request lacked.
  u.mutable_sandbox()->mutable_runtime()->set_name("r");
  u.add_fields("labels");
  ASSERT_TRUE(srv_->Update(ctx_, u));
  EXPECT_EQ(fake_->update_fields, std::vector<std::string>{"labels"});

  v1::ControllerCreateRequest c;
  c.set_sandboxer("shim");
  // Create accepts a request with no sandbox message at all, as the first test shows, but a
  // message that is present must have its runtime part.
  c.mutable_sandbox()->set_sandbox_id("x");  // no runtime part
  auto cr = srv_->Create(ctx_, c);
  ASSERT_FALSE(cr);
  EXPECT_EQ(ControllerCode(cr.error()), errgrpc::kInvalidArgument);
}

}  // namespace
}  // namespace hullbay::sandboxservice
