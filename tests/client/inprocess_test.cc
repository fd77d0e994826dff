// The client library in process: a daemon assembled inside the test from
// the daemon's own plug-ins, and a plug-in of the test whose init builds a
// client over the services loaded before it, as the restart monitor does.
// The client has no connection; every call runs in this process.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "client/client.h"
#include "cmd/hullbay/builtins.h"
#include "cmd/hullbay/server/config/config.h"
#include "cmd/hullbay/server/server.h"
#include "core/containers/containers.h"
#include "core/content/content.h"
#include "core/images/images.h"
#include "core/introspection/introspection.h"
#include "core/leases/leases.h"
#include "core/mount/activation.h"
#include "core/runtime/runtime.h"
#include "core/sandbox/sandbox.h"
#include "core/snapshots/snapshots.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/testutil/testutil.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "services/tasks/v1/tasks.service.pb.h"

namespace hullbay {
namespace {

// What the test plug-in's init made.
std::mutex g_mu;
std::optional<Result<std::shared_ptr<client::Client>>> g_client;  // guarded by g_mu

class Holder final : public plugin::Instance {};

const plugin::Registrar kClientPlugin([] {
  plugin::Registration r;
  r.type = plugin::kContainerMonitorPlugin;
  r.id = "client-test";
  r.requires_ = {plugin::kEventPlugin,        plugin::kLeasePlugin,   plugin::kSandboxStorePlugin,
                 plugin::kTransferPlugin,     plugin::kServicePlugin, plugin::kMountManagerPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto c = client::Client::New("", {client::WithInMemoryServices(ic), client::WithDefaultNamespace("inproc")});
    std::lock_guard l(g_mu);
    g_client = std::move(c);
    return std::shared_ptr<plugin::Instance>(std::make_shared<Holder>());
  };
  return r;
});

class InProcess : public ::testing::Test {
 protected:
  // Assembles the daemon with `disabled` plug-ins left out; the client (or
  // the option's error) is in g_client afterwards.
  void Assemble(const std::vector<std::string>& disabled) {
    {
      std::lock_guard l(g_mu);
      g_client.reset();
    }
    std::ofstream(dir_.File("config.toml"), std::ios::trunc)
        << "version = 4\n"
        << "root = \"" << dir_.File("root") << "\"\n"
        << "state = \"" << dir_.File("state") << "\"\n"
        << "[plugins.\"io.hullbay.internal.v1.opt\"]\n"
        << "path = \"" << dir_.File("opt") << "\"\n";
    config::Config cfg = config::DefaultConfig(dir_.path());
    auto regs = plugin::Global().Graph(nullptr);
    auto loaded = config::LoadConfigWithPlugins(ctx_, dir_.File("config.toml"), &regs, &cfg);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // No servers: nothing listens.
    cfg.disabled_plugins = {"io.hullbay.server.v1.grpc", "io.hullbay.server.v1.grpc-tcp",
                            "io.hullbay.server.v1.ferrow", "io.hullbay.server.v1.metrics",
                            "io.hullbay.server.v1.debug"};
    cfg.disabled_plugins.insert(cfg.disabled_plugins.end(), disabled.begin(), disabled.end());
    HB_ASSERT_OK(server::CreateTopLevelDirectories(cfg));
    registry_ = std::make_unique<plugin::Registry>();
    plugin::RegisterCatalog(*registry_, builtins::Order());
    auto s = server::Server::New(ctx_, cfg, *registry_);
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    std::lock_guard l(g_mu);
    g_client.reset();
  }

  testutil::TempDir dir_{"client-inproc"};
  Context ctx_;
  std::unique_ptr<plugin::Registry> registry_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(InProcess, EveryServiceRunsInProcess) {
  ASSERT_NO_FATAL_FAILURE(Assemble({}));
  std::shared_ptr<client::Client> c;
  {
    std::lock_guard l(g_mu);
    ASSERT_TRUE(g_client.has_value());
    ASSERT_TRUE(*g_client) << g_client->error().Text();
    c = **g_client;
  }
  EXPECT_EQ(c->Conn(), nullptr);
  auto v = c->Version(ctx_);
  ASSERT_FALSE(v);
  EXPECT_TRUE(faultset::IsUnavailable(v.error()));
  EXPECT_EQ(v.error().Text(), "no grpc connection available: unavailable");

  // The default namespace rides on the connection's calls only: in process
  // every call names its namespace.
  const Context ns = namespaces::WithNamespace(ctx_, "inproc");
  auto cs = c->ContainerService();
  ASSERT_TRUE(cs);
  containers::Container rec;
  rec.ID = "web";
  rec.Runtime.Name = client::kDefaultRuntime;
  rec.Spec = anykind::Any{runtime::kSpecTypeURL, *oci::Marshal(oci::Spec{})};
  auto created = (*cs)->Create(ns, rec);
  ASSERT_TRUE(created) << created.error().Text();
  auto listed = (*cs)->List(ns, {});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);

