/*
 * Drives a client-side snapshotter through an in-process connection into the snapshots service and
 * on to a directory-backed snapshotter. SetUp builds that chain from the back end forward, and the
 * tests mostly call its client end, sn_. They reach around it to backend_ to fill it or read its
 * counters, and to client_ where the raw messages matter. What is checked is that error kinds,
 * error texts, records and callback results come out at the client end as the back end's contract
 * demands. The conversion test at the end needs no server.
 */
#include "core/snapshots/proxy/proxy.h"

#include <google/protobuf/empty.pb.h>

#include <gtest/gtest.h>

#include "api/grpcstub/inprocess.h"
#include "core/metadata/testing_snapshotter.h"
#include "core/snapshots/proxy/convert.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/testutil/testutil.h"
#include "plugins/services/snapshots/snapshots.h"
#include "services/snapshots/v1/snapshots.service.pb.h"

namespace hullbay::snapshotsproxy {
namespace {

namespace v1 = hullbay::services::snapshots::v1;

// A snapshotter without Cleanup, in front of a Cleaner.
class NoCleaner : public snapshots::Snapshotter {
 public:
  // Derives from Snapshotter alone, so a dynamic_cast to Cleaner on this wrapper gives null even
  // when the wrapped object is a Cleaner. Every call is passed on unchanged.
  explicit NoCleaner(std::shared_ptr<snapshots::Snapshotter> s) : s_(std::move(s)) {}
  Result<void> Close() override { return s_->Close(); }
  Result<void> Commit(const Context& c, const std::string& n, const std::string& k, const snapshots::Opts& o) override {
    return s_->Commit(c, n, k, o);
  }
  Result<snapshots::MountList> Mounts(const Context& c, const std::string& k) override { return s_->Mounts(c, k); }
  Result<snapshots::MountList> Prepare(const Context& c, const std::string& k, const std::string& p,
                                       const snapshots::Opts& o) override {
    return s_->Prepare(c, k, p, o);
  }
  Result<void> Remove(const Context& c, const std::string& k) override { return s_->Remove(c, k); }
  Result<snapshots::Info> Stat(const Context& c, const std::string& k) override { return s_->Stat(c, k); }
  Result<snapshots::Info> Update(const Context& c, const snapshots::Info& i, const std::vector<std::string>& p) override {
    return s_->Update(c, i, p);
  }
  Result<snapshots::Usage> Usage(const Context& c, const std::string& k) override { return s_->Usage(c, k); }
  Result<snapshots::MountList> View(const Context& c, const std::string& k, const std::string& p,
                                    const snapshots::Opts& o) override {
    return s_->View(c, k, p, o);
  }
  Result<void> Walk(const Context& c, const snapshots::WalkFunc& f, const std::vector<std::string>& fl) override {
    return s_->Walk(c, f, fl);
  }

 private:
  std::shared_ptr<snapshots::Snapshotter> s_;
};

// Serves one backend_ under two names: "dir" as it is, and "plain" behind NoCleaner. Both names
// therefore show the same snapshots and differ only in whether Cleanup is offered.
class SnapshotsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<metadata::testing::DirSnapshotter>(dir_.File("sn"));
    conn_ = std::make_shared<grpcstub::InProcessConn>();
    // The services must be registered on the connection before a client uses it. The map keys are
    // the snapshotter names that requests carry.
    v1::RegisterSnapshotsServer(conn_.get(),
                                snapshotsservice::NewServer({{"dir", backend_},
                                                             {"plain", std::make_shared<NoCleaner>(backend_)}}));
    client_ = v1::NewSnapshotsClient(conn_);
    sn_ = NewSnapshotter(client_, "dir");
  }

  // Declared first, so it is destroyed last: the directory object outlives the snapshotter that
  // keeps its tree beneath it.
  testutil::TempDir dir_{"hullbay-snproxy"};
  std::shared_ptr<metadata::testing::DirSnapshotter> backend_;
  std::shared_ptr<grpcstub::InProcessConn> conn_;
  std::shared_ptr<v1::SnapshotsClient> client_;
  std::shared_ptr<snapshots::Snapshotter> sn_;
};

