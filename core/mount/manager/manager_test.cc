/*
 * Exercises the manager with real mounts in scratch directories: activation, reading back,
 * deactivation, failure halfway, collection, and the unmount helpers on their own. Most manager
 * tests follow one path: OpenManager on the scratch directory, Activate, a look at the returned
 * info and at the numbered directory below "t", then Deactivate and a check that the directory is
 * gone. Test handlers record the mount points they are asked to unmount, which is how the order of
 * teardown becomes visible. The tests that mount need the privilege to do so, and some also run
 * filesystem tools such as e2fsck and xfs_admin.
 */
#include "core/mount/manager/manager.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <thread>

#include "core/leases/leases.h"
#include "core/mount/manager/collect.h"
#include "core/mount/manager/manager_testing.h"
#include "core/mount/manager/plan.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"

namespace hullbay::mount::manager {
namespace {

using testing::BindHandler;
using testing::Exists;
using testing::IsMountPoint;
using testing::NS;
using testing::OpenManager;
using testing::ScratchDir;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is destroyed at the end of the statement, so the data is in the file before
// the next line runs.
void WriteFile(const std::string& p, const std::string& data) { std::ofstream(p) << data; }

// The fields are type, source, target and options. The empty target shows up in error texts as two
// spaces in a row.
mount::Mount Tmpfs(std::vector<std::string> opts = {}) { return mount::Mount{"tmpfs", "tmpfs", "", std::move(opts)}; }

// Ids are drawn from one sequence: the directory of the latest activation
// is the highest number.
std::string LatestDir(const std::string& targets) {
  uint64_t best = 0;
  for (const auto& e : std::filesystem::directory_iterator(targets)) {
    try {
      // stoull throws on a name that does not start with a number; such entries are skipped. With
      // no numbered entry at all the result is targets + "/0".
      best = std::max<uint64_t>(best, std::stoull(e.path().filename()));
    } catch (...) {
    }
  }
  return targets + "/" + std::to_string(best);
}

// Checks both sides of each change of width: 10 mounts still have no padding, 11 are the first
// with two digits, 101 the first with three.
TEST(MountPointName, Padding) {
  EXPECT_EQ(MountPointName(0, 10), "10");
  EXPECT_EQ(MountPointName(9, 10), "1");
  EXPECT_EQ(MountPointName(0, 11), "11");
  EXPECT_EQ(MountPointName(10, 11), "01");
  EXPECT_EQ(MountPointName(0, 101), "101");
  EXPECT_EQ(MountPointName(100, 101), "001");
  EXPECT_EQ(MountPointName(0, 1), "1");
}

TEST(Records, IDsAndSystemMounts) {
  ScratchDir d;
  auto db = std::move(*keeldb::Open(d.File("x.db"), 0600, nullptr));
  HB_ASSERT_OK(db->Update([](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = HB_TRY(tx.CreateBucket("b"));
    struct Case {
      std::string value;
      uint64_t want;
    };
    // Nine bytes of 0xff carry 63 one bits and announce a further byte. A tenth byte of 1
    // completes UINT64_MAX, while 2 would need a 65th bit and has to read as 0.
    std::string ten(9, '\xff');
    // "\x80" says that another byte follows, but none does: a truncated number reads as 0, just
    // like an empty value.
    std::vector<Case> cases = {{EncodeID(1), 1},       {EncodeID(300), 300}, {EncodeID(UINT64_MAX), UINT64_MAX},
                               {"", 0},                {"\x80", 0},          {ten + "\x02", 0},
                               {ten + "\x01", UINT64_MAX}};
    for (const auto& c : cases) {
      HB_CHECK(b->Put("id", c.value));
      EXPECT_EQ(ReadID(b), c.want);
    }
    HB_CHECK(b->Delete("id"));
    EXPECT_EQ(ReadID(b), 0u);
    struct SysCase {
      std::vector<std::string> options, want;
      bool has_key;
    };
    // No options write no key. A single empty option writes an empty value, which reads back as no
    // options. The third case shows that an empty option between two others survives.
    std::vector<SysCase> sys = {{{}, {}, false}, {{""}, {}, true}, {{"a", "", "b=c"}, {"a", "", "b=c"}, true}};
    int i = 0;
    for (const auto& c : sys) {
      // Each case gets a bucket of its own, so an "options" key from the case before cannot
      // satisfy the check for has_key.
      keeldb::Bucket* s = HB_TRY(b->CreateBucket("s" + std::to_string(i++)));
      HB_CHECK(PutSystemMount(s, mount::Mount{"", "", "", c.options}));
      EXPECT_EQ(s->Get("options").has_value(), c.has_key);
      // The type is empty in these cases and its key must still be there.
      EXPECT_TRUE(s->Get("type").has_value());
      mount::Mount m = ReadSystemMount(s);
      EXPECT_EQ(m.Options, c.want);
    }
    return Ok();
  }));
  HB_ASSERT_OK(db->Close());
}

TEST(Manager, NeedsNothingIsNotImplemented) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  // Without WithTemporary and without a handler, neither two plain tmpfs mounts nor an empty list
  // leave anything for the daemon to do, and Activate says so with ErrNotImplemented.
  for (auto list : {std::vector<mount::Mount>{Tmpfs(), Tmpfs()}, std::vector<mount::Mount>{}}) {
    auto r = m->Activate(NS(), "a", list);
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), faultset::ErrNotImplemented()));
  }
  auto l = m->List(NS());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  // The refusals must come before anything is created: no record in the list and no directory
  // below the targets.
  EXPECT_TRUE(std::filesystem::is_empty(d.File("t")));
  auto u = m->Update(NS(), ActivationInfo{});
  ASSERT_FALSE(u);
  EXPECT_TRUE(faultset::IsNotImplemented(u.error()));
  // A context without a namespace is refused even though WithTemporary gives the daemon work to
  // do.
  auto nons = m->Activate(Context::Background(), "a", {Tmpfs()}, {WithTemporary()});
  EXPECT_FALSE(nons);
}

