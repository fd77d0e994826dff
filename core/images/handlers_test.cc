/*
 * Drives the two traversal engines and the child-filtering and labelling wrappers with small
 * hand-made handlers, then checks the children, visit counts, labels and error texts that come
 * out. Most descriptors are synthetic: their digest comes from a small number that also serves as
 * their size, so a test can tell children apart after a sort or filter. Handlers are mostly
 * lambdas that record what they see in captured locals, which therefore have to outlive the
 * traversal. Under Dispatch those handlers run on pool tasks, so what they record there is atomic
 * or guarded by a mutex. Tests that need real blobs, labels or referrers share one in-memory store
 * per test as provider, manager and referrers source.
 */
#include "core/images/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/images/mediatypes.h"
#include "core/images/memstore_test.h"
#include "log/log.h"
#include "pkg/sync/semaphore.h"

namespace hullbay::images {
namespace {

using namespace std::chrono_literals;
using testing::MemStore;

// Builds a descriptor for content that is not put in any store. The number alone decides the
// digest: Desc("x", 1) and Desc("y", 1) have the same digest despite different media types, so
// tests give children distinct numbers when digests matter.
oci::Descriptor Desc(const std::string& mt, int n, std::optional<platforms::Platform> p = std::nullopt) {
  oci::Descriptor d;
  d.MediaType = mt;
  d.Digest = digest::Canonical().FromBytes("blob-" + std::to_string(n));
  d.Size = n;
  d.Platform = std::move(p);
  return d;
}

// A root that has `n` children, each a leaf.
HandlerFunc Fan(int64_t n, std::atomic<int64_t>* visits) {
  // The handler keeps the raw counter pointer, so the counter must outlive it. The count is atomic
  // because Dispatch may run many leaves at once.
  return [n, visits](const Context&, const oci::Descriptor& d) -> Result<Descriptors> {
    ++*visits;
    // A size of -1 marks the root. The leaves made below have sizes 0 to n - 1, so none can pass
    // for a root and the tree ends after one level.
    if (d.Size != -1) return Descriptors{};
    Descriptors out;
    for (int64_t i = 0; i < n; ++i) out.push_back(Desc("leaf", static_cast<int>(i)));
    return out;
  };
}

TEST(Handlers, ChainStopsAndSkips) {
  HandlerFunc a = [](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return Descriptors{Desc("x", 1)}; };
  HandlerFunc stop = [](const Context&, const oci::Descriptor&) -> Result<Descriptors> {
    // The stop error is wrapped, so the chain has to look through the error chain rather than
    // compare the outermost error.
    return Fail(faultset::Wrap(ErrStopHandlerChain(), "enough"));
  };
  HandlerFunc skip = [](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return Fail(ErrSkipDescriptor()); };
  bool later_called = false;
  HandlerFunc later = [&](const Context&, const oci::Descriptor&) -> Result<Descriptors> {
    later_called = true;
    return Descriptors{Desc("y", 2)};
  };
  auto r = Handlers({a, stop, later})(Context(), Desc("root", 0));
  ASSERT_TRUE(r.has_value());
  // The one child is x from the first handler: stopping keeps what was already collected.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_FALSE(later_called);
  // Same chain with skip in the middle: x is dropped and the caller gets the error, since skipping
  // concerns the whole descriptor and is left to the engine to interpret.
  auto s = Handlers({a, skip, later})(Context(), Desc("root", 0));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(faultset::Is(s.error(), ErrSkipDescriptor()));
  // This is the first chain that reaches the last handler, so the check that it was not called has
  // to come before this point.
  auto both = Handlers({a, later})(Context(), Desc("root", 0));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);
}

// 10000 descriptors in one traversal are fine, 10001 fail before the list
// that crosses the bound is handled; the same for both engines.
TEST(Handlers, DescriptorLimit) {
  struct Case {
    int64_t children;
    bool ok;
  } cases[] = {{kMaxDescriptors - 1, true}, {kMaxDescriptors, false}};
  // With the root counted, 9999 children make 10000 visits and pass, while 10000 children make
  // 10001 and fail.
  for (const auto& c : cases) {
    for (bool parallel : {false, true}) {
      std::atomic<int64_t> visits{0};
      oci::Descriptor root = Desc("root", 0);
      // Desc gives the root size 0, which Fan would treat as a leaf, so the size is overwritten to
      // make it fan out.
      root.Size = -1;
      auto h = Fan(c.children, &visits);
      Result<void> r = parallel ? Dispatch(Context(), h, nullptr, {root}) : Walk(Context(), h, {root});
      SCOPED_TRACE(std::to_string(c.children) + (parallel ? " dispatch" : " walk"));
      if (c.ok) {
        EXPECT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(visits.load(), kMaxDescriptors);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), "too many descriptors (limit 10000): resource exhausted");
        EXPECT_TRUE(faultset::IsKind(r.error(), faultset::Kind::kResourceExhausted));
        // Just the root was handled: its children are counted when they are returned, before the
        // first of them is visited.
        EXPECT_EQ(visits.load(), 1);
      }
    }
  }
  // A starting list over the bound fails before any call.
  std::atomic<int64_t> visits{0};
  // All 10001 entries are copies of one descriptor, so this also shows that the limit counts list
  // entries, not distinct digests.
  Descriptors many(static_cast<size_t>(kMaxDescriptors + 1), Desc("leaf", 1));
  EXPECT_FALSE(Walk(Context(), Fan(0, &visits), many).has_value());
  EXPECT_FALSE(Dispatch(Context(), Fan(0, &visits), nullptr, many).has_value());
  EXPECT_EQ(visits.load(), 0);
}

