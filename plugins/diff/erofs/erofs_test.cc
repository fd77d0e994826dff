#include "plugins/diff/erofs/erofs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/content/helpers.h"
#include "core/diff/apply/apply.h"
#include "core/images/mediatypes.h"
#include "internal/dmverity/dmverity.h"
#include "internal/erofsutils/erofsutils.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/digest/digest.h"
#include "pkg/erofs/erofs.h"
#include "pkg/labels/labels.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/memory_labels.h"
#include "plugins/content/local/store.h"
#include "plugins/diff/walking/walking.h"

namespace hullbay::erofsdiff {
namespace {

namespace fs = std::filesystem;
using testutil::Shell;

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string, so a
// missing output shows up as a failed comparison and not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// mkfs.erofs of this machine has no tar mode: the stand-in of testdata
// records its arguments and input beside itself and, for a full conversion,
// unpacks the tar (".wh." entries become overlay whiteouts) and runs the
// real program on the tree. Its tar index is the text "INDEX".

class ErofsDiffTest : public ::testing::Test {
 protected:
  // The assertion ends SetUp early when the store cannot be made, and gtest then skips the test
  // body, so no test runs with a null store_.
  void SetUp() override {
    auto s = local::NewLabeledStore(dir_.File("content"), std::make_shared<local::MemoryLabelStore>());
    ASSERT_TRUE(s);
    store_ = std::shared_ptr<content::Store>(std::move(*s));
    fs::create_directories(dir_.File("wrapper"));
    fs::copy_file(HB_MKFS_WRAPPER, dir_.File("wrapper/mkfs.erofs"));
    // A layer tree with a whiteout and an opaque directory.
    src_ = dir_.File("src");
    fs::create_directories(src_ + "/etc/opaque");
    testutil::WriteAt(src_ + "/etc/hostname", 0, "box\n");
    testutil::WriteAt(src_ + "/etc/opaque/kept", 0, "kept\n");
    // 70000 bytes do not fit one 4096-byte block: the file takes 17 full blocks and part of an
    // 18th.
    testutil::WriteAt(src_ + "/big", 0, std::string(70000, 'x'));
    testutil::WriteAt(src_ + "/.wh.removed", 0, "");
    testutil::WriteAt(src_ + "/etc/opaque/.wh..wh..opq", 0, "");
    Shell(fmt::format("tar -C {} --numeric-owner -cf {} .", src_, dir_.File("layer.tar")));
  }

  // An EROFS layer directory as the snapshotter prepares it; its mounts.
  std::vector<mount::Mount> LayerDir(const std::string& name) {
    // The marker goes into the directory itself while the mount points at its "fs" child. The
    // differ therefore has to look at the parent of the mount source, which is also where the
    // tests expect "layer.erofs".
    std::string d = dir_.File(name);
    fs::create_directories(d + "/fs");
    testutil::WriteAt(d + "/" + erofsutils::kLayerMarker, 0, "");
    return {mount::Mount{"bind", d + "/fs", "", {"rw", "rbind"}}};
  }

  // Stores the data under its real digest and size and returns the matching descriptor. EXPECT is
  // used because gtest's ASSERT macros cannot stand in a function that returns a value.
  oci::Descriptor Ingest(const std::string& data, const std::string& media_type) {
    oci::Descriptor d;
    d.MediaType = media_type;
    d.Digest = digest::FromBytes(data);
    d.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    auto w = content::WriteBlob(Context(), *store_, "ingest-" + d.Digest.String(), r, d);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return d;
  }

  std::string WrapperArgs() { return Slurp(dir_.File("wrapper/args")); }