TEST(Manager, TemporaryOverlayAndReadBack) {
  ScratchDir d;
  for (auto s : {"lower", "upper", "work"}) std::filesystem::create_directory(d.File(s));
  WriteFile(d.File("lower/hello"), "hi");
  auto m = OpenManager(d.path());
  mount::Mount ov{"overlay", "overlay", "",
                  {"lowerdir=" + d.File("lower"), "upperdir=" + d.File("upper"), "workdir=" + d.File("work")}};
  auto info = m->Activate(NS(), "ov", {ov}, {WithTemporary(), WithLabels({{"a", "1"}, {"empty", ""}})});
  HB_ASSERT_OK(info);
  std::string dir = LatestDir(d.File("t"));
  ASSERT_EQ(info->Active.size(), 1u);
  EXPECT_EQ(info->Active[0].MountPoint, dir + "/1");
  EXPECT_EQ(info->Active[0].Mount, ov);
  EXPECT_TRUE(info->Active[0].MountedAt.has_value());
  EXPECT_EQ(ReadFile(dir + "/1-type"), "overlay");
  EXPECT_EQ(ReadFile(dir + "/1/hello"), "hi");
  ASSERT_EQ(info->System.size(), 1u);
  // With WithTemporary the daemon makes every mount itself, and the caller is left with one
  // recursive bind of the last mount point.
  EXPECT_EQ(info->System[0], (mount::Mount{"bind", dir + "/1", "", {"rbind"}}));
  // The label with the empty value is dropped, already in the info that Activate returns.
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"a", "1"}}));

  auto back = m->Info(NS(), "ov");
  HB_ASSERT_OK(back);
  ASSERT_EQ(back->Active.size(), 1u);
  // The record keeps type, mount point and time of an active mount, so source and options are
  // empty after reading back. The system mount below is stored whole and compares equal.
  EXPECT_EQ(back->Active[0].Mount, (mount::Mount{"overlay", "", "", {}}));
  EXPECT_EQ(back->Active[0].MountPoint, dir + "/1");
  EXPECT_EQ(back->Active[0].MountedAt, info->Active[0].MountedAt);
  EXPECT_EQ(back->System, info->System);
  EXPECT_EQ(back->Labels, info->Labels);
  auto l1 = m->List(NS());
  // Filters are not even parsed: a malformed one gives the same list as none.
  auto l2 = m->List(NS(), {"name==x", "bad filter ("});
  HB_ASSERT_OK(l1);
  HB_ASSERT_OK(l2);
  ASSERT_EQ(l1->size(), 1u);
  EXPECT_EQ(*l1, *l2);
  // Activations of one namespace are not visible in another, and an unknown namespace is an empty
  // list.
  EXPECT_TRUE(m->List(NS("other"))->empty());
  auto missing = m->Info(NS(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "mount \"nope\" not found");

  // A completed name cannot be activated again until deactivated.
  auto again = m->Activate(NS(), "ov", {ov}, {WithTemporary()});
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().Text(), "mount \"ov\": already exists");
  // The refused second activation must not have touched the mount of the first.
  EXPECT_TRUE(IsMountPoint(dir + "/1"));

  HB_ASSERT_OK(m->Deactivate(NS(), "ov"));
  EXPECT_FALSE(Exists(dir));
  auto gone = m->Deactivate(NS(), "ov");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Text(), "missing mount \"ov\" bucket: not found");
  // The two errors differ: here the namespace has no bucket at all, above the namespace exists and
  // just the mount is missing.
  auto other_ns = m->Deactivate(NS("fresh"), "ov");
  ASSERT_FALSE(other_ns);
  EXPECT_EQ(other_ns.error().Text(), "missing namespace \"fresh\" bucket: not found");

  auto re = m->Activate(NS(), "ov", {ov}, {WithTemporary()});
  HB_ASSERT_OK(re);
  // The name can be used again, but the id is new, so the old directory's number does not come
  // back.
  EXPECT_NE(LatestDir(d.File("t")), dir);
  HB_ASSERT_OK(m->Deactivate(NS(), "ov"));
}

