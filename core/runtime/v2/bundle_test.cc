/*
 * Exercises bundles on a real file system: each test creates directories under a temporary root,
 * runs the creation, deletion or bootstrap functions, and inspects modes, links, file bytes and
 * leftovers. Tables drive the cases that differ in input alone, such as group mappings, stuck
 * removals and forms of the start answer. Some tests change groups and mount tmpfs, which takes
 * root privileges on Linux. Those that mount keep guards that detach what a failed check would
 * leave behind, so the temporary tree can go afterwards.
 */
#include "core/runtime/v2/bundle.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runtime::v2 {
namespace {

namespace fs = std::filesystem;

// The namespace ns1 set here is what the expected paths below spell out.
Context NS() { return namespaces::WithNamespace(Context(), "ns1"); }

// Members are initialised in declaration order, so tmp must come first: the other two take their
// paths from it. Neither directory is created here, which lets a test check that a refused call
// made nothing.
struct Dirs {
  testutil::TempDir tmp{"bundle"};
  std::string root = tmp.File("root");
  std::string state = tmp.File("state");
};

// Uses lstat so that a symlink would give its own mode, not its target's. A missing path leaves
// the zeroed struct and yields 0, which no expected mode equals.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Carries the type that makes NewBundle look for group mappings; a test for another type builds
// its Any by hand.
anykind::Any Spec(const std::string& json) { return anykind::Any{kSpecTypeURL, json}; }

TEST(NewBundle, LaysOutTheBundle) {
  Dirs d;
  std::string spec = R"({"ociVersion":"1.0.2","process":{"args":["sh"]}})";
  auto b = NewBundle(NS(), d.root, d.state, "t1", Spec(spec));
  HB_ASSERT_OK(b);
  EXPECT_EQ(b->path, d.state + "/ns1/t1");
  EXPECT_EQ(b->namespace_, "ns1");
  EXPECT_EQ(ModeOf(b->path), 0700u);
  // Only the owner's bits are compared, because the umask may take bits from the parent
  // directories.
  EXPECT_EQ(ModeOf(d.state + "/ns1") & 0700, 0700u);
  // The mask takes out write for group and others, which 0711 does not have, so the expected value
  // is still 0711.
  EXPECT_EQ(ModeOf(b->path + "/rootfs") & 0711, 0711u & ~0022u);
  // Compares the stored target itself, which is the path Delete later reads back from the link.
  EXPECT_EQ(fs::read_symlink(b->path + "/work"), d.root + "/ns1/t1");
  std::ifstream f(b->path + "/config.json");
  // Stream buffer iterators copy raw characters and skip no white space, as a byte comparison
  // needs.
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, spec);  // the exact bytes

  // A second creation of the same ID fails and leaves the first alone.
  auto again = NewBundle(NS(), d.root, d.state, "t1", Spec(spec));
  ASSERT_FALSE(again.has_value());
  // The code comes from the bundle's own mkdir, the step at which a second creation stops before
  // its cleanup list holds anything.
  EXPECT_TRUE(faultset::IsErrno(again.error(), EEXIST)) << again.error().Text();
  EXPECT_TRUE(fs::exists(b->path + "/config.json"));

  HB_ASSERT_OK(b->Delete());
  EXPECT_FALSE(fs::exists(b->path));
  EXPECT_FALSE(fs::exists(d.root + "/ns1/t1"));
  // The work link is gone by now, so readlink fails, and that counts as success once the bundle
  // itself is absent.
  HB_EXPECT_OK(b->Delete());  // already gone
}

