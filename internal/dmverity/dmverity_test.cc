// Layer formatting byte for byte against veritysetup, the metadata file, the
// support probe, and opening over real loop devices against the fake device
// mapper (this kernel has no device mapper: no real verity device is made).
#include "internal/dmverity/dmverity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <tuple>
#include <fstream>

#include "pkg/gofmt/gofmt.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "verity/dm/testing/fake_dm.h"
#include "verity/superblock.h"
#include "verity/test_peer.h"

namespace hullbay::dmverity {
namespace {

using verity::testing::ReadFile;
using verity::testing::Veritysetup;
using verity::testing::WriteRandomFile;

// Reads the whole file and parses the 512 bytes at `offset`. A superblock that does not parse
// gives an empty string, which the caller's length check then catches.
std::string SuperblockUUID(const std::string& file, uint64_t offset) {
  std::string bytes = ReadFile(file).substr(offset, 512);
  auto sb = verity::DeserializeSuperblock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return sb ? *sb->UUIDString() : "";
}

// One layer size with the layout it must produce. `hash_offset` is `size` rounded up to a whole
// block, and `file_size` adds one superblock block and the hash blocks. For "small", 10000 bytes
// need 3 blocks of 4096, so the offset is 12288; one superblock block and one hash block bring the
// file to 20480.
struct LayerCase {
  const char* name;
  uint64_t size;
  uint32_t block;
  uint64_t hash_offset;
  uint64_t file_size;
};

class FormatLayerTest : public ::testing::TestWithParam<LayerCase> {};

// Formats a layer, then has veritysetup format a copy of the same image with the same parameters.
// Equal files and equal root hashes show that layout, padding, superblock and tree agree with an
// independent implementation.
TEST_P(FormatLayerTest, MatchesVeritysetup) {
  const LayerCase& c = GetParam();
  testutil::TempDir dir("dmverity-layer");
  std::string layer = dir.File("layer.erofs"), peer = dir.File("peer.erofs");
  WriteRandomFile(layer, c.size);
  std::filesystem::copy_file(layer, peer);

  DmverityOptions opts = DefaultDmverityOptions();
  opts.DataBlockSize = opts.HashBlockSize = c.block;
  const DmverityOptions before = opts;
  HB_ASSERT_OK(FormatLayer(Context(), layer, &opts));
  EXPECT_EQ(opts.UUID, before.UUID);  // the caller's options are not changed
  // The block count is derived from the image size on each run. If it were stored back into the
  // caller's options, reusing them for a layer of another size would carry over a wrong count.
  EXPECT_EQ(opts.DataBlocks, 0u);

  std::string ours = ReadFile(layer);
  EXPECT_EQ(ours.size(), c.file_size);
  auto md = ReadMetadata(layer);
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(md->HashOffset, c.hash_offset);
  // The text is compared whole, so key order, the two-space indent and the absence of a final
  // newline are all part of the expected format.
  EXPECT_EQ(ReadFile(layer + ".dmverity"),
            fmt::format("{{\n  \"roothash\": \"{}\",\n  \"hashoffset\": {}\n}}", md->RootHash, c.hash_offset));
  struct stat st {};
  ASSERT_EQ(::stat((layer + ".dmverity").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The peer formats a copy pre-extended the same way with our UUID, salt,
  // offset and block count.
  std::string uuid = SuperblockUUID(layer, c.hash_offset);
  // The text form of a UUID has 32 hex digits and 4 hyphens. This also stops the test when the
  // superblock could not be parsed.
  ASSERT_EQ(uuid.size(), 36u);
  // Growing a file with truncate fills the new part with zeros, which gives the peer the same
  // padding between the image's end and the hash offset, for instance bytes 10000 to 12287 of
  // "small".
  ASSERT_EQ(::truncate(peer.c_str(), static_cast<off_t>(ours.size())), 0);
  auto out = Veritysetup({"format", peer, peer, fmt::format("--hash-offset={}", c.hash_offset),
                          fmt::format("--data-blocks={}", c.hash_offset / c.block), fmt::format("--salt={}", kDefaultSalt),
                          fmt::format("--uuid={}", uuid), fmt::format("--data-block-size={}", c.block),
                          fmt::format("--hash-block-size={}", c.block)});
  ASSERT_TRUE(out.ok) << out.out;
  EXPECT_EQ(verity::testing::PeerRootHash(out.out), md->RootHash);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not megabytes of
  // binary data.
  EXPECT_TRUE(ReadFile(peer) == ours) << "layer files differ";

  // Only the hash offset is passed here. The block sizes, salt and block count have to come from
  // the superblock, so this checks that the layer describes itself.
  auto verify = Veritysetup({"verify", layer, layer, md->RootHash, fmt::format("--hash-offset={}", c.hash_offset)});
  EXPECT_TRUE(verify.ok) << verify.out;
  auto dump = Veritysetup({"dump", layer, fmt::format("--hash-offset={}", c.hash_offset)});
  EXPECT_NE(dump.out.find(fmt::format("Data blocks:     \t{}", c.hash_offset / c.block)), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find(fmt::format("Salt:            \t{}", kDefaultSalt)), std::string::npos) << dump.out;

  // A second run finds the metadata and changes nothing.
  HB_ASSERT_OK(FormatLayer(Context(), layer, nullptr));
  // The second run got null options, while the layer may have been formatted with 512-byte blocks.
  // Unchanged bytes show that the existing metadata file decides before the options matter.
  EXPECT_TRUE(ReadFile(layer) == ours);
}

// With 512-byte blocks, 10000 bytes make 20 data blocks and an offset of 10240. A hash block holds
// 16 digests of 32 bytes, so there are 2 leaf blocks and 1 top block; with the superblock that
// adds 4 * 512, giving 12288. Ten MiB is 2560 blocks of 4096 at 128 digests per block: 20 leaves,
// 1 top block and the superblock add 22 * 4096.
INSTANTIATE_TEST_SUITE_P(Layers, FormatLayerTest,
                         ::testing::Values(LayerCase{"small", 10000, 4096, 12288, 20480},
                                           LayerCase{"small_tar_index", 10000, 512, 10240, 12288},
                                           LayerCase{"ten_mib", 10 << 20, 4096, 10485760, 10575872}),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs that must be turned down while the layer file is still untouched. Each case checks the
// file size as well as the message, because an extension would show up there.
TEST(FormatLayer, RefusedBeforeWriting) {
  testutil::TempDir dir("dmverity-refuse");
  std::string empty = dir.File("empty.erofs");
  std::ofstream(empty).flush();
  // An empty image rounds up to zero data blocks, and a tree cannot be built over none.
  auto r = FormatLayer(Context(), empty, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to calculate hash tree size: data blocks must be greater than 0");
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  EXPECT_FALSE(std::filesystem::exists(empty + ".dmverity"));

  std::string layer = dir.File("layer.erofs");
  WriteRandomFile(layer, 5000);
  // A zero block size has to be caught before the image size is rounded to it. With valid sizes of
  // 4096 the file would have grown from 5000 to at least 8192 bytes.
  for (auto [data, hash, want] : {std::tuple{0u, 4096u, "invalid data block size: 0"},
                                  std::tuple{4096u, 0u, "invalid hash block size: 0"}}) {
    DmverityOptions o = DefaultDmverityOptions();
    o.DataBlockSize = data;
    o.HashBlockSize = hash;
    EXPECT_EQ(FormatLayer(Context(), layer, &o).error().Text(), want);
    EXPECT_EQ(std::filesystem::file_size(layer), 5000u);
  }
  EXPECT_EQ(FormatLayer(Context(), dir.File("missing"), nullptr).error().Text(),
            "failed to stat layer blob: stat " + dir.File("missing") + ": no such file or directory");

  // A layer with a metadata file is left alone, whatever the file holds.
  std::ofstream(layer + ".dmverity") << "garbage";
  HB_ASSERT_OK(FormatLayer(Context(), layer, nullptr));
  // The size is still that of the plain image, so the presence of the metadata file alone stops
  // the run; its content is not parsed.
  EXPECT_EQ(std::filesystem::file_size(layer), 5000u);
  EXPECT_EQ(ReadFile(layer + ".dmverity"), "garbage");
}

// A failure after the file was extended cuts it back to the image, and the
// next run writes the clean run's file.
TEST(FormatLayer, FailureAfterExtensionRestoresTheImage) {
  // The layer sits on a small file system of its own that the test can fill up. The clean copy is
  // kept elsewhere, so the full disk does not touch it.
  testutil::ScratchFS fs(testutil::ScratchFS::Type::kTmpfs, 1);
  testutil::TempDir clean_dir("dmverity-clean");
  const std::string layer = fs.File("layer.erofs"), clean = clean_dir.File("layer.erofs");
  // The image ends 100 bytes short of a block boundary. The restore must therefore drop the zero
  // padding too, and the exact size check would notice if it cut only to 409600.
  WriteRandomFile(layer, 100 * 4096 - 100);
  std::filesystem::copy_file(layer, clean);
  DmverityOptions opts = DefaultDmverityOptions();
  // The superblock records the UUID, so a fixed one is needed for two separate runs to give
  // identical files.
  opts.UUID = "0f8f6a61-6b2e-4d49-9c3a-3b3a1e9c2d11";
  HB_ASSERT_OK(FormatLayer(Context(), clean, &opts));

  // Invalid options are found only after the extension.
  DmverityOptions bad = opts;
  bad.Salt = "zz";
  auto r = FormatLayer(Context(), layer, &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to format dm-verity: failed to convert options: invalid salt: invalid salt hex: encoding/hex: "
            "invalid byte: U+007A 'z'");
  EXPECT_EQ(std::filesystem::file_size(layer), 100u * 4096 - 100);

  // A write failure: fill the file system so that the superblock's page is
  // the last one free and the tree's write fails.
  const std::string filler = fs.File("filler");
  {
    // Flushing after every chunk pushes the data to the file system at once, so the stream fails
    // as soon as no space is left, and the loop ends.
    std::ofstream f(filler, std::ios::binary);
    std::string chunk(4096, 'f');
    while (f.write(chunk.data(), chunk.size())) f.flush();
  }
  uint64_t filled = std::filesystem::file_size(filler);
  // The resize below takes one page off the filler, so it must hold more than that or the unsigned
  // subtraction could wrap around.
  ASSERT_GT(filled, 4096u);
  // Rounds down to whole pages and gives one back: a filler of 40960 bytes shrinks to 36864. The
  // layer's padding fits in its already allocated last page, the superblock takes the freed page,
  // and the tree's block finds none.
  std::filesystem::resize_file(filler, filled / 4096 * 4096 - 4096);
  r = FormatLayer(Context(), layer, &opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("failed to format dm-verity: failed to format dm-verity device: "),
            std::string::npos)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("no space left on device"), std::string::npos) << r.error().Text();
  EXPECT_EQ(std::filesystem::file_size(layer), 100u * 4096 - 100);
  // A metadata file left here would make the retry below return at once and leave a plain image
  // marked as complete.
  EXPECT_FALSE(std::filesystem::exists(layer + ".dmverity"));

  std::filesystem::remove(filler);
  HB_ASSERT_OK(FormatLayer(Context(), layer, &opts));
  // Equality with the clean run shows that neither failed attempt left anything behind in the
  // layer.
  EXPECT_TRUE(ReadFile(layer) == ReadFile(clean));
  EXPECT_EQ(ReadFile(layer + ".dmverity"), ReadFile(clean + ".dmverity"));
}

TEST(Metadata, PathsAndReading) {
  EXPECT_EQ(MetadataPath("/a/layer.erofs"), "/a/layer.erofs.dmverity");
  EXPECT_EQ(MetadataPath("/a/layer.erofs.dmverity"), "/a/layer.erofs.dmverity");
  EXPECT_EQ(DevicePath("x"), "/dev/mapper/x");

  testutil::TempDir dir("dmverity-md");
  const std::string layer = dir.File("l.erofs"), meta = layer + ".dmverity";
  // One metadata text and what reading it must give. `error` is compared as a prefix, so the JSON
  // parser's own wording after the colon is left open.
  struct Case {
    const char* json;
    const char* root;  // null: error
    uint64_t offset;
    std::string error;
  };
  const std::string q = gofmt::Quote(meta);
  // The accepted texts show that keys match in any letter case, unknown keys are ignored and a
  // missing offset reads as 0. A missing and an empty root hash give the same error, while a wrong
  // type, a negative offset and cut-off JSON are parse errors.
  const Case cases[] = {
      {R"({"roothash": "abcd", "hashoffset": 4096})", "abcd", 4096, ""},
      {R"({"RootHash": "abcd", "HASHOFFSET": 8192, "extra": [1]})", "abcd", 8192, ""},
      {R"({"roothash": "abcd"})", "abcd", 0, ""},
      {R"({"hashoffset": 4096})", nullptr, 0, "missing root hash in metadata file " + q},
      {R"({"roothash": "", "hashoffset": 4096})", nullptr, 0, "missing root hash in metadata file " + q},
      {R"({"roothash": 5})", nullptr, 0, "failed to parse metadata file " + q + ": "},
      {R"({"roothash": "ab", "hashoffset": -1})", nullptr, 0, "failed to parse metadata file " + q + ": "},
      {"{", nullptr, 0, "failed to parse metadata file " + q + ": "},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the reads below.
    std::ofstream(meta, std::ios::trunc) << c.json;
    // The layer's path and the metadata file's own path must lead to the same file and the same
    // messages.
    for (const std::string& path : {layer, meta}) {
      auto md = ReadMetadata(path);
      if (c.root) {
        ASSERT_TRUE(md) << c.json << ": " << md.error().Text();
        EXPECT_EQ(md->RootHash, c.root);
        EXPECT_EQ(md->HashOffset, c.offset);
      } else {
        ASSERT_FALSE(md) << c.json;
        EXPECT_EQ(md.error().Text().substr(0, c.error.size()), c.error) << c.json;
      }
    }
  }
  std::filesystem::remove(meta);
  EXPECT_EQ(ReadMetadata(layer).error().Text(),
            "failed to read metadata file " + q + ": open " + meta + ": no such file or directory");
}

TEST(Support, Probe) {
  auto r = IsSupported();
  // On such a kernel the error text cannot be produced, and the redirected probes below are
  // skipped with it.
  if (r) GTEST_SKIP() << "this kernel has dm-verity";
  EXPECT_EQ(r.error().Text(), "dm_verity module not loaded or built-in");

  testutil::TempDir dir("dmverity-probe");
  {
    // Any existing directory counts as the module being present. The inner scope ends this
    // override before the next one starts.
    verity::dm::ScopedModuleProbePath probe(dir.path());
    EXPECT_TRUE(*IsSupported());
  }
  std::ofstream(dir.File("file")).flush();
  // A path below a regular file makes stat fail with "not a directory". That differs from a
  // missing path and must be reported as a failed check, not as a module that is not loaded.
  verity::dm::ScopedModuleProbePath probe(dir.File("file") + "/x");
  EXPECT_EQ(IsSupported().error().Text(), "failed to check " + dir.File("file") + "/x: stat " + dir.File("file") +
                                              "/x: not a directory");
}

TEST(Device, OpenVerifyCloseOverLoopDevices) {
  testutil::TempDir dir("dmverity-open");
  const std::string layer = dir.File("layer.erofs");
  WriteRandomFile(layer, 10 << 20);
  HB_ASSERT_OK(FormatLayer(Context(), layer, nullptr));
  auto md = ReadMetadata(layer);
  ASSERT_TRUE(md);

  verity::dm::testing::FakeDeviceMapper fake;
  auto path = Open(layer, "layer-1", layer, md->RootHash, md->HashOffset, nullptr);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, "/dev/mapper/layer-1");
  const auto& table = fake.devices.at("layer-1").active.targets.at(0);
  // Device-mapper lengths count 512-byte sectors: 2560 data blocks of 4096 bytes are 8 sectors
  // each, so 20480.
  EXPECT_EQ(table.Length, 2560u * 8);
  // One loop device serves as data and hash device; hash start block 2561.
  std::istringstream fields(table.Parameters);
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  ASSERT_EQ(f.size(), 10u) << table.Parameters;
  EXPECT_EQ(f[0], "1");
  EXPECT_EQ(f[1].rfind("/dev/loop", 0), 0u);
  EXPECT_EQ(f[1], f[2]);
  // The layer's hash offset 10485760 is block 2560, which holds the superblock. The tree starts
  // one block later, hence 2561. The salt is last and was read back from the superblock, since no
  // options were given.
  EXPECT_EQ((std::vector<std::string>(f.begin() + 3, f.end())),
            (std::vector<std::string>{"4096", "4096", "2560", "2561", "sha256", md->RootHash, kDefaultSalt}));

  HB_EXPECT_OK(VerifyDevice("layer-1", md->RootHash));
  EXPECT_EQ(VerifyDevice("layer-1", "abc").error().Text(),
            "invalid root hash: invalid root hex: encoding/hex: odd length hex string");
  std::string other = md->RootHash;
  // Swaps the first digit for another valid hex digit. The hash still decodes to the right length,
  // so the failure comes from the comparison and not from parsing.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(VerifyDevice("layer-1", other).error().Text(), "dm-verity device \"layer-1\" verification failed");

  HB_ASSERT_OK(Close("layer-1"));
  // Removing the device released the last user of the auto-clearing loop
  // device, which lets its backing file go.
  const std::string backing = "/sys/block/" + f[1].substr(5) + "/loop/backing_file";
  // The kernel may release the loop device a little after the close returns, so this polls up to
  // 200 times at 10 ms, about two seconds, before the check fails.
  for (int i = 0; i < 200 && std::filesystem::exists(backing); ++i) ::usleep(10000);
  EXPECT_FALSE(std::filesystem::exists(backing)) << backing;
  EXPECT_EQ(Close("layer-1").error().Text(),
            "failed to close dm-verity device: device 'layer-1' not found or inaccessible: dm dev status 'layer-1': "
            "no such device or address");
  // A device that is gone gives the same message as a wrong root hash; callers cannot tell the two
  // apart by the text.
  EXPECT_EQ(VerifyDevice("layer-1", md->RootHash).error().Text(), "dm-verity device \"layer-1\" verification failed");

  EXPECT_EQ(Open(layer, "layer-2", layer, "", md->HashOffset, nullptr).error().Text(), "rootHash cannot be empty");
  EXPECT_EQ(Open(layer, "layer-2", layer, "xyz", md->HashOffset, nullptr).error().Text(),
            "invalid root hash: invalid root hex: encoding/hex: invalid byte: U+0078 'x'");
  EXPECT_EQ(Open(dir.File("missing"), "layer-2", layer, md->RootHash, md->HashOffset, nullptr)
                .error()
                .Text()
                .rfind("failed to setup loop device for data: ", 0),
            0u);
  // None of the refused opens may leave a "layer-2" device behind, and "layer-1" was removed by
  // its close.
  EXPECT_TRUE(fake.devices.empty());
}

TEST(Device, OpenRefusesAnotherAlgorithm) {
  testutil::TempDir dir("dmverity-sha512");
  const std::string layer = dir.File("layer.erofs");
  WriteRandomFile(layer, 3 * 4096);
  DmverityOptions o = DefaultDmverityOptions();
  o.HashAlgorithm = "sha512";
  HB_ASSERT_OK(FormatLayer(Context(), layer, &o));
  auto md = ReadMetadata(layer);
  ASSERT_TRUE(md);
  // A sha512 digest has 64 bytes, so 128 hex digits.
  EXPECT_EQ(md->RootHash.size(), 128u);

  verity::dm::testing::FakeDeviceMapper fake;
  auto r = Open(layer, "layer-512", layer, md->RootHash, md->HashOffset, &o);
  ASSERT_FALSE(r);
  // The options passed to Open name sha512, yet the parameter side of the mismatch is sha256.
  // Formatting accepts the other algorithm, but opening such a layer does not.
  EXPECT_EQ(r.error().Text(),
            "failed to open dm-verity device: InitParams failed: failed to adopt params from superblock: verity: "
            "algorithm mismatch: param sha256 superblock sha512");
  // The mismatch is found while the superblock is read, before the first device-mapper request, so
  // there is no half-made device to remove.
  EXPECT_TRUE(fake.requests.empty());
}

}  // namespace
}  // namespace hullbay::dmverity
