// runc's root seen from two real daemons with separate root, state, socket
// directory and address, with the real shim and runc: the default root
// follows each daemon's state directory, so both run a container of the
// same ID in the same namespace at once; where a root is shared after all
// (runtime options naming one), a daemon never deletes the other's
// container; a container of a shim started with the old default root
// ("/run/hullbay/runc") is still deleted after the upgrade.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "client/client.h"
#include "core/runtime/runtime.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/sys/proc.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::runcroote2e {
namespace {

namespace du = daemonutil;
using namespace std::chrono_literals;

constexpr char kLegacyRoot[] = "/run/hullbay/runc";

// Polls until `cond` holds, at most `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// What `runc state` says of a container in root/ns: status and bundle, or
// empty strings when runc knows none.
struct RuncState {
  std::string status;
  std::string bundle;
};
RuncState StateIn(const std::string& root, const std::string& id) {
  process::Cmd c;
  c.path = "/usr/sbin/runc";
  c.args = {"runc", "--root", root, "state", id};
  auto [ctx, cancel] = Context().WithTimeout(30s);
  context::ScopedCancel sc(cancel);
  auto out = process::Run(ctx, c);
  if (!out) return {};
  // runc prints its state indented, one key a line.
  auto value = [&](const std::string& key) {
    std::string k = "\"" + key + "\": \"";
    size_t at = out->stdout_data.find(k);
    if (at == std::string::npos) return std::string("<none>");
    at += k.size();
    return out->stdout_data.substr(at, out->stdout_data.find('"', at) - at);
  };
  return {value("status"), value("bundle")};
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One daemon of the test: its directories (and its shims' socket
// directory) under dir, a client whose default namespace is the test's.
struct Side {
  std::string dir;
  std::unique_ptr<du::Daemon> d;
  std::shared_ptr<client::Client> c;

  void Start(const std::string& ns, const std::string& shim_env = "") {
    std::string extra = shim_env.empty() ? "" : "[plugins.\"io.hullbay.shim.v1.manager\"]\n" + shim_env;
    c.reset();
    d.reset();  // a daemon of the same directory (its notification socket)
    d = std::make_unique<du::Daemon>(dir, du::DaemonOptions{.config_extra = extra});
    ASSERT_TRUE(d->WaitReady()) << d->LogText();
    // A connection of its own: gRPC shares connections between the
    // channels of a process, and the one to the daemon this one replaces
    // may not have seen its end yet.
    auto own = [](client::DialRecord& r) { r.args->SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1); };
    auto made = client::Client::New(d->Socket(), {client::WithDefaultNamespace(ns), client::WithExtraDialOpts({own})});
    ASSERT_TRUE(made) << made.error().Text();
    c = *made;
  }
  std::string RuncRoot(const std::string& ns) const { return d->State() + "/runc/" + ns; }
};

class RuncRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(dir_.path(), {}));
    p_.dir = dir_.File("p");
    q_.dir = dir_.File("q");
  }
  void TearDown() override {
    for (Side* s : {&p_, &q_}) {
      if (!s->d) continue;
      if (HasFailure()) std::cerr << "daemon log of " << s->dir << ":\n" << s->d->LogText() << "\n";
      if (s->c) Clean(*s->c);
    }
    (void)::rmdir((std::string(kLegacyRoot) + "/" + ns_).c_str());
  }
  // Ends every task of the namespace and deletes the containers.
  void Clean(client::Client& c) {
    auto all = c.Containers(ctx_);
    if (!all) return;
    for (const auto& ctr : *all) {
      auto t = ctr->Task(ctx_, nullptr);
      if (t) {
        auto w = (*t)->Wait(ctx_);
        if ((*t)->Kill(ctx_, SIGKILL, {client::WithKillAll}) && w) (void)(*w)->WaitFor(10s);
        (void)(*t)->Delete(ctx_);
      }
      (void)ctr->Delete(ctx_);
    }
  }

  // A container `id` of busybox's sleep, in a cgroup of its own.
  std::shared_ptr<client::Container> Make(client::Client& c, const std::string& id) {
    testbundle::Options o;
    o.cgroups_path = "/" + testbundle::UniqueID("hullbay-runcroot-" + id);
    auto spec = testbundle::BundleSpec(o);
    EXPECT_TRUE(spec);
    if (!spec) return nullptr;
    spec->root->path = dir_.File("rootfs");
    spec->root->readonly = true;
    auto json = oci::Marshal(*spec);
    auto made = c.NewContainer(ctx_, id, {[&](const Context&, client::Client&, containers::Container& rec) -> Result<void> {
                                 rec.Spec = anykind::Any{runtime::kSpecTypeURL, *json};
                                 return Ok();
                               }});
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return made ? *made : nullptr;
  }

  // The task of a container, with runc options naming `root` when given.
  Result<std::shared_ptr<client::Task>> NewTask(client::Container& ctr, const std::string& root = "") {
    std::vector<client::NewTaskOpts> opts;
    if (!root.empty()) {
      opts.push_back([root](const Context&, client::Client&, client::TaskInfo& ti) -> Result<void> {
        ::hullbay::runc::v1::Options o;
        o.set_root(root);
        ti.Options = HB_TRY(anykind::MarshalAny(o));
        return Ok();
      });
    }
    return ctr.NewTask(ctx_, cio::NullIO, opts);
  }

  std::string Status(client::Task& t) {
    auto s = t.Status(ctx_);
    return s ? s->Status : "<error: " + s.error().Text() + ">";
  }

  // A running task of a new container `id`.
  std::shared_ptr<client::Task> Run(Side& s, const std::string& id, const std::string& root = "") {
    auto ctr = Make(*s.c, id);
    if (!ctr) return nullptr;
    auto t = NewTask(*ctr, root);
    EXPECT_TRUE(t) << t.error().Text();
    if (!t) return nullptr;
    auto started = (*t)->Start(ctx_);
    EXPECT_TRUE(started) << started.error().Text();
    return *t;
  }

  testutil::TempDir dir_{"runcroot-e2e"};
  const std::string ns_ = testbundle::UniqueID("runcroot");
  Context ctx_ = namespaces::WithNamespace(Context(), ns_);
  Side p_, q_;
};