TEST(NewBundle, RefusesBadIDsAndCleansUpAfterFailures) {
  Dirs d;
  auto bad = NewBundle(NS(), d.root, d.state, "bad id", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid task id bad id: ")) << bad.error().Text();
  // Not even the state directory exists, which shows that the ID is checked before the first
  // mkdir.
  EXPECT_FALSE(fs::exists(d.state));
  // A context without a namespace is refused even when the ID is good.
  EXPECT_FALSE(NewBundle(Context(), d.root, d.state, "t1", std::nullopt).has_value());

  // An existing work directory is replaced.
  fs::create_directories(d.root + "/ns1/t2/old");
  // No spec is given, so this call also shows that config.json is left out in that case.
  auto b = NewBundle(NS(), d.root, d.state, "t2", std::nullopt);
  HB_ASSERT_OK(b);
  EXPECT_FALSE(fs::exists(d.root + "/ns1/t2/old"));
  EXPECT_FALSE(fs::exists(b->path + "/config.json"));

  // A spec that is not JSON fails the permission step: nothing is left.
  auto broken = NewBundle(NS(), d.root, d.state, "t3", Spec("{"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(fs::exists(d.state + "/ns1/t3"));
  EXPECT_FALSE(fs::exists(d.root + "/ns1/t3"));
}

TEST(NewBundle, RemappedRootGroupOpensTheBundle) {
  // In the first row container ID 1 is passed over, 0 gives 100000, and the later 0 to 7 is
  // ignored. The second row needs the key match without regard to case. A mapping to host group 0
  // looks the same as none and keeps mode 0700.
  struct Case {
    std::string spec;
    mode_t mode;
    gid_t gid;
    std::string type = kSpecTypeURL;
  } cases[] = {
      {R"({"linux":{"gidMappings":[{"containerID":1,"hostID":5,"size":1},{"containerID":0,"hostID":100000,"size":65536},{"containerID":0,"hostID":7,"size":1}]}})",
       0710, 100000},
      {R"({"linux":{"GIDMAPPINGS":[{"containerid":0,"hostid":200000,"size":1}]}})", 0710, 200000},
      {R"({"linux":{"gidMappings":[{"containerID":0,"hostID":0,"size":1}]}})", 0700, 0},
      {R"({"linux":{"gidMappings":[{"containerID":1,"hostID":9,"size":1}]}})", 0700, 0},
      {R"({"process":{}})", 0700, 0},
      // Another type is written but never changes the group.
      {R"({"linux":{"gidMappings":[{"containerID":0,"hostID":100000,"size":1}]}})", 0700, 0, "other.Type"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Fresh directories for each case, so no mode or group carries over from the one before.
    Dirs d;
    auto b = NewBundle(NS(), d.root, d.state, "t" + std::to_string(i++), anykind::Any{c.type, c.spec});
    HB_ASSERT_OK(b) << c.spec;
    struct stat st {};
    ASSERT_EQ(::stat(b->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.spec;
    // Unmapped rows expect group 0, the group a directory gets when root creates it.
    EXPECT_EQ(st.st_gid, c.gid) << c.spec;
    EXPECT_TRUE(fs::exists(b->path + "/config.json"));
  }
}

TEST(BundleDelete, EdgeCases) {
  Dirs d;
  // No work link: the bundle still goes.
  auto a = NewBundle(NS(), d.root, d.state, "a", std::nullopt);
  HB_ASSERT_OK(a);
  // Without the link, Delete cannot learn the work path; it still removes the bundle and reports
  // success.
  fs::remove(a->path + "/work");
  HB_EXPECT_OK(a->Delete());
  EXPECT_FALSE(fs::exists(a->path));

  // A file in rootfs keeps the bundle in place.
  auto b = NewBundle(NS(), d.root, d.state, "b", std::nullopt);
  HB_ASSERT_OK(b);
  // One file is enough to make rmdir fail both before and after the unmount step, which leads to
  // the refusal.
  std::ofstream(b->path + "/rootfs/file") << "x";
  auto r = b->Delete();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to remove bundle rootfs: ")) << r.error().Text();
  // The link must survive the refusal, since a later Delete needs it to find the work directory.
  EXPECT_TRUE(fs::exists(b->path + "/work"));
  // Unless the create that made it rolls back: then that content goes too.
  fs::create_directories(b->path + "/rootfs/proc/sys");
  // Succeeds on the same bundle, now with a nested tree as well as the file, and also reaches the
  // work directory through the link that was kept.
  HB_EXPECT_OK(b->Delete(/*remove_rootfs_content=*/true));
  EXPECT_FALSE(fs::exists(b->path));
  EXPECT_FALSE(fs::exists(d.root + "/ns1/b"));

  // A mount on rootfs is taken off first.
  auto c = NewBundle(NS(), d.root, d.state, "c", std::nullopt);
  HB_ASSERT_OK(c);
  // Where mounting is not permitted this part is skipped, not failed.
  if (::mount("tmpfs", (c->path + "/rootfs").c_str(), "tmpfs", 0, nullptr) == 0) {
    HB_EXPECT_OK(c->Delete());
    EXPECT_FALSE(fs::exists(c->path));
  }

  // And mounts below a mount on rootfs, deepest first.
  auto m = NewBundle(NS(), d.root, d.state, "m", std::nullopt);
  HB_ASSERT_OK(m);
  std::string top = m->path + "/rootfs", sub = top + "/proc";
  // Takes effect if a check fails while the mounts are still there. After a successful Delete the
  // path is gone and umount2 fails without harm. It is destroyed before the temporary directory,
  // which could not be removed with a mount inside.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } guard{top};
  // The conditions run in order: the proc directory has to be made inside the first tmpfs, because
  // that mount hides what lies below it.
  if (::mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr) == 0 && ::mkdir(sub.c_str(), 0755) == 0 &&
      ::mount("tmpfs", sub.c_str(), "tmpfs", 0, nullptr) == 0) {
    HB_EXPECT_OK(m->Delete());
    EXPECT_FALSE(fs::exists(m->path));
    EXPECT_FALSE(fs::exists(d.root + "/ns1/m"));
  }
}

// The bundle and its work directory are removed side by side; what each
// removal gives is reported as if one had followed the other. A mount inside
// a directory makes its removal fail (busy).
TEST(BundleDelete, FailureOfEitherRemoval) {
  // One row for each combination of the two removals. When the bundle alone is stuck its own error
  // comes back, when the work directory alone is stuck that one does, and the combined text
  // appears when both are.
  struct Case {
    const char* id;
    bool bundle_busy, work_busy;
    // What the error text starts with; empty for success.
    std::string error;
  };
  const Case cases[] = {
      {"none", false, false, ""},
      {"bundle", true, false, "unlinkat "},
      {"work", false, true, "unlinkat "},
      {"both", true, true, "failed to remove both bundle and workdir locations: unlinkat "},
  };
  Dirs d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto b = NewBundle(NS(), d.root, d.state, c.id, std::nullopt);
    HB_ASSERT_OK(b);
    std::string work = d.root + "/ns1/" + c.id;
    // The mount points before and after the move to the hidden name.
    std::vector<std::string> points;
    // Mounts a tmpfs on a child named m. The parent can still be renamed, so the move succeeds and
    // the removal after it fails at the mount point.
    auto busy = [&](const std::string& dir, const std::string& hidden) {
      ASSERT_EQ(::mkdir((dir + "/m").c_str(), 0755), 0);
      ASSERT_EQ(::mount("tmpfs", (dir + "/m").c_str(), "tmpfs", 0, nullptr), 0);
      points.push_back(dir + "/m");
      // A mount follows its directory through a rename, so after Delete it is found under the
      // hidden name. Both names are recorded because a failed check may end the test before the
      // move.
      points.push_back(hidden + "/m");
    };
    // Lives inside the loop, so each case drops its mounts before the next begins. For each mount
    // one of the two names does not exist, and that failed umount2 is ignored.
    struct Unmount {
      std::vector<std::string>& points;
      ~Unmount() {
        for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
      }
    } guard{points};
    // The hidden path is spelled out by hand, with a dot before the ID, so the test does not
    // depend on the helper it checks.
    if (c.bundle_busy) busy(b->path, d.state + "/ns1/." + c.id);
    if (c.work_busy) busy(work, d.root + "/ns1/." + c.id);
    auto r = b->Delete();
    if (c.error.empty()) {
      HB_EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
    // Each removal ran, whatever the other gave.
    EXPECT_FALSE(fs::exists(b->path));
    // The real names are free even in the busy cases, because the rename comes before the removal
    // that fails.
    EXPECT_FALSE(fs::exists(work));
    // What could not be removed stays under the hidden name, and just in the rows that made it
    // busy.
    EXPECT_EQ(fs::exists(d.state + "/ns1/." + c.id), c.bundle_busy);
    EXPECT_EQ(fs::exists(d.root + "/ns1/." + c.id), c.work_busy);
  }
}

TEST(AtomicDelete, LeftoverHiddenDirectoryIsCleared) {
  testutil::TempDir tmp("atomicdel");
  fs::create_directories(tmp.File("x/y"));
  fs::create_directories(tmp.File(".x/stale"));  // an interrupted earlier delete
  // The directory has content, so it takes the rename path. Renaming onto the non-empty leftover
  // would fail if that were not cleared first.
  HB_ASSERT_OK(AtomicDelete(tmp.File("x")));
  EXPECT_FALSE(fs::exists(tmp.File("x")));
  EXPECT_FALSE(fs::exists(tmp.File(".x")));
  HB_EXPECT_OK(AtomicDelete(tmp.File("missing")));

  // An empty directory, and the leftover of an earlier delete of it.
  fs::create_directories(tmp.File("e"));
  fs::create_directories(tmp.File(".e/stale"));
  // This one goes by rmdir and needs no move, yet the leftover has to disappear too, which shows
  // that it is cleared before the short path is tried.
  HB_ASSERT_OK(AtomicDelete(tmp.File("e")));
  EXPECT_FALSE(fs::exists(tmp.File("e")));
  EXPECT_FALSE(fs::exists(tmp.File(".e")));

  // A file is moved and removed like a tree.
  std::ofstream(tmp.File("f")) << "x";
  // rmdir refuses a plain file with ENOTDIR, which is not taken as missing, so the rename follows.
  HB_ASSERT_OK(AtomicDelete(tmp.File("f")));
  EXPECT_FALSE(fs::exists(tmp.File("f")));
  EXPECT_FALSE(fs::exists(tmp.File(".f")));
}

TEST(ParseStartResponse, Forms) {
  BootstrapResult pb;
  pb.set_version(4);
  pb.set_address("unix:///s");
  pb.set_protocol("ferrow");
  std::string wire;
  // Real wire bytes, so the first table row takes the protobuf branch with a version that the JSON
  // form would be refused for.
  pb.SerializeToString(&wire);
  // An empty err means that decoding succeeds, also in the last row, where empty input gives a
  // message with version 0 and empty strings. The JSON row of version 1 falls through to the bare
  // form, and its whole text becomes the address.
  struct Case {
    std::string in;
    int version;
    std::string protocol, address, err;
  } cases[] = {
      {wire, 4, "ferrow", "unix:///s", ""},  // protobuf: no version test here
      {R"({"version":3,"address":"unix:///a","protocol":"grpc"})", 3, "grpc", "unix:///a", ""},
      {"  unix:///run/x.sock\n", 2, "ferrow", "unix:///run/x.sock", ""},
      {R"({"version":1,"address":"a"})", 2, "ferrow", R"({"version":1,"address":"a"})", ""},
      {R"({"version":4,"address":"a","protocol":"ferrow"})", 0, "", "", "unsupported shim version (4): not implemented"},
      {"", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseStartResponse(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_TRUE(faultset::IsNotImplemented(r.error()));
      // A failed result holds no value, so the field checks below must not run for it.
      continue;
    }
    HB_ASSERT_OK(r) << c.in;
    EXPECT_EQ(r->version(), c.version) << c.in;
    EXPECT_EQ(r->protocol(), c.protocol) << c.in;
    EXPECT_EQ(r->address(), c.address) << c.in;
  }
}

TEST(BootstrapParams, RoundTripAndMigration) {
  testutil::TempDir tmp("bootstrap");
  BootstrapResult r;
  r.set_version(3);
  r.set_protocol("ferrow");
  r.set_address("unix:///run/s/abc");
  HB_ASSERT_OK(WriteBootstrapParams(tmp.File("bootstrap.json"), r));
  EXPECT_EQ(ModeOf(tmp.File("bootstrap.json")), 0644u);
  // With bootstrap.json present the stored answer comes back as it is: version 3 shows that it did
  // not pass through the conversion, which would give 2.
  auto back = RestoreBootstrapParams(tmp.path());
  HB_ASSERT_OK(back);
  EXPECT_EQ(back->version(), 3);
  EXPECT_EQ(back->address(), "unix:///run/s/abc");

  fs::create_directories(tmp.File("old"));
  // The temporary stream is destroyed at the end of the statement, so the address is on disk
  // before the next call reads it.
  std::ofstream(tmp.File("old/address")) << "unix:///run/s/def";
  auto mig = RestoreBootstrapParams(tmp.File("old"));
  HB_ASSERT_OK(mig);
  EXPECT_EQ(mig->version(), 2);
  EXPECT_EQ(mig->protocol(), "ferrow");
  EXPECT_EQ(mig->address(), "unix:///run/s/def");
  // The conversion is stored as well as returned, so a later call finds the new file.
  EXPECT_TRUE(fs::exists(tmp.File("old/bootstrap.json")));

  fs::create_directories(tmp.File("empty"));
  // Opening the stream creates the file and nothing is written, so the address file exists but is
  // empty.
  std::ofstream(tmp.File("empty/address")).flush();
  auto e = RestoreBootstrapParams(tmp.File("empty"));
  ASSERT_FALSE(e.has_value());
  // The whole text is compared: the prefix naming the bundle comes from the restore step, and the
  // last part is the address reader's own error.
  EXPECT_EQ(e.error().Text(),
            "unable to migrate shim: failed to get socket address for bundle " + tmp.File("empty") + ": no shim address");
}

}  // namespace
}  // namespace hullbay::runtime::v2
