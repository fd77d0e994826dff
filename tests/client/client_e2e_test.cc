// The client library against the real daemon over its socket: connection
// and reconnection, information, the stores, namespace defaults, snapshotter
// queries, leases and events.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.h"
#include "core/containers/containers.h"
#include "core/images/images.h"
#include "core/introspection/introspection.h"
#include "core/leases/leases.h"
#include "core/runtime/runtime.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/testutil/testutil.h"
#include "pkg/timestamp/timestamp.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

// Runs a client handle against a daemon process in a temporary directory and compares what the
// calls return with what was written or with a second source. One test makes its handle before the
// daemon exists, then kills and restarts the daemon under it. The others share a fixture that
// starts a daemon for each test and gives a handle whose default namespace is ns1. The fixture's
// own context names no namespace, so calls made with it land in ns1, while a context built with
// WithNamespace carries its own.
Context withTimeout(const Context& ctx, std::chrono::seconds d, context::CancelFunc* keep) {
  // The return value carries the context alone, so the cancel function goes out through keep,
  // which must not be null.
  auto [c, cancel] = ctx.WithTimeout(d);
  *keep = cancel;
  return c;
}

// The record holds no namespace: that comes from the context of the Create call. The label app=web
// is the same for every id, which the filtered listing in ns2 relies on.
containers::Container record(const std::string& id) {
  containers::Container c;
  c.ID = id;
  c.Runtime.Name = "io.hullbay.runc.v2";
  oci::Spec spec;
  spec.oci_version = "1.1.0";
  // The spec travels as a type URL with the marshalled bytes, so a listing can be compared with it
  // without parsing.
  c.Spec = anykind::Any{runtime::kSpecTypeURL, *oci::Marshal(spec)};
  c.Labels = {{"app", "web"}};
  return c;
}

// Searches the whole tree, so the test need not know in which directory the daemon keeps the file.
// The first entry named uuid wins. Without one the result is empty, and looking for a non-empty
// UUID in it fails the caller's check.
std::string uuidFile(const std::string& root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() == "uuid") return du::ReadFile(e.path());
  }
  return "";
}

TEST(ClientE2E, ConnectionAndInformation) {
  testutil::TempDir dir("client-e2e-conn");
  // Spelled out because the Daemon object, which could tell the path, does not exist yet. It must
  // agree with the socket the daemon opens under the same directory.
  const std::string sock = dir.path() + "/run/hullbay.sock";
  // The handle exists before the daemon does; the first call finds nobody.
  auto c = client::Client::New(sock, {client::WithDefaultNamespace("default")});
  ASSERT_TRUE(c) << c.error().Text();
  // This context has no deadline, so the call has to fail by itself instead of waiting for a
  // daemon to appear.
  auto early = (*c)->Version(Context());
  ASSERT_FALSE(early);
  EXPECT_TRUE(faultset::IsUnavailable(early.error())) << early.error().Text();

  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  context::CancelFunc cancel;
  // One deadline of 60 seconds covers the calls below, and the restart of the daemon uses up part
  // of it.
  Context ctx = withTimeout(Context(), std::chrono::seconds(60), &cancel);
  auto serving = (*c)->IsServing(ctx);
  ASSERT_TRUE(serving) << serving.error().Text();
  EXPECT_TRUE(*serving);

  auto v = (*c)->Version(ctx);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_FALSE(v->Version.empty());
  auto s = (*c)->Server(ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->UUID.empty());
  // A substring test, so a newline after the id in the file does no harm.
  EXPECT_NE(uuidFile(d.Root()).find(s->UUID), std::string::npos);

  // The empty name leaves the choice of runtime to the callee; the answer must name the runc v2
  // runtime.
  auto ri = (*c)->RuntimeInfo(ctx, "", nullptr);
  ASSERT_TRUE(ri) << ri.error().Text() << d.LogText();
  EXPECT_EQ(ri->Name, "io.hullbay.runc.v2");
  ASSERT_TRUE(ri->Features.has_value());
  // The features come type-erased. A null here means that another type was stored, so it is ruled
  // out before the fields are read.
  const auto* f = ri->Features->Get<oci::features::Features>();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->oci_version_max.empty());
  EXPECT_FALSE(f->mount_options.empty());

  // A killed daemon comes back; Reconnect restores the calls.
  d.Kill();
  // The same object starts again on the same directory, so the socket path held by the client
  // handle stays valid.
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  HB_ASSERT_OK((*c)->Reconnect());
  auto again = (*c)->IsServing(ctx);
  ASSERT_TRUE(again) << again.error().Text();
  auto v2 = (*c)->Version(ctx);
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ(v2->Version, v->Version);
  HB_EXPECT_OK((*c)->Close());
  // The context has not been cancelled, so the failure is that of the closed handle. It is of the
  // same kind as the one for a missing daemon at the start.
  auto closed = (*c)->Version(ctx);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(faultset::IsUnavailable(closed.error()));
}