TEST_F(RuncRootTest, TwoDaemonsRunTheSameContainerAtOnce) {
  p_.Start(ns_);
  q_.Start(ns_);
  ASSERT_NE(p_.d->SocketDir(), q_.d->SocketDir());
  auto pt = Run(p_, "x");
  ASSERT_TRUE(pt);
  auto qt = Run(q_, "x");
  ASSERT_TRUE(qt);
  EXPECT_EQ(Status(*pt), client::kStatusRunning);
  EXPECT_EQ(Status(*qt), client::kStatusRunning);
  EXPECT_NE(pt->Pid(), qt->Pid());
  EXPECT_TRUE(Alive(static_cast<int>(pt->Pid())));
  EXPECT_TRUE(Alive(static_cast<int>(qt->Pid())));
  // Each in runc's root in its own daemon's state directory.
  RuncState ps = StateIn(p_.RuncRoot(ns_), "x"), qs = StateIn(q_.RuncRoot(ns_), "x");
  EXPECT_EQ(ps.status, "running");
  EXPECT_EQ(ps.bundle.rfind(p_.d->State() + "/", 0), 0u) << ps.bundle;
  EXPECT_EQ(qs.status, "running");
  EXPECT_EQ(qs.bundle.rfind(q_.d->State() + "/", 0), 0u) << qs.bundle;

  // Q's shim dies: Q's clean-up deletes Q's container, and P's runs on.
  int q_shim = sys::ParentPid(static_cast<int>(qt->Pid()));
  ASSERT_GT(q_shim, 1);
  ASSERT_EQ(::kill(q_shim, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return StateIn(q_.RuncRoot(ns_), "x").status.empty(); }))
      << StateIn(q_.RuncRoot(ns_), "x").status;
  EXPECT_TRUE(Eventually([&] { return !Alive(static_cast<int>(qt->Pid())); }));
  EXPECT_EQ(Status(*pt), client::kStatusRunning);
  EXPECT_TRUE(Alive(static_cast<int>(pt->Pid())));
  EXPECT_EQ(StateIn(p_.RuncRoot(ns_), "x").status, "running");
}

