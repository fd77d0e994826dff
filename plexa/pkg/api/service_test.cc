/*
 * Runs both plexa services over a ferrow connection inside one process. Pair joins a server and a
 * client by a socket pair, and the server gets its end through PairListener. The Plugin service is
 * called through the generated client, the Runtime service by raw calls that name service and
 * method. TestPlugin and TestRuntime record what reaches them, so the tests can check arrivals as
 * well as answers.
 */
#include "plexa/pkg/api/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "faultset/pkg/errgrpc/status.h"

namespace hullbay::plexa::api {
namespace {

// Hands out one end of a socket pair once, then waits to be shut down.
class PairListener : public ferrow::Listener {
 public:
  // Takes over the descriptor, which the listener owns until the first Accept hands it on.
  explicit PairListener(int fd) : fd_(fd) {}
  ~PairListener() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The first call returns the connection. The next one blocks until Shutdown and then fails with
  // EINVAL, so an accept loop sleeps instead of spinning once the single connection is out.
  Result<std::unique_ptr<ferrow::Conn>> Accept() override {
    std::unique_lock lock(mu_);
    if (fd_ >= 0) {
      int fd = fd_;
      // -1 marks the descriptor as handed on: the destructor then does not close it under the
      // running connection, and the next call waits.
      fd_ = -1;
      return std::unique_ptr<ferrow::Conn>(std::make_unique<ferrow::FdConn>(fd));
    }
    // Waiting releases mu_, which Shutdown needs to set the flag. If Shutdown came first, the
    // predicate is already true and the wait ends at once.
    cv_.wait(lock, [&] { return shut_; });
    return Fail(Error::Errno(EINVAL));
  }
  // The flag changes under the mutex, so a waiter cannot miss it between testing shut_ and falling
  // asleep. It is never reset.
  void Shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    cv_.notify_all();
  }
  std::string Addr() const override { return "pair"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_;
  bool shut_ = false;
};

// A ferrow server serving one socket pair, and a client on the other end.
class Pair {
 public:
  // Builds the whole connection; reg receives the server and adds the services under test to it.
  explicit Pair(const std::function<void(ferrow::Server&)>& reg) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = *ferrow::Server::New();
    // Registration comes before the thread starts, so no request can meet a server that still
    // lacks its service.
    reg(*server_);
    // The lambda is mutable because it moves the captured listener into Serve. It also captures
    // this, so the Pair must stay where it is until the thread has been joined.
    serve_ = std::thread([this, l = std::make_unique<PairListener>(fds[0])]() mutable {
      (void)server_->Serve(Context(), std::move(l));
    });
    // The client may send before the server has accepted: the two ends are already connected, and
    // the bytes wait in the socket buffer.
    client_ = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fds[1]));
  }
  // join relies on the server's Close to make Serve return, so it comes last. It cannot be left
  // out either: destroying a std::thread that is still joinable ends the process.
  ~Pair() {
    client_->Close();
    (void)server_->Close();
    serve_.join();
  }
  const std::shared_ptr<ferrow::Client>& client() { return client_; }

 private:
  std::shared_ptr<ferrow::Server> server_;
  std::shared_ptr<ferrow::Client> client_;
  std::thread serve_;
};