TEST(Manager, ThreeRecordsCountDown) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  // Three mounts get the points 3, 2 and 1 in list order, so the last mount, the one the caller
  // sees, is always "1".
  auto info = m->Activate(NS(), "three", {Tmpfs({"size=1m"}), Tmpfs(), Tmpfs()}, {WithTemporary()});
  HB_ASSERT_OK(info);
  std::string dir = LatestDir(d.File("t"));
  ASSERT_EQ(info->Active.size(), 3u);
  EXPECT_EQ(info->Active[0].MountPoint, dir + "/3");
  EXPECT_EQ(info->Active[0].Mount.Options, std::vector<std::string>{"size=1m"});
  EXPECT_EQ(info->Active[1].MountPoint, dir + "/2");
  EXPECT_EQ(info->Active[2].MountPoint, dir + "/1");
  for (auto k : {"1", "2", "3"}) EXPECT_EQ(ReadFile(dir + "/" + k + "-type"), "tmpfs");
  ASSERT_EQ(info->System.size(), 1u);
  // The caller's bind refers to the last mount alone; the two before it are reachable only through
  // Active.
  EXPECT_EQ(info->System[0].Source, dir + "/1");
  HB_ASSERT_OK(m->Deactivate(NS(), "three"));
  EXPECT_FALSE(Exists(dir));
}

TEST(Manager, ThirdOfFourFails) {
  ScratchDir d;
  std::filesystem::create_directory(d.File("src"));
  auto h = std::make_shared<BindHandler>();
  auto m = OpenManager(d.path(), {WithMountHandler("testbind", h)});
  mount::Mount b{"testbind", d.File("src"), "", {}};
  // With four mounts the points are 4, 3, 2 and 1. The third one, at point 2, fails on its unknown
  // option, so 3 and 4 have to be undone and 1 is never tried.
  auto r = m->Activate(NS(), "four", {b, b, Tmpfs({"nosuchoption=1"}), Tmpfs()}, {WithTemporary()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("mount failed {tmpfs tmpfs  [nosuchoption=1]}: ")) << r.error().Text();
  std::string dir = LatestDir(d.File("t"));
  EXPECT_EQ(h->unmounted, (std::vector<std::string>{dir + "/3", dir + "/4"}));  // the last made first
  EXPECT_FALSE(IsMountPoint(dir + "/4"));
  // The failed activation leaves no record, so the name is free, while its directory is still on
  // disk.
  EXPECT_TRUE(faultset::IsNotFound(m->Info(NS(), "four").error()));
  EXPECT_TRUE(Exists(dir));  // left for the collector
  auto cc = m->StartCollection(NS());
  HB_ASSERT_OK(cc);
  // Finishing a collection removes directories that no record refers to, here the one left by the
  // failed activation.
  HB_ASSERT_OK((*cc)->Finish());
  EXPECT_FALSE(Exists(dir));
}

// The collector may start while the daemon stops: after Close it finds no
// database (instead of a freed one), and a collection in flight finishes
// before Close goes on.
TEST(Manager, CollectionAndCloseDoNotMeet) {
  ScratchDir d;
  auto m = OpenManager(d.path(), {});
  // From here until Finish the collection holds the manager's lock exclusively, so the Close on
  // the other thread has to wait.
  auto cc = m->StartCollection(NS());
  HB_ASSERT_OK(cc);
  std::thread closer([&] { HB_EXPECT_OK(m->Close()); });
  // Gives the other thread time to reach the lock. The expectations hold either way; without the
  // pause Close would often start only after the collection had ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HB_ASSERT_OK((*cc)->Finish());
  // Close must have returned before the next collection starts, otherwise that one could still
  // find the database open.
  closer.join();
  auto after = m->StartCollection(NS());
  ASSERT_FALSE(after);
  EXPECT_TRUE(faultset::Is(after.error(), keeldb::ErrDatabaseNotOpen())) << after.error().Text();
}

TEST(Manager, SystemMountLimit) {
  ScratchDir d;
  std::filesystem::create_directory(d.File("src"));
  auto h = std::make_shared<BindHandler>();
  auto m = OpenManager(d.path(), {WithMountHandler("testbind", h)});
  // 255 system mounts are the most one activation may have, so the loop tries the last size that
  // fits and the first that does not.
  for (size_t n : {255u, 256u}) {
    std::vector<mount::Mount> list{{"testbind", d.File("src"), "", {}}};
    // The first mount has a handler and is made by the daemon. The binds after it go back to the
    // caller, so the number of system mounts is exactly n.
    for (size_t i = 0; i < n; ++i) list.push_back(mount::Mount{"bind", "/x" + std::to_string(i), "", {"rbind"}});
    std::string name = "n" + std::to_string(n);
    auto r = m->Activate(NS(), name, list);
    if (n == 255) {
      HB_ASSERT_OK(r);
      auto back = m->Info(NS(), name);
      HB_ASSERT_OK(back);
      ASSERT_EQ(back->System.size(), 255u);
      // The last of 255 entries comes back in its place, which shows that the stored order
      // survives up to the limit.
      EXPECT_EQ(back->System[254].Source, "/x254");
      HB_ASSERT_OK(m->Deactivate(NS(), name));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "too many system mounts (256): maximum 255");
      // The refusal must leave no record of the activation behind.
      EXPECT_TRUE(faultset::IsNotFound(m->Info(NS(), name).error()));
    }
  }
}

