// The overlay snapshotter end to end: a busybox base written through its
// bind mount, a chain of layers whose top deletes a file and replaces a
// directory, a view of the top mounted through the mount engine, and runc
// running busybox on that view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/mount/mount.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "plugins/snapshots/overlay/overlay.h"
#include "tests/snapshots/runc.h"

namespace hullbay {
namespace {

// The temporary stream closes at the end of the statement, so the data is flushed and no open file
// keeps the mount busy when it is taken down.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// Mounts a list for the length of a scope.
class Mounted {
 public:
  // The result of mkdir is ignored because one target serves several mounts in turn: from the
  // second on it already exists.
  Mounted(const snapshots::MountList& ms, const std::string& target) : target_(target) {
    ::mkdir(target.c_str(), 0755);
    auto r = mount::All(ms, target);
    ok_ = r.has_value();
    EXPECT_TRUE(ok_) << r.error().Text();
  }
  ~Mounted() {
    // Only a mount that succeeded is undone, so a failed one is reported once, by the constructor.
    if (ok_) {
      EXPECT_TRUE(mount::UnmountAll(target_, 0).has_value());
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

TEST(OverlayE2E, RuncRunsBusyboxOnAView) {
  testutil::TempDir work("hullbay-snap-e2e");
  Context ctx;
  auto sn = overlay::NewSnapshotter(work.File("root"));
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  std::string mnt = work.File("mnt");

  auto m = (*sn)->Prepare(ctx, "base-a", "");
  ASSERT_TRUE(m.has_value());
  {
    // The inner scope ends before Commit, so the layer is unmounted by then and mnt is free for
    // the next one.
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    // runc mounts over proc and dev, which must already exist because it runs on a read-only root.
    for (const char* d : {"bin", "etc", "dir", "proc", "dev"}) ASSERT_EQ(::mkdir((mnt + "/" + d).c_str(), 0755), 0);
    // Nothing but busybox is copied, so it has to be statically linked; the relative link resolves
    // inside the container's root.
    testutil::Shell(fmt::format("cp /bin/busybox {}/bin/busybox && ln -s busybox {}/bin/sh", mnt, mnt));
    WriteFile(mnt + "/etc/gone", "bye");
    WriteFile(mnt + "/dir/old", "old");
  }
  HB_ASSERT_OK((*sn)->Commit(ctx, "base", "base-a"));

  m = (*sn)->Prepare(ctx, "l2-a", "base");
  ASSERT_TRUE(m.has_value());
  {
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    WriteFile(mnt + "/etc/two", "2");
  }
  HB_ASSERT_OK((*sn)->Commit(ctx, "l2", "l2-a"));

  m = (*sn)->Prepare(ctx, "l3-a", "l2");
  ASSERT_TRUE(m.has_value());
  {
    Mounted on(*m, mnt);
    ASSERT_TRUE(on.ok());
    ASSERT_EQ(::unlink((mnt + "/etc/gone").c_str()), 0);
    // The directory is replaced, not just emptied: the new one must hide the base's dir/old, which
    // the ls below would otherwise list.
    HB_ASSERT_OK(sys::RemoveAll(mnt + "/dir"));
    ASSERT_EQ(::mkdir((mnt + "/dir").c_str(), 0755), 0);
    WriteFile(mnt + "/dir/new", "new");
  }
  HB_ASSERT_OK((*sn)->Commit(ctx, "l3", "l3-a"));

  std::string bundle = work.File("bundle");
  ASSERT_EQ(::mkdir(bundle.c_str(), 0700), 0);
  auto view = (*sn)->View(ctx, "top", "l3");
  ASSERT_TRUE(view.has_value());
  // Mounted makes rootfs inside the bundle, the root path kConfig gives runc.
  Mounted on(*view, bundle + "/rootfs");
  ASSERT_TRUE(on.ok());

  std::string runc_root = work.File("runc");
  // In the second case cat joins "2" and "new", written without newlines, and ls adds "new\n",
  // hence "2newnew\n" after "absent\n".
  struct Run {
    std::string args, want;
  } runs[] = {
      {R"(["/bin/busybox", "echo", "ok"])", "ok\n"},
      {R"(["/bin/sh", "-c", "test -e /etc/gone && echo present || echo absent; cat /etc/two /dir/new; ls /dir"])",
       "absent\n2newnew\n"},
  };
  for (const auto& r : runs) {
    auto out = snapshotse2e::RuncRun(ctx, bundle, runc_root, r.args, /*readonly_root=*/true);
    if (!out) {
      const auto* ee = faultset::As<process::ExitError>(out.error());
      ADD_FAILURE() << out.error().Text() << " " << (ee ? ee->stdout_data + ee->stderr_data : "");
      continue;
    }
    EXPECT_EQ(out->stdout_data, r.want) << out->stderr_data;
  }
  (void)(*sn)->Close();
}

}  // namespace
}  // namespace hullbay
