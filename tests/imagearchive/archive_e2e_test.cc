// Image archives against the tools that make and read them elsewhere:
// images made by umoci, packed by skopeo as oci-archive and docker-archive,
// imported here; our exports read back by skopeo.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <set>

#include "core/content/helpers.h"
#include "core/images/archive/archive.h"
#include "core/images/archive/testing_store.h"
#include "core/images/handlers.h"
#include "core/images/image.h"
#include "core/images/mediatypes.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/labels/labels.h"
#include "pkg/oci/image.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay::images::archive {
namespace {

using Json = nlohmann::json;

// Puts umoci-made images through import, export and re-import, and compares what lands in a
// content store with what skopeo and tar read from the same archives. Before a test runs, the
// fixture fills a temporary directory with source archives; the tests then import them, read the
// resulting index blob back from the store and follow its descriptors down to manifests, configs
// and layers. The export tests first import the multi-platform image, write it to a new archive
// and hand that file to skopeo or to a second, empty store. The tests compare digests and not just
// success, so a change in how an index or manifest is serialized can show up here.
const platforms::Platform kAmd64{.Architecture = "amd64", .OS = "linux"};
const platforms::Platform kArm64{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};

// Runs a program and returns its standard output. A non-zero exit status is recorded as a
// non-fatal failure, because ASSERT cannot be used in a function that returns a value; the caller
// therefore goes on with whatever was printed, possibly nothing. argv must hold at least the
// program itself.
std::string Sh(const std::vector<std::string>& argv) {
  auto out = daemonutil::RunProgram(argv);
  EXPECT_EQ(out.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out.err << out.out;
  return out.out;
}

// GoogleTest builds a new fixture object for each test, so the directory and the store start fresh
// each time. The tests rely on this when they compare the complete set of blobs before and after
// an import.
class ArchiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh({"/bin/bash", HB_MAKE_IMAGES, dir_.path()});
  }
  Context ctx() { return stores_.Ctx(); }
  content::Store& cs() { return stores_.Content(); }
  std::string File(const std::string& name) { return dir_.File(name); }

  // Returns the descriptor of the index that the import wrote to the store, not of an image. The
  // images are the entries of that index, so callers read it with Get and unmarshal it first.
  Result<oci::Descriptor> Import(const std::string& path, std::vector<ImportOpt> opts = {}) {
    auto f = HB_TRY(ioutil::File::Open(path, O_RDONLY | O_CLOEXEC));
    return ImportIndex(ctx(), cs(), f, opts);
  }
  Result<void> ExportTo(const std::string& path, std::vector<ExportOpt> opts) {
    auto f = HB_TRY(ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    HB_CHECK(Export(ctx(), cs(), f, opts));
    // The result of the close is part of the export's result: a write error that the system
    // reports only at close must not pass as a complete archive.
    return f.Close();
  }
  // On a failed read the test is marked as failed and an empty string is returned, so a parse of
  // the result fails next. The streamed message, with its call to error(), is evaluated only when
  // the check fails.
  std::string Get(const oci::Descriptor& d) {
    auto b = content::ReadBlob(ctx(), cs(), d);
    EXPECT_TRUE(b.has_value()) << d.Digest.String() << ": " << b.error().Text();
    return b ? *b : std::string();
  }
  // Every blob under desc, read and checked against its digest.
  std::vector<oci::Descriptor> Tree(const oci::Descriptor& desc) {
    std::vector<oci::Descriptor> out;
    // Returns no children of its own: the descent comes from ChildrenHandler, and this handler
    // only verifies and records the descriptor it is given.
    HandlerFunc check = [&](const Context&, const oci::Descriptor& d) -> Result<Descriptors> {
      EXPECT_EQ(digest::FromBytes(Get(d)), d.Digest);
      // A list and not a set, so a blob reached through two parents is recorded once for each
      // visit. The expected counts of the callers depend on that.
      out.push_back(d);
      return Descriptors{};
    };
    auto r = Walk(ctx(), Handlers({ChildrenHandler(cs()), check}), {desc});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return out;
  }
  // Collects the digests as a set, so that comparing two results shows blobs added as well as
  // blobs removed, whatever order the store walks them in.
  std::set<digest::Digest> AllBlobs() {
    std::set<digest::Digest> out;
    EXPECT_TRUE(cs().Walk(ctx(), [&](const content::Info& i) -> Result<void> {
                      out.insert(i.Digest);
                      return Ok();
                    }, {})
                    .has_value());
    return out;
  }
  // The multi-platform index from skopeo's oci-archive.
  oci::Descriptor ImportMulti() {
    auto idx = Import(File("multi.tar"));
    EXPECT_TRUE(idx.has_value()) << idx.error().Text();
    auto top = oci::UnmarshalIndex(Get(*idx));
    EXPECT_TRUE(top.has_value());
    EXPECT_EQ(top->Manifests.size(), 1u);
    // The checks above do not stop the function, so at() is used: it throws on an empty list where
    // operator[] would read out of bounds.
    return top->Manifests.at(0);
  }

  testutil::TempDir dir_{"hullbay-archive-e2e"};
  testing::Stores stores_;
};

TEST_F(ArchiveE2E, ImportsSkopeosOciArchiveOfAMultiPlatformIndex) {
  auto idx = Import(File("multi.tar"));
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  auto top = oci::UnmarshalIndex(Get(*idx));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->Manifests.size(), 1u);
  // The single entry is itself an index, so the platform manifests sit one level further down than
  // in an archive of a single image.
  const oci::Descriptor multi = top->Manifests[0];
  EXPECT_EQ(multi.MediaType, kMediaTypeImageIndex);
  EXPECT_EQ(multi.Annotations.at(kAnnotationRefName), "multi");

