/*
 * Tests the overlay snapshotter against scratch ext4 and tmpfs roots, checking the mounts it
 * returns, the directories on disk and the records in its store. The fixture owns the filesystem
 * and the current snapshotter; reopening on the same root keeps the snapshots, so a test can
 * change options midway. Many expectations name directories by ID, which works because a fresh
 * store issues 1, 2, 3 and so on in order of creation, so adding or moving a create shifts the
 * numbers after it. The kill test runs this same binary again as a child, and the two meet through
 * an environment variable and a line on stdout.
 */
#include "plugins/snapshots/overlay/overlay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/mount/mount.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "plugins/snapshots/overlay/overlayutils/check.h"

namespace hullbay::overlay {
namespace {

using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;
using testutil::ScratchFS;
using Labels = std::map<std::string, std::string>;

// The parameter file exists only while the overlay module is present and knows "index", so the
// expected options follow the kernel the tests run on.
bool IndexParamExists() {
  struct stat st {};
  return ::stat("/sys/module/overlay/parameters/index", &st) == 0;
}

// The options expected at the end of an overlay mount when the caller configured none of them.
// Empty on a kernel without the "index" parameter.
std::vector<std::string> Tail() {
  std::vector<std::string> t;
  if (IndexParamExists()) t.push_back("index=off");
  return t;
}

// Appends the lists to a copy of the first, left to right. Order counts, since the mount options
// are compared as exact vectors: Cat({"x"}, {"y"} as a vector, Tail()) gives x, y and then the
// tail.
template <typename... V>
std::vector<std::string> Cat(std::vector<std::string> a, const V&... rest) {
  (a.insert(a.end(), rest.begin(), rest.end()), ...);
  return a;
}

// Replaces the content of an existing file. The stream is a temporary, so it is flushed and closed
// before the next statement runs and the data is visible to a commit or usage walk that follows.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path) << data;
}

// A file that can't be opened reads as "", so comparing with non-empty text also proves that the
// file is there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the set-ID and sticky bits besides the permissions, so a mode such as 01751 compares
// whole. A failed lstat records a test failure and yields 0.
mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Uses lstat, so for a symlink it is the link's own owner. A failed lstat records a failure and
// returns {0, 0}, which on its own looks like root.
std::pair<uid_t, gid_t> Owner(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid};
}