TEST(Handlers, SkipRootAndFilteredOut) {
  std::atomic<int> calls{0};
  HandlerFunc skip = [&](const Context&, const oci::Descriptor&) -> Result<Descriptors> {
    ++calls;
    return Fail(faultset::Wrap(ErrSkipDescriptor(), "not this one"));
  };
  EXPECT_TRUE(Walk(Context(), skip, {Desc("root", 0)}).has_value());
  EXPECT_TRUE(Dispatch(Context(), skip, nullptr, {Desc("root", 0)}).has_value());
  // Skipping is no failure, but it yields no children either, so this walk ends with nothing found
  // and reports that instead.
  auto r = WalkNotEmpty(Context(), skip, {Desc("root", 0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), ErrFilteredOut()));
  EXPECT_EQ(r.error().Text(), "image might be filtered out");
  // One call for each of the three traversals above: a skipped root is neither retried nor
  // followed.
  EXPECT_EQ(calls.load(), 3);
  std::atomic<int64_t> visits{0};
  oci::Descriptor root = Desc("root", 0);
  root.Size = -1;
  // The root's two children are enough for success, even though the leaves themselves return none.
  EXPECT_TRUE(WalkNotEmpty(Context(), Fan(2, &visits), {root}).has_value());
}

TEST(Handlers, WalkIsDepthFirst) {
  std::vector<std::string> order;
  HandlerFunc h = [&](const Context&, const oci::Descriptor& d) -> Result<Descriptors> {
    order.push_back(d.MediaType);
    // a2 is returned together with a1 but has to wait until a1x, found later below a1, has been
    // visited.
    if (d.MediaType == "a") return Descriptors{Desc("a1", 1), Desc("a2", 2)};
    if (d.MediaType == "a1") return Descriptors{Desc("a1x", 3)};
    return Descriptors{};
  };
  ASSERT_TRUE(Walk(Context(), h, {Desc("a", 0), Desc("b", 4)}).has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "a1x", "a2", "b"}));
}

TEST(Dispatch, EmptyListIgnoresCancelledContext) {
  auto [ctx, cancel] = Context().WithCancel();
  // Cancelling before the dispatch starts keeps the test free of timing: the context is already
  // finished when the engine first sees it.
  cancel();
  std::atomic<int64_t> visits{0};
  EXPECT_TRUE(Dispatch(ctx, Fan(0, &visits), nullptr, {}).has_value());
  // One descriptor is enough to make the finished context count, and the handler still must not
  // run.
  EXPECT_TRUE(faultset::IsCanceled(Dispatch(ctx, Fan(0, &visits), nullptr, {Desc("x", 1)}).error()));
  EXPECT_EQ(visits.load(), 0);
}