  // Declared first and so destroyed last: the store is released before the directory that holds
  // its files goes away.
  testutil::TempDir dir_{"hullbay-erofsdiff"};
  std::shared_ptr<content::Store> store_;
  std::string src_;
};

// The block size default is put in front of the configured options and is dropped when they
// already hold a "-b" option: "-T0 -b512" stays as it is, while "-Efragments -T0" gains "-b4096"
// at the front.
TEST(ErofsDiffOptions, BlockSizeDefault) {
  struct Case {
    std::vector<std::string> configured, want;
  } cases[] = {
      {{}, {"-b4096"}},
      {{"-Efragments", "-T0"}, {"-b4096", "-Efragments", "-T0"}},
      {{"-T0", "-b512"}, {"-T0", "-b512"}},
  };
  for (const auto& c : cases) {
    std::vector<DifferOpt> opts;
    // An empty list adds no option at all, so the first case covers a differ built with nothing
    // configured. The null store is enough because only the option list is read.
    if (!c.configured.empty()) opts.push_back(WithMkfsOptions(c.configured));
    EXPECT_EQ(NewErofsDiffer(nullptr, opts)->MkfsOptions(), c.want);
  }
  // Python: uuid.uuid5(uuid.NAMESPACE_URL, "erofs:blobs/" + digest)
  std::string d = "sha256:" + std::string(64, 'a');
  std::string want = Shell(fmt::format(
      "python3 -c 'import uuid,sys; print(uuid.uuid5(uuid.NAMESPACE_URL, \"erofs:blobs/\" + sys.argv[1]))' {}", d));
  // Python's print ends the line, hence the newline added to our side. A version 5 UUID is
  // computed from the name alone, so the same digest gives the same UUID on both sides.
  EXPECT_EQ(LayerUUID(d) + "\n", want);
}

TEST_F(ErofsDiffTest, ConvertsLayerTars) {
  erofsutils::detail::ScopedMkfsProgram hook(dir_.File("wrapper/mkfs.erofs"));
  std::string tar = Slurp(dir_.File("layer.tar"));
  Shell(fmt::format("gzip -n -c {} > {}.gz", dir_.File("layer.tar"), dir_.File("layer.tar")));
  auto desc = Ingest(Slurp(dir_.File("layer.tar.gz")), images::kMediaTypeImageLayerGzip);

  auto differ = NewErofsDiffer(store_, {WithMkfsOptions({"-T0", "--all-root"})});
  auto mounts = LayerDir("convert");
  auto out = differ->Apply(Context(), desc, mounts);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The result describes the decompressed tar, not the gzip blob that went in or the image that
  // came out: its digest is the diff ID of the layer.
  EXPECT_EQ(out->MediaType, images::kMediaTypeImageLayer);
  EXPECT_EQ(out->Digest, digest::FromBytes(tar));
  EXPECT_EQ(out->Size, static_cast<int64_t>(tar.size()));
  std::string target = dir_.File("convert/layer.erofs");
  // The UUID comes from the digest of the compressed blob, although the tar on standard input is
  // already decompressed. The configured options follow the default block size.
  EXPECT_EQ(WrapperArgs(), fmt::format("--tar=f --aufs --quiet -Enoinline_data -b4096 -T0 --all-root -U {} {}\n",
                                       LayerUUID(desc.Digest.String()), target));
  EXPECT_EQ(Slurp(dir_.File("wrapper/stdin")), tar);

  // The image holds the layer: whiteouts as 0/0 devices, the opaque mark.
  auto f = ioutil::File::Open(target, O_RDONLY);
  ASSERT_TRUE(f.has_value());
  auto img = erofsimage::Image::Open(std::make_shared<ioutil::File>(std::move(*f)));
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  auto hostname = (*img)->Open("etc/hostname");
  ASSERT_TRUE(hostname.has_value());
  EXPECT_EQ(ioutil::ReadAll(**hostname).value_or(""), "box\n");
  auto wh = (*img)->Lstat("removed");
  ASSERT_TRUE(wh.has_value());
  // Overlayfs reads a character device with device number 0/0 as "this name is deleted", so the
  // ".wh.removed" entry has to arrive in the image in this form.
  EXPECT_TRUE(S_ISCHR(wh->mode));
  EXPECT_EQ(wh->sys.rdev, 0u);
  EXPECT_EQ((*img)->Lstat("etc/opaque")->sys.xattrs.at("trusted.overlay.opaque"), "y");

  // The same blob twice: the same UUID.
  fs::remove(dir_.File("wrapper/args"));
  // The record of the first run was deleted just before, so the arguments checked below can only
  // come from this one. A second directory keeps the first image out of the way.
  auto again = differ->Apply(Context(), desc, LayerDir("convert2"));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_NE(WrapperArgs().find("-U " + LayerUUID(desc.Digest.String())), std::string::npos);
}

TEST_F(ErofsDiffTest, TarIndexIsFollowedByTheTar) {
  erofsutils::detail::ScopedMkfsProgram hook(dir_.File("wrapper/mkfs.erofs"));
  std::string tar = Slurp(dir_.File("layer.tar"));
  auto desc = Ingest(tar, images::kMediaTypeImageLayer);
  auto differ = NewErofsDiffer(store_, {WithTarIndexMode(), WithDmverity()});
  auto out = differ->Apply(Context(), desc, LayerDir("index"));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The blob is a plain tar, so its own digest is already the diff ID and must come back
  // unchanged.
  EXPECT_EQ(out->Digest, desc.Digest);
  std::string target = dir_.File("index/layer.erofs");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the UUID and the target path follow the prefix.
  EXPECT_EQ(WrapperArgs().rfind("--tar=i --aufs --quiet -b4096 -U ", 0), 0u) << WrapperArgs();
  // The index, the tar, then the dm-verity area with 512-byte blocks.
  auto md = dmverity::ReadMetadata(target);
  ASSERT_TRUE(md.has_value()) << md.error().Text();
  std::string file = Slurp(target);
  EXPECT_EQ(file.substr(0, 5 + tar.size()), "INDEX" + tar);
  // "INDEX" is 5 bytes, and the sum is rounded up to a 512-byte block. A tar of 81920 bytes would
  // give 81925, then (81925 + 511) / 512 = 161 blocks, so the hash area would start at 82432.
  EXPECT_EQ(md->HashOffset, (5 + tar.size() + 511) / 512 * 512);
  // Data and hash tree share one file, so the target is named twice. All that lies before the hash
  // offset is data, which makes the offset divided by 512 the number of data blocks.
  Shell(fmt::format("veritysetup verify --hash-offset={} --data-blocks={} --data-block-size=512 --hash-block-size=512 "
                    "{} {} {}",
                    md->HashOffset, md->HashOffset / 512, target, target, md->RootHash));
}

TEST_F(ErofsDiffTest, ConvertWithDmverityUses4096ByteBlocks) {
  erofsutils::detail::ScopedMkfsProgram hook(dir_.File("wrapper/mkfs.erofs"));
  auto desc = Ingest(Slurp(dir_.File("layer.tar")), images::kMediaTypeImageLayer);
  auto out = NewErofsDiffer(store_, {WithDmverity()})->Apply(Context(), desc, LayerDir("verity"));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  std::string target = dir_.File("verity/layer.erofs");
  auto md = dmverity::ReadMetadata(target);
  ASSERT_TRUE(md.has_value());
  // Full conversion works with 4096-byte blocks, so the hash area must start on such a boundary.
  // An offset of 81920, for example, means 20 data blocks in the call below.
  EXPECT_EQ(md->HashOffset % 4096, 0u);
  Shell(fmt::format("veritysetup verify --hash-offset={} --data-blocks={} {} {} {}", md->HashOffset,
                    md->HashOffset / 4096, target, target, md->RootHash));
}

TEST_F(ErofsDiffTest, ReadyErofsLayers) {
  std::string image = dir_.File("ready.erofs");
  Shell(fmt::format("mkfs.erofs --quiet {} {}", image, src_));
  std::string raw = Slurp(image);
  auto differ = NewErofsDiffer(store_, {WithDmverity()});

  // Copied unchanged; the descriptor comes back; no hash tree on this road.
  auto plain = Ingest(raw, images::kMediaTypeErofsLayer);
  auto copied = differ->Apply(Context(), plain, LayerDir("fast"));
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, plain);
  EXPECT_EQ(Slurp(dir_.File("fast/layer.erofs")), raw);
  EXPECT_FALSE(fs::exists(dir_.File("fast/layer.erofs.dmverity")));