// Doesn't follow symlinks, so a dangling link counts as existing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A mount point that is unmounted when it goes.
class Mounted {
 public:
  // The result of mkdir is ignored because tests mount on the same target several times, and the
  // directory is there from the second time on.
  Mounted(const MountList& ms, const std::string& target) : target_(target) {
    ::mkdir(target.c_str(), 0755);
    auto r = mount::All(ms, target);
    ok_ = r.has_value();
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a successful mount.
    EXPECT_TRUE(ok_) << r.error().Text();
  }
  // Unmounts only what was mounted. Tests put the object in an inner block so that the unmount
  // comes before the commit of the snapshot and before the temporary directory holding the target
  // goes.
  ~Mounted() {
    if (ok_) {
      EXPECT_TRUE(mount::UnmountAll(target_, 0).has_value());
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

// The parameter selects the filesystem type under the root. A new fixture, and so an empty store
// with IDs starting at 1, is made for each test.
class OverlayTest : public ::testing::TestWithParam<ScratchFS::Type> {
 protected:
  void SetUp() override {
    fs_ = std::make_unique<ScratchFS>(GetParam(), 128);
    root_ = fs_->File("root");
  }
  // Closes the store while the filesystem below it still exists; fs_ is released only when the
  // fixture is destroyed.
  void TearDown() override {
    if (sn_) (void)sn_->Close();
  }
  // Opens the root, closing the previous snapshotter first so that two never hold the same store.
  // Records and directories survive, which lets a test look at old snapshots under new options. On
  // failure it records the error and leaves sn_ null.
  std::shared_ptr<Snapshotter> Open(std::vector<Opt> opts = {}) {
    if (sn_) (void)sn_->Close();
    auto sn = NewSnapshotter(root_, std::move(opts));
    EXPECT_TRUE(sn.has_value()) << sn.error().Text();
    sn_ = sn ? *sn : nullptr;
    return sn_;
  }
  std::string Fs(const std::string& id) const { return root_ + "/snapshots/" + id + "/fs"; }
  std::string Dir(const std::string& id) const { return root_ + "/snapshots/" + id; }
  // Commits a chain of `n` layers l1..ln, each holding the file "f<i>".
  void Chain(int n) {
    // Needs a store that has issued no IDs yet: layer i is written to directory i. For n = 2 it
    // prepares "a1" without a parent as ID 1 and commits it as "l1", then "a2" on "l1" as ID 2,
    // committed as "l2".
    std::string parent;
    for (int i = 1; i <= n; ++i) {
      std::string key = "a" + std::to_string(i), name = "l" + std::to_string(i);
      ASSERT_TRUE(sn_->Prepare(ctx_, key, parent).has_value());
      WriteFile(Fs(std::to_string(i)) + "/f" + std::to_string(i), name);
      HB_ASSERT_OK(sn_->Commit(ctx_, name, key));
      parent = name;
    }
  }
  std::vector<std::string> SnapshotDirNames() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/snapshots")) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order. The sort is by text, so "10" would come before
    // "2".
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before sn_, so it is destroyed after it: members go in reverse order and the
  // snapshotter's files lie on this filesystem.
  std::unique_ptr<ScratchFS> fs_;
  std::string root_;
  std::shared_ptr<Snapshotter> sn_;
  Context ctx_;
};

TEST_P(OverlayTest, LayoutAndBindMounts) {
  Open();
  // Outside a user namespace "userxattr" is never added.
  EXPECT_EQ(sn_->Options(), Tail());
  EXPECT_EQ(Mode(root_), 0700u);
  EXPECT_EQ(Mode(root_ + "/snapshots"), 0700u);

  // With this umask a plain mkdir of 0755 or 0711 would give 0700, so the checks below prove that
  // the modes don't depend on the umask. It is process-wide and is put back before the first
  // assertion that could leave the test.
  mode_t old = ::umask(0077);
  auto m = sn_->Prepare(ctx_, "active", "");
  ::umask(old);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // Without a parent there is nothing to stack, so the mount is a writable bind of the snapshot's
  // own layer.
  EXPECT_EQ(*m, (MountList{{"bind", Fs("1"), "", {"rw", "rbind"}}}));
  EXPECT_EQ(Mode(Dir("1")), 0700u);
  EXPECT_EQ(Mode(Fs("1")), 0755u);
  EXPECT_EQ(Mode(Dir("1") + "/work"), 0711u);
  EXPECT_EQ(Mode(root_ + "/metadata.db"), 0600u);
  HB_ASSERT_OK(sn_->Commit(ctx_, "base", "active"));

  m = sn_->View(ctx_, "view", "base");
  ASSERT_TRUE(m.has_value());
  // A view over a single layer binds the parent's directory 1 read-only. Its own directory 2 is
  // still made, but stays empty and gets no "work", as nothing is written through a view.
  EXPECT_EQ(*m, (MountList{{"bind", Fs("1"), "", {"ro", "rbind"}}}));
  EXPECT_TRUE(Exists(Fs("2")));
  EXPECT_TRUE(std::filesystem::is_empty(Fs("2")));
  EXPECT_FALSE(Exists(Dir("2") + "/work"));
  auto again = sn_->Mounts(ctx_, "view");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);

  // A view without a parent has no layer to show, so it binds its own empty directory, here ID 3.
  m = sn_->View(ctx_, "empty-view", "");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (MountList{{"bind", Fs("3"), "", {"ro", "rbind"}}}));

  // A committed snapshot can only be reached through a child, so asking for its mounts is a failed
  // precondition and not a missing key.
  auto committed = sn_->Mounts(ctx_, "base");
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(committed.error()));
  EXPECT_EQ(committed.error().Text(), "failed to get active mount: requested snapshot base not active or view: failed precondition");
  HB_EXPECT_OK(sn_->Remove(ctx_, "view"));
}