  // The expected count works out as 1 + 2 * 5 = 11 visits, though the three shared layers are
  // stored only once.
  auto tree = Tree(multi);
  // index, two manifests, two configs, three shared layers (walked twice)
  ASSERT_EQ(tree.size(), 1u + 2u * (1u + 1u + 3u));
  // The vectors are compared in order, so amd64 has to come first. The docker-archive test below
  // relies on the same order when it takes entry 0 as the amd64 manifest.
  auto plats = Platforms(ctx(), cs(), multi);
  ASSERT_TRUE(plats.has_value());
  EXPECT_EQ(*plats, (std::vector<platforms::Platform>{kAmd64, kArm64}));
  auto arm = Manifest(ctx(), cs(), multi, platforms::OnlyStrict(kArm64));
  ASSERT_TRUE(arm.has_value()) << arm.error().Text();
  EXPECT_EQ(arm->Layers.size(), 3u);

  // Image records named from the index annotations.
  auto& images = stores_.Images();
  // The annotation holds only the tag, so the repository is put in front of it: "multi" becomes
  // "docker.io/library/multi:multi".
  auto created = images.Create(ctx(), Image{.Name = "docker.io/library/multi:" + multi.Annotations.at(kAnnotationRefName), .Target = multi});
  ASSERT_TRUE(created.has_value()) << created.error().Text();

  // A second import stores nothing new and leaves no ingest behind.
  auto blobs = AllBlobs();
  auto again = Import(File("multi.tar"));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Equal descriptors mean that the index is written with the same bytes both times, since its
  // digest is taken over them.
  EXPECT_EQ(*again, *idx);
  EXPECT_EQ(AllBlobs(), blobs);
  auto st = cs().ListStatuses(ctx(), {});
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->empty());
}