// A plug-in that answers every method with something recognisable, except
// RunPodSandbox, which it does not implement.
class TestPlugin : public PluginService {
 public:
  // Calls in the order of their arrival, written by the server's threads under mu. The test reads
  // the list without the lock, but only after the last answer has come back.
  std::vector<std::string> calls;
  std::mutex mu;
  void Seen(const std::string& m) {
    std::lock_guard lock(mu);
    calls.push_back(m);
  }
  // Answers with the length of the config, so "abc" gives events 3. That shows the request's
  // content arrived and the answer's content returned.
  Result<v1alpha1::ConfigureResponse> Configure(const Context&, const v1alpha1::ConfigureRequest& req) override {
    Seen("Configure");
    v1alpha1::ConfigureResponse r;
    r.set_events(static_cast<int32_t>(req.config().size()));
    r.mutable_failure_policy()->set_keep_connected(true);
    return r;
  }
  Result<v1alpha1::SynchronizeResponse> Synchronize(const Context&, const v1alpha1::SynchronizeRequest& req) override {
    Seen("Synchronize");
    v1alpha1::SynchronizeResponse r;
    r.set_more(req.more());
    return r;
  }
  Result<v1alpha1::Empty> Shutdown(const Context&, const v1alpha1::Empty&) override {
    Seen("Shutdown");
    return v1alpha1::Empty();
  }
  // The call is recorded before it fails, which shows that the error came from the plug-in and
  // that the server did find the method.
  Result<v1alpha1::RunPodSandboxResponse> RunPodSandbox(const Context&, const v1alpha1::RunPodSandboxRequest&) override {
    Seen("RunPodSandbox");
    return Fail(errgrpc::StatusError(errgrpc::kUnimplemented, "method RunPodSandbox not implemented"));
  }
// Defines a method that records its own name and returns an empty answer. It fits only methods
// whose request and response types are named after them, so Shutdown and StateChange, which return
// Empty, are written out.
#define PLEXA_TEST_METHOD(M)                                                                  \
  Result<v1alpha1::M##Response> M(const Context&, const v1alpha1::M##Request&) override {    \
    Seen(#M);                                                                                 \
    return v1alpha1::M##Response();                                                           \
  }
  PLEXA_TEST_METHOD(UpdatePodSandbox)
  PLEXA_TEST_METHOD(PostUpdatePodSandbox)
  PLEXA_TEST_METHOD(StopPodSandbox)
  PLEXA_TEST_METHOD(RemovePodSandbox)
  PLEXA_TEST_METHOD(PostCreateContainer)
  PLEXA_TEST_METHOD(StartContainer)
  PLEXA_TEST_METHOD(PostStartContainer)
  PLEXA_TEST_METHOD(PostUpdateContainer)
  PLEXA_TEST_METHOD(RemoveContainer)
#undef PLEXA_TEST_METHOD
  Result<v1alpha1::CreateContainerResponse> CreateContainer(const Context&,
                                                            const v1alpha1::CreateContainerRequest& req) override {
    Seen("CreateContainer");
    v1alpha1::CreateContainerResponse r;
    (*r.mutable_adjust()->mutable_annotations())["seen"] = req.container().id();
    return r;
  }
  // Returns the id inside a list entry, so the test also covers a repeated nested record in an
  // answer.
  Result<v1alpha1::UpdateContainerResponse> UpdateContainer(const Context&,
                                                            const v1alpha1::UpdateContainerRequest& req) override {
    Seen("UpdateContainer");
    v1alpha1::UpdateContainerResponse r;
    r.add_update()->set_container_id(req.container().id());
    return r;
  }
  Result<v1alpha1::StopContainerResponse> StopContainer(const Context&, const v1alpha1::StopContainerRequest&) override {
    Seen("StopContainer");
    v1alpha1::StopContainerResponse r;
    r.add_update()->set_ignore_failure(true);
    return r;
  }
  // The event's name goes into the recorded text, as in "StateChange:RUN_POD_SANDBOX", so the list
  // of calls checks the payload too.
  Result<v1alpha1::Empty> StateChange(const Context&, const v1alpha1::StateChangeEvent& ev) override {
    Seen("StateChange:" + EnumString(ev.event()));
    return v1alpha1::Empty();
  }
  // Sends back the number of plug-ins in the request as the reason: one entry gives "1".
  Result<v1alpha1::ValidateContainerAdjustmentResponse> ValidateContainerAdjustment(
      const Context&, const v1alpha1::ValidateContainerAdjustmentRequest& req) override {
    Seen("ValidateContainerAdjustment");
    v1alpha1::ValidateContainerAdjustmentResponse r;
    r.set_reject(true);
    r.set_reason(std::to_string(req.plugins_size()));
    return r;
  }
};

// Gives -1 for an error that carries no status. No gRPC code is negative, so such an error cannot
// pass for an expected code.
int32_t Code(const Error& err) {
  const auto* st = errgrpc::FromError(err);
  return st ? st->code : -1;
}