TEST(Dispatch, FirstFailureCancelsTheRound) {
  std::atomic<bool> saw_cancel{false};
  HandlerFunc h = [&](const Context& ctx, const oci::Descriptor& d) -> Result<Descriptors> {
    // Both children land in the same round, so the failure of one has to reach the other through
    // the round's context.
    if (d.MediaType == "root") return Descriptors{Desc("slow", 1), Desc("bad", 2)};
    if (d.MediaType == "bad") return Fail(Error::New("boom"));
    // The 30 seconds are just an upper bound: without cancellation the wait runs out, the flag
    // stays false and the test fails instead of hanging.
    if (ctx.WaitFor(30s)) saw_cancel = true;
    return Descriptors{Desc("never", 3)};
  };
  auto r = Dispatch(Context(), h, nullptr, {Desc("root", 0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "boom");
  // Reading the flag here relies on Dispatch returning after the slow call has ended. The handler
  // also refers to locals of this test, so no call may outlive Dispatch.
  EXPECT_TRUE(saw_cancel.load());
}

TEST(Dispatch, LimiterBoundsConcurrencyAndRoundsAreBreadthFirst) {
  sync::WeightedSemaphore limiter(3);
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::vector<int> depth_order;
  HandlerFunc h = [&](const Context&, const oci::Descriptor& d) -> Result<Descriptors> {
    int now = ++running;
    int p = peak.load();
    // Raises the peak to this call's count without a lock. A failed exchange reloads p with the
    // current peak, so the loop ends once another task has stored a value at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Holding each call open for a moment makes calls overlap. Without it they could finish one by
    // one and the peak might never reach 2.
    std::this_thread::sleep_for(2ms);
    --running;
    {
      // The vector is shared by concurrent calls and needs the lock. Waiting for it is not counted
      // as running, but still happens inside the call and so under its limiter unit.
      std::lock_guard l(mu);
      depth_order.push_back(static_cast<int>(d.Size));
    }
    Descriptors out;
    // Size holds the depth here: the root at 0 yields 6 at depth 1, these yield 36 at depth 2, and
    // depth 2 yields none.
    if (d.Size < 2) {
      for (int i = 0; i < 6; ++i) out.push_back(Desc("n", static_cast<int>(d.Size) + 1));
    }
    return out;
  };
  ASSERT_TRUE(Dispatch(Context(), h, &limiter, {Desc("root", 0)}).has_value());
  EXPECT_LE(peak.load(), 3);
  // The lower bound proves real parallelism; a sequential engine would satisfy the upper bound
  // too.
  EXPECT_GE(peak.load(), 2);
  ASSERT_EQ(depth_order.size(), 1u + 6u + 36u);
  // Order within a round is open, but a round ends before the next begins, so the recorded depths
  // never decrease. A depth-first order would put a 2 before some 1.
  EXPECT_TRUE(std::is_sorted(depth_order.begin(), depth_order.end()));
  // Each unit taken for a call must be given back, or a limiter shared between dispatches would
  // slowly run dry.
  EXPECT_EQ(limiter.Held(), 0);
}

TEST(Children, ByMediaType) {
  MemStore cs;
  auto cfg = cs.Add(kMediaTypeImageConfig, testing::ConfigJSON("linux", "amd64"));
  auto l1 = cs.Add(kMediaTypeImageLayerGzip, "l1");
  auto l2 = cs.Add(kMediaTypeImageLayer, "l2");
  auto m = cs.AddManifest(cfg, {l1, l2});
  auto idx = cs.AddIndex({m});
  auto mc = Children(Context(), cs, m);
  ASSERT_TRUE(mc.has_value()) << mc.error().Text();
  // The config comes first, then the layers in manifest order: index 0 is cfg and index 2 is l2.
  ASSERT_EQ(mc->size(), 3u);
  EXPECT_EQ((*mc)[0].Digest, cfg.Digest);
  EXPECT_EQ((*mc)[2].Digest, l2.Digest);
  auto ic = Children(Context(), cs, idx);
  ASSERT_TRUE(ic.has_value());
  ASSERT_EQ(ic->size(), 1u);
  EXPECT_EQ((*ic)[0].Digest, m.Digest);

  // A manifest announced as an index, and the reverse.
  oci::Descriptor liar = m;
  // Digest and size still belong to the real manifest, so the read succeeds and the mismatch is
  // found from the content itself.
  liar.MediaType = kMediaTypeImageIndex;
  auto bad = Children(Context(), cs, liar);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "children: invalid desc " + m.Digest.String() +
                                    ": media-type: expected index but found manifest (" + kMediaTypeImageIndex + ")");
  oci::Descriptor liar2 = idx;
  // The error names the announced media type in parentheses, here the Docker one, and not the type
  // the blob was stored with.
  liar2.MediaType = kMediaTypeDockerSchema2Manifest;
  auto bad2 = Children(Context(), cs, liar2);
  ASSERT_FALSE(bad2.has_value());
  EXPECT_EQ(bad2.error().Text(), "children: invalid desc " + idx.Digest.String() +
                                     ": media-type: expected manifest but found index (" +
                                     kMediaTypeDockerSchema2Manifest + ")");
  // A missing blob: the reader's error unchanged.
  cs.Remove(l1.Digest);
  auto missing = Children(Context(), cs, oci::Descriptor{.MediaType = kMediaTypeImageManifest,
                                                         .Digest = l1.Digest,
                                                         .Size = 2});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
  // A manifest or index whose descriptor claims more than the bound is
  // refused before the store is read.
  for (const char* mt : {kMediaTypeImageManifest, kMediaTypeImageIndex}) {
    // 64 << 20 is 67108864. The digest is one the store does hold, so the refusal comes from the
    // claimed size and not from a missing blob.
    oci::Descriptor huge{.MediaType = mt, .Digest = m.Digest, .Size = int64_t{64} << 20};
    auto big = Children(Context(), cs, huge);
    ASSERT_FALSE(big.has_value()) << mt;
    EXPECT_EQ(big.error().Text(), "rejecting 67108864 byte blob " + m.Digest.String() +
                                      ": larger than 4393216 bytes: invalid argument");
  }

  // Leaves have no children; only unknown types leave a debug line.
  auto logger = log::Logger::New();
  auto sink = std::make_shared<log::StringSink>();
  logger->SetOutput(sink);
  // Debug level is needed for the unknown-type line to reach the sink, and it makes the empty sink
  // after the known leaf types meaningful.
  logger->SetLevel(log::Level::kDebug);
  Context ctx = log::WithLogger(Context(), logger->NewEntry());
  for (const char* mt : {kMediaTypeInToto, kMediaTypeCheckpointCRIU, kMediaTypeCheckpointConfig,
                         kMediaTypeImageLayerZstd, kMediaTypeDockerSchema2Config}) {
    // The store has no blob for this digest, so an attempt to read it would fail; success shows
    // that these types are settled from the media type alone.
    auto c = Children(ctx, cs, Desc(mt, 1));
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->empty());
  }
  // Must come before the unknown type is tried, because the sink accumulates output.
  EXPECT_EQ(sink->Contents(), "");
  auto u = Children(ctx, cs, Desc("application/x-unknown", 1));
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->empty());
  EXPECT_NE(sink->Contents().find("encountered unknown type application/x-unknown; children may not be fetched"),
            std::string::npos)
      << sink->Contents();
}

