#include "plugins/services/diff/diff.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/grpcstub/inprocess.h"
#include "core/content/helpers.h"
#include "core/diff/apply/apply.h"
#include "core/diff/proxy/proxy.h"
#include "core/images/mediatypes.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/memory_labels.h"
#include "plugins/content/local/store.h"
#include "plugins/diff/walking/walking.h"
#include "services/diff/v1/diff.service.pb.h"

namespace hullbay::diffservice {
namespace {

namespace fs = std::filesystem;
namespace v1 = hullbay::services::diff::v1;

// Answers not implemented, or records what reached it.
class Recorder : public diff::Applier, public diff::Comparer {
 public:
  explicit Recorder(bool decline) : decline_(decline) {}
  Result<oci::Descriptor> Apply(const Context& ctx, const oci::Descriptor& desc, const std::vector<mount::Mount>&,
                                const std::vector<diff::ApplyOpt>& opts) override {
    if (decline_) return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "declined"));
    diff::ApplyConfig c;
    for (const auto& o : opts) HB_CHECK(o(ctx, desc, c));
    sync = c.SyncFs;
    payloads = c.ProcessorPayloads;
    oci::Descriptor out;
    out.MediaType = "recorded";
    out.Size = 7;
    return out;
  }
  Result<oci::Descriptor> Compare(const Context&, const std::vector<mount::Mount>&, const std::vector<mount::Mount>&,
                                  const std::vector<diff::Opt>& opts) override {
    if (decline_) return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "declined"));
    diff::Config c;
    for (const auto& o : opts) HB_CHECK(o(c));
    oci::Descriptor out;
    out.MediaType = c.MediaType + "|" + c.Reference + "|" + (c.Labels ? "labels" : "none") +
                    (c.SourceDateEpoch ? "|" + std::to_string(c.SourceDateEpoch->Unix()) : "");
    return out;
  }
  bool sync = false;
  std::map<std::string, anykind::Any> payloads;

 private:
  bool decline_;
};

std::shared_ptr<diffproxy::Differ> Over(std::vector<DifferEntry> differs, bool sync,
                                        std::shared_ptr<grpcstub::InProcessConn>* keep) {
  *keep = std::make_shared<grpcstub::InProcessConn>();
  v1::RegisterDiffServer(keep->get(), NewServer(NewLocal(std::move(differs), sync)));
  return diffproxy::NewDiffApplier(v1::NewDiffClient(*keep));
}

TEST(DiffService, ChainOfDiffersAndSync) {
  auto declines = std::make_shared<Recorder>(true);
  auto takes = std::make_shared<Recorder>(false);
  std::shared_ptr<grpcstub::InProcessConn> conn;
  auto d = Over({{declines, declines}, {takes, takes}}, true, &conn);
  oci::Descriptor blob;
  blob.MediaType = images::kMediaTypeImageLayerGzip;
  blob.Size = 1234;
  std::vector<int64_t> progress;
  const std::vector<mount::Mount> some{{"bind", "/nowhere", "", {"rbind"}}};
  auto out = d->Apply(Context(), blob, some,
                      {diff::WithPayloads({{"p", anykind::Any{"x.Y", "v"}}}),
                       diff::WithProgress([&](const oci::Descriptor&, int64_t n) { progress.push_back(n); })});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->MediaType, "recorded");
  // The service's sync_fs wins over the request's false.
  EXPECT_TRUE(takes->sync);
  EXPECT_EQ(takes->payloads.at("p"), (anykind::Any{"x.Y", "v"}));
  EXPECT_EQ(progress, (std::vector<int64_t>{0, 1234}));

  auto cmp = d->Compare(Context(), {}, {}, {diff::WithMediaType("m"), diff::WithSourceDateEpoch(Timestamp::FromUnix(42, 0))});
  ASSERT_TRUE(cmp);
  EXPECT_EQ(cmp->MediaType, "m||none|42");
  auto bare = d->Compare(Context(), {}, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->MediaType, "||none");
}

TEST(DiffService, EveryDifferDeclinesOrNoneConfigured) {
  auto declines = std::make_shared<Recorder>(true);
  std::shared_ptr<grpcstub::InProcessConn> c1, c2;
  std::vector<int64_t> progress;
  auto progress_opt = diff::WithProgress([&](const oci::Descriptor&, int64_t n) { progress.push_back(n); });
  auto one = Over({{declines, declines}}, false, &c1);
  const std::vector<mount::Mount> some{{"bind", "/nowhere", "", {"rbind"}}};
  auto r = one->Apply(Context(), oci::Descriptor{}, some, {progress_opt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotImplemented(r.error()));
  EXPECT_EQ(progress, (std::vector<int64_t>{0}));  // none after a failure
  auto none = Over({}, false, &c2);
  for (auto res : {none->Apply(Context(), oci::Descriptor{}, some), none->Compare(Context(), {}, {})}) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(faultset::IsNotImplemented(res.error()));
    EXPECT_EQ(res.error().Text(), "no differ configured: not implemented");
  }
}

// An empty mount list is refused by the service itself, whatever differs
// it has.
TEST(DiffService, ApplyWithoutMountsIsInvalid) {
  auto takes = std::make_shared<Recorder>(false);
  std::shared_ptr<grpcstub::InProcessConn> conn;
  auto d = Over({{takes, takes}}, false, &conn);
  auto r = d->Apply(Context(), oci::Descriptor{}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no mounts to apply the layer to"), std::string::npos) << r.error().Text();
}

TEST(DiffService, WalkingDifferRoundTrip) {
  testutil::TempDir dir("hullbay-diffsvc");
  auto s = local::NewLabeledStore(dir.File("content"), std::make_shared<local::MemoryLabelStore>());
  ASSERT_TRUE(s);
  std::shared_ptr<content::Store> store(std::move(*s));
  auto cmp = walking::NewWalkingDiff(store);
  auto app = apply::NewFileSystemApplier(store, nullptr);
  std::shared_ptr<grpcstub::InProcessConn> conn;
  auto d = Over({{app, cmp}}, false, &conn);

  fs::create_directories(dir.File("lower"));
  fs::create_directories(dir.File("upper/x"));
  std::ofstream(dir.File("upper/x/f")) << "content\n";
  auto bind = [&](const std::string& p) {
    fs::create_directories(p);
    return std::vector<mount::Mount>{{"bind", p, "", {"rbind", "rw"}}};
  };
  auto layer = d->Compare(Context(), bind(dir.File("lower")), bind(dir.File("upper")),
                          {diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(layer) << layer.error().Text();
  auto applied = d->Apply(Context(), *layer, bind(dir.File("fresh")));
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Digest, layer->Digest);
  std::ifstream f(dir.File("fresh/x/f"));
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "content");

  auto bad = d->Compare(Context(), bind(dir.File("lower")), bind(dir.File("upper")),
                        {diff::WithMediaType("application/x.unknown")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(faultset::IsNotImplemented(bad.error()));
  EXPECT_NE(bad.error().Text().find("application/x.unknown"), std::string::npos);
}

}  // namespace
}  // namespace hullbay::diffservice
