/*
 * Checks the walking differ by applying its layers again. The fixture holds a lower and an upper
 * tree, a store, the differ and a file-system applier over the same store. Each successful
 * comparison is replayed on a copy of the lower tree, which must then show the upper tree's files.
 * The other tests look at what becomes of ingests: stale bytes under a caller's reference, and a
 * compressor that fails at the end.
 */
#include "plugins/diff/walking/walking.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/content/helpers.h"
#include "core/diff/apply/apply.h"
#include "core/images/mediatypes.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/memory_labels.h"
#include "plugins/content/local/store.h"

namespace hullbay::walking {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Creates the directory when it is absent, so the mount source exists in any case.
std::vector<mount::Mount> Bind(const std::string& dir) {
  fs::create_directories(dir);
  return {mount::Mount{"bind", dir, "", {"rbind", "rw"}}};
}

class WalkingTest : public ::testing::Test {
 protected:
  // The upper tree lacks "gone", adds "new/file" and keeps "keep/old" with the same content, so a
  // deletion, an addition and a carried-over file are covered at once.
  void SetUp() override {
    auto s = local::NewLabeledStore(dir_.File("content"), std::make_shared<local::MemoryLabelStore>());
    ASSERT_TRUE(s);
    store_ = std::shared_ptr<content::Store>(std::move(*s));
    differ_ = NewWalkingDiff(store_);
    applier_ = apply::NewFileSystemApplier(store_, nullptr);
    fs::create_directories(dir_.File("lower/keep"));
    Spit(dir_.File("lower/keep/old"), "old\n");
    Spit(dir_.File("lower/gone"), "gone\n");
    fs::create_directories(dir_.File("upper/keep"));
    Spit(dir_.File("upper/keep/old"), "old\n");
    fs::create_directories(dir_.File("upper/new"));
    Spit(dir_.File("upper/new/file"), std::string(100000, 'n'));
  }

  // The name must be new for each call: copying onto a file that already exists is an error with
  // these copy options.
  void ExpectReproduces(const oci::Descriptor& layer, const std::string& name) {
    // The lower tree plus the layer is the upper tree.
    fs::copy(dir_.File("lower"), dir_.File(name), fs::copy_options::recursive);
    auto out = applier_->Apply(Context(), layer, Bind(dir_.File(name)));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(Slurp(dir_.File(name + "/new/file")), std::string(100000, 'n'));
    EXPECT_FALSE(fs::exists(dir_.File(name + "/gone")));
    EXPECT_EQ(Slurp(dir_.File(name + "/keep/old")), "old\n");
    auto info = store_->Info(Context(), layer.Digest);
    ASSERT_TRUE(info);
    // A plain tar's digest is already its diff ID, so it carries no label. For a compressed blob
    // the label must equal the digest the applier computed while unpacking, which ties the two
    // sides together.
    if (layer.MediaType == images::kMediaTypeImageLayer) {
      EXPECT_FALSE(info->Labels.contains(kUncompressedLabel));
      EXPECT_EQ(out->Digest, layer.Digest);
    } else {
      EXPECT_EQ(info->Labels[kUncompressedLabel], out->Digest.String());
    }
  }

