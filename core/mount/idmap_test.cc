// Id-mapped mounts and the user-namespace helper child.
#include "core/mount/idmap.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/mount/mount.h"
#include "core/mount/mount_testing.h"

namespace hullbay::mount {
namespace {

using testing::ScopedUnmount;
using testing::WriteFile;

// True when this process has no child at all, running or zombie.
bool NoChildren() {
  // With WNOHANG a running child makes the call return 0, and WNOWAIT leaves a zombie unreaped, so
  // asking changes nothing. ECHILD is reported only when there is no child to wait for.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(IDMapping, ParseEntries) {
  auto ok = ParseIDMapping("0:1000:65536");
  HB_ASSERT_OK(ok);
  EXPECT_EQ(ok->container_id, 0);
  EXPECT_EQ(ok->host_id, 1000);
  EXPECT_EQ(ok->size, 65536);
  HB_EXPECT_OK(ParseIDMapping("0:0:0"));
  // The cases follow the order of the checks: field count, then each number, then the sign. An
  // empty text has one empty field, so it fails on the count and not as invalid syntax.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"0:1000", "user namespace mappings require the format `container-id:host-id:size`"},
      {"0:1000:1:2", "user namespace mappings require the format `container-id:host-id:size`"},
      {"", "user namespace mappings require the format `container-id:host-id:size`"},
      {"-1:0:1", "invalid mapping -1:0:1, all IDs and size must be positive integers"},
      {"x:0:1", "invalid container id for user namespace remapping, strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"0::1", "invalid host id for user namespace remapping, strconv.ParseInt: parsing \"\": invalid syntax"},
      {"0:0:99999999999999999999",
       "invalid size for user namespace remapping, strconv.ParseInt: parsing \"99999999999999999999\": value out "
       "of range"},
  };
  for (const Case& c : cases) {
    auto r = ParseIDMapping(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto list = ParseIDMappingList("0:1000:1,1:2000:65535");
  HB_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].host_id, 2000);
  // The comma promises another entry, and the empty one that follows is an error rather than being
  // skipped.
  EXPECT_FALSE(ParseIDMappingList("0:1000:1,").has_value());
  EXPECT_FALSE(ParseIDMappingList("").has_value());
}

// Each pair has one bad side: too few fields in the uid map, a negative id in the gid map, and an
// empty last list entry. The second pair shows that a valid uid map alone starts nothing.
TEST(IDMapping, BadMapsFailBeforeAnyProcessStarts) {
  ASSERT_TRUE(NoChildren());
  for (auto [uid, gid] : std::vector<std::pair<std::string, std::string>>{
           {"0:1000", "0:1000:1"}, {"0:1:1", "-1:0:1"}, {"0:1:1,", "0:1:1"}}) {
    auto fd = GetUsernsFD(uid, gid);
    EXPECT_FALSE(fd.has_value()) << uid << " " << gid;
    EXPECT_TRUE(NoChildren());
  }
}

TEST(IDMapping, UsernsHelperChildIsGoneAfterwards) {
  // A child left by an earlier test would make the later check fail for the wrong reason, so its
  // absence is a precondition.
  ASSERT_TRUE(NoChildren());
  auto fd = GetUsernsFD("0:100000:65536", "0:100000:65536");
  HB_ASSERT_OK(fd);
  EXPECT_TRUE(NoChildren()) << "no process and no zombie may stay behind";
  // The namespace lives on through the descriptor and holds the maps.
  std::string link(64, '\0');
  std::string self = "/proc/self/fd/" + std::to_string(fd->Get());
  // readlink writes no terminator, so only the first `n` bytes are compared. The link resolves
  // although the helper is already reaped, because the descriptor keeps the namespace alive.
  ssize_t n = ::readlink(self.c_str(), link.data(), link.size());
  ASSERT_GT(n, 0);
  EXPECT_TRUE(link.substr(0, static_cast<size_t>(n)).starts_with("user:[")) << link;
}

TEST(IDMapping, BindShowsShiftedOwners) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  WriteFile(dir.File("src/file"), "x");
  // Owner 0 is the first id of the map, so the expected owner is 0 + 100000 = 100000.
  ASSERT_EQ(::chown(dir.File("src/file").c_str(), 0, 0), 0);
  testing::MkdirAll(dir.File("root/dst"));
  Mount m{"bind", dir.File("src"), "dst", {"rbind", "uidmap=0:100000:65536", "gidmap=0:100000:65536"}};
  HB_ASSERT_OK(m.MountTo(dir.File("root")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("root/dst/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 100000u);
  EXPECT_EQ(st.st_gid, 100000u);
  // The source still shows owner 0: the shift belongs to the mount and is not written to the file.
  ASSERT_EQ(::stat(dir.File("src/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(NoChildren());
  HB_EXPECT_OK(UnmountAll(dir.File("root/dst"), 0));
}

// Points the process-wide temporary mount location at a directory of its own, so that Scratch sees
// only what the running test left there, and puts the former location back afterwards.
class IDMappedOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = TempMountLocation();
    HB_ASSERT_OK(SetTempMountLocation(location_.File("tmpmounts")));
  }
  void TearDown() override { HB_EXPECT_OK(SetTempMountLocation(previous_)); }
  std::vector<std::string> Scratch() {
    std::vector<std::string> out;
    DIR* d = ::opendir(TempMountLocation().c_str());
    // A location that cannot be opened yields an empty list, the same as one without scratch
    // directories.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with("ovl-idmapped")) out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  testutil::TempDir location_;
  // Declared after `location_` and so destroyed before it, while the directory's path is still
  // valid. TearDown has already restored the old location by then.
  ScopedUnmount cleanup_{location_.path()};
  std::string previous_;
};

// Both layers lie under "s", so a single mapped mount of that parent serves the two of them, and
// each contributes one file to check.
TEST_F(IDMappedOverlay, LayersShowShiftedOwnersAndNoScratchStays) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  WriteFile(dir.File("s/1/fs/one"), "1");
  WriteFile(dir.File("s/2/fs/two"), "2");
  Mount m{"overlay",
          "overlay",
          "mnt",
          {"lowerdir=" + dir.File("s/2/fs") + ":" + dir.File("s/1/fs"), "uidmap=0:100000:65536",
           "gidmap=0:100000:65536"}};
  testing::MkdirAll(dir.File("root/mnt"));
  HB_ASSERT_OK(m.MountTo(dir.File("root")));
  std::string mnt = dir.File("root/mnt");
  struct stat st {};
  for (const char* f : {"one", "two"}) {
    ASSERT_EQ(::stat((mnt + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 100000u) << f;
    EXPECT_EQ(st.st_gid, 100000u) << f;
  }
  // The overlay is still mounted here: it holds its own reference to the lower layers, so the
  // scratch mount can go as soon as the overlay is up.
  EXPECT_TRUE(Scratch().empty());
  // The mount table is checked as well as the directory listing, so a mount left anywhere under
  // the location is found too.
  auto under = mountinfo::GetMounts(mountinfo::PrefixFilter(TempMountLocation()));
  HB_ASSERT_OK(under);
  EXPECT_TRUE(under->empty());
  EXPECT_TRUE(NoChildren());
  HB_EXPECT_OK(UnmountAll(mnt, 0));
}

// The layers share "/hullbay-a", whose last slash is at index 0, so their parent is "/". They need
// not exist, since the parent is worked out from the text alone, and the refusal comes before a
// scratch directory is made.
TEST_F(IDMappedOverlay, LayersUnderTheRootAloneAreRefused) {
  testutil::TempDir dir;
  Mount m{"overlay", "overlay", "", {"lowerdir=/hullbay-a1:/hullbay-a2", "uidmap=0:1:1", "gidmap=0:1:1"}};
  Result<void> r = m.MountTo(dir.path());
  ASSERT_FALSE(r.has_value());
  // The text reads from the outermost step inwards, one prefix for each level that wrapped the
  // error.
  EXPECT_EQ(r.error().Text(),
            "failed to prepare idmapped overlay: failed to create idmapped mount: failed to determine common "
            "parent: invalid common directory: /");
  EXPECT_TRUE(Scratch().empty());
  auto common = GetCommonDirectory({"/s/1/fs", "/s/2/fs"});
  HB_ASSERT_OK(common);
  EXPECT_EQ(*common, "/s");
  // "/s/10/fs" guards against cutting inside a name: only "/s" is removed and "10" stays whole.
  EXPECT_EQ(BuildIDMappedPaths({"/s/10/fs", "/s/2/fs"}, "/s", "/t/ovl-idmapped7"),
            (std::vector<std::string>{"/t/ovl-idmapped7/10/fs", "/t/ovl-idmapped7/2/fs"}));
  // Without a shared first character the prefix is empty, which is a different error from a parent
  // of "/".
  EXPECT_EQ(GetCommonDirectory({"a", "b"}).error().Text(), "no common prefix found");
}

}  // namespace
}  // namespace hullbay::mount