// A wrong snapshotter name is not noticed when the proxy is built; the first call reports it. Both
// the kind and the exact text must arrive.
TEST_F(SnapshotsProxyTest, LookupErrors) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"", "snapshotter argument missing: invalid argument"},
      {"nope", "snapshotter not loaded: nope: invalid argument"},
  };
  for (const auto& c : cases) {
    auto sn = NewSnapshotter(client_, c.name);
    auto r = sn->Stat(Context(), "k");
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << c.name;
    EXPECT_EQ(r.error().Text(), c.text);
    // Walk reads a stream rather than a single reply, so its lookup error takes a different path
    // and is checked separately.
    EXPECT_FALSE(sn->Walk(Context(), [](const Context&, const snapshots::Info&) { return Ok(); }));
  }
}

// Walks one snapshot through its life: "a" is prepared, committed as "base", and "b" is prepared
// on top. The failures provoked on the way must keep the kind that callers branch on.
TEST_F(SnapshotsProxyTest, KindsSurviveTheTrip) {
  Context ctx;
  HB_ASSERT_OK(sn_->Prepare(ctx, "a", "", {snapshots::WithLabels({{"l", "v"}})}));
  auto again = sn_->Prepare(ctx, "a", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error()));
  auto missing = sn_->Stat(ctx, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
  HB_ASSERT_OK(sn_->Commit(ctx, "base", "a", {snapshots::WithLabels({{"c", "1"}})}));
  HB_ASSERT_OK(sn_->Prepare(ctx, "b", "base"));
  // "base" still has the child "b", so removal must be refused until "b" is gone.
  auto rm = sn_->Remove(ctx, "base");
  ASSERT_FALSE(rm);
  EXPECT_TRUE(faultset::IsFailedPrecondition(rm.error())) << rm.error().Text();

  auto info = sn_->Stat(ctx, "base");
  HB_ASSERT_OK(info);
  EXPECT_EQ(info->Kind, snapshots::Kind::kCommitted);
  // Labels of a committed snapshot come from the Commit options only, so l=v given to Prepare must
  // not show up here.
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"c", "1"}}));
  auto b = sn_->Stat(ctx, "b");
  HB_ASSERT_OK(b);
  EXPECT_EQ(b->Kind, snapshots::Kind::kActive);
  EXPECT_EQ(b->Parent, "base");
  auto mounts = sn_->Mounts(ctx, "b");
  HB_ASSERT_OK(mounts);
  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].Type, "bind");

  snapshots::Info up = *b;
  up.Labels = {{"x", "y"}};
  // Only the label named by the path is taken from the Info that is passed in.
  auto updated = sn_->Update(ctx, up, {"labels.x"});
  HB_ASSERT_OK(updated);
  EXPECT_EQ(updated->Labels.at("x"), "y");
  HB_EXPECT_OK(sn_->Remove(ctx, "b"));
  HB_EXPECT_OK(sn_->Usage(ctx, "base"));
  HB_EXPECT_OK(sn_->Close());
}

TEST_F(SnapshotsProxyTest, ListSendsBatchesOfAHundred) {
  Context ctx;
  // Filled directly through the back end, so the 250 records exist before the first List request.
  for (int i = 0; i < 250; i++) HB_ASSERT_OK(backend_->Prepare(ctx, "k" + std::to_string(i), "", {}));
  v1::ListSnapshotsRequest req;
  req.set_snapshotter("dir");
  auto stream = client_->List(ctx, req);
  HB_ASSERT_OK(stream);
  std::vector<int> sizes;
  while (true) {
    auto m = (*stream)->Recv();
    // Any failed Recv ends the loop, the normal end of the stream included. A stream that broke
    // off early would show up in the sizes compared below.
    if (!m) break;
    sizes.push_back(m->info_size());
  }
  // 250 records split as 100 + 100 + 50, so the last, partly filled batch must be sent too.
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));

  int calls = 0;
  HB_ASSERT_OK(sn_->Walk(ctx, [&](const Context&, const snapshots::Info&) {
    calls++;
    return Ok();
  }));
  EXPECT_EQ(calls, 250);
  calls = 0;
  // The callback fails on its first record. The walk must stop there, although the batch already
  // received holds more, and must return the callback's error with nothing added to its text.
  auto stop = sn_->Walk(ctx, [&](const Context&, const snapshots::Info&) -> Result<void> {
    calls++;
    return Fail(faultset::Errorf("stop here"));
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Text(), "stop here");
  EXPECT_EQ(calls, 1);

  req.add_filters("name==nothing");
  auto none = client_->List(ctx, req);
  HB_ASSERT_OK(none);
  // With no match the stream ends at once; no empty message comes first.
  EXPECT_FALSE((*none)->Recv());
}