  testutil::TempDir dir_{"hullbay-walking"};
  std::shared_ptr<content::Store> store_;
  std::shared_ptr<diff::Comparer> differ_;
  std::shared_ptr<diff::Applier> applier_;
};

TEST_F(WalkingTest, MediaTypes) {
  struct Case {
    std::string mt, want;
    compression::Compression kind;
  } cases[] = {
      {"", images::kMediaTypeImageLayerGzip, compression::kGzip},
      {images::kMediaTypeImageLayer, images::kMediaTypeImageLayer, compression::kUncompressed},
      {images::kMediaTypeImageLayerZstd, images::kMediaTypeImageLayerZstd, compression::kZstd},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::vector<diff::Opt> opts;
    // The empty case passes no option at all and so tests the gzip default.
    if (!c.mt.empty()) opts.push_back(diff::WithMediaType(c.mt));
    auto d = differ_->Compare(Context(), Bind(dir_.File("lower")), Bind(dir_.File("upper")), opts);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->MediaType, c.want);
    auto blob = content::ReadBlob(Context(), *store_, *d);
    ASSERT_TRUE(blob);
    // Looks at the stored bytes themselves, so a descriptor that only claims the compression would
    // not pass.
    EXPECT_EQ(compression::DetectCompression(*blob), c.kind) << c.want;
    ExpectReproduces(*d, "check" + std::to_string(i++));
  }
  // Twice the same trees: the blob exists already, the call still answers.
  auto again = differ_->Compare(Context(), Bind(dir_.File("lower")), Bind(dir_.File("upper")));
  ASSERT_TRUE(again) << again.error().Text();

  auto bad = differ_->Compare(Context(), Bind(dir_.File("lower")), Bind(dir_.File("upper")),
                              {diff::WithMediaType("application/x.nope")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(faultset::IsNotImplemented(bad.error()));
  EXPECT_EQ(bad.error().Text(), "unsupported diff media type: application/x.nope: not implemented");
}

TEST_F(WalkingTest, CallerReferenceWithStaleBytesIsTruncated) {
  {
    // The writer is closed without a commit, which leaves an open ingest of 11 bytes under
    // "my-ref".
    auto w = store_->Writer(Context(), {content::WithRef("my-ref")});
    ASSERT_TRUE(w);
    ASSERT_FALSE(ioutil::WriteAll(**w, std::span<const char>("stale bytes", 11)).err);
    (void)(*w)->Close();
  }
  // If those 11 bytes stayed in place, the new tar would begin behind them and the replay below
  // could not read it as a layer.
  auto d = differ_->Compare(Context(), Bind(dir_.File("lower")), Bind(dir_.File("upper")),
                            {diff::WithReference("my-ref"), diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(d) << d.error().Text();
  ExpectReproduces(*d, "stale");
}

// A compressor whose stream end cannot be written.
class BrokenEnd : public compression::WriteCloser {
 public:
  // Passes data through unchanged and fails only in Close, the moment when a real compressor
  // writes its trailer. The writer is held by reference and must outlive this object.
  explicit BrokenEnd(ioutil::Writer& w) : w_(w) {}
  ioutil::IoResult Write(std::span<const char> b) override { return w_.Write(b); }
  Result<void> Close() override { return Fail(faultset::Errorf("no room for the end")); }

 private:
  ioutil::Writer& w_;
};

TEST_F(WalkingTest, FailedCompressorCloseAbortsTheGeneratedIngest) {
  diff::Opt custom = [](diff::Config& c) -> Result<void> {
    c.Compressor = [](ioutil::Writer& w, const std::string&) -> Result<std::unique_ptr<compression::WriteCloser>> {
      return std::make_unique<BrokenEnd>(w);
    };
    return Ok();
  };
  // Without a media type the call stops before the compressor is ever used, since a custom stream
  // has no default type to fall back on.
  auto noType = differ_->Compare(Context(), Bind(dir_.File("lower")), Bind(dir_.File("upper")), {custom});
  ASSERT_FALSE(noType);
  EXPECT_EQ(noType.error().Text(), "media type must be explicitly specified when using custom compressor");

  auto d = differ_->Compare(Context(), Bind(dir_.File("lower")), Bind(dir_.File("upper")),
                            {custom, diff::WithMediaType("application/x.custom")});
  ASSERT_FALSE(d);
  // Only the end of the text is compared because the part in front of it is not fixed here.
  EXPECT_TRUE(d.error().Text().ends_with(": failed to write compressed diff: no room for the end")) << d.error().Text();
  // No reference was given, so the differ generated one. An empty list shows that this ingest was
  // aborted and not left behind.
  auto st = store_->ListStatuses(Context(), {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->empty());
}

}  // namespace
}  // namespace hullbay::walking