TEST_P(OverlayTest, OverlayMountOptions) {
  Open({WithMountOptions({"noatime", "metacopy=off"})});
  // Uses IDs 1 to 3, so the view below is 4 and the active snapshot 5.
  Chain(3);
  auto view = sn_->View(ctx_, "v", "l3");
  ASSERT_TRUE(view.has_value());
  // The nearest layer comes first in "lowerdir", because overlayfs looks from left to right and l3
  // must hide l2 and l1. A view has neither "upperdir" nor "workdir".
  EXPECT_EQ(*view, (MountList{{"overlay", "overlay", "",
                               Cat({"lowerdir=" + Fs("3") + ":" + Fs("2") + ":" + Fs("1"), "noatime", "metacopy=off"},
                                   Tail())}}));
  auto active = sn_->Prepare(ctx_, "p", "l3");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, (MountList{{"overlay", "overlay", "",
                                 Cat({"workdir=" + Dir("5") + "/work", "upperdir=" + Fs("5"),
                                      "lowerdir=" + Fs("3") + ":" + Fs("2") + ":" + Fs("1"), "noatime", "metacopy=off"},
                                     Tail())}}));
  // Configured options are never added to bind mounts.
  auto bind = sn_->Prepare(ctx_, "b", "");
  ASSERT_TRUE(bind.has_value());
  EXPECT_EQ((*bind)[0].Options, (std::vector<std::string>{"rw", "rbind"}));
}

TEST(OverlayOptions, ExplicitOptionsSuppressAutomaticOnes) {
  EXPECT_TRUE(HasOption({"index=on"}, "index"));
  EXPECT_TRUE(HasOption({"userxattr"}, "userxattr"));
  // The name must match whole: "indexes" only starts with it and "xindex" only ends with it.
  EXPECT_FALSE(HasOption({"indexes=1", "xindex"}, "index"));
  // The text before the first "=" is empty here, so the entry names no option "index".
  EXPECT_FALSE(HasOption({"=index"}, "index"));
  EXPECT_TRUE(HasOption({"a=b=c"}, "a"));
  testutil::TempDir dir;
  auto sn = NewSnapshotter(dir.File("root"), {WithMountOptions({"index=on", "userxattr"})});
  ASSERT_TRUE(sn.has_value());
  // The list comes back exactly as given: no "index=off" contradicts the caller's "index=on", and
  // "userxattr" is not repeated.
  EXPECT_EQ((*sn)->Options(), (std::vector<std::string>{"index=on", "userxattr"}));
  (void)(*sn)->Close();
}

