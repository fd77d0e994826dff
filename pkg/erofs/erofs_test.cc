/*
 * Builds small source trees in a temporary directory, packs them with the mkfs.erofs tool and
 * reads the images back through Image. The comparison test turns the source tree and the image
 * into maps from path to a one-line description, so a difference shows up per path. The other
 * tests pin down path resolution and positional reads, the errors for images the reader refuses,
 * and its behaviour on damaged metadata. Running them needs mkfs.erofs with lz4 support, plus the
 * privileges to create device nodes and set trusted attributes.
 */
#include "pkg/erofs/erofs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <fmt/format.h>

#include "pkg/erofs/fuzz/exercise.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::erofsimage {
namespace {

using testutil::Shell;
using testutil::TempDir;

// A failed open is recorded as a test failure and yields null. EXPECT is used because gtest's
// ASSERT macros do not compile in a function that returns a value.
std::shared_ptr<ioutil::ReaderAt> OpenFile(const std::string& path) {
  auto f = ioutil::File::Open(path, O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(f.has_value()) << path;
  if (!f) return nullptr;
  return std::make_shared<ioutil::File>(std::move(*f));
}

// DescribeTree's lines without times and allocated blocks, which an image
// does not keep the same way.
std::map<std::string, std::string> DescribeSource(const std::string& root) {
  auto out = testutil::DescribeTree(root, /*with_blocks=*/false);
  for (auto& [path, line] : out) {
    // The search for the field's end starts at at + 1 to step over the space that begins the field
    // itself. In "mode=644 mtime=5 size=1" the field starts at 8 and the next space is at 16, so 8
    // characters go and "mode=644 size=1" remains. When mtime comes last, find returns npos and
    // erase stops at the end of the line.
    if (auto at = line.find(" mtime="); at != std::string::npos) line.erase(at, line.find(' ', at + 1) - at);
  }
  return out;
}

// The same description read through the image.
std::map<std::string, std::string> Describe(const Image& img) {
  // Works in two passes: the first walks the directories with an explicit stack and collects the
  // paths, the second turns each path into a line. The field names and their order have to agree
  // with what DescribeTree writes, since the lines are compared as text.
  std::map<std::string, std::string> out;
  std::vector<std::string> dirs = {"."};
  std::vector<std::string> all = {"."};
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    auto d = img.Open(dir);
    EXPECT_TRUE(d.has_value()) << dir;
    if (!d) continue;
    auto entries = (*d)->ReadDir();
    EXPECT_TRUE(entries.has_value()) << entries.error().Text();
    if (!entries) continue;
    for (const auto& e : *entries) {
      // Children of the root get no "./" prefix, so the keys read "a/b" and not "./a/b".
      std::string rel = dir == "." ? e.name : dir + "/" + e.name;
      all.push_back(rel);
      auto fi = img.Lstat(rel);
      if (fi && S_ISDIR(fi->mode)) dirs.push_back(rel);
    }
  }
  // Sorting before the second pass makes the hard link labels below independent of the order of
  // the walk.
  std::sort(all.begin(), all.end());
  std::map<uint64_t, std::string> groups;
  for (const auto& rel : all) {
    auto fi = img.Lstat(rel);
    EXPECT_TRUE(fi.has_value()) << rel << ": " << fi.error().Text();
    if (!fi) continue;
    std::string line = fmt::format("mode={:o} uid={} gid={}", fi->mode, fi->uid, fi->gid);
    if (S_ISREG(fi->mode)) {
      line += fmt::format(" size={}", fi->size);
      if (fi->sys.nlink > 1) {
        // Paths that share an inode number form one hard link group, named after the first of them
        // in sorted order. If x and y are the same inode, both lines say link=x.
        auto [it, fresh] = groups.try_emplace(fi->sys.nid, rel);
        line += fmt::format(" link={}", it->second);
      }
      auto f = img.Open(rel);
      EXPECT_TRUE(f.has_value());
      std::string data;
      if (f) {
        auto all_data = ioutil::ReadAll(**f);
        EXPECT_TRUE(all_data.has_value()) << rel << ": " << all_data.error().Text();
        if (all_data) data = *all_data;
      }
      // The hash stands for the content to keep lines short. A file that could not be read has
      // already failed an expectation above and hashes as empty.
      line += fmt::format(" data={}", std::hash<std::string>()(data));
    }
    if (S_ISCHR(fi->mode) || S_ISBLK(fi->mode)) {
      // The kernel's encoding of a device number.
      uint32_t d = fi->sys.rdev;
      // The major number sits in bits 8 to 19; the minor has its low 8 bits at the bottom and the
      // rest from bit 20 up. For 259:300 the encoded value is 0x11032c: 0x10300 >> 8 is 259, and
      // 0x2c | 0x100 is 300.
      line += fmt::format(" dev={}:{}", (d & 0xfff00) >> 8, (d & 0xff) | ((d >> 12) & 0xfff00));
    }
    if (S_ISLNK(fi->mode)) {
      auto t = img.ReadLink(rel);
      EXPECT_TRUE(t.has_value()) << rel;
      line += " target=" + t.value_or("");
    }
    for (const auto& [name, value] : fi->sys.xattrs) {
      // SELinux labels come from the policy of the host, not from the tree under test.
      if (name.starts_with("security.selinux")) continue;
      std::string hex;
      for (unsigned char c : value) hex += fmt::format("{:02x}", c);
      line += " xattr:" + name + "=" + hex;
    }
    out[rel] = line;
  }
  return out;
}

// A tree with files around block boundaries, a directory spanning several
// blocks, hard links, links, devices, a whiteout and user and trusted
// attributes (MakeRichTree plus these).
void MakeTree(const std::string& root) {
  testutil::MakeRichTree(root);
  // With 4096-byte blocks these sizes fall just below, on and just above one and two blocks; the
  // last is three full blocks and a tail of 100 bytes.
  for (int size : {1, 4095, 4096, 4097, 8191, 8192, 8193, 12288 + 100}) {
    std::string data;
    for (int i = 0; i < size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    testutil::WriteAt(fmt::format("{}/size-{}", root, size), 0, data);
  }
  ASSERT_EQ(::mkdir((root + "/many").c_str(), 0755), 0);
  // Each name is 27 bytes long, so the names alone take 8100 bytes and the listing cannot fit one
  // 4096-byte block.
  for (int i = 0; i < 300; ++i) {
    testutil::WriteAt(fmt::format("{}/many/entry-with-a-long-name-{:04}", root, i), 0, std::to_string(i));
  }
  ASSERT_EQ(::mkdir((root + "/opaque").c_str(), 0755), 0);
  ASSERT_EQ(::lsetxattr((root + "/opaque").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  // The same attribute on three files gives mkfs.erofs the chance to store it once in the shared
  // area instead of inline in each inode.
  ASSERT_EQ(::lsetxattr((root + "/size-1").c_str(), "user.a", "x", 1, 0), 0);
  ASSERT_EQ(::lsetxattr((root + "/size-4095").c_str(), "user.a", "x", 1, 0), 0);
  ASSERT_EQ(::lsetxattr((root + "/size-4096").c_str(), "user.a", "x", 1, 0), 0);
  // Both numbers exceed 255, so the decoding of the high minor bits is exercised too.
  ASSERT_EQ(::mknod((root + "/blk").c_str(), S_IFBLK | 0600, makedev(259, 300)), 0);
  ASSERT_EQ(::symlink("size-1", (root + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("../size-1", (root + "/a/up").c_str()), 0);
}

TEST(ErofsImage, MatchesTheSourceTree) {
  TempDir dir;
  std::string src = dir.File("src");
  MakeTree(src);
  struct Case {
    const char* name;
    std::string args;
    bool blob;
  };
  // The same tree is packed in different data layouts; only the last case puts the chunks in a
  // separate blob, which then has to be passed to Open as an extra device.
  std::vector<Case> cases = {
      {"plain", "", false},
      {"noinline", "-Enoinline_data", false},
      {"chunked", "--chunksize=4096", false},
      {"chunked-blobdev", fmt::format("--chunksize=8192 --blobdev={}", dir.File("blob")), true},
  };
  auto want = DescribeSource(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img_path = dir.File(std::string(c.name) + ".erofs");
    ::unlink(dir.File("blob").c_str());
    Shell(fmt::format("mkfs.erofs --quiet {} {} {}", c.args, img_path, src));
    std::vector<std::shared_ptr<ioutil::ReaderAt>> extra;
    if (c.blob) extra.push_back(OpenFile(dir.File("blob")));
    auto img = Image::Open(OpenFile(img_path), extra);
    ASSERT_TRUE(img.has_value()) << img.error().Text();
    EXPECT_EQ((*img)->ExtraDevices(), c.blob ? 1 : 0);
    testutil::ExpectSameTree(want, Describe(**img));
  }
}

TEST(ErofsImage, PathsAndLinks) {
  TempDir dir;
  std::string src = dir.File("src");
  MakeTree(src);
  Shell(fmt::format("mkfs.erofs --quiet {} {}", dir.File("img"), src));
  auto img = Image::Open(OpenFile(dir.File("img")));
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  const Image& i = **img;

  // Open follows links, also absolute ones, inside the image; Lstat does not.
  auto via = i.Open("a/up");
  // The target "../size-1" is taken relative to the link's directory "a", which leads to /size-1,
  // a file holding the single letter "a".
  ASSERT_TRUE(via.has_value()) << via.error().Text();
  EXPECT_EQ(ioutil::ReadAll(**via).value_or(""), "a");
  EXPECT_TRUE(S_ISLNK(i.Lstat("a/up")->mode));
  EXPECT_EQ(i.ReadLink("a/up").value_or(""), "../size-1");
  EXPECT_TRUE(S_ISREG(i.Stat("/rel")->mode));
  // The leading ".." components stay at the root, and "b/.." cancels out, so this is a/h1.
  EXPECT_EQ(i.Stat("../../a/./b/../h1")->size, 6);
  EXPECT_EQ(i.Stat("/")->name, "/");

  struct Bad {
    const char* path;
    int err;
  };
  // "plain" is a regular file, so looking up a name beneath it gives ENOTDIR and not ENOENT.
  for (const auto& b : std::vector<Bad>{{"missing", ENOENT}, {"abs", ENOENT}, {"plain/x", ENOTDIR},
                                        {"a/dangling", ENOENT}}) {
    SCOPED_TRACE(b.path);
    auto r = i.Open(b.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::IsErrno(r.error(), b.err)) << r.error().Text();
  }

  // Positional reads across the inline tail and past the end.
  auto f = i.Open("size-8193");
  ASSERT_TRUE(f.has_value());
  char buf[10];
  // Only 5 bytes remain from offset 8188: four at the end of the second block and one in the tail.
  // A short read delivers its bytes together with EOF.
  auto r = (*f)->ReadAt(buf, 8188);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(faultset::Is(r.err, ioutil::ErrEOF()));
  EXPECT_EQ(std::string(buf, 5), "yzabc");  // 8188 % 26 is 24
  EXPECT_TRUE(faultset::Is((*f)->ReadAt(buf, 9000).err, ioutil::ErrEOF()));
}

TEST(ErofsImage, Refusals) {
  TempDir dir;
  std::string src = dir.File("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  // A long run of one letter compresses well, so mkfs.erofs has reason to store the file
  // compressed.
  testutil::WriteAt(src + "/f", 0, std::string(100000, 'z'));
  Shell(fmt::format("mkfs.erofs --quiet -zlz4 {} {}", dir.File("lz4"), src));
  Shell(fmt::format("mkfs.erofs --quiet --chunksize=4096 --blobdev={} {} {}", dir.File("blob"), dir.File("chunked"),
                    src));

  // Compression is not implemented by this reader; the image may open
  // (its feature bits) or fail, but reading the compressed file says so.
  auto lz4 = Image::Open(OpenFile(dir.File("lz4")));
  if (lz4) {
    // The refusal is expected from Open itself, before any data is read.
    auto f = (*lz4)->Open("f");
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(faultset::Is(f.error(), ErrNotImplemented())) << f.error().Text();
  } else {
    EXPECT_TRUE(faultset::Is(lz4.error(), ErrNotImplemented())) << lz4.error().Text();
  }
  // An image with a device table and no device for it.
  auto chunked = Image::Open(OpenFile(dir.File("chunked")));
  ASSERT_FALSE(chunked.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(chunked.error())) << chunked.error().Text();
  // Not an image at all.
  auto junk = Image::Open(std::make_shared<ioutil::StringReader>(std::string(8192, 'x')));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(junk.error())) << junk.error().Text();
}

// The fuzzer's corpus as an ordinary test: images of mkfs.erofs (plain,
// chunked, with attributes) with bytes of the metadata overwritten by a
// fixed pseudo-random sequence. Every one must be answered, not crash.
TEST(ErofsImage, CorruptImagesAreAnswered) {
  TempDir dir;
  // A small tree, so that every mutation lands in metadata or small data.
  std::string src = dir.File("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/d").c_str(), 0755), 0);
  for (int size : {1, 4095, 4097}) testutil::WriteAt(fmt::format("{}/d/f{}", src, size), 0, std::string(size, 'x'));
  for (int i = 0; i < 40; ++i) testutil::WriteAt(fmt::format("{}/entry-{:02}", src, i), 0, "e");
  ASSERT_EQ(::symlink("d/f1", (src + "/link").c_str()), 0);
  ASSERT_EQ(::mknod((src + "/wh").c_str(), S_IFCHR, makedev(0, 0)), 0);
  ASSERT_EQ(::lsetxattr((src + "/d").c_str(), "user.k", "v", 1, 0), 0);
  ASSERT_EQ(::lsetxattr((src + "/d/f1").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  std::vector<std::string> seeds;
  for (const char* args : {"", "--chunksize=4096", "-Enoinline_data"}) {
    std::string img = dir.File("seed");
    ::unlink(img.c_str());
    Shell(fmt::format("mkfs.erofs --quiet {} {} {}", args, img, src));
    auto f = ioutil::File::Open(img, O_RDONLY);
    ASSERT_TRUE(f.has_value());
    auto data = ioutil::ReadAll(*f);
    ASSERT_TRUE(data.has_value());
    seeds.push_back(*data);
  }
  // A xorshift generator with a fixed start, so a failing iteration can be reproduced. The state
  // must not be zero, because xorshift would then return zero forever.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int opened = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string img = seeds[i % seeds.size()];
    // The superblock and the first metadata blocks hold what a reader trusts.
    size_t span = std::min<size_t>(img.size(), 64 * 1024);
    int flips = 1 + static_cast<int>(next() % 8);
    for (int j = 0; j < flips; ++j) {
      // Every third image takes its damage in bytes 1024 to 1151, where the superblock lies; the
      // others take it anywhere in the span.
      size_t at = i % 3 == 0 ? 1024 + next() % 128 : next() % span;
      img[at] = static_cast<char>(next());
    }
    // Truncates 30 of the 1500 images to a random shorter length, possibly to nothing.
    if (i % 50 == 0) img.resize(next() % img.size());
    fuzzing::Exercise(img);
    if (Image::Open(std::make_shared<ioutil::StringReader>(img), {})) ++opened;
  }
  // Guards against a run in which every image is rejected at Open and the code behind it is never
  // reached.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace hullbay::erofsimage