TEST(Manager, LeaseLinks) {
  ScratchDir d;
  auto m = OpenManager(d.path());
  // The lease travels in the context: the activation is linked to "l1" without any option naming
  // it.
  Context ctx = leases::WithLease(NS(), "l1");
  HB_ASSERT_OK(m->Activate(ctx, "a", {Tmpfs()}, {WithTemporary()}));
  auto cc = m->StartCollection(NS());
  HB_ASSERT_OK(cc);
  std::vector<std::string> leased;
  (*cc)->Leased("test", "l1", [&](const Node& n) { leased.push_back(n.Key); });
  // The collection was opened just to look at the lease. It holds the lock and a write transaction
  // until it ends, so it has to be cancelled before Deactivate can write.
  HB_ASSERT_OK((*cc)->Cancel());
  EXPECT_EQ(leased, std::vector<std::string>{"a"});
  HB_ASSERT_OK(m->Deactivate(NS(), "a"));
}

TEST(Manager, MkfsAndOverlayOnIt) {
  ScratchDir d;
  for (auto s : {"snap", "lower"}) std::filesystem::create_directory(d.File(s));
  WriteFile(d.File("lower/base"), "base");
  auto m = OpenManager(d.path(), {WithAllowedRoot(d.File("snap"))});
  std::string img = d.File("snap/rw.img");
  // Mount 0 is an ext4 image that gets made first, at point 2. Mount 1 is an overlay at point 1
  // whose upper and work directories lie on that image, so "{{ mount 0 }}" has to become the path
  // of point 2 before the overlay is mounted.
  std::vector<mount::Mount> list = {
      {"mkfs/ext4", img, "", {"X-hullbay.mkfs.size=64m", "X-hullbay.mkfs.fs=ext4", "loop"}},
      {"format/mkdir/overlay",
       "overlay",
       "",
       {"X-hullbay.mkdir.path={{ mount 0 }}/upper:0755", "X-hullbay.mkdir.path={{ mount 0 }}/work:0755",
        "lowerdir=" + d.File("lower"), "upperdir={{ mount 0 }}/upper", "workdir={{ mount 0 }}/work"}}};
  auto info = m->Activate(NS(), "rw", list, {WithTemporary()});
  HB_ASSERT_OK(info);
  std::string dir = LatestDir(d.File("t"));
  ASSERT_EQ(info->Active.size(), 2u);
  EXPECT_EQ(info->Active[0].MountPoint, dir + "/2");
  // The mkfs options are used up by the transform; what remains is for the mount itself.
  EXPECT_EQ(info->Active[0].Mount.Options, std::vector<std::string>{"loop"});
  EXPECT_EQ(info->Active[1].MountPoint, dir + "/1");
  // The mkdir options are gone as well, and the template is replaced in both directory options
  // while lowerdir stays as it was.
  EXPECT_EQ(info->Active[1].Mount.Options,
            (std::vector<std::string>{"lowerdir=" + d.File("lower"), "upperdir=" + dir + "/2/upper",
                                      "workdir=" + dir + "/2/work"}));
  // The type file holds the type actually mounted, without the transform prefixes, since teardown
  // looks up the handler by it.
  EXPECT_EQ(ReadFile(dir + "/2-type"), "ext4");
  EXPECT_EQ(ReadFile(dir + "/1-type"), "overlay");
  // "64m" means 64 * 1024 * 1024 = 67108864 bytes.
  EXPECT_EQ(std::filesystem::file_size(img), 64u << 20);
  WriteFile(dir + "/1/f", "ok");
  EXPECT_EQ(ReadFile(dir + "/1/base"), "base");
  HB_ASSERT_OK(m->Deactivate(NS(), "rw"));
  EXPECT_FALSE(Exists(dir));

  process::Cmd fsck;
  // With -n e2fsck opens the image read-only and changes nothing. It succeeds only if deactivation
  // left a consistent filesystem.
  fsck.args = {"e2fsck", "-n", img};
  HB_EXPECT_OK(process::Run(Context::Background(), fsck));
  // The image is reused as it is by the next activation.
  auto again = m->Activate(NS(), "rw", list, {WithTemporary()});
  HB_ASSERT_OK(again);
  // The file written through the overlay in the first round is found again, both through the new
  // overlay and in the upper directory on the image.
  EXPECT_EQ(ReadFile(again->Active[1].MountPoint + "/f"), "ok");
  EXPECT_EQ(ReadFile(again->Active[0].MountPoint + "/upper/f"), "ok");
  HB_ASSERT_OK(m->Deactivate(NS(), "rw"));
}