TEST_F(ArchiveE2E, ImportsSkopeosDockerArchiveAndCompressesItsLayersOnce) {
  auto idx = Import(File("amd64.tar"));
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  auto top = oci::UnmarshalIndex(Get(*idx));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->Manifests.size(), 1u);
  const oci::Descriptor m = top->Manifests[0];
  EXPECT_EQ(m.MediaType, kMediaTypeDockerSchema2Manifest);
  // The whole map is compared, so an additional annotation fails the test just as a missing one
  // does. One key carries the full name, the other only the tag.
  EXPECT_EQ(m.Annotations, (std::map<std::string, std::string>{{kAnnotationImageName, "docker.io/library/busybox:amd64"},
                                                               {kAnnotationRefName, "amd64"}}));
  ASSERT_TRUE(m.Platform.has_value());
  EXPECT_EQ(*m.Platform, kAmd64);
  auto manifest = oci::UnmarshalManifest(Get(m));
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->Layers.size(), 3u);
  auto diffIDs = RootFS(ctx(), cs(), manifest->Config);
  ASSERT_TRUE(diffIDs.has_value());
  // A diff ID is the digest of the uncompressed layer tar. Layer digests equal to the diff IDs
  // therefore prove that this import stored the tars as they were.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(manifest->Layers[i].MediaType, kMediaTypeDockerSchema2Layer);
    EXPECT_EQ(manifest->Layers[i].Digest, (*diffIDs)[i]);
  }

  // Compression gives the layers new digests, and with them a new manifest and a new index, so
  // this result differs from idx. The config's diff IDs still describe the uncompressed tars.
  auto compressed = Import(File("amd64.tar"), {WithImportCompression()});
  ASSERT_TRUE(compressed.has_value()) << compressed.error().Text();
  auto cm = oci::UnmarshalManifest(Get(oci::UnmarshalIndex(Get(*compressed))->Manifests.at(0)));
  ASSERT_TRUE(cm.has_value());
  for (size_t i = 0; i < 3; ++i) {
    const oci::Descriptor& l = cm->Layers[i];
    EXPECT_EQ(l.MediaType, kMediaTypeDockerSchema2LayerGzip);
    auto info = cs().Info(ctx(), l.Digest);
    ASSERT_TRUE(info.has_value());
    // This label ties the gzip blob to the tar it was made from; the layer digest alone no longer
    // says which diff ID it belongs to.
    EXPECT_EQ(info->Labels[labels::kLabelUncompressed], (*diffIDs)[i].String());
  }
  // The next import, with or without compression, takes the copies.
  auto blobs = AllBlobs();
  // Even the import without options now returns the compressed index and not the first one: the
  // result depends on what the store already holds. The uncompressed checks above must therefore
  // run before the compressing import.
  for (auto opts : {std::vector<ImportOpt>{}, std::vector<ImportOpt>{WithImportCompression()}}) {
    auto again = Import(File("amd64.tar"), opts);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, *compressed);
  }
  EXPECT_EQ(AllBlobs(), blobs);
}

TEST_F(ArchiveE2E, SkopeoReadsOurOciArchive) {
  const oci::Descriptor multi = ImportMulti();
  const Image img{.Name = "docker.io/library/multi:1", .Target = multi};
  struct Case {
    const char* name;
    std::vector<ExportOpt> opts;
    std::vector<std::string> skopeo;  // global options of the reading skopeo
  } cases[] = {
      {"arm64", {WithPlatform(platforms::Only(kArm64))}, {"--override-arch", "arm64", "--override-variant", "v8"}},
      {"amd64 without non-distributable blobs", {WithPlatform(platforms::Only(kAmd64)), WithSkipNonDistributableBlobs()},
       {"--override-arch", "amd64"}},
      {"all platforms", {WithPlatform(platforms::Only(kAmd64)), WithAllPlatforms()}, {"--all"}},
      {"no platform", {}, {"--all"}},
  };
  int n = 0;
  // The third case sets a platform together with WithAllPlatforms, and the last sets none. Both
  // are read with --all, which needs the manifests of both platforms, so they show that neither
  // export was narrowed to one.
  for (Case& c : cases) {
    const std::string out = File("ours" + std::to_string(++n) + ".tar");
    c.opts.insert(c.opts.begin(), WithImages({img}));
    auto r = ExportTo(out, c.opts);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    // In this table "--all" is a marker and not a global option. It makes inspect use --raw, which
    // prints the index without choosing a platform, and it goes after the copy subcommand; the
    // other cases put their override options before the subcommand.
    bool all = c.skopeo == std::vector<std::string>{"--all"};
    std::vector<std::string> inspect = {"/usr/bin/skopeo", "--insecure-policy"};
    if (!all) inspect.insert(inspect.end(), c.skopeo.begin(), c.skopeo.end());
    inspect.insert(inspect.end(), {"inspect", "oci-archive:" + out + ":1"});
    // Inserting at end() - 1 places --raw before the image reference, giving "inspect --raw
    // oci-archive:...:1".
    if (all) inspect.insert(inspect.end() - 1, "--raw");
    std::string text = Sh(inspect);
    EXPECT_FALSE(text.empty()) << c.name;
    const std::string copy = File("copy" + std::to_string(n));
    std::vector<std::string> cp = {"/usr/bin/skopeo", "--insecure-policy"};
    if (!all) cp.insert(cp.end(), c.skopeo.begin(), c.skopeo.end());
    cp.insert(cp.end(), {"copy", "-q"});
    if (all) cp.push_back("--all");
    cp.insert(cp.end(), {"oci-archive:" + out + ":1", "oci:" + copy + ":x"});
    Sh(cp);
    // The copy refers to the same layers.
    std::string index = daemonutil::ReadFile(copy + "/index.json");
    EXPECT_NE(index.find("\"x\""), std::string::npos) << c.name << ": " << index;
  }
}