TEST(Labels, ChildKeys) {
  // The less obvious rows: checkpoint types share the config key, a nested index gets the plain
  // content key rather than the manifest one, and a subject annotation overrides the media type,
  // even for a layer.
  struct Case {
    std::string mt;
    bool subject;
    std::string key;
  } cases[] = {
      {kMediaTypeImageConfig, false, "hullbay.io/gc.ref.content.config"},
      {kMediaTypeDockerSchema2Config, false, "hullbay.io/gc.ref.content.config"},
      {kMediaTypeCheckpointCRIU, false, "hullbay.io/gc.ref.content.config"},
      {kMediaTypeCheckpointConfig, false, "hullbay.io/gc.ref.content.config"},
      {kMediaTypeDockerSchema2Manifest, false, "hullbay.io/gc.ref.content.m."},
      {kMediaTypeImageLayerGzip, false, "hullbay.io/gc.ref.content.l."},
      {kMediaTypeImageIndex, false, "hullbay.io/gc.ref.content."},
      {kMediaTypeImageManifest, true, "hullbay.io/gc.ref.content.referrer.sha256."},
      {kMediaTypeImageLayer, true, "hullbay.io/gc.ref.content.referrer.sha256."},
  };
  for (const auto& c : cases) {
    oci::Descriptor d = Desc(c.mt, 1);
    // The value is no full digest and need not be: the annotation's presence picks the key.
    if (c.subject) d.Annotations[kAnnotationManifestSubject] = "sha256:x";
    EXPECT_EQ(ChildGCLabels(d), std::vector<std::string>{c.key}) << c.mt;
  }
  EXPECT_TRUE(ChildGCLabelsFilterLayers(Desc(kMediaTypeImageLayer, 1)).empty());
  EXPECT_EQ(ChildGCLabelsFilterLayers(Desc(kMediaTypeImageConfig, 1)).size(), 1u);
}