TEST(Manager, MkfsPathsConfinedToRoots) {
  ScratchDir d;
  // "snapx" shares its leading characters with the allowed root "snap" but is a sibling, so a
  // plain string prefix test would wrongly let it in.
  for (auto s : {"snap", "snap/sub", "snapx", "outside"}) std::filesystem::create_directory(d.File(s));
  // A link inside the allowed root that leads out of it: the path looks confined until it is
  // resolved.
  ASSERT_EQ(::symlink(d.File("outside").c_str(), d.File("snap/link").c_str()), 0);
  auto m = OpenManager(d.path(), {WithAllowedRoot(d.File("snap"))});
  struct Case {
    std::string source;
    std::string created;  // where a file must not appear
    bool not_implemented;
  };
  // Four sources match no root once ".." is resolved, the root itself included, and are refused as
  // not implemented. The path through the link does match a root, so it fails later and with
  // another kind of error.
  std::vector<Case> cases = {
      {d.File("outside/img"), d.File("outside/img"), true},
      {d.File("snap/../outside/img"), d.File("outside/img"), true},
      {d.File("snap/link/img"), d.File("outside/img"), false},
      {d.File("snapx/img"), d.File("snapx/img"), true},
      {d.File("snap"), d.File("snap"), true},
  };
  for (const auto& c : cases) {
    auto r = m->Activate(NS(), "x", {{"mkfs/ext4", c.source, "", {"X-hullbay.mkfs.size=16m", "loop"}}},
                         {WithTemporary()});
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(faultset::IsNotImplemented(r.error()), c.not_implemented) << c.source << ": " << r.error().Text();
    if (c.not_implemented) {
      // The message quotes the source as the caller wrote it, with ".." still in it.
      EXPECT_EQ(r.error().Text(), "no root \"" + c.source + "\" configured for mkfs: not implemented");
    }
    // The root directory itself exists all along, so its case is checked after the loop instead.
    if (c.created != d.File("snap")) {
      EXPECT_FALSE(Exists(c.created)) << c.source;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(d.File("snap")));

  TransformerTable t = NewTransformers(nullptr);
  RootMap roots;
  roots.emplace(d.File("snap"), std::move(*Root::Open(d.File("snap"))));
  t = NewTransformers(&roots);
  struct OptCase {
    std::vector<std::string> options;
    std::string err;
    bool invalid;
  };
  // A missing size and a size of 0 get the same message. An empty err means that the text is not
  // compared: "1q" has to fail without counting as an invalid argument, and the uuid case has a
  // check of its own below.
  std::vector<OptCase> opt_cases = {
      {{"X-hullbay.mkfs.size=16m", "X-hullbay.mkfs.uuid=x,crc=0"}, "", true},
      {{}, "mkfs requires mkfs.size option: invalid argument", true},
      {{"X-hullbay.mkfs.size=0"}, "mkfs requires mkfs.size option: invalid argument", true},
      {{"X-hullbay.mkfs.size=1q"}, "", false},
      {{"X-hullbay.mkfs.size=1m", "X-hullbay.mkfs.what=1"}, "unknown mount option what: invalid argument", true},
      {{"X-hullbay.mkfs.size=1m", "X-hullbay.mkfs.fs=btrfs"}, "unsupported filesystem \"btrfs\": invalid argument",
       true},
  };
  for (const auto& c : opt_cases) {
    auto r = t["mkfs"]->Transform(Context::Background(), {"ext4", d.File("snap/o.img"), "", c.options}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(faultset::IsInvalidArgument(r.error()), c.invalid) << r.error().Text();
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err);
    }
    // The second option tells the uuid case from the others. Its value contains a comma and is no
    // UUID; only the start of the message is fixed.
    if (c.options.size() > 1 && c.options[1].find("uuid") != std::string::npos) {
      EXPECT_TRUE(r.error().Text().starts_with("bad option uuid: ")) << r.error().Text();
    }
    // Bad options must be found before the image file is created.
    EXPECT_FALSE(Exists(d.File("snap/o.img")));
  }
  // An existing image is used unchanged, whatever its size.
  WriteFile(d.File("snap/exists.img"), "12345");
  auto kept = t["mkfs"]->Transform(Context::Background(),
                                   {"ext4", d.File("snap/exists.img"), "", {"X-hullbay.mkfs.size=1g", "loop"}}, {});
  HB_ASSERT_OK(kept);
  EXPECT_EQ(kept->Options, std::vector<std::string>{"loop"});
  EXPECT_EQ(std::filesystem::file_size(d.File("snap/exists.img")), 5u);
}