// The proxy can be cast to Cleaner whatever stands behind it, so lack of support appears only as
// the error of the Cleanup call.
TEST_F(SnapshotsProxyTest, CleanupAndUpdateWithoutInfo) {
  Context ctx;
  auto* cl = dynamic_cast<snapshots::Cleaner*>(sn_.get());
  ASSERT_NE(cl, nullptr);
  HB_EXPECT_OK(cl->Cleanup(ctx));
  EXPECT_EQ(backend_->cleanups.load(), 1);
  auto plain = NewSnapshotter(client_, "plain");
  auto r = dynamic_cast<snapshots::Cleaner*>(plain.get())->Cleanup(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotImplemented(r.error()));
  EXPECT_EQ(r.error().Text(), "snapshotter does not implement Cleanup method: not implemented");

  // Uses the raw client to send a request that has no info set. Its error is in gRPC form, hence
  // ToNative before the kind is tested.
  v1::UpdateSnapshotRequest req;
  req.set_snapshotter("dir");
  auto u = client_->Update(ctx, req);
  ASSERT_FALSE(u);
  EXPECT_TRUE(faultset::IsInvalidArgument(errgrpc::ToNative(u.error())));
}

// Options are functions and cannot travel, so the proxy applies them before it sends anything. The
// prepare counter at 0 proves that the failing option kept the request from reaching the back end.
TEST_F(SnapshotsProxyTest, OptionErrorsSendNothing) {
  snapshots::Opt bad = [](snapshots::Info&) -> Result<void> { return Fail(faultset::Errorf("bad option")); };
  auto r = sn_->Prepare(Context(), "x", "", {bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad option");
  EXPECT_EQ(backend_->prepares.load(), 0);
}

TEST(InfoConversion, KindsAndTimes) {
  // A default Info has kind kUnknown and zero times. The kind becomes COMMITTED on the wire, while
  // a zero time is sent as a large negative second count that reads back as zero.
  snapshots::Info unknown;
  unknown.Name = "n";
  auto p = InfoToProto(unknown);
  EXPECT_EQ(p.kind(), v1::COMMITTED);
  EXPECT_EQ(p.created_at().seconds(), -62135596800);
  EXPECT_EQ(p.updated_at().seconds(), -62135596800);
  EXPECT_TRUE(InfoFromProto(p).Created.IsZero());

  // Time fields that were never set read back as Unix second 0, which differs from the zero
  // Timestamp checked above.
  v1::Info bare;
  bare.set_kind(v1::UNKNOWN);
  auto back = InfoFromProto(bare);
  EXPECT_EQ(back.Kind, snapshots::Kind::kCommitted);
  EXPECT_EQ(back.Created, Timestamp::FromUnix(0, 0));
  // A kind number such as 17 takes the same fallback as UNKNOWN.
  bare.set_kind(static_cast<v1::Kind>(17));
  EXPECT_EQ(InfoFromProto(bare).Kind, snapshots::Kind::kCommitted);

  // kUnknown is left out of the round trip because it comes back as kCommitted.
  for (auto k : {snapshots::Kind::kView, snapshots::Kind::kActive, snapshots::Kind::kCommitted}) {
    snapshots::Info i;
    i.Kind = k;
    i.Created = Timestamp::FromUnix(1700000000, 5);
    i.Labels = {{"a", "b"}};
    auto rt = InfoFromProto(InfoToProto(i));
    EXPECT_EQ(rt.Kind, k);
    EXPECT_EQ(rt.Created, i.Created);
    EXPECT_EQ(rt.Labels, i.Labels);
  }
}

}  // namespace
}  // namespace hullbay::snapshotsproxy