TEST(Labels, SetChildrenLabelsNumbersPerKey) {
  MemStore cs;
  auto parent = cs.Add(kMediaTypeImageManifest, "{}");
  // The kinds are interleaved so that numbering per key differs from the position in the list: the
  // layers at positions 1, 3 and 4 become l.0, l.1 and l.2. The config key has no trailing dot,
  // and its first use stays without a number.
  Descriptors children = {Desc(kMediaTypeImageConfig, 1), Desc(kMediaTypeImageLayer, 2),
                          Desc(kMediaTypeDockerSchema2Config, 3), Desc(kMediaTypeImageLayerGzip, 4),
                          Desc(kMediaTypeImageLayerZstd, 5), Desc("other", 6)};
  HandlerFunc f = [&](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return children; };
  auto r = SetChildrenLabels(cs, f)(Context(), parent);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->size(), children.size());
  std::map<std::string, std::string> want = {
      {"hullbay.io/gc.ref.content.config", children[0].Digest.String()},
      {"hullbay.io/gc.ref.content.config1", children[2].Digest.String()},
      {"hullbay.io/gc.ref.content.l.0", children[1].Digest.String()},
      {"hullbay.io/gc.ref.content.l.1", children[3].Digest.String()},
      {"hullbay.io/gc.ref.content.l.2", children[4].Digest.String()},
      {"hullbay.io/gc.ref.content.0", children[5].Digest.String()},
  };
  EXPECT_EQ(cs.Labels(parent.Digest), want);
  // One field path per label: the update names six labels and leaves the others on the blob alone.
  EXPECT_EQ(cs.last_fieldpaths.size(), 6u);
  // Existing labels that are not named stay.
  cs.SetLabel(parent.Digest, "keep", "me");
  // The filter gives the three layers no key, so the update names three paths instead of six, in
  // child order.
  ASSERT_TRUE(SetChildrenMappedLabels(cs, f, ChildGCLabelsFilterLayers)(Context(), parent).has_value());
  EXPECT_EQ(cs.Labels(parent.Digest)["keep"], "me");
  EXPECT_EQ(cs.last_fieldpaths, (std::vector<std::string>{"labels.hullbay.io/gc.ref.content.config",
                                                          "labels.hullbay.io/gc.ref.content.config1",
                                                          "labels.hullbay.io/gc.ref.content.0"}));
  // No children: no update.
  int updates = cs.update_calls.load();
  HandlerFunc none = [](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return Descriptors{}; };
  ASSERT_TRUE(SetChildrenLabels(cs, none)(Context(), parent).has_value());
  EXPECT_EQ(cs.update_calls.load(), updates);
  // A failed update fails the handler.
  oci::Descriptor gone = Desc(kMediaTypeImageManifest, 99);
  EXPECT_TRUE(faultset::IsNotFound(SetChildrenLabels(cs, f)(Context(), gone).error()));
}

// Referrers get a 12-character key; a second referrer whose digest shares
// those 12 characters keeps its own reference under the whole digest.
TEST(Labels, ReferrerKeysAndClash) {
  MemStore cs;
  auto parent = cs.Add(kMediaTypeImageIndex, "{}");
  auto ref = [](const std::string& hex) {
    oci::Descriptor d;
    d.MediaType = kMediaTypeImageManifest;
    // The digest is built directly from text, which lets the malformed "nothex" value below get as
    // far as the labelling.
    d.Digest = digest::Digest("sha256:" + hex);
    d.Size = 10;
    d.Annotations[kAnnotationManifestSubject] = "sha256:subject";
    return d;
  };
  // 12 shared characters plus 52 others give the 64 hexadecimal characters of a SHA-256 digest, so
  // a and b clash in the short key and nowhere else.
  std::string a = "abcdef012345" + std::string(52, '1');
  std::string b = "abcdef012345" + std::string(52, '2');
  std::string c = "999999999999" + std::string(52, '3');
  oci::Descriptor bad = ref("nothex");
  // Order matters: a takes the short key, b finds it held and falls back to its whole digest, and
  // c has a short key of its own. The repeated a adds no second label, and the malformed digest
  // gets none without failing the call, so five children leave three labels.
  Descriptors children = {ref(a), ref(b), ref(c), ref(a), bad};
  HandlerFunc f = [&](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return children; };
  auto r = SetChildrenLabels(cs, f)(Context(), parent);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::map<std::string, std::string> want = {
      {"hullbay.io/gc.ref.content.referrer.sha256.abcdef012345", "sha256:" + a},
      {"hullbay.io/gc.ref.content.referrer.sha256." + b, "sha256:" + b},
      {"hullbay.io/gc.ref.content.referrer.sha256.999999999999", "sha256:" + c},
  };
  EXPECT_EQ(cs.Labels(parent.Digest), want);
}