TEST_P(OverlayTest, RemapAndOwners) {
  Open({WithRemapIDs()});
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  // Changes the layer itself before the commit, so the child has an owner other than root to take
  // over.
  ASSERT_EQ(::chown(Fs("1").c_str(), 1000, 1000), 0);
  HB_ASSERT_OK(sn_->Commit(ctx_, "base", "a"));

  // The parent's owner is taken over.
  ASSERT_TRUE(sn_->Prepare(ctx_, "child", "base").has_value());
  EXPECT_EQ(Owner(Fs("2")), (std::pair<uid_t, gid_t>{1000, 1000}));

  // Labels win over the parent; the maps come first in every mount.
  snapshots::Opts both = {snapshots::WithLabels(
      {{snapshots::kLabelUIDMapping, "0:100000:65536"}, {snapshots::kLabelGIDMapping, "0:100000:65536"}})};
  // The mapping reads container ID, host ID, length: container root 0 becomes host 100000. That
  // beats the parent's owner 1000.
  auto m = sn_->Prepare(ctx_, "mapped", "base", both);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Owner(Fs("3")), (std::pair<uid_t, gid_t>{100000, 100000}));
  EXPECT_EQ((*m)[0].Options[0], "uidmap=0:100000:65536");
  EXPECT_EQ((*m)[0].Options[1], "gidmap=0:100000:65536");
  EXPECT_EQ((*m)[0].Options[2], "workdir=" + Dir("3") + "/work");
  auto bind = sn_->View(ctx_, "mapped-view", "base", both);
  ASSERT_TRUE(bind.has_value());
  EXPECT_EQ(*bind, (MountList{{"bind", Fs("1"), "", {"uidmap=0:100000:65536", "gidmap=0:100000:65536", "ro", "rbind"}}}));

  // With only one label the other half stays 0, since there is no parent to take it from, and only
  // the one map appears in the mount.
  auto uid_only = sn_->Prepare(ctx_, "uid-only", "", {snapshots::WithLabels({{snapshots::kLabelUIDMapping, "0:100000:65536"}})});
  ASSERT_TRUE(uid_only.has_value());
  EXPECT_EQ(Owner(Fs("5")), (std::pair<uid_t, gid_t>{100000, 0}));
  EXPECT_EQ((*uid_only)[0].Options, (std::vector<std::string>{"uidmap=0:100000:65536", "rw", "rbind"}));
  auto gid_only = sn_->Prepare(ctx_, "gid-only", "", {snapshots::WithLabels({{snapshots::kLabelGIDMapping, "0:5:1"}})});
  ASSERT_TRUE(gid_only.has_value());
  EXPECT_EQ((*gid_only)[0].Options, (std::vector<std::string>{"gidmap=0:5:1", "rw", "rbind"}));

  // A label that does not parse fails the creation and leaves nothing.
  auto bad = sn_->Prepare(ctx_, "bad", "", {snapshots::WithLabels({{snapshots::kLabelUIDMapping, "0:1"}})});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "failed to unmarshal snapshot ID mapped labels: input value 0:1 unparsable: unexpected EOF");
  // This label parses, but covers container ID 1 alone. Root, ID 0, has no host ID, so the
  // creation fails at a later step than the one above.
  auto unmapped = sn_->Prepare(ctx_, "bad2", "", {snapshots::WithLabels({{snapshots::kLabelUIDMapping, "1:1:1"}})});
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().Text(), "failed to find root pair: container ID 0 cannot be mapped to a host ID");
  EXPECT_TRUE(sn_->Stat(ctx_, "gid-only").has_value());
  EXPECT_TRUE(faultset::IsNotFound(sn_->Stat(ctx_, "bad").error()));
  // Six creations succeeded: a, child, mapped, mapped-view, uid-only and gid-only. The two
  // failures added no directory, not even a temporary "new-" one.
  EXPECT_EQ(SnapshotDirNames(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

  // Without remapping, labels still pick the owner but mounts carry no maps.
  Open();
  auto plain = sn_->Prepare(ctx_, "plain", "base", both);
  ASSERT_TRUE(plain.has_value());
  // (IDs of the failed creations were never issued: their transactions
  // rolled back.)
  EXPECT_EQ((*plain)[0].Options[0], "workdir=" + Dir("7") + "/work");
  EXPECT_EQ(Owner(Fs("7")), (std::pair<uid_t, gid_t>{100000, 100000}));
}

// A new snapshot's upper directory, the merged root, takes its parent's
// mode (a layer's "./" entry gave it): a first snapshot keeps 0755.
TEST_P(OverlayTest, ChildrenKeepTheParentsRootMode) {
  Open();
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  EXPECT_EQ(Mode(Fs("1")), 0755u);
  ASSERT_EQ(::chmod(Fs("1").c_str(), 0555), 0);
  HB_ASSERT_OK(sn_->Commit(ctx_, "base", "a"));
  ASSERT_TRUE(sn_->Prepare(ctx_, "child", "base").has_value());
  EXPECT_EQ(Mode(Fs("2")), 0555u);
  // A second generation with another mode shows that the direct parent counts and not the base,
  // and that the sticky bit is carried along.
  ASSERT_EQ(::chmod(Fs("2").c_str(), 01751), 0);
  HB_ASSERT_OK(sn_->Commit(ctx_, "top", "child"));
  ASSERT_TRUE(sn_->Prepare(ctx_, "container", "top").has_value());
  EXPECT_EQ(Mode(Fs("3")), 01751u);
}

TEST_P(OverlayTest, UsageStatUpdateWalk) {
  Open({WithUpperdirLabel()});
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "", {snapshots::WithLabels({{"x", "1"}})}).has_value());
  WriteFile(Fs("1") + "/data", std::string(10000, 'x'));
  auto u = sn_->Usage(ctx_, "a");
  ASSERT_TRUE(u.has_value());
  // The layer's root directory and the file "data".
  EXPECT_EQ(u->Inodes, 2);
  // Only a lower bound: how much space the directory and the file take depends on the filesystem.
  EXPECT_GE(u->Size, 10000);
  HB_ASSERT_OK(sn_->Commit(ctx_, "c", "a"));
  auto committed = sn_->Usage(ctx_, "c");
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(*committed, *u);
  // The committed value is the one measured at commit: no walk now.
  WriteFile(Fs("1") + "/later", std::string(50000, 'y'));
  EXPECT_EQ(*sn_->Usage(ctx_, "c"), *u);
  ASSERT_TRUE(sn_->View(ctx_, "v", "c").has_value());
  // Nothing is ever written to a view, and the layers below it are charged to their own snapshots.
  EXPECT_EQ(*sn_->Usage(ctx_, "v"), (snapshots::Usage{0, 0}));

  auto st = sn_->Stat(ctx_, "c");
  ASSERT_TRUE(st.has_value());
  // The label "x" given to Prepare is gone: Commit was called without labels, and the active
  // snapshot's are not carried over.
  EXPECT_EQ(st->Labels, (Labels{{snapshots::kLabelOverlayUpperdir, Fs("1")}}));
  auto up = sn_->Update(ctx_, Info{.Name = "c", .Labels = {{"y", "2"}}});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->Labels, (Labels{{"y", "2"}, {snapshots::kLabelOverlayUpperdir, Fs("1")}}));
  std::vector<std::string> seen;
  HB_ASSERT_OK(sn_->Walk(ctx_, [&](const Context&, const Info& i) -> Result<void> {
    seen.push_back(i.Name + "=" + i.Labels.at(snapshots::kLabelOverlayUpperdir));
    return Ok();
  }));
  // The walk comes in name order, and the label names the snapshot's own layer: 2 for the view,
  // although its mount binds 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"c=" + Fs("1"), "v=" + Fs("2")}));
  seen.clear();
  // The filter asks for the added label and matches nothing, because filters see the stored labels
  // and not those added to the result.
  HB_ASSERT_OK(sn_->Walk(
      ctx_,
      [&](const Context&, const Info& i) -> Result<void> {
        seen.push_back(i.Name);
        return Ok();
      },
      {"labels.\"hullbay.io/snapshot/overlay.upperdir\""}));
  EXPECT_TRUE(seen.empty());
  // The label is never stored.
  Open();
  st = sn_->Stat(ctx_, "c");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Labels, (Labels{{"y", "2"}}));
}

