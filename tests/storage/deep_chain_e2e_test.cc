// A chain of committed snapshots far deeper than one stack frame per level
// would allow, made through the daemon's snapshots service on the native
// snapshotter and held by one lease. Deleting the lease with a synchronous
// collection must remove every record and every backend snapshot of it,
// and the daemon must go on serving.
//
// The chain is made in two passes: the active snapshots are prepared
// without a parent, several requests in flight, and then committed in
// order, each onto the commit before it (a commit that rebases its active
// snapshot). The records and the backend end up as they would after a
// Prepare on each last Commit, without a backend Prepare walking a parent
// chain that grows with every level.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/grpcstub/client.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/snapshots/snapshots.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kDepth = 20000;
constexpr size_t kInFlight = 8;

std::string Active(size_t i) { return fmt::format("deep-active-{}", i); }
std::string Layer(size_t i) { return fmt::format("deep-layer-{}", i); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(DeepSnapshotChainE2E, SynchronousLeaseDeleteCollectsTheWholeChain) {
  testutil::TempDir dir("deep-chain-e2e");
  du::DaemonOptions o;
  // Twenty thousand debug lines of removals say nothing a test reads.
  o.log_level = "info";
  // The daemon's root on a file system of its mount namespace's own, where
  // a sync costs nothing: what is measured here is the work of the daemon,
  // not some eighty thousand syncs of the host's disk.
  o.mount_setup = fmt::format("mkdir -p {0} && mount -t tmpfs -o mode=0711 deep-chain {0}", dir.File("root"));
  du::Daemon d(dir.path(), o);
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), snapshots::kNativeID);
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto [ctx, cancel] = namespaces::WithNamespace(Context(), "default").WithTimeout(testutil::Scaled(std::chrono::minutes(5)));

  auto lease = lm->Create(ctx, {leases::WithID("deep-chain")});
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  Context lctx = leases::WithLease(ctx, lease->ID);

  auto t0 = Clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> errors(kInFlight);
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < kInFlight; w++) {
      workers.emplace_back([&, w] {
        for (size_t i = next++; i < kDepth && !failed; i = next++) {
          auto m = sn->Prepare(lctx, Active(i), "");
          if (!m) {
            errors[w] = fmt::format("prepare {}: {}", Active(i), m.error().Text());
            failed = true;
          }
        }
      });
    }
  }
  ASSERT_FALSE(failed) << fmt::format("{}", fmt::join(errors, "; "));
  auto t1 = Clock::now();
  for (size_t i = 0; i < kDepth; i++) {
    snapshots::Opts opts;
    if (i > 0) opts.push_back(snapshots::WithParent(Layer(i - 1)));
    auto r = sn->Commit(lctx, Layer(i), Active(i), opts);
    ASSERT_TRUE(r.has_value()) << Layer(i) << ": " << r.error().Text();
  }
  auto t2 = Clock::now();
  std::cout << fmt::format("chain of {}: prepared in {:.2f} s ({} in flight), committed in {:.2f} s\n", kDepth,
                           Seconds(t1 - t0), kInFlight, Seconds(t2 - t1));

  auto top = sn->Stat(ctx, Layer(kDepth - 1));
  ASSERT_TRUE(top.has_value()) << top.error().Text();
  EXPECT_EQ(top->Kind, snapshots::Kind::kCommitted);
  EXPECT_EQ(top->Parent, Layer(kDepth - 2));
  auto bottom = sn->Stat(ctx, Layer(0));
  ASSERT_TRUE(bottom.has_value()) << bottom.error().Text();
  EXPECT_EQ(bottom->Parent, "");

  // The backend's snapshots as the daemon sees them, in its mount namespace.
  const std::string backend_dir =
      fmt::format("/proc/{}/root{}/io.hullbay.snapshotter.v1.native/snapshots", d.Pid(), d.Root());
  auto backend_count = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(backend_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
    return n;
  };
  EXPECT_EQ(backend_count(), kDepth);

  auto t3 = Clock::now();
  auto del = lm->Delete(ctx, *lease, {leases::SynchronousDelete()});
  auto t4 = Clock::now();
  ASSERT_TRUE(del.has_value()) << del.error().Text() << "\n" << d.LogText().substr(0, 20000);
  std::cout << fmt::format("synchronous lease delete collected the chain of {} in {:.2f} s\n", kDepth,
                           Seconds(t4 - t3));

  ASSERT_TRUE(d.Running()) << d.LogText().substr(0, 20000);
  size_t left = 0;
  auto walked = sn->Walk(ctx, [&](const Context&, const snapshots::Info&) -> Result<void> {
    left++;
    return Ok();
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().Text();
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(backend_count(), 0u);
  // Still serving: a new snapshot can be made and goes with its lease.
  auto again = lm->Create(ctx, {leases::WithID("after")});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_TRUE(sn->Prepare(leases::WithLease(ctx, again->ID), "after", "").has_value());
  HB_ASSERT_OK(lm->Delete(ctx, *again, {leases::SynchronousDelete()}));
  EXPECT_EQ(backend_count(), 0u);
  EXPECT_EQ(d.Terminate(), 0) << d.LogText().substr(0, 20000);
}

}  // namespace
}  // namespace hullbay
