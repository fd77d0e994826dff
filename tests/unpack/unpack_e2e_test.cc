// The unpacker on the overlay snapshotter behind a metadata database, with
// images umoci made from busybox-static: sequential and parallel unpacks,
// two images sharing their base unpacked at once, runc running busybox on
// a view of the top, a second unpack that fetches nothing, a pull killed
// half-way and resumed, and a layer whose diff ID is wrong.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/diff/diff.h"
#include "core/leases/leases.h"
#include "core/metadata/leases.h"
#include "core/mount/mount.h"
#include "internal/kmutex/kmutex.h"
#include "pkg/gc/gc.h"
#include "pkg/labels/labels.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "platforms/compare.h"
#include "tests/runc/bundle.h"
#include "tests/unpack/env.h"

namespace hullbay {
namespace {

using unpacktest::Env;

struct Fixture {
  testutil::TempDir work{"unpack-e2e"};
  std::string layout = work.File("layout");
  std::unique_ptr<Env> env;

  void SetUp() {
    HB_ASSERT_OK(unpacktest::MakeLayout(layout));
    auto e = Env::Open(work.File("root"));
    HB_ASSERT_OK(e);
    env = std::move(*e);
  }
};

unpack::Platform Target(std::shared_ptr<snapshots::Snapshotter> sn, const Env& env, bool rebase) {
  unpack::Platform p;
  p.Platform = platforms::Default();
  p.SnapshotterKey = unpacktest::kSnapshotter;
  p.Snapshotter = std::move(sn);
  p.Applier = env.applier();
  if (rebase) p.SnapshotterCapabilities = {snapshots::kCapabilityRebase};
  return p;
}

// Unpacks one tag under `ctx` (which may carry a lease); the number of
// unpacks Wait reports.
Result<int32_t> PullIn(const Context& ctx, const Env& env, unpacktest::Fetcher& f, const oci::Descriptor& manifest,
                       std::vector<unpack::UnpackerOpt> opts) {
  auto u = HB_TRY(unpack::NewUnpacker(ctx, env.cs(), std::move(opts)));
  HB_CHECK(unpacktest::Dispatch(ctx, *u, f.Handler(), manifest));
  return u->Wait();
}

Result<int32_t> Pull(const Env& env, unpacktest::Fetcher& f, const oci::Descriptor& manifest,
                     std::vector<unpack::UnpackerOpt> opts) {
  return PullIn(env.ctx(), env, f, manifest, std::move(opts));
}

// Checks what the unpack of `tag` left: committed chains, no extraction
// snapshot, the config's snapshot label and the layers' diff ID labels.
void ExpectUnpacked(const Env& env, const std::string& layout, const std::string& tag) {
  auto manifest = unpacktest::Tag(layout, tag);
  HB_ASSERT_OK(manifest);
  auto chains = unpacktest::ChainIDs(layout, *manifest);
  HB_ASSERT_OK(chains);
  auto snaps = env.Snapshots();
  for (const auto& c : *chains) EXPECT_EQ(snaps[c], snapshots::Kind::kCommitted) << c;
  for (const auto& [name, kind] : snaps) EXPECT_FALSE(name.starts_with("extract-")) << name;

  auto m = nlohmann::json::parse(*unpacktest::ReadLayoutBlob(layout, manifest->Digest));
  auto config = env.cs()->Info(env.ctx(), digest::Digest(m["config"]["digest"].get<std::string>()));
  HB_ASSERT_OK(config);
  EXPECT_EQ(config->Labels[std::string(gc::kLabelRefSnapshot) + "overlayfs"], chains->back());
  auto cfg = nlohmann::json::parse(*unpacktest::ReadLayoutBlob(layout, config->Digest));
  auto layers = unpacktest::Layers(layout, *manifest);
  HB_ASSERT_OK(layers);
  for (size_t i = 0; i < layers->size(); ++i) {
    auto info = env.cs()->Info(env.ctx(), (*layers)[i].Digest);
    HB_ASSERT_OK(info);
    EXPECT_EQ(info->Labels[labels::kLabelUncompressed], cfg["rootfs"]["diff_ids"][i].get<std::string>());
  }
}

// Runs busybox with runc on a view of img1's top chain.
void ExpectRuncSeesImg1(const Env& env, const std::string& layout, const std::string& dir) {
  auto manifest = unpacktest::Tag(layout, "img1");
  HB_ASSERT_OK(manifest);
  auto chains = unpacktest::ChainIDs(layout, *manifest);
  HB_ASSERT_OK(chains);
  std::string bundle = dir + "/bundle";
  ASSERT_EQ(::mkdir(bundle.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((bundle + "/rootfs").c_str(), 0755), 0);
  auto view = env.sn()->View(env.ctx(), "runc-view", chains->back());
  HB_ASSERT_OK(view);
  HB_ASSERT_OK(mount::All(*view, bundle + "/rootfs"));
  struct Unmount {
    std::string t;
    ~Unmount() { EXPECT_TRUE(mount::UnmountAll(t, 0).has_value()); }
  } unmount{bundle + "/rootfs"};

  testbundle::Options o;
  o.args = {"/bin/sh", "-c",
            "echo hello from busybox; test -e /etc/gone && echo present || echo absent; ls /dir; cat /etc/two "
            "/etc/keep"};
  auto spec = testbundle::BundleSpec(o);
  HB_ASSERT_OK(spec);
  spec->root->readonly = true;
  auto json = oci::Marshal(*spec);
  HB_ASSERT_OK(json);
  std::ofstream(bundle + "/config.json") << *json;

  std::string id = testbundle::UniqueID("hb-unpack");
  process::Cmd cmd;
  cmd.args = {"runc", "--root", dir + "/runc", "run", "--bundle", bundle, id};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  auto out = process::Run(Context(), cmd);
  if (!out) {
    const auto* ee = faultset::As<process::ExitError>(out.error());
    ADD_FAILURE() << out.error().Text() << " " << (ee ? ee->stdout_data + ee->stderr_data : "");
    process::Cmd del = cmd;
    del.args = {"runc", "--root", dir + "/runc", "delete", "-f", id};
    (void)process::Run(Context(), del);
    return;
  }
  EXPECT_EQ(out->stdout_data, "hello from busybox\nabsent\nnew\n2keep") << out->stderr_data;
}

TEST(UnpackE2E, SequentialThenRuncThenNothingToFetch) {
  Fixture fx;
  fx.SetUp();
  ASSERT_TRUE(fx.env);
  auto manifest = unpacktest::Tag(fx.layout, "img1");
  HB_ASSERT_OK(manifest);

  unpacktest::Fetcher f(fx.layout, fx.env->cs());
  auto n = Pull(*fx.env, f, *manifest, {unpack::WithUnpackPlatform(Target(fx.env->sn(), *fx.env, false))});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(f.LayerFetches(), 3);
  ExpectUnpacked(*fx.env, fx.layout, "img1");
  ExpectRuncSeesImg1(*fx.env, fx.layout, fx.work.path());
  HB_EXPECT_OK(fx.env->sn()->Remove(fx.env->ctx(), "runc-view"));

  // Everything is there: every layer is skipped and nothing is fetched,
  // also in parallel mode; the label is set again.
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    unpacktest::Fetcher again(fx.layout, fx.env->cs());
    std::vector<unpack::UnpackerOpt> opts = {unpack::WithUnpackPlatform(Target(fx.env->sn(), *fx.env, parallel))};
    if (parallel) opts.push_back(unpack::WithUnpackLimiter(unpack::NewLimiter(4)));
    n = Pull(*fx.env, again, *manifest, opts);
    HB_ASSERT_OK(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(again.LayerFetches(), 0);
    ExpectUnpacked(*fx.env, fx.layout, "img1");
  }
}

TEST(UnpackE2E, ParallelTwoImagesSharingTheirBase) {
  Fixture fx;
  fx.SetUp();
  ASSERT_TRUE(fx.env);
  auto counter = std::make_shared<unpacktest::CommitCounter>(fx.env->sn());
  std::shared_ptr<kmutex::KeyedLocker> km = kmutex::New();
  auto limiter = unpack::NewLimiter(4);

  std::vector<Result<int32_t>> results(2, Fail(Error::New("not run")));
  std::vector<std::unique_ptr<unpacktest::Fetcher>> fetchers;
  for (int i = 0; i < 2; ++i) fetchers.push_back(std::make_unique<unpacktest::Fetcher>(fx.layout, fx.env->cs()));
  {
    std::vector<std::jthread> pulls;
    for (int i = 0; i < 2; ++i) {
      pulls.emplace_back([&, i] {
        auto manifest = unpacktest::Tag(fx.layout, i == 0 ? "img1" : "img2");
        if (!manifest) {
          results[i] = Fail(manifest.error());
          return;
        }
        results[i] = Pull(*fx.env, *fetchers[i], *manifest,
                          {unpack::WithUnpackPlatform(Target(counter, *fx.env, true)),
                           unpack::WithDuplicationSuppressor(km), unpack::WithUnpackLimiter(limiter)});
      });
    }
  }
  for (int i = 0; i < 2; ++i) {
    HB_ASSERT_OK(results[i]);
    EXPECT_EQ(*results[i], 1);
  }
  std::set<std::string> all;
  for (const char* tag : {"img1", "img2"}) {
    ExpectUnpacked(*fx.env, fx.layout, tag);
    auto chains = unpacktest::ChainIDs(fx.layout, *unpacktest::Tag(fx.layout, tag));
    HB_ASSERT_OK(chains);
    all.insert(chains->begin(), chains->end());
  }
  auto commits = counter->Commits();
  EXPECT_EQ(commits.size(), 4u);
  for (const auto& c : all) EXPECT_EQ(commits[c], 1) << c;
  ExpectRuncSeesImg1(*fx.env, fx.layout, fx.work.path());
  HB_EXPECT_OK(fx.env->sn()->Remove(fx.env->ctx(), "runc-view"));
}

// A chain the unpack finds in place is held by the unpack's lease before the
// unpack relies on it: the Prepare that answers "already exists" puts the
// chain into the lease of its context. Here nothing else refers to the
// chain (the config's snapshot label cleared, the first pull's lease
// holding only the content), and a collection runs right after the unpack
// found one chain, before the config's label pins the top again. Collected
// after the top was found, every chain is held: nothing is fetched or
// applied again. Collected after the bottom was found, only the chains above
// it were not held yet: they go, and are fetched and applied again on the
// held bottom.
TEST(UnpackE2E, FoundChainsAreHeldByTheUnpacksLease) {
  Fixture fx;
  fx.SetUp();
  ASSERT_TRUE(fx.env);
  auto manifest = unpacktest::Tag(fx.layout, "img1");
  HB_ASSERT_OK(manifest);
  auto chains = unpacktest::ChainIDs(fx.layout, *manifest);
  HB_ASSERT_OK(chains);
  ASSERT_EQ(chains->size(), 3u);
  auto m = nlohmann::json::parse(*unpacktest::ReadLayoutBlob(fx.layout, manifest->Digest));
  const digest::Digest config(m["config"]["digest"].get<std::string>());
  const std::string ref_label = std::string(gc::kLabelRefSnapshot) + "overlayfs";
  auto lm = metadata::NewLeaseManager(fx.env->db());

  auto content_lease = lm->Create(fx.env->ctx(), {leases::WithID("content")});
  HB_ASSERT_OK(content_lease);
  {
    unpacktest::Fetcher f(fx.layout, fx.env->cs());
    auto n = PullIn(leases::WithLease(fx.env->ctx(), content_lease->ID), *fx.env, f, *manifest,
                    {unpack::WithUnpackPlatform(Target(fx.env->sn(), *fx.env, false))});
    HB_ASSERT_OK(n);
    ExpectUnpacked(*fx.env, fx.layout, "img1");
  }
  auto held = lm->ListResources(fx.env->ctx(), *content_lease);
  HB_ASSERT_OK(held);
  for (const auto& r : *held) {
    if (r.Type.starts_with("snapshots/")) {
      HB_ASSERT_OK(lm->DeleteResource(fx.env->ctx(), *content_lease, r));
    }
  }

  struct Case {
    const char* name;
    bool parallel;
    size_t collect_after;  // the layer whose chain, once found, precedes the collection
    std::vector<std::string> applied;
  };
  const std::vector<Case> cases = {
      {"sequential, collected after the top was found", false, 2, {}},
      {"sequential, collected after the bottom was found", false, 0, {(*chains)[1], (*chains)[2]}},
      {"parallel, collected after the top was found", true, 2, {}},
      {"parallel, collected after the bottom was found", true, 0, {(*chains)[1], (*chains)[2]}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    content::Info clear;
    clear.Digest = config;
    const std::string path = "labels." + ref_label;
    HB_ASSERT_OK(fx.env->cs()->Update(fx.env->ctx(), clear, std::span<const std::string>(&path, 1)));

    auto counter = std::make_shared<unpacktest::CommitCounter>(fx.env->sn());
    int collections = 0;
    Error collect_err;
    counter->on_stat = [&](const std::string& key) {
      if (key != (*chains)[tc.collect_after] || collections++ > 0) return;
      auto st = fx.env->db()->GarbageCollect(fx.env->ctx());
      if (!st) collect_err = st.error();
    };
    auto lease = lm->Create(fx.env->ctx(), {leases::WithRandomID()});
    HB_ASSERT_OK(lease);
    unpacktest::Fetcher f(fx.layout, fx.env->cs());
    std::vector<unpack::UnpackerOpt> opts = {unpack::WithUnpackPlatform(Target(counter, *fx.env, tc.parallel))};
    if (tc.parallel) opts.push_back(unpack::WithUnpackLimiter(unpack::NewLimiter(4)));
    auto n = PullIn(leases::WithLease(fx.env->ctx(), lease->ID), *fx.env, f, *manifest, opts);
    counter->on_stat = nullptr;
    HB_ASSERT_OK(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(collections, 1);
    EXPECT_FALSE(collect_err) << collect_err.Text();
    ExpectUnpacked(*fx.env, fx.layout, "img1");
    std::map<std::string, int> want;
    for (const auto& c : tc.applied) want[c] = 1;
    EXPECT_EQ(counter->Commits(), want);
    EXPECT_EQ(f.LayerFetches(), static_cast<int>(tc.applied.size()));
    // The chain is pinned by the config's label again; the next case
    // clears it.
    HB_ASSERT_OK(lm->Delete(fx.env->ctx(), *lease));
  }
}

TEST(UnpackE2E, WrongDiffIDFailsAndLeavesNoExtractionSnapshot) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    Fixture fx;
    fx.SetUp();
    ASSERT_TRUE(fx.env);
    auto manifest = unpacktest::Tag(fx.layout, "img1");
    HB_ASSERT_OK(manifest);
    // The same image with the top layer's diff ID replaced.
    auto m = nlohmann::ordered_json::parse(*unpacktest::ReadLayoutBlob(fx.layout, manifest->Digest));
    auto cfg = nlohmann::ordered_json::parse(
        *unpacktest::ReadLayoutBlob(fx.layout, digest::Digest(m["config"]["digest"].get<std::string>())));
    const std::string right = cfg["rootfs"]["diff_ids"][2].get<std::string>();
    const std::string wrong = digest::FromBytes("not this layer").String();
    cfg["rootfs"]["diff_ids"][2] = wrong;
    auto config = unpacktest::PutBlob(fx.layout, m["config"]["mediaType"].get<std::string>(), cfg.dump());
    HB_ASSERT_OK(config);
    m["config"]["digest"] = config->Digest.String();
    m["config"]["size"] = config->Size;
    auto bad = unpacktest::PutBlob(fx.layout, manifest->MediaType, m.dump());
    HB_ASSERT_OK(bad);

    unpacktest::Fetcher f(fx.layout, fx.env->cs());
    std::vector<unpack::UnpackerOpt> opts = {unpack::WithUnpackPlatform(Target(fx.env->sn(), *fx.env, parallel))};
    if (parallel) opts.push_back(unpack::WithUnpackLimiter(unpack::NewLimiter(4)));
    auto n = Pull(*fx.env, f, *bad, opts);
    ASSERT_FALSE(n.has_value());
    const std::string top = m["layers"][2]["digest"].get<std::string>();
    EXPECT_EQ(n.error().Text(),
              fmt::format("wrong diff id \"{}\" calculated on extraction \"{}\", desc \"{}\"", right, wrong, top));
    auto snaps = fx.env->Snapshots();
    for (const auto& [name, kind] : snaps) {
      EXPECT_FALSE(name.starts_with("extract-")) << name;
      EXPECT_EQ(kind, snapshots::Kind::kCommitted) << name;
    }
    // The layers below stay committed.
    auto chains = unpacktest::ChainIDs(fx.layout, *manifest);
    HB_ASSERT_OK(chains);
    EXPECT_EQ(snaps.size(), 2u);
    EXPECT_TRUE(snaps.contains((*chains)[0]));
    EXPECT_TRUE(snaps.contains((*chains)[1]));
  }
}

TEST(UnpackE2E, KilledHalfWayThenResumed) {
  Fixture fx;
  fx.SetUp();
  ASSERT_TRUE(fx.env);
  auto manifest = unpacktest::Tag(fx.layout, "img1");
  HB_ASSERT_OK(manifest);
  auto chains = unpacktest::ChainIDs(fx.layout, *manifest);
  HB_ASSERT_OK(chains);
  fx.env->Close();

  // The child holds the database while it runs.
  process::Cmd cmd;
  cmd.args = {UNPACK_CHILD, fx.layout, fx.work.File("root"), "img1"};
  cmd.stdout_ = process::Stdio::Pipe();
  cmd.stderr_ = process::Stdio::Fd(2);
  auto child = process::Process::Start(cmd);
  HB_ASSERT_OK(child);
  {
    FILE* out = ::fdopen((*child)->TakeStdout(), "r");
    ASSERT_NE(out, nullptr);
    int committed = 0;
    char line[512];
    while (committed < 2 && std::fgets(line, sizeof line, out)) {
      if (std::string(line).starts_with("committed ")) ++committed;
    }
    EXPECT_EQ(committed, 2);
    HB_EXPECT_OK((*child)->Signal(SIGKILL));
    auto st = (*child)->WaitStatus(Context());
    HB_EXPECT_OK(st);
    std::fclose(out);
  }

  auto e = Env::Open(fx.work.File("root"));
  HB_ASSERT_OK(e);
  fx.env = std::move(*e);
  auto snaps = fx.env->Snapshots();
  EXPECT_EQ(snaps[(*chains)[0]], snapshots::Kind::kCommitted);
  EXPECT_EQ(snaps[(*chains)[1]], snapshots::Kind::kCommitted);
  EXPECT_FALSE(snaps.contains((*chains)[2]));

  unpacktest::Fetcher f(fx.layout, fx.env->cs());
  auto n = Pull(*fx.env, f, *manifest, {unpack::WithUnpackPlatform(Target(fx.env->sn(), *fx.env, false))});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(f.LayerFetches(), 1);
  snaps = fx.env->Snapshots();
  for (const auto& c : *chains) EXPECT_EQ(snaps[c], snapshots::Kind::kCommitted) << c;
  // The killed pull's extraction snapshot is left to the collector.
  ExpectRuncSeesImg1(*fx.env, fx.layout, fx.work.path());
  HB_EXPECT_OK(fx.env->sn()->Remove(fx.env->ctx(), "runc-view"));
}

}  // namespace
}  // namespace hullbay