  // Tasks: the container has none.
  auto tasks = c->TaskService();
  ASSERT_TRUE(tasks);
  services::tasks::v1::GetRequest get;
  get.set_container_id("web");
  auto task = (*tasks)->Get(ns, get);
  ASSERT_FALSE(task);
  services::tasks::v1::ListTasksRequest lreq;
  auto tl = (*tasks)->List(ns, lreq);
  ASSERT_TRUE(tl) << tl.error().Text();
  EXPECT_EQ(tl->tasks_size(), 0);

  // Namespaces, images, content.
  auto nss = c->NamespaceService();
  ASSERT_TRUE(nss);
  auto names = (*nss)->List(ctx_);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), "inproc"), names->end());
  auto is = c->ImageService();
  ASSERT_TRUE(is);
  auto imgs = (*is)->List(ns, {});
  ASSERT_TRUE(imgs) << imgs.error().Text();
  EXPECT_TRUE(imgs->empty());
  auto content = c->ContentStore();
  ASSERT_TRUE(content);
  int blobs = 0;
  HB_ASSERT_OK((*content)->Walk(ns, [&](const content::Info&) -> Result<void> {
    ++blobs;
    return Ok();
  }, {}));
  EXPECT_EQ(blobs, 0);

  // Snapshots: the loaded snapshotters by name; an unknown one is none.
  auto overlay = c->SnapshotService("overlayfs");
  ASSERT_TRUE(overlay);
  EXPECT_NE(*overlay, nullptr);
  auto nosuch = c->GetSnapshotter(ctx_, "nosuch");
  ASSERT_FALSE(nosuch);
  EXPECT_TRUE(faultset::IsNotFound(nosuch.error()));

  // Diff, leases, events, introspection, sandboxes, transfer, mounts.
  auto diff = c->DiffService();
  ASSERT_TRUE(diff);
  EXPECT_NE(*diff, nullptr);
  auto scope = c->WithLease(ns);
  ASSERT_TRUE(scope) << scope.error().Text();
  EXPECT_TRUE(leases::FromContext(scope->ctx).second);
  HB_ASSERT_OK(scope->release(ns));
  auto intro = c->IntrospectionService();
  ASSERT_TRUE(intro);
  auto server = (*intro)->Server(ctx_);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_FALSE(server->uuid().empty());
  auto caps = c->GetSnapshotterCapabilities(ctx_, "overlayfs");
  ASSERT_TRUE(caps) << caps.error().Text();
  auto sandboxes = c->SandboxStore();
  ASSERT_TRUE(sandboxes);
  auto sbl = (*sandboxes)->List(ns);
  ASSERT_TRUE(sbl) << sbl.error().Text();
  EXPECT_TRUE(sbl->empty());
  auto transfer = c->TransferService();
  ASSERT_TRUE(transfer);
  EXPECT_NE(*transfer, nullptr);
  auto mounts = c->MountManager();
  ASSERT_TRUE(mounts);
  auto ml = (*mounts)->List(ns);
  ASSERT_TRUE(ml) << ml.error().Text();
  auto events = c->EventService();
  ASSERT_TRUE(events);
  auto [sctx, cancel] = ctx_.WithCancel();
  auto sub = c->Subscribe(sctx, {"topic==\"/containers/delete\""});
  ASSERT_TRUE(sub);
  HB_ASSERT_OK((*cs)->Delete(ns, "web"));
  auto e = (*sub)->Next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->topic, "/containers/delete");
  EXPECT_EQ(e->ns, "inproc");
  cancel();
}

TEST_F(InProcess, MissingPluginsAreReported) {
  struct Case {
    std::string disabled;
    std::string text;
  } cases[] = {
      {"io.hullbay.service.v1.diff-service", "service \"diff-service\" not found"},
      {"io.hullbay.lease.v1.manager",
       "failed to get \"io.hullbay.lease.v1\" plugin: no plugins registered for io.hullbay.lease.v1: plugin: not found"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Assemble({c.disabled}));
    {
      std::lock_guard l(g_mu);
      ASSERT_TRUE(g_client.has_value()) << c.disabled;
      ASSERT_FALSE(*g_client) << c.disabled;
      EXPECT_EQ(g_client->error().Text(), c.text);
    }
    srv_->Stop();
    srv_.reset();
  }
}

}  // namespace
}  // namespace hullbay