TEST_P(OverlayTest, RemoveAndCleanup) {
  Open({AsynchronousRemove()});
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  ASSERT_TRUE(sn_->Prepare(ctx_, "b", "").has_value());
  HB_ASSERT_OK(sn_->Remove(ctx_, "a"));
  // The record is gone but the directory stays until Cleanup.
  EXPECT_TRUE(Exists(Dir("1")));
  // Three kinds of leftover now exist: directory 1 of the removed snapshot, an unfinished "new-"
  // directory with content and a name that was never an ID. Only 2, still owned by "b", may
  // survive the cleanup.
  ASSERT_EQ(::mkdir((root_ + "/snapshots/new-x").c_str(), 0700), 0);
  WriteFile(root_ + "/snapshots/new-x/junk", "j");
  ASSERT_EQ(::mkdir((root_ + "/snapshots/stray").c_str(), 0700), 0);
  HB_ASSERT_OK(sn_->Cleanup(ctx_));
  EXPECT_EQ(SnapshotDirNames(), (std::vector<std::string>{"2"}));

  auto missing = sn_->Remove(ctx_, "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "failed to remove snapshot a: snapshot a: not found");
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));

  Open();  // synchronous removal
  ASSERT_TRUE(sn_->Prepare(ctx_, "c", "").has_value());
  HB_ASSERT_OK(sn_->Commit(ctx_, "cc", "c"));
  ASSERT_TRUE(sn_->Prepare(ctx_, "d", "cc").has_value());
  // "d" is stacked on "cc", so removing "cc" would take a layer from under it. The removal is
  // refused until "d" has gone.
  auto parent = sn_->Remove(ctx_, "cc");
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(parent.error()));
  HB_ASSERT_OK(sn_->Remove(ctx_, "d"));
  HB_ASSERT_OK(sn_->Remove(ctx_, "cc"));
  EXPECT_EQ(SnapshotDirNames(), (std::vector<std::string>{"2"}));
}

// A removal tidies the snapshots directory of what no snapshot owns; the
// directory of a create still waiting for its transaction is not its to take.
TEST_P(OverlayTest, RemovalsLeaveConcurrentCreatesWhole) {
  Open();  // synchronous removal
  // The threads only count problems, and the main thread asserts after joining them. An ASSERT
  // inside the lambda would leave just that lambda.
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        auto m = sn_->Prepare(ctx_, key, "");
        // The source must exist as soon as Prepare returns, even while the other threads' removals
        // are tidying the same directory. The checks short-circuit, so a failed result is never
        // dereferenced.
        if (!m || m->size() != 1 || !Exists((*m)[0].Source)) broken.fetch_add(1);
        if (!sn_->Remove(ctx_, key)) broken.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_TRUE(SnapshotDirNames().empty());
}