// Members are destroyed in reverse order of declaration: the handle goes before the daemon, and
// the directory last. Keep dir_ first, or the daemon would lose its files while it still runs.
class ClientDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<du::Daemon>(dir_.path());
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    auto c = client::Client::New(d_->Socket(), {client::WithDefaultNamespace("ns1")});
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
  }
  // Also runs after a SetUp that failed, hence the check of d_.
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
  }
  testutil::TempDir dir_{"client-e2e"};
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<client::Client> c_;
  // Left without a namespace, so that calls made with it depend on the handle's default.
  Context ctx_;
};

TEST_F(ClientDaemon, StoresAndNamespaces) {
  Context ns1 = namespaces::WithNamespace(ctx_, "ns1");
  Context ns2 = namespaces::WithNamespace(ctx_, "ns2");
  auto cs = c_->ContainerService();
  ASSERT_TRUE(cs);
  // No namespace in the context: the default one; a namespace given wins.
  auto a = (*cs)->Create(ctx_, record("a"));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->CreatedAt.IsZero());
  ASSERT_TRUE((*cs)->Create(ns2, record("b")));
  auto in1 = (*cs)->List(ns1, {});
  ASSERT_TRUE(in1) << in1.error().Text();
  ASSERT_EQ(in1->size(), 1u);
  EXPECT_EQ((*in1)[0].ID, "a");
  EXPECT_EQ((*in1)[0].Spec, a->Spec);
  EXPECT_EQ((*in1)[0].Labels, a->Labels);
  // Container a carries the same label, so a single hit also shows that the filter stays within
  // ns2.
  auto in2 = (*cs)->List(ns2, {"labels.app==web"});
  ASSERT_TRUE(in2);
  ASSERT_EQ(in2->size(), 1u);
  EXPECT_EQ((*in2)[0].ID, "b");
  auto got = (*cs)->Get(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "a");
  containers::Container up = *got;
  up.Labels["more"] = "x";
  // The field path names the one label to write; the rest of the record is sent along but not
  // selected.
  auto updated = (*cs)->Update(ctx_, up, {"labels.more"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Labels.at("more"), "x");
  HB_ASSERT_OK((*cs)->Delete(ctx_, "a"));
  auto gone = (*cs)->Get(ctx_, "a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));

  // Namespaces.
  auto nss = c_->NamespaceService();
  ASSERT_TRUE(nss);
  auto names = (*nss)->List(ctx_);
  ASSERT_TRUE(names) << names.error().Text();
  // Neither namespace was created explicitly: creating a container in it was enough. ns1 is listed
  // although its container is already deleted.
  EXPECT_NE(std::find(names->begin(), names->end(), "ns1"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "ns2"), names->end());
  HB_ASSERT_OK((*nss)->Create(ctx_, "ns3", {{"k", "v"}}));
  HB_ASSERT_OK((*nss)->SetLabel(ctx_, "ns3", "k2", "v2"));
  auto labels = (*nss)->Labels(ctx_, "ns3");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{"k", "v"}, {"k2", "v2"}}));
  HB_ASSERT_OK((*nss)->Delete(ctx_, "ns3"));

  // Images.
  auto is = c_->ImageService();
  ASSERT_TRUE(is);
  images::Image img;
  img.Name = "example.com/app:1";
  img.Labels = {{"x", "y"}};
  img.Target.MediaType = "application/vnd.oci.image.manifest.v1+json";
  // A well-formed digest of 64 hex digits with no blob behind it: the record can be created
  // without the content it points to.
  img.Target.Digest = digest::Digest("sha256:" + std::string(64, 'b'));
  img.Target.Size = 7;
  auto created = (*is)->Create(ctx_, img);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(created->CreatedAt.IsZero());
  // Created without a namespace and listed through ns1, which checks the default for images too.
  auto listed = (*is)->List(ns1, {"name==example.com/app:1"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Target, img.Target);
  EXPECT_EQ((*listed)[0].Labels, img.Labels);
  HB_ASSERT_OK((*is)->Delete(ctx_, img.Name));
  auto none = (*is)->Get(ctx_, img.Name);
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
}

TEST_F(ClientDaemon, DefaultRuntimePerNamespace) {
  auto nss = c_->NamespaceService();
  ASSERT_TRUE(nss);
  // The labels must be in place before the first query, because the handle keeps the first answer
  // it gets for a namespace.
  HB_ASSERT_OK((*nss)->Create(ctx_, "ns1", {{client::kLabelDefaultRuntime, "io.hullbay.one.v1"}}));
  HB_ASSERT_OK((*nss)->Create(ctx_, "ns2", {{client::kLabelDefaultRuntime, "io.hullbay.two.v1"}}));
  Context ns2 = namespaces::WithNamespace(ctx_, "ns2");
  EXPECT_EQ(c_->Runtime(), "io.hullbay.one.v1");
  EXPECT_EQ(c_->DefaultRuntime(ns2).first, "io.hullbay.two.v1");
  // Resolved once per namespace for the handle's life.
  HB_ASSERT_OK((*nss)->SetLabel(ctx_, "ns1", client::kLabelDefaultRuntime, "io.hullbay.changed.v1"));
  HB_ASSERT_OK((*nss)->SetLabel(ctx_, "ns2", client::kLabelDefaultRuntime, "io.hullbay.changed.v1"));
  EXPECT_EQ(c_->Runtime(), "io.hullbay.one.v1");
  EXPECT_EQ(c_->DefaultRuntime(ns2).first, "io.hullbay.two.v1");
  // A new handle reads the new labels.
  auto fresh = client::Client::New(d_->Socket(), {client::WithDefaultNamespace("ns1")});
  ASSERT_TRUE(fresh);
  // This also proves that the label change reached the daemon, so the old values above came from
  // the first handle's memory.
  EXPECT_EQ((*fresh)->Runtime(), "io.hullbay.changed.v1");
}