TEST(Filters, PlatformsAndLimits) {
  platforms::Platform amd{.Architecture = "amd64", .OS = "linux"};
  platforms::Platform arm{.Architecture = "arm64", .OS = "linux"};
  platforms::Platform win{.Architecture = "amd64", .OS = "windows"};
  // Sizes 1 to 4 identify arm, no platform, amd and windows in the checks below.
  Descriptors kids = {Desc(kMediaTypeImageManifest, 1, arm), Desc(kMediaTypeImageManifest, 2),
                      Desc(kMediaTypeImageManifest, 3, amd), Desc(kMediaTypeImageManifest, 4, win)};
  HandlerFunc f = [&](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return kids; };
  oci::Descriptor index = Desc(kMediaTypeImageIndex, 0);
  oci::Descriptor manifest = Desc(kMediaTypeImageManifest, 0);

  auto all = FilterPlatforms(f, nullptr)(Context(), index);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  auto linux_amd = FilterPlatforms(f, platforms::OnlyStrict(amd))(Context(), index);
  ASSERT_TRUE(linux_amd.has_value());
  ASSERT_EQ(linux_amd->size(), 2u);
  EXPECT_EQ((*linux_amd)[0].Size, 2);  // no platform: always passes
  EXPECT_EQ((*linux_amd)[1].Size, 3);

  auto pref = platforms::Ordered({arm, amd});
  // By preference the order is arm (1), amd (3), windows (4), no platform (2), and the first two
  // are kept. The child without platform comes second in the list but is sorted behind all others
  // before the cut.
  auto limited = LimitManifests(f, pref, 2)(Context(), index);
  ASSERT_TRUE(limited.has_value());
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_EQ((*limited)[0].Size, 1);
  EXPECT_EQ((*limited)[1].Size, 3);
  // A limit of 0 switches off the cut but not the sort, as the last position shows.
  auto whole = LimitManifests(f, pref, 0)(Context(), index);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 4u);
  EXPECT_EQ((*whole)[3].Size, 2);  // without platform: last
  // The same handler with a limit of 1 still returns four children: the type of the handled
  // descriptor decides, not the types of its children.
  auto unchanged = LimitManifests(f, pref, 1)(Context(), manifest);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->size(), 4u);

  // No platforms at all: the first in index order.
  Descriptors plain = {Desc(kMediaTypeImageManifest, 7), Desc(kMediaTypeImageManifest, 8)};
  HandlerFunc g = [&](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return plain; };
  // Neither child has a platform to rank, so the stable sort keeps 7 ahead of 8.
  auto first = LimitManifests(g, pref, 1)(Context(), index);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Size, 7);
  HandlerFunc empty = [](const Context&, const oci::Descriptor&) -> Result<Descriptors> { return Descriptors{}; };
  // An empty result is an error here because the limit is positive and the handled descriptor is
  // an index.
  auto none = LimitManifests(empty, pref, 1)(Context(), index);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no match for platform in manifest: not found");
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
}

TEST(Filters, SetReferrers) {
  MemStore cs;
  oci::Descriptor subject = Desc(kMediaTypeImageManifest, 1);
  oci::Descriptor sig = Desc("application/vnd.example.sig", 2);
  cs.AddReferrer(subject.Digest, sig);
  HandlerFunc f = [](const Context&, const oci::Descriptor&) -> Result<Descriptors> {
    return Descriptors{Desc(kMediaTypeImageConfig, 3)};
  };
  // The handler's own config child stays first and the referrer follows, so the signature is at
  // index 1.
  auto r = SetReferrers(cs, f)(Context(), subject);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Digest, sig.Digest);
  EXPECT_EQ((*r)[1].Annotations.at(kAnnotationManifestSubject), subject.Digest.String());
  // The annotation added by SetReferrers is what later makes the labelling choose the referrer
  // key, although the media type is an unknown one.
  EXPECT_EQ(ChildGCLabels((*r)[1]), std::vector<std::string>{kLabelGCRefReferrer});
  // The layer is given a referrer as well, so the single child below shows that its type prevents
  // the lookup, not a lack of referrers.
  cs.AddReferrer(Desc(kMediaTypeImageLayer, 4).Digest, sig);
  auto layer = SetReferrers(cs, f)(Context(), Desc(kMediaTypeImageLayer, 4));
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->size(), 1u);
}

}  // namespace
}  // namespace hullbay::images
