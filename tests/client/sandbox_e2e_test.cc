// The client's sandbox handle against the real daemon, its sandbox store
// and the "shim" controller, with sandboxes run by the test sandbox shim.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/client.h"
#include "client/sandbox.h"
#include "core/runtime/runtime.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "tests/client/client_env.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

constexpr char kTestSandboxRuntime[] = "io.hullbay.testsandbox.v1";

// Each test gets a daemon, directory and namespace of its own. ctx_ starts without a namespace, so
// a test sets it from ns_ before its first call; TearDown then lists sandboxes through that same
// ctx_.
class ClientSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    du::DaemonOptions o;
    o.config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + dir_.File("s") + "\"\n";
    const char* path = std::getenv("PATH");
    // TEST_SHIM_DIR comes first so that a lookup through PATH meets the test shim before an
    // installed one. The fallback covers an unset PATH, where getenv gives null and a string
    // cannot be built from it.
    o.env = {std::string("PATH=") + TEST_SHIM_DIR + ":" + (path ? path : "/usr/bin:/bin")};
    d_ = std::make_unique<du::Daemon>(dir_.path(), o);
    auto c = clienttest::ReadyClient(*d_, ns_);
    // A failure here leaves c_ null, and TearDown still runs, which is why it checks c_ before
    // asking for the store.
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    // The test shim outlives a daemon: end every sandbox a failed test left.
    auto store = c_ ? c_->SandboxStore() : Result<std::shared_ptr<sandbox::Store>>(Fail(Error::New("no client")));
    if (!store) return;
    auto all = (*store)->List(ctx_);
    if (!all) return;
    auto ctrl = c_->SandboxController("shim");
    for (const auto& s : *all) {
      // The result is dropped because this is best effort: a listed record may belong to a sandbox
      // that the "shim" controller does not hold.
      if (ctrl) (void)(*ctrl)->Shutdown(ctx_, s.ID);
    }
  }
  // No option here names a sandboxer, so Lifecycle sees the default and another test can append
  // its own choice.
  std::vector<client::NewSandboxOpts> Opts() {
    return {client::WithSandboxRuntime(kTestSandboxRuntime),
            client::WithSandboxSpec(anykind::Any{
                runtime::kSpecTypeURL,
                R"({"ociVersion":"1.1.0","process":{"args":["true"],"cwd":"/"},"root":{"path":"rootfs"}})"}),
            client::WithSandboxLabels({{"app", "pod"}})};
  }

  // Members are destroyed in reverse order: the client goes before the daemon, and the daemon
  // before the directory it works in.
  testutil::TempDir dir_{"client-sandbox"};
  const std::string ns_ = testbundle::UniqueID("sandbox");
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<client::Client> c_;
  Context ctx_ = Context();
};

TEST_F(ClientSandbox, Lifecycle) {
  ctx_ = namespaces::WithNamespace(Context(), ns_);
  auto empty = c_->NewSandbox(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "sandbox ID must be specified");

  auto sb = c_->NewSandbox(ctx_, "pod-1", Opts());
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ((*sb)->ID(), "pod-1");
  EXPECT_EQ((*sb)->Metadata().Sandboxer, "shim");
  HB_ASSERT_OK((*sb)->Start(ctx_));
  auto labels = (*sb)->Labels(ctx_);
  ASSERT_TRUE(labels) << labels.error().Text();
  EXPECT_EQ((*labels)["app"], "pod");

  // The sandbox's ID wins over a caller's option.
  auto withSpec = [](const Context&, client::Client&, containers::Container& c) -> Result<void> {
    // A bare spec is enough, since the container is created, read back and deleted but never given
    // a task.
    c.Spec = anykind::Any{runtime::kSpecTypeURL, R"({"ociVersion":"1.1.0"})"};
    return Ok();
  };
  auto ctr = (*sb)->NewContainer(ctx_, "in-pod", {client::WithSandbox("elsewhere"), withSpec});
  ASSERT_TRUE(ctr) << ctr.error().Text();
  auto info = (*ctr)->Info(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SandboxID, "pod-1");
  HB_ASSERT_OK((*ctr)->Delete(ctx_));

  auto loaded = c_->LoadSandbox(ctx_, "pod-1");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Metadata(), (*sb)->Metadata());

  HB_ASSERT_OK((*sb)->Stop(ctx_));
  // The wait is requested only after Stop, so it must still deliver the exit status of a sandbox
  // that was already told to end.
  auto q = (*sb)->Wait(ctx_);
  ASSERT_TRUE(q);
  auto st = (*q)->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Error()) << st->Error().Text();
  // 143 is 128 + 15, the usual exit code for an end by SIGTERM.
  EXPECT_EQ(st->ExitCode(), 143u);

  HB_ASSERT_OK((*sb)->Shutdown(ctx_));
  auto store = c_->SandboxStore();
  ASSERT_TRUE(store);
  auto gone = (*store)->Get(ctx_, "pod-1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));
  // A repeated Shutdown succeeds even though the store no longer has the record.
  HB_EXPECT_OK((*sb)->Shutdown(ctx_));
}

// An option that names another sandboxer: the create goes to that
// sandboxer (and fails, there being none), and the "shim" controller holds
// no sandbox; the record stays in the store.
TEST_F(ClientSandbox, OptionChangesTheSandboxer) {
  ctx_ = namespaces::WithNamespace(Context(), ns_);
  auto opts = Opts();
  opts.push_back(client::WithSandboxer("other"));
  auto sb = c_->NewSandbox(ctx_, "pod-2", opts);
  ASSERT_FALSE(sb);
  // rfind with position 0 matches at the start only, so this fixes the prefix and leaves the cause
  // after it open.
  EXPECT_EQ(sb.error().Text().rfind("failed to create sandbox with other sandboxer: ", 0), 0u) << sb.error().Text();
  auto ctrl = c_->SandboxController("shim");
  ASSERT_TRUE(ctrl);
  // Start serves as a probe: the error shows that this controller was never given pod-2.
  auto started = (*ctrl)->Start(ctx_, "pod-2");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("unable to find sandbox"), std::string::npos) << started.error().Text();
  auto store = c_->SandboxStore();
  ASSERT_TRUE(store);
  HB_EXPECT_OK((*store)->Delete(ctx_, "pod-2"));
}

}  // namespace
}  // namespace hullbay
