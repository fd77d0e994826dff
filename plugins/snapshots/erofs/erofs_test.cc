// Runs in a private mount namespace (the test main): layers are mounted for
// real over loop devices.
#include "plugins/snapshots/erofs/erofs.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/mount/manager/manager_testing.h"
#include "core/mount/mount.h"
#include "internal/erofsutils/erofsutils.h"
#include "plugins/snapshots/erofs/activation_testing.h"
#include "pkg/metrics/metrics.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "internal/dmverity/dmverity.h"
#include "verity/dm/dm.h"

namespace hullbay::erofs {
namespace {

using testing::Activation;

using snapshots::MountList;
using Strings = std::vector<std::string>;

// The temporary stream flushes and closes at the end of the statement, so the data is on disk when
// the function returns. An existing file is truncated first: passing "" leaves an empty file,
// which the merged metadata test uses. Write errors are not reported.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A file that cannot be opened yields an empty string, the same as an empty file, so the
// comparisons with non-empty text below also prove that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow a final symbolic link, so a dangling link still counts as existing. Any
// lstat error, not just a missing file, gives false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh root, so snapshot IDs start at 1 and count up with every Prepare or View.
// The tests rely on this when they name directories as Dir("1"), Dir("2") and so on.
class ErofsSnapshotterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With dm-verity off the expected mount lists do not depend on the kernel, and every erofs
    // record carries just "ro" and "loop".
    auto sn = NewSnapshotter(tmp_.File("root"), {WithDmverityMode("off")});
    ASSERT_TRUE(sn.has_value()) << sn.error().Text();
    sn_ = *sn;
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, in which case sn_ is still null.
    if (sn_) (void)sn_->Close();
  }
  std::string Dir(const std::string& id) { return sn_->SnapshotDir(id); }

  // Declared before sn_, so it is destroyed after it: the directory outlives the snapshotter
  // working in it.
  testutil::TempDir tmp_{"erofs-sn"};
  std::shared_ptr<Snapshotter> sn_;
  Context ctx_ = Context::Background();
};