TEST_P(OverlayTest, FailedCreationLeavesNothing) {
  Open();
  // This one active snapshot serves two cases: its key is taken, and it can't be a parent because
  // it is not committed.
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  struct Case {
    std::string key, parent, text;
    faultset::Kind kind;
  } cases[] = {
      {"a", "", "failed to create snapshot: snapshot a: already exists", faultset::Kind::kAlreadyExists},
      {"b", "nope", "failed to create snapshot: missing parent \"nope\" bucket: not found", faultset::Kind::kNotFound},
      {"c", "a", "failed to create snapshot: parent \"a\" is not committed snapshot: invalid argument",
       faultset::Kind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = sn_->Prepare(ctx_, c.key, c.parent);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(faultset::ResolveKind(r.error()), c.kind);
  }
  // Even a creation that fails after building its directory must take it away again.
  EXPECT_EQ(SnapshotDirNames(), (std::vector<std::string>{"1"}));
  auto commit = sn_->Commit(ctx_, "x", "nope");
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().Text(), "snapshot does not exist: not found");
  // A view has a record, so this commit gets past the lookup that stopped "nope" and is refused
  // for its kind.
  ASSERT_TRUE(sn_->View(ctx_, "v", "").has_value());
  commit = sn_->Commit(ctx_, "x", "v");
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().Text(), "failed to commit snapshot v: snapshot \"v\" is not active: failed precondition");
}

// A create killed after renaming its directory into place but before its
// commit leaves "snapshots/<id>" while the ID goes back with the rollback: the
// next create gets that ID and must replace the leftover, not fail on it.
TEST_P(OverlayTest, CreateReplacesWhatAKilledCreateLeft) {
  Open();
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  // Stands in for the killed create: only ID 1 has been issued, so the next create gets 2 and
  // finds this directory in its way.
  ASSERT_EQ(::mkdir(Dir("2").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Fs("2").c_str(), 0755), 0);
  WriteFile(Fs("2") + "/stale", "s");
  auto m = sn_->Prepare(ctx_, "b", "");
  HB_ASSERT_OK(m);
  EXPECT_EQ(SnapshotDirNames(), (std::vector<std::string>{"1", "2"}));
  // The leftover is replaced as a whole. Merging with it would put a stale file into the new
  // layer.
  EXPECT_FALSE(Exists(Fs("2") + "/stale"));
  EXPECT_EQ((*m)[0].Source, Fs("2"));
}

// Real overlay mounts: a base written through its bind mount, two layers
// on top whose last one deletes a file and replaces a directory, and a view
// over the three.
TEST_P(OverlayTest, ChainOnRealMounts) {
  Open();
  testutil::TempDir work;
  std::string mnt = work.File("mnt");

  auto m = sn_->Prepare(ctx_, "base-a", "");
  ASSERT_TRUE(m.has_value());
  {
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    ASSERT_EQ(::mkdir((mnt + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((mnt + "/dir").c_str(), 0755), 0);
    WriteFile(mnt + "/etc/gone", "bye");
    WriteFile(mnt + "/dir/old", "old");
    WriteFile(mnt + "/keep", "base");
  }
  HB_ASSERT_OK(sn_->Commit(ctx_, "base", "base-a"));
  // The bind mount wrote straight into the layer, so the file is there without any mount.
  EXPECT_EQ(ReadFile(Fs("1") + "/keep"), "base");

  m = sn_->Prepare(ctx_, "l2-a", "base");
  ASSERT_TRUE(m.has_value());
  {
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    WriteFile(mnt + "/two", "2");
  }
  HB_ASSERT_OK(sn_->Commit(ctx_, "l2", "l2-a"));

  m = sn_->Prepare(ctx_, "l3-a", "l2");
  ASSERT_TRUE(m.has_value());
  {
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(ReadFile(mnt + "/keep"), "base");
    EXPECT_EQ(ReadFile(mnt + "/two"), "2");
    ASSERT_EQ(::unlink((mnt + "/etc/gone").c_str()), 0);
    // Removing and making the directory anew inside the mount gives a directory that must not
    // merge with the one in the base. That is why the kernel marks it opaque, as checked below.
    HB_ASSERT_OK(sys::RemoveAll(mnt + "/dir"));
    ASSERT_EQ(::mkdir((mnt + "/dir").c_str(), 0755), 0);
    WriteFile(mnt + "/dir/new", "new");
  }
  // Measured after the unmount with nothing written since, so the value Commit stores must be
  // equal.
  auto usage = sn_->Usage(ctx_, "l3-a");
  ASSERT_TRUE(usage.has_value());
  HB_ASSERT_OK(sn_->Commit(ctx_, "l3", "l3-a"));
  EXPECT_EQ(*sn_->Usage(ctx_, "l3"), *usage);

  // The kernel left a whiteout and an opaque directory in the upper.
  struct stat wh {};
  ASSERT_EQ(::lstat((Fs("3") + "/etc/gone").c_str(), &wh), 0);
  // Overlayfs records a deletion as a character device numbered 0/0 in the upper layer, so the
  // commit has to keep such nodes untouched.
  EXPECT_TRUE(S_ISCHR(wh.st_mode));
  EXPECT_EQ(wh.st_rdev, makedev(0, 0));
  char opaque[8] = {};
  ssize_t n = ::lgetxattr((Fs("3") + "/dir").c_str(), "trusted.overlay.opaque", opaque, sizeof opaque);
  // The attribute value has no terminating NUL, so its length comes from the call. An error gives
  // "", which fails the comparison.
  EXPECT_EQ(std::string(opaque, n > 0 ? static_cast<size_t>(n) : 0), "y");

  auto view = sn_->View(ctx_, "top", "l3");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)[0].Type, "overlay");
  {
    Mounted on(*view, mnt);
    ASSERT_TRUE(on.ok());
    EXPECT_FALSE(Exists(mnt + "/etc/gone"));
    EXPECT_FALSE(Exists(mnt + "/dir/old"));
    EXPECT_EQ(ReadFile(mnt + "/dir/new"), "new");
    EXPECT_EQ(ReadFile(mnt + "/keep"), "base");
    // Read-only.
    int fd = ::open((mnt + "/x").c_str(), O_CREAT | O_WRONLY, 0644);
    // Overlayfs without an upper directory is read-only, so the create fails although the view's
    // options contain no "ro".
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EROFS);
    if (fd >= 0) ::close(fd);
  }
}

