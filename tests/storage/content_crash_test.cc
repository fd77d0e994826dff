// The daemon killed in the middle of a burst of small-blob imports: every
// blob whose commit was answered is there after the restart, byte for
// byte, through the content service and on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/grpcstub/client.h"
#include "core/content/content.h"
#include "core/content/helpers.h"
#include "core/content/proxy/proxy.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

using namespace std::chrono_literals;
namespace du = daemonutil;

// Kept from the collector as an importer's blobs would be by its lease.
const std::map<std::string, std::string> kRoot = {{"hullbay.io/gc.root", "crash"}};

struct Committed {
  digest::Digest dgst;
  std::string bytes;
};

TEST(ContentCrash, CommittedSmallBlobsSurviveAKillDuringImports) {
  testutil::TempDir dir("content-crash");
  du::Daemon d(dir.path() + "/daemon");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();

  constexpr int kWriters = 4;
  constexpr size_t kKillAfter = 200;  // commits answered before the kill
  std::mutex mu;
  std::vector<Committed> committed;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      auto store = contentproxy::NewContentStore(grpcstub::Dial("unix://" + d.Socket()));
      for (int i = 0; !stop.load(); ++i) {
        auto [ctx, cancel] = namespaces::WithNamespace(Context(), "crash").WithTimeout(20s);
        std::string bytes = fmt::format("{{\"writer\":{},\"blob\":{},\"pad\":\"{:x>{}}\"}}", t, i, "", 1 + (i * 37) % 700);
        digest::Digest dg = digest::FromString(bytes);
        oci::Descriptor desc;
        desc.Digest = dg;
        desc.Size = static_cast<int64_t>(bytes.size());
        auto w = store->Writer(ctx, {content::WithRef(fmt::format("import-{}-{}", t, i)), content::WithDescriptor(desc)});
        if (!w) {
          cancel();
          continue;
        }
        ioutil::IoResult wr = (*w)->WriteString(bytes);
        Result<void> c = wr.err ? Result<void>(Fail(wr.err)) : (*w)->Commit(ctx, desc.Size, dg, {content::WithLabels(kRoot)});
        (void)(*w)->Close();
        cancel();
        if (c) {
          std::lock_guard l(mu);
          committed.push_back({dg, std::move(bytes)});
        }
      }
    });
  }
  // Kill while the writers are busy, once enough commits were answered.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (committed.size() >= kKillAfter) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "imports too slow:\n" << d.LogText();
    std::this_thread::sleep_for(2ms);
  }
  d.Kill();
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_GE(committed.size(), kKillAfter);

  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto store = contentproxy::NewContentStore(grpcstub::Dial("unix://" + d.Socket()));
  auto [ctx, cancel] = namespaces::WithNamespace(Context(), "crash").WithTimeout(120s);
  const std::string blobs = d.Root() + "/io.hullbay.content.v1.content/blobs/sha256/";
  size_t lost = 0;
  for (const auto& c : committed) {
    auto info = store->Info(ctx, c.dgst);
    if (!info) {
      ADD_FAILURE() << c.dgst.String() << ": " << info.error().Text();
      if (++lost > 5) break;
      continue;
    }
    EXPECT_EQ(info->Size, static_cast<int64_t>(c.bytes.size())) << c.dgst.String();
    oci::Descriptor desc;
    desc.Digest = c.dgst;
    desc.Size = static_cast<int64_t>(c.bytes.size());
    auto data = content::ReadBlob(ctx, *store, desc);
    HB_ASSERT_OK(data) << c.dgst.String();
    EXPECT_EQ(*data, c.bytes) << c.dgst.String();
    EXPECT_EQ(du::ReadFile(blobs + std::string(c.dgst.Encoded())), c.bytes) << c.dgst.String();
  }
  EXPECT_EQ(lost, 0u);
  // The ingests the kill cut short are listed, not in the way.
  auto st = store->ListStatuses(ctx, {});
  HB_ASSERT_OK(st);
  cancel();
}

}  // namespace
}  // namespace hullbay