TEST(PlexaServiceTest, EveryPluginMethodAnswersThroughTheClient) {
  auto plugin = std::make_shared<TestPlugin>();
  Pair pair([&](ferrow::Server& s) { v1alpha1::RegisterFERROWPluginService(s, plugin); });
  auto client = NewPluginClient(pair.client());
  Context ctx;

  v1alpha1::ConfigureRequest cfg;
  cfg.set_config("abc");
  auto c = client->Configure(ctx, cfg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->events(), 3);
  EXPECT_TRUE(c->failure_policy().keep_connected());
  v1alpha1::SynchronizeRequest sync;
  sync.set_more(true);
  EXPECT_TRUE(client->Synchronize(ctx, sync)->more());
  EXPECT_TRUE(client->Shutdown(ctx, v1alpha1::Empty()));

  // A method the plug-in does not implement comes back as code 12, and no
  // answer at all.
  auto run = client->RunPodSandbox(ctx, v1alpha1::RunPodSandboxRequest());
  ASSERT_FALSE(run);
  EXPECT_EQ(Code(run.error()), errgrpc::kUnimplemented);
  EXPECT_EQ(errgrpc::FromError(run.error())->message, "method RunPodSandbox not implemented");

  // {} makes a default request. For methods with an empty answer, success here and the entry in
  // the list of calls are all there is to check.
  EXPECT_TRUE(client->UpdatePodSandbox(ctx, {}));
  EXPECT_TRUE(client->PostUpdatePodSandbox(ctx, {}));
  EXPECT_TRUE(client->StopPodSandbox(ctx, {}));
  EXPECT_TRUE(client->RemovePodSandbox(ctx, {}));
  v1alpha1::CreateContainerRequest create;
  create.mutable_container()->set_id("ctr");
  auto cr = client->CreateContainer(ctx, create);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->adjust().annotations().at("seen"), "ctr");
  EXPECT_TRUE(client->PostCreateContainer(ctx, {}));
  EXPECT_TRUE(client->StartContainer(ctx, {}));
  EXPECT_TRUE(client->PostStartContainer(ctx, {}));
  v1alpha1::UpdateContainerRequest update;
  update.mutable_container()->set_id("u");
  EXPECT_EQ(client->UpdateContainer(ctx, update)->update(0).container_id(), "u");
  EXPECT_TRUE(client->PostUpdateContainer(ctx, {}));
  EXPECT_TRUE(client->StopContainer(ctx, {})->update(0).ignore_failure());
  EXPECT_TRUE(client->RemoveContainer(ctx, {}));
  v1alpha1::StateChangeEvent ev;
  ev.set_event(v1alpha1::RUN_POD_SANDBOX);
  EXPECT_TRUE(client->StateChange(ctx, ev));
  v1alpha1::ValidateContainerAdjustmentRequest vreq;
  vreq.add_plugins()->set_name("a");
  auto v = client->ValidateContainerAdjustment(ctx, vreq);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->reject());
  EXPECT_EQ(v->reason(), "1");

  // The order counts too. Each call waits for its answer before the next begins, so the plug-in
  // sees them exactly in this sequence, the failed RunPodSandbox included.
  std::vector<std::string> want = {"Configure",        "Synchronize",        "Shutdown",
                                   "RunPodSandbox",    "UpdatePodSandbox",   "PostUpdatePodSandbox",
                                   "StopPodSandbox",   "RemovePodSandbox",   "CreateContainer",
                                   "PostCreateContainer", "StartContainer",  "PostStartContainer",
                                   "UpdateContainer",  "PostUpdateContainer", "StopContainer",
                                   "RemoveContainer",  "StateChange:RUN_POD_SANDBOX", "ValidateContainerAdjustment"};
  EXPECT_EQ(plugin->calls, want);
}

