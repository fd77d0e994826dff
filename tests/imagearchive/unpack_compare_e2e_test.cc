// Our export read by the other tools and unpacked by both sides: skopeo
// copies our oci-archive into a layout, umoci unpacks it, and our unpacker
// unpacks the same layout onto overlayfs; the trees are the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/content/helpers.h"
#include "core/images/archive/archive.h"
#include "core/mount/mount.h"
#include "core/unpack/unpacker.h"
#include "pkg/oci/image.h"
#include "pkg/testutil/testutil.h"
#include "tests/archive/tree.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/unpack/env.h"

namespace hullbay::images::archive {
namespace {

namespace du = daemonutil;

void Sh(const std::vector<std::string>& argv) {
  auto out = du::RunProgram(argv);
  ASSERT_EQ(out.status, 0) << argv[0] << " " << argv[1] << ": " << out.err << out.out;
}

TEST(ArchiveUnpackE2E, UmociUnpackOfTheCopyEqualsOurUnpack) {
  testutil::TempDir work("archive-unpack-e2e");
  Sh({"/bin/bash", HB_MAKE_IMAGES, work.path()});
  auto env = unpacktest::Env::Open(work.File("root"));
  HB_ASSERT_OK(env);
  const Context ctx = (*env)->ctx();
  auto cs = (*env)->cs();

  // The image in our store, exported for amd64.
  auto in = ioutil::File::Open(work.File("multi.tar"), O_RDONLY | O_CLOEXEC);
  HB_ASSERT_OK(in);
  auto idx = ImportIndex(ctx, *cs, *in);
  HB_ASSERT_OK(idx);
  auto top = oci::UnmarshalIndex(*content::ReadBlob(ctx, *cs, *idx));
  HB_ASSERT_OK(top);
  const platforms::Platform amd64{.Architecture = "amd64", .OS = "linux"};
  {
    auto out = ioutil::File::Open(work.File("ours.tar"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    HB_ASSERT_OK(out);
    HB_ASSERT_OK(Export(ctx, *cs, *out,
                        {WithImages({Image{.Name = "docker.io/library/multi:1", .Target = top->Manifests.at(0)}}),
                         WithPlatform(platforms::OnlyStrict(amd64))}));
    HB_ASSERT_OK(out->Close());
  }
  const std::string copy = work.File("copy");
  Sh({"/usr/bin/skopeo", "--insecure-policy", "--override-arch", "amd64", "copy", "-q",
      "oci-archive:" + work.File("ours.tar") + ":1", "oci:" + copy + ":x"});

  // umoci's unpack of the copy.
  Sh({"/usr/bin/umoci", "unpack", "--image", copy + ":x", work.File("bundle")});
  auto theirs = testtree::Snapshot(work.File("bundle/rootfs"));
  HB_ASSERT_OK(theirs);

  // Ours, of the same layout.
  auto manifest = unpacktest::Tag(copy, "x");
  HB_ASSERT_OK(manifest);
  unpacktest::Fetcher fetch(copy, cs);
  unpack::Platform target;
  target.Platform = platforms::NewMatcher(amd64);
  target.SnapshotterKey = unpacktest::kSnapshotter;
  target.Snapshotter = (*env)->sn();
  target.Applier = (*env)->applier();
  auto u = unpack::NewUnpacker(ctx, cs, {unpack::WithUnpackPlatform(target)});
  HB_ASSERT_OK(u);
  HB_ASSERT_OK(unpacktest::Dispatch(ctx, **u, fetch.Handler(), *manifest));
  auto n = (*u)->Wait();
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  auto chains = unpacktest::ChainIDs(copy, *manifest);
  HB_ASSERT_OK(chains);
  auto view = (*env)->sn()->View(ctx, "compare-view", chains->back());
  HB_ASSERT_OK(view);
  const std::string mnt = work.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  HB_ASSERT_OK(mount::All(*view, mnt));
  auto ours = testtree::Snapshot(mnt);
  EXPECT_TRUE(mount::UnmountAll(mnt, 0).has_value());
  HB_ASSERT_OK(ours);

  // Directory times differ by design: umoci puts back the time a layer
  // recorded for a directory it later wrote into, overlayfs shows the time
  // of the last change.
  for (auto* t : {&*theirs, &*ours}) {
    testtree::Transform(*t, [](const std::string&, testtree::Entry& e) {
      if (e.type == 'd') e.mtime_sec = e.mtime_nsec = 0;
    });
  }
  EXPECT_TRUE(theirs->contains("bin/busybox"));
  EXPECT_FALSE(theirs->contains("etc/gone"));
  EXPECT_TRUE(theirs->contains("opq/c"));
  EXPECT_FALSE(theirs->contains("opq/a"));
  auto diffs = testtree::Compare(*theirs, *ours);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  (*env)->Close();
}

}  // namespace
}  // namespace hullbay::images::archive