// Both daemons' options name one runc root: Q's create of P's ID fails,
// and neither that failure nor the clean-up after Q's shim touches P's
// container.
TEST_F(RuncRootTest, ACreateRefusedInASharedRootLeavesTheOtherDaemonsContainerAlone) {
  const std::string shared = dir_.File("shared-runc");
  p_.Start(ns_);
  q_.Start(ns_);
  auto pt = Run(p_, "x", shared);
  ASSERT_TRUE(pt);
  ASSERT_EQ(Status(*pt), client::kStatusRunning);

  auto qc = Make(*q_.c, "x");
  ASSERT_TRUE(qc);
  auto qt = NewTask(*qc, shared);
  ASSERT_FALSE(qt);
  EXPECT_NE(qt.error().Text().find("already exists"), std::string::npos) << qt.error().Text();
  EXPECT_EQ(Status(*pt), client::kStatusRunning);
  EXPECT_TRUE(Alive(static_cast<int>(pt->Pid())));

  // Q's shim, which served nothing, ends; the daemon cleans up after it.
  // A daemon that ends waits for the clean-ups already running.
  EXPECT_TRUE(Eventually([&] { return q_.d->LogText().find("shim disconnected") != std::string::npos; }));
  EXPECT_EQ(q_.d->Terminate(), 0);
  RuncState ps = StateIn(shared + "/" + ns_, "x");
  EXPECT_EQ(ps.status, "running");
  EXPECT_EQ(ps.bundle.rfind(p_.d->State() + "/", 0), 0u) << ps.bundle;
  EXPECT_EQ(Status(*pt), client::kStatusRunning);
  EXPECT_TRUE(Alive(static_cast<int>(pt->Pid())));
}

// A daemon whose shims used the old default root (as every daemon's did)
// is upgraded: the shim it started keeps serving its container, the
// clean-up after a shim that died still finds its container in the old
// root, and new containers go to the root in the state directory.
TEST_F(RuncRootTest, ContainersOfTheOldDefaultRootAreStillDeleted) {
  // The old daemon: its shims learn no state directory.
  p_.Start(ns_, "  env = [\"HULLBAY_STATE_DIR=\"]\n");
  const std::string legacy = std::string(kLegacyRoot) + "/" + ns_;
  auto kept = Run(p_, "kept");
  ASSERT_TRUE(kept);
  auto dies = Run(p_, "dies");
  ASSERT_TRUE(dies);
  ASSERT_EQ(StateIn(legacy, "kept").status, "running");
  ASSERT_EQ(StateIn(legacy, "dies").status, "running");
  ASSERT_EQ(StateIn(legacy, "dies").bundle.rfind(p_.d->State() + "/", 0), 0u);
  ASSERT_EQ(p_.d->Terminate(), 0);

  // The upgrade: the same directories, the daemon's own environment.
  p_.Start(ns_);
  auto load = [&](const std::string& id) -> std::shared_ptr<client::Task> {
    auto ctr = p_.c->LoadContainer(ctx_, id);
    EXPECT_TRUE(ctr) << ctr.error().Text();
    if (!ctr) return nullptr;
    auto t = (*ctr)->Task(ctx_, nullptr);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  };
  auto kept2 = load("kept");
  ASSERT_TRUE(kept2);
  EXPECT_EQ(Status(*kept2), client::kStatusRunning);
  auto w = kept2->Wait(ctx_);
  ASSERT_TRUE(w) << w.error().Text();
  HB_ASSERT_OK(kept2->Kill(ctx_, SIGKILL));
  EXPECT_TRUE((*w)->WaitFor(30s));
  auto deleted = kept2->Delete(ctx_);
  EXPECT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(StateIn(legacy, "kept").status, "");

  int shim = sys::ParentPid(static_cast<int>(dies->Pid()));
  ASSERT_GT(shim, 1);
  ASSERT_EQ(::kill(shim, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return StateIn(legacy, "dies").status.empty(); })) << StateIn(legacy, "dies").status;
  EXPECT_TRUE(Eventually([&] { return !Alive(static_cast<int>(dies->Pid())); }));

  auto fresh = Run(p_, "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(StateIn(p_.RuncRoot(ns_), "fresh").status, "running");
  EXPECT_EQ(StateIn(legacy, "fresh").status, "");
}

}  // namespace
}  // namespace hullbay::runcroote2e