TEST(Manager, MkfsXfsWithUUID) {
  ScratchDir d;
  std::filesystem::create_directory(d.File("snap"));
  RootMap roots;
  roots.emplace(d.File("snap"), std::move(*Root::Open(d.File("snap"))));
  TransformerTable t = NewTransformers(&roots);
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::string img = d.File("snap/x.img");
  // Calls the transform directly, so the image is created and formatted but nothing is mounted.
  auto r = t["mkfs"]->Transform(
      Context::Background(),
      {"xfs", img, "", {"X-hullbay.mkfs.fs=xfs", "X-hullbay.mkfs.size=512m", "X-hullbay.mkfs.uuid=" + uuid}}, {});
  HB_ASSERT_OK(r);
  // 512u << 20 is 536870912 and still fits an unsigned int.
  EXPECT_EQ(std::filesystem::file_size(img), 512u << 20);
  process::Cmd c;
  // xfs_admin -u prints the UUID stored in the filesystem, which shows that the option reached the
  // formatting tool.
  c.args = {"xfs_admin", "-u", img};
  auto out = process::Run(Context::Background(), c);
  HB_ASSERT_OK(out);
  EXPECT_NE(out->stdout_data.find(uuid), std::string::npos) << out->stdout_data;
}

TEST(Manager, FuseSubtypesMustBeConfigured) {
  if (!Exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  ScratchDir d;
  for (auto s : {"lower", "upper", "work"}) std::filesystem::create_directory(d.File(s));
  WriteFile(d.File("lower/hello"), "hi");
  mount::Mount rec{"fuse3.fuse-overlayfs", "overlay", "",
                   {"lowerdir=" + d.File("lower"), "upperdir=" + d.File("upper"), "workdir=" + d.File("work")}};
  {
    auto m = OpenManager(d.path());
    auto r = m->Activate(NS(), "f", {rec}, {WithTemporary()});
    ASSERT_FALSE(r);
    // Without the option the FUSE type is refused, and the checks below make sure that neither a
    // directory nor a record was created.
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
    EXPECT_TRUE(std::filesystem::is_empty(d.File("t")));
    EXPECT_TRUE(faultset::IsNotFound(m->Info(NS(), "f").error()));
    // The second manager opens the same scratch directory, so the first one gives up its database
    // before that.
    HB_ASSERT_OK(m->Close());
  }
  auto m = OpenManager(d.path(), {WithFuseSubtypes({"fuse-overlayfs"})});
  auto r = m->Activate(NS(), "f", {rec}, {WithTemporary()});
  HB_ASSERT_OK(r);
  EXPECT_EQ(ReadFile(r->Active[0].MountPoint + "/hello"), "hi");
  HB_ASSERT_OK(m->Deactivate(NS(), "f"));
}

// Covers the three ways to pick a handler: point 1 has a type file with a known handler, 2 has no
// type file, and 3 names a type nobody handles. Points 2 and 3 fall back to plain unmounts, so the
// handler sees 1 alone and the directory still goes.
TEST(UnmountAll, TypeFilesChooseHandlers) {
  ScratchDir d;
  std::string dir = d.File("act");
  for (auto s : {"act", "act/1", "act/2", "act/3"}) std::filesystem::create_directory(d.File(s));
  for (auto s : {"act/1", "act/2", "act/3"}) ASSERT_EQ(::mount("tmpfs", d.File(s).c_str(), "tmpfs", 0, nullptr), 0);
  WriteFile(d.File("act/1-type"), "testbind");
  WriteFile(d.File("act/3-type"), "nohandler");
  auto h = std::make_shared<BindHandler>();
  HB_ASSERT_OK(UnmountAll(NS(), dir, HandlerMap{{"testbind", h}}));
  EXPECT_EQ(h->unmounted, std::vector<std::string>{dir + "/1"});
  EXPECT_FALSE(Exists(dir));
}

// Nothing is mounted on act/1 at all. The handler's error alone is enough to keep the directory.
TEST(UnmountAll, FailureKeepsTheDirectory) {
  ScratchDir d;
  std::string dir = d.File("act");
  for (auto s : {"act", "act/1"}) std::filesystem::create_directory(d.File(s));
  WriteFile(d.File("act/1-type"), "failing");
  class Failing : public Handler {
   public:
    Result<ActiveMount> Mount(const Context&, const mount::Mount&, const std::string&,
                              const std::vector<ActiveMount>&) override {
      return Fail(Error::New("no"));
    }
    Result<void> Unmount(const Context&, const std::string&) override { return Fail(Error::New("busy")); }
  };
  auto r = UnmountAll(NS(), dir, HandlerMap{{"failing", std::make_shared<Failing>()}});
  ASSERT_FALSE(r);
  // The number in the text is the name of the mount point, put in front of the handler's own
  // error.
  EXPECT_EQ(r.error().Text(), "failure unmounting 1: busy");
  EXPECT_TRUE(Exists(dir));
}

// An ID-mapped bind is mounted twice at its point (the bind, then the mapped
// clone on top): deactivation takes both off before the directory goes, and
// the host directory the bind showed keeps its files.
TEST(Manager, IDMappedBindDeactivateKeepsHostFiles) {
  testing::ScratchDir d;
  std::filesystem::create_directories(d.File("host/sub"));
  std::ofstream(d.File("host/sub/precious")) << "keep";
  auto m = testing::OpenManager(d.path());
  // The mapping shifts 65536 ids from 0 to 100000, so a file owned by uid 0 on the host shows up
  // with uid 100000 + 0 at the mount point.
  auto info = m->Activate(testing::NS(), "idm",
                          {{"bind", d.File("host"), "", {"rbind", "uidmap=0:100000:65536", "gidmap=0:100000:65536"}}},
                          {WithTemporary()});
  HB_ASSERT_OK(info);
  const std::string mp = info->Active[0].MountPoint;
  struct stat st {};
  ASSERT_EQ(::stat((mp + "/sub/precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 100000u);  // mapped
  HB_ASSERT_OK(m->Deactivate(testing::NS(), "idm"));
  // Removing the directory while one of the two mounts was still in place would have reached the
  // host's files through it.
  EXPECT_TRUE(testing::Exists(d.File("host/sub/precious")));
  EXPECT_FALSE(testing::Exists(pathutil::Dir(mp)));
}

// Mount 1 (the last made) sits on mount 2: an overlay whose upper and work
// directories are on the tmpfs made before it. Mounts come off by ascending
// number, the last made first, so nothing is taken from under a mount that
// still uses it.
TEST(UnmountAll, AscendingOrderWithAMountInsideAnother) {
  ScratchDir d;
  std::string dir = d.File("act");
  for (auto s : {"act", "act/1", "act/2", "act/3", "lower"}) std::filesystem::create_directory(d.File(s));
  WriteFile(d.File("lower/f"), "x");
  ASSERT_EQ(::mount("tmpfs", d.File("act/3").c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", d.File("act/2").c_str(), "tmpfs", 0, nullptr), 0);
  // Made after the tmpfs is mounted on act/2, so the two directories lie on it; made earlier they
  // would be hidden beneath it.
  for (auto s : {"act/2/upper", "act/2/work"}) std::filesystem::create_directory(d.File(s));
  std::string opts = "lowerdir=" + d.File("lower") + ",upperdir=" + d.File("act/2/upper") +
                     ",workdir=" + d.File("act/2/work");
  ASSERT_EQ(::mount("overlay", d.File("act/1").c_str(), "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
  for (auto s : {"act/1-type", "act/2-type", "act/3-type"}) WriteFile(d.File(s), "recorded");
  // Really unmounts the point before it is recorded. In the wrong order, act/2 would still be in
  // use by the overlay, the unmount would fail as busy and the point would not be in the list.
  class Recording : public BindHandler {
   public:
    Result<void> Unmount(const Context& ctx, const std::string& mp) override {
      HB_CHECK(mount::UnmountAll(mp, 0));
      return BindHandler::Unmount(ctx, mp);
    }
  };
  auto h = std::make_shared<Recording>();
  HB_ASSERT_OK(UnmountAll(NS(), dir, HandlerMap{{"recorded", h}}));
  EXPECT_EQ(h->unmounted, (std::vector<std::string>{dir + "/1", dir + "/2", dir + "/3"}));
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(Exists(d.File("lower/f")));
}

// The manager of another process is killed while its handler holds the
// activation between its two transactions; the next activation of the name
// replaces the remnant.
TEST(Manager, CrashBetweenTransactions) {
  ScratchDir d;
  std::filesystem::create_directory(d.File("src"));
  // The child reports through this pipe that its mount is in place, so the parent does not kill it
  // too early.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // Mounts first, then writes a byte and sleeps for good. Activate therefore stays between the
    // transaction before the mount and the one after it until the process is killed.
    class Blocking : public BindHandler {
     public:
      explicit Blocking(int fd) : fd_(fd) {}
      Result<ActiveMount> Mount(const Context& ctx, const mount::Mount& m, const std::string& mp,
                                const std::vector<ActiveMount>& a) override {
        auto r = BindHandler::Mount(ctx, m, mp, a);
        (void)::write(fd_, "x", 1);
        while (true) ::pause();
        return r;
      }
      int fd_;
    };
    auto m = OpenManager(d.path(), {WithMountHandler("testbind", std::make_shared<Blocking>(pipefd[1]))});
    (void)m->Activate(leases::WithLease(NS(), "old-lease"), "c", {{"testbind", d.File("src"), "", {}}});
    ::_exit(3);
  }
  ::close(pipefd[1]);
  char c;
  // Waits for the child's byte. The parent has closed its own write end, so a child that dies
  // early gives end of file, read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ::close(pipefd[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Once the child is reaped its open files are closed, and the parent can open the same database.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string old_dir = LatestDir(d.File("t"));
  // A killed process runs no cleanup, so its mount outlives it.
  ASSERT_TRUE(IsMountPoint(old_dir + "/1"));

  auto h = std::make_shared<BindHandler>();
  auto m = OpenManager(d.path(), {WithMountHandler("testbind", h)});
  auto info = m->Activate(NS(), "c", {{"testbind", d.File("src"), "", {}}});
  HB_ASSERT_OK(info);
  std::string new_dir = LatestDir(d.File("t"));
  EXPECT_NE(new_dir, old_dir);
  // The remnant is unmounted by the new manager's handler for the same type, as part of activating
  // the name again.
  EXPECT_EQ(h->unmounted, std::vector<std::string>{old_dir + "/1"});
  EXPECT_FALSE(Exists(old_dir));
  auto cc = m->StartCollection(NS());
  HB_ASSERT_OK(cc);
  std::vector<std::string> leased;
  (*cc)->Leased("test", "old-lease", [&](const Node& n) { leased.push_back(n.Key); });
  HB_ASSERT_OK((*cc)->Cancel());
  // The link from the old lease has to go with the replaced record. Otherwise that lease would
  // keep hold of the new activation, which was made without one.
  EXPECT_TRUE(leased.empty());
  HB_ASSERT_OK(m->Deactivate(NS(), "c"));
}

}  // namespace
}  // namespace hullbay::mount::manager

namespace hullbay::mount::manager {
namespace {

TEST(Manager, ErrorTextsHideSecrets) {
  testing::ScratchDir d;
  auto m = testing::OpenManager(d.path());
  auto r = m->Activate(testing::NS(), "s", {{"tmpfs", "tmpfs", "", {"password=hunter2", "nosuchoption"}}},
                       {WithTemporary()});
  ASSERT_FALSE(r);
  // The value after "password=" is replaced while its key stays readable; the option without a
  // value is printed as it is.
  EXPECT_TRUE(r.error().Text().starts_with("mount failed {tmpfs tmpfs  [password=<redacted> nosuchoption]}: "))
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
}

// One unmount failing does not stop the others; the record is gone and the
// directory stays for the collector.
TEST(Manager, DeactivateGoesOnAfterAFailure) {
  testing::ScratchDir d;
  std::filesystem::create_directory(d.File("src"));
  // Does the work of the bind handler and then reports a failure, so the error path runs without
  // leaving a mount behind in the scratch directory.
  class Stubborn : public testing::BindHandler {
   public:
    Result<void> Unmount(const Context& ctx, const std::string& mp) override {
      (void)BindHandler::Unmount(ctx, mp);
      return Fail(Error::New("stuck"));
    }
  };
  auto h = std::make_shared<Stubborn>();
  auto m = testing::OpenManager(d.path(), {WithMountHandler("testbind", h)});
  // The bind gets point 2 and the tmpfs point 1, so the tmpfs comes off before the handler reports
  // its failure.
  auto info = m->Activate(testing::NS(), "d", {{"testbind", d.File("src"), "", {}}, {"tmpfs", "tmpfs", "", {}}},
                          {WithTemporary()});
  HB_ASSERT_OK(info);
  auto r = m->Deactivate(testing::NS(), "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stuck");
  EXPECT_FALSE(testing::IsMountPoint(info->Active[1].MountPoint));  // tried first
  // The record goes in spite of the failure, so the name is free again at once.
  EXPECT_TRUE(faultset::IsNotFound(m->Info(testing::NS(), "d").error()));
  EXPECT_TRUE(testing::Exists(pathutil::Dir(info->Active[0].MountPoint)));
}

}  // namespace
}  // namespace hullbay::mount::manager