// ID-mapped mounts through the mount engine show files with shifted owners.
TEST_P(OverlayTest, IDMappedMountsShowMappedOwners) {
  overlayutils::ScopedKernelVersionForTest low(kernelversion::KernelVersion{5, 4});
  auto supported = overlayutils::SupportsIDMappedMounts();
  // A kernel or filesystem without ID-mapped mounts fails the test here; it is not skipped.
  ASSERT_TRUE(supported.has_value()) << supported.error().Text();
  ASSERT_TRUE(*supported);
  Open({WithRemapIDs()});
  ASSERT_TRUE(sn_->Prepare(ctx_, "a", "").has_value());
  WriteFile(Fs("1") + "/rootfile", "r");
  // On disk the file belongs to 0, which the map shifts to 100000, so the owner seen below can
  // only come from the mount.
  ASSERT_EQ(::chown((Fs("1") + "/rootfile").c_str(), 0, 0), 0);
  HB_ASSERT_OK(sn_->Commit(ctx_, "base", "a"));
  snapshots::Opts labels = {snapshots::WithLabels(
      {{snapshots::kLabelUIDMapping, "0:100000:65536"}, {snapshots::kLabelGIDMapping, "0:100000:65536"}})};
  testutil::TempDir work;
  // The two rounds take different paths: the active snapshot is an overlay with the base below it,
  // the view a read-only bind of the base's layer.
  for (bool active : {true, false}) {
    std::string key = active ? "mapped" : "mapped-view";
    auto m = active ? sn_->Prepare(ctx_, key, "base", labels) : sn_->View(ctx_, key, "base", labels);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    std::string mnt = work.File(key);
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(Owner(mnt + "/rootfile"), (std::pair<uid_t, gid_t>{100000, 100000})) << key;
    if (!active) {
      int fd = ::open((mnt + "/x").c_str(), O_CREAT | O_WRONLY, 0644);
      EXPECT_LT(fd, 0) << "a view is read-only";
      if (fd >= 0) ::close(fd);
    }
  }
}