TEST_F(ClientDaemon, SnapshotterQueries) {
  auto caps = c_->GetSnapshotterCapabilities(ctx_, "overlayfs");
  ASSERT_TRUE(caps) << caps.error().Text();
  auto intro = c_->IntrospectionService();
  ASSERT_TRUE(intro);
  // Both conditions stand in one filter string and together must select a single plugin, which
  // then serves as the second source for the capabilities.
  auto plugins = (*intro)->Plugins(ctx_, {"type==io.hullbay.snapshotter.v1, id==overlayfs"});
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->plugins_size(), 1);
  EXPECT_EQ(*caps, std::vector<std::string>(plugins->plugins(0).capabilities().begin(),
                                            plugins->plugins(0).capabilities().end()));
  auto platforms = c_->GetSnapshotterSupportedPlatforms(ctx_, "overlayfs");
  ASSERT_TRUE(platforms) << platforms.error().Text();
  EXPECT_TRUE((*platforms)->Match(platforms::Normalize(platforms::DefaultSpec())));
  auto unknown = c_->GetSnapshotterCapabilities(ctx_, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "inspection service could not find snapshotter nosuch plugin");
}

TEST_F(ClientDaemon, Leases) {
  auto lm = c_->LeasesService();
  ASSERT_TRUE(lm);
  auto before = (*lm)->List(ctx_);
  ASSERT_TRUE(before);
  auto scope = c_->WithLease(ctx_);
  ASSERT_TRUE(scope) << scope.error().Text();
  auto [id, has] = leases::FromContext(scope->ctx);
  ASSERT_TRUE(has);
  auto during = (*lm)->List(ctx_);
  ASSERT_TRUE(during);
  ASSERT_EQ(during->size(), before->size() + 1);
  const leases::Lease* made = nullptr;
  for (const auto& l : *during)
    if (l.ID == id) made = &l;
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(made->Labels.has_value());
  auto expire = Timestamp::Parse(made->Labels->at(std::string(leases::kLabelGCExpire)));
  ASSERT_TRUE(expire) << made->Labels->at(std::string(leases::kLabelGCExpire));
  auto ahead = expire->Unix() - Timestamp::Now().Unix();
  // The lease lives for a day, 86400 seconds. Time passes between its making and this clock
  // reading, so the difference can fall below that: 86281 to 86400 passes, 86280 does not.
  EXPECT_GT(ahead, 24 * 3600 - 120);
  EXPECT_LE(ahead, 24 * 3600);

  // Under that lease: no new one, and a release that does nothing.
  auto inner = c_->WithLease(scope->ctx);
  ASSERT_TRUE(inner);
  EXPECT_EQ(leases::FromContext(inner->ctx).first, id);
  HB_ASSERT_OK(inner->release(ctx_));
  auto still = (*lm)->List(ctx_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->size(), during->size());

  HB_ASSERT_OK(scope->release(ctx_));
  auto after = (*lm)->List(ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(ClientDaemon, Subscribe) {
  // The deadline bounds the blocking read below, so a missing event ends the stream instead of
  // hanging the test.
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(30));
  auto sub = c_->Subscribe(ctx, {"topic==\"/containers/create\""});
  ASSERT_TRUE(sub) << sub.error().Text();
  auto cs = c_->ContainerService();
  ASSERT_TRUE(cs);
  // The subscription is made on the daemon when its stream starts: create
  // until an event arrives.
  std::jthread creator([&, cs = *cs](std::stop_token st) {
    // At most 50 containers, c0 to c49, about 100 ms apart, so roughly five seconds. The ids
    // differ so that no create fails as a duplicate, and the event of whichever comes first will
    // do.
    for (int i = 0; i < 50 && !st.stop_requested(); ++i) {
      (void)cs->Create(ctx_, record("c" + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto e = (*sub)->Next();
  // Asked to stop as soon as the read returns; the thread's destructor joins it, also when an
  // assertion below leaves the test early.
  creator.request_stop();
  ASSERT_NE(e, nullptr) << ((*sub)->End() ? (*sub)->End().Text() : "");
  EXPECT_EQ(e->topic, "/containers/create");
  EXPECT_EQ(e->ns, "ns1");
  cancel();
}

}  // namespace
}  // namespace hullbay