  // Decompressed from zstd.
  Shell(fmt::format("zstd -q -o {}.zst {}", image, image));
  auto zst = Ingest(Slurp(image + ".zst"), std::string(images::kMediaTypeErofsLayer) + "+zstd");
  auto native = NewErofsDiffer(store_)->Apply(Context(), zst, LayerDir("native"));
  ASSERT_TRUE(native.has_value()) << native.error().Text();
  // The "+zstd" suffix is gone from the result, and digest and size are those of the raw image,
  // since that is what now lies in the layer directory.
  EXPECT_EQ(native->MediaType, images::kMediaTypeErofsLayer);
  EXPECT_EQ(native->Digest, digest::FromBytes(raw));
  EXPECT_EQ(native->Size, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(Slurp(dir_.File("native/layer.erofs")), raw);

  // The descriptor still names the zstd blob and only its media type changes, so the refusal must
  // come from the suffix and not from the bytes.
  auto gz = zst;
  gz.MediaType = std::string(images::kMediaTypeErofsLayer) + "+gzip";
  auto bad = differ->Apply(Context(), gz, LayerDir("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported erofs layer suffix: gzip");
  auto other = zst;
  other.MediaType = "application/x.nope";
  EXPECT_EQ(differ->Apply(Context(), other, LayerDir("bad")).error().Text(), "unsupported media type: application/x.nope");

  // A read-only last mount: refused before anything is read.
  auto ro = differ->Apply(Context(), plain, {mount::Mount{"erofs", image, "", {"ro", "loop"}}});
  ASSERT_FALSE(ro.has_value());
  // The kind differs from the not-implemented one below: this mount is recognised and refused,
  // whereas an unknown directory is left to another differ.
  EXPECT_TRUE(faultset::IsFailedPrecondition(ro.error()));
  EXPECT_EQ(ro.error().Text(),
            "cannot apply to a read-only snapshot, its content is already populated: failed precondition");
  // Not an EROFS layer directory: another differ's job.
  auto elsewhere = differ->Apply(Context(), plain, {mount::Mount{"bind", dir_.File("src"), "", {"rw"}}});
  // The parent of "src" is the scratch directory, which holds no layer marker.
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(elsewhere.error())) << elsewhere.error().Text();
}

// The entry names of a (possibly compressed) layer tar.
std::set<std::string> TarNames(const std::string& blob, const testutil::TempDir& dir) {
  // tar finds out the compression by itself. The sed call strips a leading "./" and a trailing
  // slash, so "./dir/" becomes "dir", and the root entry ends up empty and is dropped. Every call
  // overwrites the same scratch file, which is fine because the names are read before returning.
  std::string path = dir.File("names.blob");
  std::ofstream(path, std::ios::binary) << blob;
  std::string out = Shell(fmt::format("tar -tf {} | sed 's,^\\./,,; s,/$,,' | sort", path));
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != ".") names.insert(line);
  }
  return names;
}