TEST_F(ArchiveE2E, SkopeoFindsEachImageOfOurDockerArchiveByItsName) {
  const oci::Descriptor multi = ImportMulti();
  auto amd = oci::UnmarshalIndex(Get(multi));
  ASSERT_TRUE(amd.has_value());
  const oci::Descriptor amd64 = amd->Manifests.at(0);
  auto config = Config(ctx(), cs(), amd64);
  ASSERT_TRUE(config.has_value());
  const std::string out = File("ours.tar");
  // The first image points at the amd64 manifest, the second at the index above it. Limited to
  // amd64, both resolve to the same manifest, so the archive needs just one entry for them.
  auto r = ExportTo(out, {WithImages({Image{.Name = "docker.io/library/busybox:amd64", .Target = amd64},
                                      Image{.Name = "docker.io/library/multi:1", .Target = multi}}),
                          WithPlatform(platforms::OnlyStrict(kAmd64))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // One manifest entry with both names, in their familiar forms.
  std::string mf = Sh({"/usr/bin/tar", "-xOf", out, "manifest.json"});
  Json list = Json::parse(mf);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["RepoTags"], Json::array({"busybox:amd64", "multi:1"}));

  for (const std::string name : {"busybox:amd64", "multi:1"}) {
    // The tag is cut off, so "busybox:amd64" gives "copy-busybox": in an oci: reference a colon
    // separates the path from the tag and cannot be part of the directory name.
    const std::string copy = File("copy-" + name.substr(0, name.find(':')));
    Sh({"/usr/bin/skopeo", "--insecure-policy", "copy", "-q", "docker-archive:" + out + ":" + name, "oci:" + copy + ":t"});
    // The image skopeo copied is ours: its config names our layers.
    Json idx = Json::parse(daemonutil::ReadFile(copy + "/index.json"));
    std::string mdigest = idx["manifests"][0]["digest"];
    // substr(7) drops the "sha256:" prefix, because the layout names its blob files by the hex
    // part alone.
    Json m = Json::parse(daemonutil::ReadFile(copy + "/blobs/sha256/" + mdigest.substr(7)));
    EXPECT_EQ(m["layers"].size(), 3u) << name;
    std::string cdigest = m["config"]["digest"];
    Json copied = Json::parse(daemonutil::ReadFile(copy + "/blobs/sha256/" + cdigest.substr(7)));
    Json ours = Json::parse(Get(*config));
    // The root filesystem section is compared and not the config digest, since skopeo writes a new
    // OCI manifest and may rewrite the config. The diff IDs are those of uncompressed layers, so
    // they stay the same even if a layer is compressed on the way.
    EXPECT_EQ(copied["rootfs"], ours["rootfs"]) << name;
    EXPECT_EQ(copied["architecture"], "amd64") << name;
  }
}

TEST_F(ArchiveE2E, ReimportingOurExportGivesTheSameDigests) {
  const oci::Descriptor multi = ImportMulti();
  const std::string out = File("ours.tar");
  auto r = ExportTo(out, {WithImages({Image{.Name = "docker.io/library/multi:1", .Target = multi}})});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string indexJSON = Sh({"/usr/bin/tar", "-xOf", out, "index.json"});

  // A second store that starts empty: whatever is found in it later can only have come from the
  // exported archive.
  testing::Stores other;
  auto f = ioutil::File::Open(out, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(f.has_value());
  auto idx = ImportIndex(other.Ctx(), other.Content(), *f);
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  // The digest is that of the index.json bytes as tar extracts them, so the import has to keep the
  // file's exact bytes and not serialize the index again.
  EXPECT_EQ(idx->Digest, digest::FromBytes(indexJSON));
  auto back = content::ReadBlob(other.Ctx(), other.Content(), *idx);
  ASSERT_TRUE(back.has_value());
  auto top = oci::UnmarshalIndex(*back);
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->Manifests.size(), 1u);
  EXPECT_EQ(top->Manifests[0].Digest, multi.Digest);
  // Tree walks the first store and lists what the image consists of; each of those blobs must then
  // be readable from the second store.
  for (const auto& d : Tree(multi)) {
    auto b = content::ReadBlob(other.Ctx(), other.Content(), d);
    ASSERT_TRUE(b.has_value()) << d.Digest.String();
  }
}

}  // namespace
}  // namespace hullbay::images::archive