TEST(PlexaServiceTest, ClientCallsAfterTheConnectionEndedFailWithoutAnswer) {
  auto plugin = std::make_shared<TestPlugin>();
  Pair pair([&](ferrow::Server& s) { v1alpha1::RegisterFERROWPluginService(s, plugin); });
  auto client = NewPluginClient(pair.client());
  // Pair closes the same client again in its destructor, so Close has to bear a second call.
  pair.client()->Close();
  auto r = client->Configure(Context(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ferrow: closed");
}

// The list of registrations has no lock, so calls must come one at a time, as the test below makes
// them.
class TestRuntime : public RuntimeService {
 public:
  std::vector<v1alpha1::RegisterPluginRequest> registered;
  Result<v1alpha1::Empty> RegisterPlugin(const Context&, const v1alpha1::RegisterPluginRequest& req) override {
    registered.push_back(req);
    return v1alpha1::Empty();
  }
  Result<v1alpha1::UpdateContainersResponse> UpdateContainers(const Context&,
                                                              const v1alpha1::UpdateContainersRequest& req) override {
    // The request picks the outcome: no updates give a plain error without a status, a first id of
    // "bad" gives a status error, and anything else comes back whole in the failed list.
    if (req.update_size() == 0) return Fail(Error::New("nothing to update"));
    if (req.update(0).container_id() == "bad") {
      return Fail(errgrpc::StatusError(errgrpc::kInvalidArgument, "bad container"));
    }
    v1alpha1::UpdateContainersResponse r;
    *r.mutable_failed() = req.update();
    return r;
  }
};

TEST(PlexaServiceTest, RuntimeServiceOverFerrow) {
  auto runtime = std::make_shared<TestRuntime>();
  Pair pair([&](ferrow::Server& s) { RegisterRuntimeService(s, runtime); });
  Context ctx;
  auto& c = *pair.client();

  // An empty payload is an empty request, and Empty comes back as no bytes.
  v1alpha1::Empty empty;
  ASSERT_TRUE(c.Call(ctx, kRuntimeServiceName, "RegisterPlugin", nullptr, &empty));
  ASSERT_EQ(runtime->registered.size(), 1u);
  // A size of 0 means that no field at all was set, unknown ones included.
  EXPECT_EQ(runtime->registered[0].ByteSizeLong(), 0u);
  v1alpha1::RegisterPluginRequest reg;
  reg.set_plugin_name("logger");
  reg.set_plugin_idx("10");
  reg.set_plexa_version("v0.1");
  ASSERT_TRUE(c.Call(ctx, kRuntimeServiceName, "RegisterPlugin", &reg, &empty));
  ASSERT_EQ(runtime->registered.size(), 2u);
  EXPECT_EQ(runtime->registered[1].plugin_idx(), "10");

  // A payload that does not decode never reaches the service.
  // (A field numbered 0 makes the payload malformed.)
  v1alpha1::Empty bad;
  // Unknown fields are written out with the message. Field 0 with wire type varint gives the tag 0
  // << 3 | 0 = 0, which no valid message may contain, so the payload is the bytes 0 and 1.
  bad.GetReflection()->MutableUnknownFields(&bad)->AddVarint(0, 1);
  auto r = c.Call(ctx, kRuntimeServiceName, "RegisterPlugin", &bad, &empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), errgrpc::kInternal);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // decoder's own words open.
  EXPECT_EQ(errgrpc::FromError(r.error())->message.rfind("ferrow: error unmarshalling payload: ", 0), 0u)
      << r.error().Text();
  // Still the two registrations from above: the malformed call added none.
  EXPECT_EQ(runtime->registered.size(), 2u);

  // The service's errors reach the plug-in: a status unchanged, any other
  // error with its text.
  v1alpha1::UpdateContainersResponse ur;
  // Without a payload update_size() is 0, so the service returns its plain error, which travels as
  // kUnknown.
  r = c.Call(ctx, kRuntimeServiceName, "UpdateContainers", nullptr, &ur);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), errgrpc::kUnknown);
  EXPECT_EQ(errgrpc::FromError(r.error())->message, "nothing to update");
  v1alpha1::UpdateContainersRequest ureq;
  ureq.add_update()->set_container_id("bad");
  r = c.Call(ctx, kRuntimeServiceName, "UpdateContainers", &ureq, &ur);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), errgrpc::kInvalidArgument);
  EXPECT_EQ(errgrpc::FromError(r.error())->message, "bad container");
  // Without Clear the new entry would be appended after "bad", and the service, which looks at
  // entry 0, would refuse the request again.
  ureq.Clear();
  ureq.add_update()->set_container_id("c1");
  ASSERT_TRUE(c.Call(ctx, kRuntimeServiceName, "UpdateContainers", &ureq, &ur));
  EXPECT_EQ(ur.failed(0).container_id(), "c1");

  // Only the two methods are registered.
  r = c.Call(ctx, kRuntimeServiceName, "Configure", nullptr, &empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), errgrpc::kUnimplemented);
  EXPECT_EQ(errgrpc::FromError(r.error())->message, "method Configure");
}

}  // namespace
}  // namespace hullbay::plexa::api