TEST_F(ErofsDiffTest, CompareMatchesTheWalkingDiffer) {
  // Lower: a tree; upper: an overlay upper directory with a whiteout and an
  // opaque directory.
  std::string lower = dir_.File("lower");
  fs::create_directories(lower + "/dir/sub");
  testutil::WriteAt(lower + "/dir/sub/old", 0, "old");
  testutil::WriteAt(lower + "/gone", 0, "gone");
  testutil::WriteAt(lower + "/keep", 0, "keep");
  auto upper_mounts = LayerDir("cmp");
  std::string upper = dir_.File("cmp/fs");
  fs::create_directories(upper + "/dir");
  // Setting a "trusted." attribute needs CAP_SYS_ADMIN, so this test must run with root rights.
  // The length 1 stores "y" without a terminating zero.
  ASSERT_EQ(::lsetxattr((upper + "/dir").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  testutil::WriteAt(upper + "/dir/new", 0, "new");
  // The upper directory is filled by hand with what overlayfs itself would leave behind after
  // "gone" was deleted.
  ASSERT_EQ(::mknod((upper + "/gone").c_str(), S_IFCHR, makedev(0, 0)), 0);
  testutil::WriteAt(upper + "/added", 0, std::string(5000, 'a'));

  std::vector<mount::Mount> lower_mounts = {mount::Mount{"bind", lower, "", {"ro", "rbind"}}};
  auto differ = NewErofsDiffer(store_);
  // The upper side is the bare upper directory in a bind mount, not a merged view, so deletions
  // have to be read from the whiteout device and the opaque attribute.
  auto got = differ->Compare(Context(), lower_mounts, upper_mounts);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->MediaType, images::kMediaTypeImageLayerGzip);
  auto info = store_->Info(Context(), got->Digest);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->Labels.contains(labels::kLabelUncompressed));

  // The walking differ over the same trees, the upper as an overlay mount.
  fs::create_directories(dir_.File("work"));
  // Overlayfs wants its work directory to exist and to be on the same file system as the upper
  // one; both lie in the scratch directory.
  std::vector<mount::Mount> overlay = {mount::Mount{
      "overlay", "overlay", "",
      {"lowerdir=" + lower, "upperdir=" + upper, "workdir=" + dir_.File("work")}}};
  auto want = walking::NewWalkingDiff(store_)->Compare(Context(), lower_mounts, overlay);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  auto ours = content::ReadBlob(Context(), *store_, *got);
  auto theirs = content::ReadBlob(Context(), *store_, *want);
  ASSERT_TRUE(ours.has_value() && theirs.has_value());
  // The walking differ sees the merged tree and whites out what the opaque
  // directory hides; both layers turn the lower tree into the same tree.
  EXPECT_EQ(TarNames(*ours, dir_),
            (std::set<std::string>{"added", "dir", "dir/.wh..wh..opq", "dir/new", ".wh.gone"}));
  EXPECT_EQ(TarNames(*theirs, dir_), (std::set<std::string>{"added", "dir", "dir/.wh.sub", "dir/new", ".wh.gone"}));
  auto applier = apply::NewFileSystemApplier(store_, nullptr);
  // Each layer is applied to a fresh copy of the lower tree, so neither result can be affected by
  // the other and the lower tree itself stays as it was.
  for (const auto& [name, layer] : {std::pair{"applied-ours", *got}, std::pair{"applied-theirs", *want}}) {
    Shell(fmt::format("cp -a {} {}", lower, dir_.File(name)));
    auto r = applier->Apply(Context(), layer, {mount::Mount{"bind", dir_.File(name), "", {"rw", "rbind"}}});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  testutil::ExpectSameTree(testutil::DescribeTree(dir_.File("applied-theirs")),
                           testutil::DescribeTree(dir_.File("applied-ours")));
  EXPECT_TRUE(fs::exists(dir_.File("applied-ours/dir/new")));
  // "sub" exists only in the lower tree and no entry of our layer names it; the opaque mark on
  // "dir" alone has to remove it.
  EXPECT_FALSE(fs::exists(dir_.File("applied-ours/dir/sub")));
  EXPECT_FALSE(fs::exists(dir_.File("applied-ours/gone")));

  // Into the existing blob: still its descriptor, with the label.
  auto again = differ->Compare(Context(), lower_mounts, upper_mounts);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Digest, got->Digest);
  EXPECT_TRUE(store_->Info(Context(), again->Digest)->Labels.contains(labels::kLabelUncompressed));

  auto plain = differ->Compare(Context(), lower_mounts, upper_mounts, {diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  auto bad = differ->Compare(Context(), lower_mounts, upper_mounts, {diff::WithMediaType("application/x.nope")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(bad.error()));
  // The lower directory is passed as the upper one too. It has no layer marker beside it, so the
  // call must answer with the not-implemented kind.
  auto notlayer = differ->Compare(Context(), lower_mounts, lower_mounts);
  ASSERT_FALSE(notlayer.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(notlayer.error()));
  EXPECT_TRUE(notlayer.error().Text().starts_with("unsupported layer for erofsDiff Compare method: "));
}

}  // namespace
}  // namespace hullbay::erofsdiff