// Two layers committed from plain upper directories, then mounted as views
// and as a writable overlay: each shows exactly the trees committed.
TEST_F(ErofsSnapshotterTest, ChainCommittedAndMounted) {
  auto base = sn_->Prepare(ctx_, "a", "");
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  // Without a parent there is nothing to stack, so the list is a plain bind of the snapshot's own
  // fs directory rather than an overlay.
  EXPECT_EQ(*base, (MountList{{"bind", Dir("1") + "/fs", "", {"rw", "rbind"}}}));
  EXPECT_TRUE(Exists(Dir("1") + "/.erofslayer"));
  WriteFile(Dir("1") + "/fs/one", "1\n");
  WriteFile(Dir("1") + "/fs/shadowed", "old\n");
  // The files were written straight into fs, which is what the bind would expose, so the commit
  // can convert them without any mount having been made.
  HB_ASSERT_OK(sn_->Commit(ctx_, "l1", "a"));
  EXPECT_TRUE(Exists(Dir("1") + "/layer.erofs"));
  EXPECT_FALSE(Exists(Dir("1") + "/fs/one")) << "the upper is emptied once converted";

  auto second = sn_->Prepare(ctx_, "b", "l1");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // The lower layer comes first because the overlay refers to it by position: "{{ mount 0 }}"
  // stands for the place where entry 0 of this list gets mounted. The new snapshot has ID 2, hence
  // its work and fs directories.
  EXPECT_EQ(*second, (MountList{{"erofs", Dir("1") + "/layer.erofs", "", {"ro", "loop"}},
                                {"format/mkdir/overlay",
                                 "overlay",
                                 "",
                                 {"workdir=" + Dir("2") + "/work", "upperdir=" + Dir("2") + "/fs",
                                  "lowerdir={{ mount 0 }}"}}}));
  {
    // Written through the mounted overlay, as a container would.
    ASSERT_EQ(::mkdir(tmp_.File("rw").c_str(), 0755), 0);
    // The scope ends the activation before the commit below, so the upper directory is converted
    // after the container's writes are finished.
    Activation act(*second, tmp_.path(), tmp_.File("rw"));
    EXPECT_EQ(ReadFile(tmp_.File("rw/one")), "1\n");
    WriteFile(tmp_.File("rw/two"), "2\n");
    // This file exists in the lower layer, so overlayfs puts the changed copy in the upper
    // directory of snapshot 2, and layer 1 keeps "old".
    WriteFile(tmp_.File("rw/shadowed"), "new\n");
  }
  HB_ASSERT_OK(sn_->Commit(ctx_, "l2", "b"));
  EXPECT_TRUE(Exists(Dir("2") + "/layer.erofs"));

  auto v1 = sn_->View(ctx_, "v1", "l1");
  ASSERT_TRUE(v1.has_value()) << v1.error().Text();
  // One layer needs no overlay: the view is that layer's erofs mount alone.
  EXPECT_EQ(*v1, (MountList{{"erofs", Dir("1") + "/layer.erofs", "", {"ro", "loop"}}}));
  auto v2 = sn_->View(ctx_, "v2", "l2");
  ASSERT_TRUE(v2.has_value()) << v2.error().Text();
  // Layers are listed from the top down, layer 2 at index 0 and layer 1 at index 1. Overlayfs
  // gives the leftmost lower directory precedence, so "{{ overlay 0 1 }}" lets the newer
  // "shadowed" win. With no upperdir or workdir the overlay is read-only.
  EXPECT_EQ(*v2, (MountList{{"erofs", Dir("2") + "/layer.erofs", "", {"ro", "loop"}},
                            {"erofs", Dir("1") + "/layer.erofs", "", {"ro", "loop"}},
                            {"format/mkdir/overlay", "overlay", "", {"lowerdir={{ overlay 0 1 }}"}}}));
  ASSERT_EQ(::mkdir(tmp_.File("v1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp_.File("v2").c_str(), 0755), 0);
  {
    Activation a1(*v1, tmp_.path(), tmp_.File("v1"));
    EXPECT_EQ(ReadFile(tmp_.File("v1/one")), "1\n");
    // The lower layer on its own must still show the old content, which proves that the second
    // layer's write did not reach it.
    EXPECT_EQ(ReadFile(tmp_.File("v1/shadowed")), "old\n");
    EXPECT_FALSE(Exists(tmp_.File("v1/two")));
  }
  {
    Activation a2(*v2, tmp_.path() + "/", tmp_.File("v2"));
    EXPECT_EQ(ReadFile(tmp_.File("v2/one")), "1\n");
    EXPECT_EQ(ReadFile(tmp_.File("v2/two")), "2\n");
    EXPECT_EQ(ReadFile(tmp_.File("v2/shadowed")), "new\n");
  }
  auto usage = sn_->Usage(ctx_, "l2");
  ASSERT_TRUE(usage.has_value()) << usage.error().Text();
  // The layer holds two files, "two" and "shadowed", yet the count is 1: a committed layer is
  // accounted for as its single blob and not by its contents.
  EXPECT_EQ(usage->Inodes, 1);
  EXPECT_GT(usage->Size, 0);
}

// The root directory of a new snapshot takes its owner from the parent's fs directory, unless
// mapping labels are given, which then decide it.
TEST_F(ErofsSnapshotterTest, OwnershipFromParentAndMapping) {
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  // Set before the commit, so that this is the ownership recorded with the layer. Changing to
  // arbitrary owners needs root.
  ASSERT_EQ(::chown((Dir("1") + "/fs").c_str(), 1234, 5678), 0);
  WriteFile(Dir("1") + "/fs/f", "x");
  HB_ASSERT_OK(sn_->Commit(ctx_, "l1", "a"));
  ASSERT_TRUE(sn_->View(ctx_, "v", "l1").has_value());
  struct stat st {};
  // The view is the second snapshot made, so its directory is Dir("2"), and the mapped one further
  // down is Dir("3").
  ASSERT_EQ(::stat((Dir("2") + "/fs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // A mapping reads container ID, host ID, length. Container root 0 therefore becomes 100000 for
  // the user and 200000 for the group. The parent's 1234 plays no part: mapping it would have
  // given 101234.
  auto mapped = sn_->Prepare(ctx_, "m", "l1",
                             {snapshots::WithLabels({{snapshots::kLabelUIDMapping, "0:100000:65536"},
                                                     {snapshots::kLabelGIDMapping, "0:200000:65536"}})});
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Text();
  ASSERT_EQ(::stat((Dir("3") + "/fs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 100000u);
  EXPECT_EQ(st.st_gid, 200000u);
}

// Callers cannot name an external blob; Update keeps the snapshotter's own
// labels; Remove clears orphans but never a "new-" directory.
TEST_F(ErofsSnapshotterTest, LabelsAndRemove) {
  auto m = sn_->Prepare(ctx_, "a", "",
                        {snapshots::WithLabels({{kLabelBlobSource, "cache"}, {kLabelBlobRef, "/etc/passwd"}, {"x", "y"}})});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto info = sn_->Stat(ctx_, "a");
  ASSERT_TRUE(info.has_value());
  // Both blob labels are dropped without an error, and the unrelated one passes through.
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"x", "y"}}));
  // The list is still the ordinary writable bind, so the dropped labels had no influence on the
  // mounts either.
  EXPECT_EQ(*m, (MountList{{"bind", Dir("1") + "/fs", "", {"rw", "rbind"}}}));

  // Neither directory has a record in the metadata. They differ in name alone, and the name
  // decides which one the clean-up may delete.
  ASSERT_EQ(::mkdir((sn_->Root() + "/snapshots/new-left").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sn_->Root() + "/snapshots/77").c_str(), 0700), 0);
  // Removing an unknown key succeeds, and it does not start the clean-up of orphans.
  HB_ASSERT_OK(sn_->Remove(ctx_, "missing"));
  EXPECT_TRUE(Exists(sn_->Root() + "/snapshots/77")) << "nothing removed, no clean-up";
  HB_ASSERT_OK(sn_->Remove(ctx_, "a"));
  EXPECT_FALSE(Exists(Dir("1")));
  EXPECT_FALSE(Exists(sn_->Root() + "/snapshots/77"));
  EXPECT_TRUE(Exists(sn_->Root() + "/snapshots/new-left"));
}

// The mode is matched exactly, including case: "ON" and "Auto" are refused just like "x", and the
// message quotes the value as given.
TEST(ErofsConstructionTest, Modes) {
  testutil::TempDir tmp("erofs-sn");
  for (const char* bad : {"ON", "Auto", "x"}) {
    auto r = NewSnapshotter(tmp.File("r"), {WithDmverityMode(bad)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), std::string("invalid dmverity_mode \"") + bad +
                                    "\": must be \"auto\", \"on\", or \"off\"");
  }
  // The expected text is that of a kernel without the dm_verity module, so this part presumes such
  // a host.
  auto on = NewSnapshotter(tmp.File("r"), {WithDmverityMode("on")});
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().Text(), "failed to check dm-verity support: dm_verity module not loaded or built-in");
}

// Block mode: the lists of the writable image, with the max-size label and
// its fall-backs.
TEST(ErofsBlockModeTest, Lists) {
  testutil::TempDir tmp("erofs-sn");
  // Giving a default size selects block mode, in which the writable layer is an ext4 image. 64 <<
  // 20 is 67108864, the size expected in the mkfs options below.
  auto sn = NewSnapshotter(tmp.File("root"), {WithDefaultSize(64 << 20), WithDmverityMode("off"),
                                              WithOvlOptions({"volatile"})});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  Context ctx = Context::Background();
  auto base = (*sn)->Prepare(ctx, "a", "");
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  std::string d1 = (*sn)->SnapshotDir("1");
  // The bind refers to the first entry: the image is made and mounted as mount 0, then its upper
  // directory is created and bound. The "volatile" option is absent because it belongs to
  // overlays, and a snapshot without a parent has none.
  EXPECT_EQ(*base,
            (MountList{{"mkfs/ext4", d1 + "/rwlayer.img", "",
                        {"X-hullbay.mkfs.fs=ext4", "X-hullbay.mkfs.size=67108864", "rw", "loop"}},
                       {"format/mkdir/bind", "{{ mount 0 }}/upper", "",
                        {"X-hullbay.mkdir.path={{ mount 0 }}/upper:0755", "rw", "rbind"}}}));
  // In block mode the overlay work directory lies inside the image, next to upper as overlayfs
  // requires, so none is made in the snapshot directory.
  EXPECT_FALSE(Exists(d1 + "/work"));
  // The layer as the differ leaves it.
  ASSERT_EQ(::mkdir(tmp.File("src").c_str(), 0755), 0);
  WriteFile(tmp.File("src/f"), "f");
  // The list above is never activated here, so the image holds nothing to convert. The commit
  // relies on finding layer.erofs already in place.
  HB_ASSERT_OK(erofsutils::ConvertErofs(ctx, d1 + "/layer.erofs", tmp.File("src"), {}));
  HB_ASSERT_OK((*sn)->Commit(ctx, "l1", "a"));
  // The first value is the max-size label, the second the image size expected from it. A positive
  // number is used as it stands, while zero, a negative number and text with a suffix fall back to
  // the default and raise no error.
  struct Case {
    std::string size;
    std::string want;
  } cases[] = {{"1048576", "1048576"}, {"0", "67108864"}, {"-1", "67108864"}, {"12k", "67108864"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "k" + std::to_string(n++);
    auto m = (*sn)->Prepare(ctx, key, "l1", {snapshots::WithLabels({{snapshots::kLabelSnapshotMaxSize, c.size}})});
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // Mounts must rebuild from the stored snapshot the same list that Prepare returned, including
    // the size taken from the label.
    auto st = (*sn)->Mounts(ctx, key);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*m, *st);
    // Snapshot "a" took ID 1, and n has already been incremented: key "k0" is handled with n equal
    // to 1 and so has ID 2.
    std::string id = std::to_string(n + 1);
    // The writable image occupies index 0 here, so the parent layer moves to index 1 and lowerdir
    // names "{{ mount 1 }}". A fresh ext4 image has neither upper nor work, hence the two mkdir
    // options. The configured overlay option comes last.
    EXPECT_EQ(*m, (MountList{{"mkfs/ext4", (*sn)->SnapshotDir(id) + "/rwlayer.img", "",
                              {"X-hullbay.mkfs.fs=ext4", "X-hullbay.mkfs.size=" + c.want, "rw", "loop"}},
                             {"erofs", d1 + "/layer.erofs", "", {"ro", "loop"}},
                             {"format/mkdir/overlay", "overlay", "",
                              {"X-hullbay.mkdir.path={{ mount 0 }}/upper:0755",
                               "X-hullbay.mkdir.path={{ mount 0 }}/work:0755", "workdir={{ mount 0 }}/work",
                               "upperdir={{ mount 0 }}/upper", "lowerdir={{ mount 1 }}", "volatile"}}}))
        << c.size;
  }
  (void)(*sn)->Close();
}

// Commits `n` layers holding one file each: keys "l1" ... "ln", IDs 1 ... n.
void CommitChain(Snapshotter& sn, int n, const std::string& scratch) {
  // The IDs match the loop counter only on a snapshotter that has not been used before. A failed
  // assertion leaves just this helper, so the calling test goes on.
  Context ctx = Context::Background();
  std::string parent;
  for (int i = 1; i <= n; ++i) {
    std::string key = "a" + std::to_string(i), name = "l" + std::to_string(i);
    auto m = sn.Prepare(ctx, key, parent);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // For i = 2 this puts "l2" into f2 of snapshot 2. Writing to fs directly, without mounting,
    // works in directory mode only.
    WriteFile(sn.SnapshotDir(std::to_string(i)) + "/fs/f" + std::to_string(i), name);
    HB_ASSERT_OK(sn.Commit(ctx, name, key));
    parent = name;
  }
  (void)scratch;
}

// The dm-verity option follows the metadata file beside each blob; a
// merged metadata image is used in "auto" only while none of the layers it
// covers has metadata, and never when verification is off-limits to it.
TEST(ErofsListsTest, DmverityAndMergedMetadata) {
  // No options are given, so the default mode applies. One view is kept throughout, and Mounts is
  // called again after each change to the files, which shows that the list is worked out anew from
  // what is on disk.
  testutil::TempDir tmp("erofs-sn");
  std::string root = tmp.File("root");
  auto sn = NewSnapshotter(root, {});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  CommitChain(**sn, 3, tmp.path());
  Context ctx = Context::Background();
  auto blob = [&](const std::string& id) { return (*sn)->SnapshotDir(id) + "/layer.erofs"; };
  // The text is not real verity metadata, yet the option appears below: building the list depends
  // on the file being there, not on its content.
  WriteFile(blob("2") + ".dmverity", "meta");
  auto v = (*sn)->View(ctx, "v", "l3");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // The option is set per layer: only blob 2 has a metadata file beside it. Blob 3 is the newest
  // and comes first, so the overlay spans the indexes 0 to 2.
  EXPECT_EQ(*v, (MountList{{"erofs", blob("3"), "", {"ro", "loop"}},
                           {"erofs", blob("2"), "", {"ro", "loop", "X-hullbay.dmverity=" + blob("2") + ".dmverity"}},
                           {"erofs", blob("1"), "", {"ro", "loop"}},
                           {"format/mkdir/overlay", "overlay", "", {"lowerdir={{ overlay 0 2 }}"}}}));
  // Merged metadata on the nearest parent covering a layer with metadata:
  // not used.
  std::string fsmeta3 = (*sn)->SnapshotDir("3") + "/fsmeta.erofs";
  WriteFile(fsmeta3, "merged");
  auto v2 = (*sn)->Mounts(ctx, "v");
  ASSERT_TRUE(v2.has_value()) << v2.error().Text();
  // Using the merged image would drop the verification of layer 2, so the list stays as it was,
  // with one record per layer.
  EXPECT_EQ(*v2, *v);
  // Without metadata under it, it replaces every parent.
  ASSERT_EQ(::unlink((blob("2") + ".dmverity").c_str()), 0);
  auto v3 = (*sn)->Mounts(ctx, "v");
  ASSERT_TRUE(v3.has_value()) << v3.error().Text();
  // The devices run from the oldest layer to the newest, 1, 2, 3, the reverse of the overlay
  // order. The single mount already shows the whole chain, so a read-only bind of it takes the
  // place of the overlay.
  EXPECT_EQ(*v3, (MountList{{"erofs", fsmeta3, "", {"ro", "loop", "device=" + blob("1"), "device=" + blob("2"),
                                                    "device=" + blob("3")}},
                            {"format/bind", "{{ mount 0 }}", "", {"ro", "rbind"}}}));
  // An empty one is ignored.
  WriteFile(fsmeta3, "");
  auto v4 = (*sn)->Mounts(ctx, "v");
  ASSERT_TRUE(v4.has_value());
  // Entry 0 is the newest layer's blob again instead of the merged image, so the list has fallen
  // back to one record per layer.
  EXPECT_EQ((*v4)[0].Source, blob("3"));
  // The first instance is closed before a second one opens the same root.
  HB_ASSERT_OK((*sn)->Close());

  // Mode "off" never adds the option.
  WriteFile(blob("1") + ".dmverity", "meta");
  auto off = NewSnapshotter(root, {WithDmverityMode("off")});
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  auto v5 = (*off)->Mounts(ctx, "v");
  ASSERT_TRUE(v5.has_value());
  // The merged image is still empty, so there is one record per layer, and index 2 is the lowest,
  // layer 1. It has a metadata file but no option.
  EXPECT_EQ((*v5)[2], (mount::Mount{"erofs", blob("1"), "", {"ro", "loop"}}));
  HB_ASSERT_OK((*off)->Close());
}

// With the immutable option the committed blob carries the flag; Remove
// clears it and deletes the snapshot.
TEST(ErofsProtectionTest, Immutable) {
  testutil::TempDir tmp("erofs-sn");
  auto sn = NewSnapshotter(tmp.File("root"), {WithImmutable()});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  CommitChain(**sn, 1, tmp.path());
  std::string blob = (*sn)->SnapshotDir("1") + "/layer.erofs";
  // The temporary directory must stay removable whatever fails below.
  struct Unpin {
    // Declared after tmp, so its destructor runs before the temporary directory is deleted. The
    // result is ignored because on success Remove has already deleted the blob.
    std::string path;
    ~Unpin() { (void)SetImmutable(path, false); }
  } unpin{blob};
  process::Cmd cmd;
  cmd.args = {"lsattr", blob};
  cmd.env = process::EnvironWith({});
  auto out = process::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // lsattr prints the flags, a space and then the path. Cutting at the first space keeps a letter
  // "i" in the path from passing for the flag.
  EXPECT_EQ(out->stdout_data.substr(0, out->stdout_data.find(' ')).find('i') != std::string::npos, true)
      << out->stdout_data;
  // An immutable file cannot be unlinked, even by root, so Remove has to clear the flag before it
  // deletes the snapshot.
  EXPECT_NE(::unlink(blob.c_str()), 0);
  HB_ASSERT_OK((*sn)->Remove(Context::Background(), "l1"));
  EXPECT_FALSE(Exists((*sn)->SnapshotDir("1")));
  HB_ASSERT_OK((*sn)->Close());
}

TEST(ErofsConstructionTest, Protection) {
  testutil::TempDir tmp("erofs-sn");
  // Presumes a temporary directory on a file system that refuses fs-verity. Only the start of the
  // message is compared, as the rest is the system's own error.
  auto fsv = NewSnapshotter(tmp.File("r"), {WithFsverity()});
  ASSERT_FALSE(fsv.has_value());
  EXPECT_EQ(fsv.error().Text().rfind("failed to check fsverity support on \"" + tmp.File("r") +
                                         "\": enable fsverity failed: ",
                                     0),
            0u)
      << fsv.error().Text();
  // The cases also fix the order of the checks. The first conflicts in two ways, and fs-verity is
  // reported, ahead of the support check that failed above. The third has two bad paths, and the
  // first of them, "rel", is named.
  struct Case {
    std::vector<Opt> opts;
    std::string err;
  } cases[] = {
      {{WithLayerContentCaches({"/c"}), WithFsverity(), WithImmutable()},
       "enable_fsverity is incompatible with layer_content_caches; use dm-verity for cache integrity"},
      {{WithLayerContentCaches({"/c"}), WithImmutable()}, "set_immutable is incompatible with layer_content_caches"},
      {{WithLayerContentCaches({"/c", "rel", ""})}, "layer_content_caches \"rel\" must be an absolute path"},
      {{WithLayerContentCaches({"/c", ""})}, "layer_content_caches \"\" must be an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = NewSnapshotter(tmp.File("r"), c.opts);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // A cache directory that does not exist is accepted: construction insists on an absolute path,
  // not on the directory being there.
  auto missing = NewSnapshotter(tmp.File("r"), {WithLayerContentCaches({"/nonexistent/cache"})});
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  HB_ASSERT_OK((*missing)->Close());
}

// Two caches, the first unreadable for the blob's path (a symbolic-link
// loop): the second serves the layer without any conversion or write to the
// cached file, the commit records it and children mount it as their lower
// layer.
TEST(ErofsCacheTest, ServedFromSecondCache) {
  testutil::TempDir tmp("erofs-sn");
  std::string c1 = tmp.File("c1"), c2 = tmp.File("c2");
  ASSERT_EQ(::mkdir(c1.c_str(), 0755), 0);
  // The link points to itself, so any path through it gives a loop error instead of "not found".
  // The lookup must count that as an error and still go on to the next cache.
  ASSERT_EQ(::symlink("sha256", (c1 + "/sha256").c_str()), 0);
  // 2 + 62 characters make the 64 hex digits of a SHA-256 digest. It is made up and not computed
  // from the blob, which is found through the path built from it.
  const std::string hex = "ab" + std::string(62, '0');
  const std::string diff_id = "sha256:" + hex;
  std::string cached = erofsutils::CacheBlobPath(c2, diff_id);
  std::filesystem::create_directories(std::filesystem::path(cached).parent_path());
  ASSERT_EQ(::mkdir(tmp.File("src").c_str(), 0755), 0);
  WriteFile(tmp.File("src/cached"), "from the cache\n");
  Context ctx = Context::Background();
  HB_ASSERT_OK(erofsutils::ConvertErofs(ctx, cached, tmp.File("src"), {}));
  // The content and the stat result are kept to show at the end that using the layer did not touch
  // the cached file.
  const std::string before = ReadFile(cached);
  struct stat st0 {};
  ASSERT_EQ(::stat(cached.c_str(), &st0), 0);

  auto sn = NewSnapshotter(tmp.File("root"), {WithLayerContentCaches({c1, c2}), WithDmverityMode("off")});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  // Any conversion from here on would fail.
  WriteFile(tmp.File("fail-mkfs"), "#!/bin/sh\nexit 9\n");
  ASSERT_EQ(::chmod(tmp.File("fail-mkfs").c_str(), 0755), 0);
  // Set only now, because the ConvertErofs call that filled the cache needed the real program.
  erofsutils::detail::ScopedMkfsProgram no_mkfs(tmp.File("fail-mkfs"));

  const std::string before_metrics = metrics::Default().Gather();
  // The two labels mark this as the unpacking of a known layer, which is what makes Prepare
  // consult the caches.
  auto labels = snapshots::WithLabels({{snapshots::kLabelDiffID, diff_id}, {snapshots::kLabelSnapshotRef, "chain"}});
  auto m = (*sn)->Prepare(ctx, "extract", "", {labels});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // The cached file itself is mounted read-only: the layer is already complete, so no writable
  // directory is offered.
  EXPECT_EQ(*m, (MountList{{"erofs", cached, "", {"ro", "loop"}}}));
  HB_ASSERT_OK((*sn)->Commit(ctx, "chain", "extract"));
  auto info = (*sn)->Stat(ctx, "chain");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Labels.at(kLabelBlobSource), "cache");
  EXPECT_EQ(info->Labels.at(kLabelBlobRef), cached);
  auto usage = (*sn)->Usage(ctx, "chain");
  ASSERT_TRUE(usage.has_value());
  // st_blocks counts units of 512 bytes whatever the file system's block size, so usage is the
  // space allocated, not the file length.
  EXPECT_EQ(usage->Size, st0.st_blocks * 512);
  // The snapshot refers to the cached file through its label, and no copy is placed in its own
  // directory.
  EXPECT_FALSE(Exists((*sn)->SnapshotDir("1") + "/layer.erofs"));

  // A plain Prepare over it, without the layer labels, is writable.
  auto child = (*sn)->Prepare(ctx, "rw", "chain");
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_EQ(child->size(), 2u);
  EXPECT_EQ((*child)[0], (mount::Mount{"erofs", cached, "", {"ro", "loop"}}));
  ASSERT_EQ(::mkdir(tmp.File("view").c_str(), 0755), 0);
  {
    // The new file goes to the child's own upper directory, while the cached blob serves as the
    // read-only lower layer.
    Activation act(*child, tmp.path(), tmp.File("view"));
    EXPECT_EQ(ReadFile(tmp.File("view/cached")), "from the cache\n");
    WriteFile(tmp.File("view/new"), "n");
  }
  EXPECT_EQ(ReadFile(cached), before);
  struct stat st1 {};
  ASSERT_EQ(::stat(cached.c_str(), &st1), 0);
  // The modification time would also reveal a rewrite with identical bytes, which comparing the
  // content cannot.
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);

  const std::string text = metrics::Default().Gather();
  // The cache label is the position in the configured list and the directory's base name. A total
  // of 1 presumes that no earlier test has hit a cache while using the same registry.
  EXPECT_NE(text.find("hullbay_erofs_layer_cache_hits_total{cache=\"1:c2\"} 1"), std::string::npos) << text;
  // The same Prepare accounts for this error in cache 0 and the hit in cache 1, and the lookup as
  // a whole counts as a hit.
  EXPECT_NE(text.find("hullbay_erofs_layer_cache_errors_total{reason=\"unreadable\",cache=\"0:c1\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("hullbay_erofs_layer_cache_lookups_total{result=\"hit\"} 1"), std::string::npos) << text;
  // This counter adds the file length, st_size, unlike Usage above, which reports allocated
  // blocks.
  EXPECT_NE(text.find("hullbay_erofs_layer_cache_hit_bytes_total " + std::to_string(st0.st_size)), std::string::npos)
      << text;
  HB_ASSERT_OK((*sn)->Close());
}

// Commit empties the upper directory at once and removes the converted
// tree behind it; a tree a crash left half removed goes at the next start.
TEST_F(ErofsSnapshotterTest, CommitEmptiesTheUpperDirectory) {
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  const std::string fs = Dir("1") + "/fs";
  // An unusual owner shows that the emptied directory keeps the ownership of the original, which
  // later snapshots take over from their parent.
  ASSERT_EQ(::chown(fs.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::mkdir((fs + "/d").c_str(), 0755), 0);
  WriteFile(fs + "/d/f", "data");
  HB_ASSERT_OK(sn_->Commit(ctx_, "l1", "a"));
  struct stat st {};
  ASSERT_EQ(::stat(fs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_TRUE(std::filesystem::is_empty(fs));
  // The old tree may still be there when Commit returns, so this polls for up to 500 times 10 ms,
  // 5 seconds in all.
  for (int i = 0; i < 500 && Exists(fs + ".removing"); ++i) ::usleep(10000);
  EXPECT_FALSE(Exists(fs + ".removing"));

  ASSERT_EQ(::mkdir((fs + ".removing").c_str(), 0755), 0);
  WriteFile(fs + ".removing/left", "x");
  HB_ASSERT_OK(sn_->Close());
  auto again = NewSnapshotter(tmp_.File("root"), {WithDmverityMode("off")});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The fixture takes over the new instance, so TearDown closes that one and not the one already
  // closed.
  sn_ = *again;
  // There is no polling here: leftovers must be gone by the time NewSnapshotter returns.
  EXPECT_FALSE(Exists(fs + ".removing"));
}

// Chains of 1, 2 and 4 layers in directory and in block mode, every list
// activated through the mount manager (erofs records mounted by the engine
// over loop devices, "mkfs/ext4" images made by the manager): each layer is
// written through its activation, and a view of the top shows exactly the
// files of the chain.
TEST(ErofsManagerTest, ChainsThroughTheMountManager) {
  struct Case {
    // Used in the trace message only. The size selects the mode: 0 adds no option and leaves
    // directory mode, any other size switches to block mode.
    const char* mode;
    int64_t size;
    int layers;
  };
  for (const auto& c : std::vector<Case>{{"directory", 0, 1}, {"directory", 0, 2}, {"directory", 0, 4},
                                         {"block", 64 << 20, 1}, {"block", 64 << 20, 2}, {"block", 64 << 20, 4}}) {
    SCOPED_TRACE(fmt::format("{} mode, {} layers", c.mode, c.layers));
    mount::manager::testing::ScratchDir tmp;
    std::vector<Opt> opts = {WithDmverityMode("off")};
    if (c.size > 0) opts.push_back(WithDefaultSize(c.size));
    auto sn = NewSnapshotter(tmp.File("root"), opts);
    ASSERT_TRUE(sn.has_value()) << sn.error().Text();
    ASSERT_EQ(::mkdir(tmp.File("mgr").c_str(), 0700), 0);
    // The blobs, images and upper directories named in the lists lie under the snapshotter's root,
    // so the manager is told to allow that path.
    auto mgr = mount::manager::testing::OpenManager(tmp.File("mgr"), {mount::manager::WithAllowedRoot(tmp.File("root"))});
    ASSERT_NE(mgr, nullptr);
    const Context ctx = mount::manager::testing::NS();
    // Activates `mounts` as one bind mount at `target` for the scope of `fn`.
    auto with_activation = [&](const std::string& name, const MountList& mounts, const std::string& target,
                               const std::function<void()>& fn) {
      auto info = mgr->Activate(ctx, name, mounts, {mount::WithTemporary()});
      ASSERT_TRUE(info.has_value()) << info.error().Text();
      // The manager performs the earlier entries itself and hands back one final mount for the
      // caller to make at the target.
      ASSERT_EQ(info->System.size(), 1u);
      ::mkdir(target.c_str(), 0755);
      HB_ASSERT_OK(info->System[0].MountTo(target));
      fn();
      // The target is unmounted first because it rests on the mounts that Deactivate takes down.
      // These checks are not fatal, so the second step runs even if the first fails.
      HB_EXPECT_OK(mount::UnmountAll(target, 0));
      HB_EXPECT_OK(mgr->Deactivate(ctx, name));
    };
    std::string parent;
    for (int i = 1; i <= c.layers; ++i) {
      std::string key = "a" + std::to_string(i), name = "l" + std::to_string(i);
      auto m = (*sn)->Prepare(ctx, key, parent);
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      with_activation(key, *m, tmp.File("w"), [&] {
        // The writable activation must already show the layers below: with i = 3 it reads "l1"
        // from f1 and "l2" from f2. For the first layer the loop does nothing.
        for (int j = 1; j < i; ++j) EXPECT_EQ(ReadFile(tmp.File("w/f" + std::to_string(j))), "l" + std::to_string(j));
        WriteFile(tmp.File("w/f" + std::to_string(i)), name);
      });
      // By now the activation is undone, so the commit works on a layer that is no longer mounted.
      HB_ASSERT_OK((*sn)->Commit(ctx, name, key));
      EXPECT_TRUE(Exists((*sn)->LayerBlobPath(std::to_string(i))));
      parent = name;
    }
    auto view = (*sn)->View(ctx, "top", parent);
    ASSERT_TRUE(view.has_value()) << view.error().Text();
    with_activation("top", *view, tmp.File("v"), [&] {
      std::vector<std::string> names;
      // The whole listing is compared, not just the expected names, so a stray entry such as
      // ext4's lost+found would be noticed.
      for (const auto& e : std::filesystem::directory_iterator(tmp.File("v"))) {
        names.push_back(e.path().filename().string());
      }
      // Directory iteration has no fixed order. Sorting by text matches the numeric order as long
      // as the chain has fewer than ten layers.
      std::sort(names.begin(), names.end());
      std::vector<std::string> want;
      for (int j = 1; j <= c.layers; ++j) want.push_back("f" + std::to_string(j));
      EXPECT_EQ(names, want);
      for (int j = 1; j <= c.layers; ++j) EXPECT_EQ(ReadFile(tmp.File("v/f" + std::to_string(j))), "l" + std::to_string(j));
    });
    HB_ASSERT_OK((*sn)->Close());
  }
}

// Mode "on" with a kernel that has the verity target (the probe pointed at
// a path that exists): a cached blob must carry its metadata, and then the
// lists carry the dm-verity option.
TEST(ErofsCacheTest, VerityModeOnNeedsTheMetadata) {
  testutil::TempDir tmp("erofs-sn");
  // With the probe satisfied, mode "on" can be constructed on any kernel. The test compares lists
  // only and mounts nothing, so the verity target is not needed.
  verity::dm::ScopedModuleProbePath probe(tmp.path());
  std::string cache = tmp.File("cache");
  const std::string diff_id = "sha256:" + std::string(64, 'c');
  std::string cached = erofsutils::CacheBlobPath(cache, diff_id);
  std::filesystem::create_directories(std::filesystem::path(cached).parent_path());
  ASSERT_EQ(::mkdir(tmp.File("src").c_str(), 0755), 0);
  WriteFile(tmp.File("src/f"), "f");
  Context ctx = Context::Background();
  HB_ASSERT_OK(erofsutils::ConvertErofs(ctx, cached, tmp.File("src"), {}));

  // Construction succeeds although the cached blob has no metadata yet: the gap shows when a
  // Prepare wants to use the blob.
  auto sn = NewSnapshotter(tmp.File("root"), {WithLayerContentCaches({cache}), WithDmverityMode("on")});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  auto labels = snapshots::WithLabels({{snapshots::kLabelDiffID, diff_id}, {snapshots::kLabelSnapshotRef, "c"}});
  auto m = (*sn)->Prepare(ctx, "extract", "", {labels});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            fmt::format("dm-verity mode is 'on' but the layer content cache entry \"{}\" has no .dmverity metadata: "
                        "stat {}.dmverity: no such file or directory",
                        cached, cached));
  // Writes the ".dmverity" file beside the cached blob, whose path the option below then names.
  HB_ASSERT_OK(dmverity::FormatLayer(ctx, cached, nullptr));
  // The same key is accepted again, so the refused Prepare left no snapshot behind.
  m = (*sn)->Prepare(ctx, "extract", "", {labels});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, (MountList{{"erofs", cached, "", {"ro", "loop", "X-hullbay.dmverity=" + cached + ".dmverity"}}}));
  HB_ASSERT_OK((*sn)->Close());
}

// A process killed after the conversion and before the commit transaction:
// the next Commit records the layer already there without converting again.
TEST(ErofsCrashTest, KilledAfterConversion) {
  testutil::TempDir tmp("erofs-crash");
  const std::string root = tmp.File("root");
  Context ctx = Context::Background();
  {
    // Leaves an active snapshot with one file and closes the root, so that the child process can
    // open it and do the commit.
    auto sn = NewSnapshotter(root, {WithDmverityMode("off")});
    ASSERT_TRUE(sn.has_value()) << sn.error().Text();
    ASSERT_TRUE((*sn)->Prepare(ctx, "active", "").has_value());
    WriteFile((*sn)->UpperPath("1") + "/data", "converted once\n");
    HB_ASSERT_OK((*sn)->Close());
  }
  // The child commits through a mkfs.erofs that kills it once the image is
  // written.
  WriteFile(tmp.File("killing-mkfs"), "#!/bin/sh\n/usr/bin/mkfs.erofs \"$@\" && kill -9 $PPID\nexit 1\n");
  // In the script $PPID is the process that started it, here the child running the commit. It is
  // killed only if the real mkfs.erofs succeeded, so a finished image is left behind. Otherwise
  // the script exits with 1.
  ASSERT_EQ(::chmod(tmp.File("killing-mkfs").c_str(), 0755), 0);
  char self[4096];
  // readlink does not terminate the string, so one byte is held back for the terminator added
  // below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  process::Cmd cmd;
  // The test binary runs itself again with a filter that selects just the child's part.
  cmd.args = {self, "--gtest_filter=ErofsCrashTest.CommitChild"};
  // The first two variables tell CommitChild which root to open and which program to convert with.
  // The first one also keeps that test from being skipped.
  cmd.env = {"HULLBAY_EROFS_COMMIT_CHILD=" + root, "HULLBAY_EROFS_MKFS=" + tmp.File("killing-mkfs"),
             "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // If this process dies first, the kernel kills the child too, so it cannot linger.
  cmd.pdeathsig = SIGKILL;
  auto child = process::Process::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto st = (*child)->WaitStatus(ctx);
  ASSERT_TRUE(st.has_value());
  // Ending by this signal shows that the script got as far as the kill. A commit that returned
  // would have led to a normal exit.
  EXPECT_EQ(st->signal, SIGKILL);

  auto sn = NewSnapshotter(root, {WithDmverityMode("off")});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  // The kill came before the commit transaction, so the record is still active although the blob
  // is already in the directory.
  EXPECT_EQ((*sn)->Stat(ctx, "active")->Kind, snapshots::Kind::kActive);
  EXPECT_TRUE(Exists((*sn)->LayerBlobPath("1")));
  // Any run of mkfs.erofs from here on is counted.
  WriteFile(tmp.File("counting-mkfs"), "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\nexec /usr/bin/mkfs.erofs \"$@\"\n");
  ASSERT_EQ(::chmod(tmp.File("counting-mkfs").c_str(), 0755), 0);
  // The program appends a line to a file "runs" beside itself and then becomes the real
  // mkfs.erofs. If that file is missing after the commit, no conversion was started.
  erofsutils::detail::ScopedMkfsProgram counting(tmp.File("counting-mkfs"));
  HB_ASSERT_OK((*sn)->Commit(ctx, "layer", "active"));
  EXPECT_FALSE(Exists(tmp.File("runs")));
  EXPECT_EQ((*sn)->Stat(ctx, "layer")->Kind, snapshots::Kind::kCommitted);
  auto view = (*sn)->View(ctx, "view", "layer");
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  ASSERT_EQ(::mkdir(tmp.File("v").c_str(), 0755), 0);
  {
    Activation act(*view, tmp.path(), tmp.File("v"));
    // The content comes from the image written before the kill, which shows that the image was
    // complete.
    EXPECT_EQ(ReadFile(tmp.File("v/data")), "converted once\n");
  }

  // A "new-" directory of a Prepare that died survives Remove; a directory
  // no record owns goes.
  std::string pending = (*sn)->SnapshotsDir() + "/new-dead01";
  std::string orphan = (*sn)->SnapshotsDir() + "/77";
  ASSERT_EQ(::mkdir(pending.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(orphan.c_str(), 0700), 0);
  // A snapshot that exists is removed here because removing an unknown key would skip the
  // clean-up.
  HB_ASSERT_OK((*sn)->Remove(ctx, "view"));
  EXPECT_TRUE(Exists(pending));
  EXPECT_FALSE(Exists(orphan));
  HB_ASSERT_OK((*sn)->Close());
}

// The child's part of KilledAfterConversion.
TEST(ErofsCrashTest, CommitChild) {
  const char* root = ::getenv("HULLBAY_EROFS_COMMIT_CHILD");
  // In an ordinary run of the whole binary the variable is unset and the test is skipped, as it
  // makes sense only with a prepared root.
  if (root == nullptr) GTEST_SKIP() << "runs as the child of KilledAfterConversion";
  erofsutils::detail::ScopedMkfsProgram killing(::getenv("HULLBAY_EROFS_MKFS"));
  auto sn = NewSnapshotter(root, {WithDmverityMode("off")});
  ASSERT_TRUE(sn.has_value());
  (void)(*sn)->Commit(Context::Background(), "layer", "active");
  // Reached only if Commit returns. The child then exits normally, and the parent's signal check
  // fails as well.
  ADD_FAILURE() << "not killed";
}

}  // namespace
}  // namespace hullbay::erofs
