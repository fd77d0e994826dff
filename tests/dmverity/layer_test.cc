// A real EROFS layer through dm-verity formatting, end to end: mkfs.erofs
// builds the image, FormatLayer appends superblock and tree in place,
// veritysetup verifies the file, and the kernel still mounts the image
// from the formatted file (EROFS ignores what follows the image). A changed
// byte is then caught by both verifiers. The device-mapper side is not run:
// this kernel has no device mapper.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "core/mount/loop.h"
#include "internal/dmverity/dmverity.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "verity/test_peer.h"
#include "verity/verity.h"

namespace hullbay {
namespace {

using verity::testing::ReadFile;
using verity::testing::Veritysetup;

TEST(DmverityLayer, ErofsImageFormattedMountedAndVerified) {
  testutil::TempDir dir("dmverity-e2e");
  const std::string tree = dir.File("tree"), layer = dir.File("layer.erofs"), mnt = dir.File("mnt");
  std::filesystem::create_directories(tree + "/bin");
  std::filesystem::create_directories(mnt);
  std::filesystem::copy_file("/bin/busybox", tree + "/bin/busybox");
  std::ofstream(tree + "/hello") << "hello from a verified layer\n";
  testutil::Shell(fmt::format("mkfs.erofs --quiet {} {}", layer, tree));
  const uint64_t image_size = std::filesystem::file_size(layer);

  HB_ASSERT_OK(dmverity::FormatLayer(Context(), layer, nullptr));
  auto md = dmverity::ReadMetadata(layer);
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(md->HashOffset, (image_size + 4095) / 4096 * 4096);
  auto ok = Veritysetup({"verify", layer, layer, md->RootHash, fmt::format("--hash-offset={}", md->HashOffset)});
  EXPECT_TRUE(ok.ok) << ok.out;

  {
    auto loop = mount::SetupLoop(layer, {.ReadOnly = true, .AutoClear = true});
    ASSERT_TRUE(loop) << loop.error().Text();
    ASSERT_EQ(::mount(loop->path.c_str(), mnt.c_str(), "erofs", MS_RDONLY, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFile(mnt + "/hello"), "hello from a verified layer\n");
    EXPECT_TRUE(ReadFile(mnt + "/bin/busybox") == ReadFile("/bin/busybox"));
    ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  }

  // Our own verifier, with the parameters read back from the superblock.
  auto verify = [&]() -> Result<void> {
    verity::Params p{.HashName = "sha256", .HashType = 1, .HashAreaOffset = md->HashOffset};
    HB_CHECK(verity::InitParams(&p, layer, layer));
    auto root = HB_TRY(verity::utils::ParseRootHash(md->RootHash));
    verity::CryptHash h(p.HashName, p.DataBlockSize, p.HashBlockSize, p.DataBlocks, p.HashType, p.Salt,
                        p.HashAreaOffset, layer, layer, root);
    return h.CreateOrVerifyHashTree(true);
  };
  HB_ASSERT_OK(verify());

  {
    std::fstream f(layer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(image_size / 2));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(image_size / 2));
    f.put(static_cast<char>(c ^ 0x01));
  }
  auto bad = Veritysetup({"verify", layer, layer, md->RootHash, fmt::format("--hash-offset={}", md->HashOffset)});
  EXPECT_FALSE(bad.ok) << bad.out;
  auto ours = verify();
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error().Text(), "verification failed at data position 0");
}

}  // namespace
}  // namespace hullbay