// A child killed inside Commit's transaction leaves the snapshot active
// with its tree; Commit then succeeds.
TEST_P(OverlayTest, KilledCommitLeavesActive) {
  Open();
  ASSERT_TRUE(sn_->Prepare(ctx_, "big", "").has_value());
  // A large upper: many files in a few directories.
  for (int d = 0; d < 20; ++d) {
    std::string dir = Fs("1") + "/d" + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < 250; ++f) WriteFile(dir + "/f" + std::to_string(f), std::string(100, 'z'));
  }
  auto want = testutil::DescribeTree(Fs("1"));
  (void)sn_->Close();
  // The store is closed and dropped before the child starts, because the child opens the same
  // root.
  sn_.reset();

  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  process::Cmd cmd;
  // The filter runs just the child's test in this same binary, and the variable below tells it
  // which root to open; without the variable it skips.
  cmd.args = {self, "--gtest_filter=OverlayKill.KilledCommitChild"};
  cmd.env = {"HULLBAY_OVERLAY_COMMIT_CHILD=" + root_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stdout_ = process::Stdio::Pipe();
  // Covers the case the guard below can't: if this process itself dies, no destructor runs, yet
  // the child must not stay blocked in its transaction.
  cmd.pdeathsig = SIGKILL;
  auto child = process::Process::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // The child never ends by itself: whatever happens here, it goes.
  struct Reap {
    // Borrowed from `child`, which is declared earlier and so outlives the guard. A failed ASSERT
    // returns early and still passes through the destructor, while a child already waited for is
    // left alone.
    process::Process* p;
    ~Reap() {
      if (!p->Exited()) {
        (void)p->Signal(SIGKILL);
        (void)p->WaitStatus(Context());
      }
    }
  } reap{child->get()};
  int out = (*child)->TakeStdout();
  std::string seen;
  char buf[256];
  // The marker may come in pieces and after the test runner's own output, so the text is gathered
  // until it is found. End of file or an error also ends the loop, and the assertion below then
  // shows what was read.
  while (seen.find("MEASURED\n") == std::string::npos) {
    ssize_t r = ::read(out, buf, sizeof buf);
    if (r <= 0) break;
    seen.append(buf, static_cast<size_t>(r));
  }
  ::close(out);
  ASSERT_NE(seen.find("MEASURED\n"), std::string::npos) << seen;
  // The child is now between measuring and changing the record, with the transaction open, so the
  // kill must undo it.
  HB_ASSERT_OK((*child)->Signal(SIGKILL));
  auto st = (*child)->WaitStatus(ctx_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);

  Open();
  auto info = sn_->Stat(ctx_, "big");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Kind, Kind::kActive);
  EXPECT_TRUE(faultset::IsNotFound(sn_->Stat(ctx_, "done").error()));
  // The interrupted commit may not have altered the layer: it has to match the description taken
  // before the child ran.
  testutil::ExpectSameTree(want, testutil::DescribeTree(Fs("1")));
  HB_ASSERT_OK(sn_->Commit(ctx_, "done", "big"));
  auto usage = sn_->Usage(ctx_, "done");
  ASSERT_TRUE(usage.has_value());
  // The layer's root, 20 directories and 20 times 250 files: 5021 in all.
  EXPECT_EQ(usage->Inodes, 1 + 20 + 20 * 250);
}

// The child's part of KilledCommitLeavesActive: commits and is killed by
// the parent once the usage has been measured.
TEST(OverlayKill, KilledCommitChild) {
  const char* root = ::getenv("HULLBAY_OVERLAY_COMMIT_CHILD");
  if (root == nullptr) GTEST_SKIP() << "runs as the child of KilledCommitLeavesActive";
  auto sn = NewSnapshotter(root);
  ASSERT_TRUE(sn.has_value());
  // The marker is written with a plain write because buffered output to a pipe could stay in the
  // process while it blocks. The hook never returns, so the transaction stays open until the kill.
  Snapshotter::ScopedCommitHookForTest hook([] {
    ::write(1, "MEASURED\n", 9);
    // pause returns after a handled signal, so the loop keeps the child in place until SIGKILL.
    for (;;) ::pause();
  });
  (void)(*sn)->Commit(Context(), "done", "big");
  // Reached only if Commit returned, which means the hook did not hold it.
  ADD_FAILURE() << "not killed";
}

// Runs each fixture test twice, once per filesystem, with "ext4" or "tmpfs" ending its name. The
// plain tests run once.
INSTANTIATE_TEST_SUITE_P(Roots, OverlayTest, ::testing::Values(ScratchFS::Type::kExt4, ScratchFS::Type::kTmpfs),
                         [](const auto& info) { return info.param == ScratchFS::Type::kExt4 ? "ext4" : "tmpfs"; });

}  // namespace
}  // namespace hullbay::overlay
