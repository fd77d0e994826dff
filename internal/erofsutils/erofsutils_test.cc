/*
 * Checks the image builders, the tar probe and the mount-list rules. Argument lists, layer lookup
 * and cache paths are compared with exact values, the directory conversion runs the installed
 * erofs tools, and the tar conversions run small shell scripts. A script takes the place of
 * mkfs.erofs through ScopedMkfsProgram, so the script and then the hook must exist before the call
 * under test starts. Scripts leave their evidence in files, which the test reads back and
 * compares.
 */
#include "internal/erofsutils/erofsutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::erofsutils {
namespace {

using Args = std::vector<std::string>;
using faultset::IsNotImplemented;

// The stream is a temporary that closes the file at the end of its statement, so a script is
// complete before it gets its mode and is run; Linux refuses to execute a file still open for
// writing. The explicit chmod also keeps the umask from cutting the mode. A failed assertion here
// leaves only this helper, not the calling test.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ErofsArgsTest, ArgumentLists) {
  const Args extra = {"-b4096", "-x-1"};
  const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(detail::TarErofsArgs("/l/layer.erofs", uuid, {"-b4096"}),
            (Args{"--tar=f", "--aufs", "--quiet", "-Enoinline_data", "-b4096", "-U", uuid, "/l/layer.erofs"}));
  // An empty uuid drops both "-U" and its value. The extra options keep their order and stay ahead
  // of the image path.
  EXPECT_EQ(detail::TarErofsArgs("/i", "", extra),
            (Args{"--tar=f", "--aufs", "--quiet", "-Enoinline_data", "-b4096", "-x-1", "/i"}));
  // Index mode goes without "-Enoinline_data", which the other two modes pass.
  EXPECT_EQ(detail::TarIndexArgs("/l/layer.erofs", uuid, {"-b4096"}),
            (Args{"--tar=i", "--aufs", "--quiet", "-b4096", "-U", uuid, "/l/layer.erofs"}));
  EXPECT_EQ(detail::TarIndexArgs("/i", "", {}), (Args{"--tar=i", "--aufs", "--quiet", "/i"}));
  // In directory mode the image path comes before the source directory, so it is not the last
  // argument as in the tar modes.
  EXPECT_EQ(detail::ErofsArgs("/i", "/d", extra), (Args{"--quiet", "-Enoinline_data", "-b4096", "-x-1", "/i", "/d"}));
  EXPECT_EQ(detail::ErofsArgs("/i", "/d", {}), (Args{"--quiet", "-Enoinline_data", "/i", "/d"}));
}

// The real mkfs.erofs turns a directory into an image that fsck.erofs
// accepts and extracts back to the same tree.
TEST(ConvertErofsTest, RealDirectoryConversion) {
  testutil::TempDir tmp("erofsutils");
  std::string src = tmp.File("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // The mode differs from that of the parent directory, so the check at the end shows that modes
  // survive the round trip.
  ASSERT_EQ(mkdir((src + "/sub").c_str(), 0700), 0);
  WriteFile(src + "/a", "hello erofs\n");
  // 100000 bytes are 24 blocks of 4096 and 1696 bytes more, so the file covers both whole blocks
  // and a partial tail.
  WriteFile(src + "/sub/big", std::string(100000, 'x'), 0600);
  ASSERT_EQ(symlink("a", (src + "/link").c_str()), 0);
  std::string image = tmp.File("layer.erofs");
  HB_ASSERT_OK(ConvertErofs(Context::Background(), image, src, {}));

  std::string out = tmp.File("out");
  process::Cmd cmd;
  cmd.args = {"fsck.erofs", "--extract=" + out, image};
  cmd.env = process::EnvironWith({});
  auto r = process::Run(Context::Background(), cmd);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(out + "/a"), "hello erofs\n");
  EXPECT_EQ(ReadFile(out + "/sub/big"), std::string(100000, 'x'));
  char buf[16] = {};
  // readlink adds no terminating zero; the zeroed buffer supplies it. The expected 1 is the length
  // of the target "a".
  ASSERT_EQ(readlink((out + "/link").c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), "a");
  struct stat st;
  ASSERT_EQ(stat((out + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ConvertErofsTest, FailureCarriesOutput) {
  testutil::TempDir tmp("erofsutils");
  auto r = ConvertErofs(Context::Background(), tmp.File("layer.erofs"), tmp.File("missing"), {});
  ASSERT_FALSE(r.has_value());
  std::string text = r.error().Text();
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("erofs apply failed: ", 0), 0u) << text;
  // The program's own diagnostics come before the exit status.
  EXPECT_NE(text.find("failed to parse source directory"), std::string::npos) << text;
  EXPECT_NE(text.find(": exit status "), std::string::npos) << text;
}

// A stand-in for mkfs.erofs that records its arguments and what it read.
class FakeMkfs {
 public:
  // The script lies in this object's own directory. Tests declare the object before the hook, so
  // on leaving the scope the hook is undone while the script still exists.
  explicit FakeMkfs(const std::string& body) : dir_("fakemkfs") {
    WriteFile(dir_.File("mkfs.erofs"), "#!/bin/sh\n" + body, 0755);
  }
  std::string path() const { return dir_.File("mkfs.erofs"); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  testutil::TempDir dir_;
};

// Adds whole lines until the text has at least 300000 bytes. That is more than the 65536 bytes a
// Linux pipe holds by default, so a conversion feeding through a pipe must keep writing while the
// program reads. The running number makes a lost or swapped piece visible in a comparison.
std::string BigStream() {
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) s += "tar block " + std::to_string(i) + "\n";
  return s;
}

TEST(TarConversionTest, FullConversionFeedsTheStream) {
  // The script writes one argument per line to "args" beside itself, keeps the final argument (the
  // image path) in `last`, and copies its input there. The image must therefore equal the stream.
  FakeMkfs fake(
      "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
      "for a in \"$@\"; do last=\"$a\"; done\n"
      "cat > \"$last\"\n");
  detail::ScopedMkfsProgram hook(fake.path());
  testutil::TempDir tmp("erofsutils");
  std::string data = BigStream();
  ioutil::StringReader in(data);
  HB_ASSERT_OK(ConvertTarErofs(Context::Background(), in, tmp.File("layer.erofs"), "", {"-b4096"}));
  EXPECT_EQ(ReadFile(tmp.File("layer.erofs")), data);
  EXPECT_EQ(ReadFile(fake.File("args")),
            "--tar=f\n--aufs\n--quiet\n-Enoinline_data\n-b4096\n" + tmp.File("layer.erofs") + "\n");
}

TEST(TarConversionTest, IndexThenTheTarBytes) {
  // The script reads its input to the end and then writes only the word INDEX. The expected
  // result, INDEX followed by the stream, holds only if the append step keeps what the program
  // wrote.
  FakeMkfs fake(
      "for a in \"$@\"; do last=\"$a\"; done\n"
      "cat > /dev/null\n"
      "printf INDEX > \"$last\"\n");
  detail::ScopedMkfsProgram hook(fake.path());
  testutil::TempDir tmp("erofsutils");
  std::string data = BigStream();
  ioutil::StringReader in(data);
  HB_ASSERT_OK(GenerateTarIndexAndAppendTar(Context::Background(), in, tmp.File("layer.erofs"), "u", {}));
  EXPECT_EQ(ReadFile(tmp.File("layer.erofs")), "INDEX" + data);
}

TEST(TarConversionTest, IndexFailures) {
  testutil::TempDir tmp("erofsutils");
  // Temporary copies go to a directory of this test's own: other tests
  // running at the same time convert layers into the shared one.
  std::filesystem::create_directories(tmp.File("tmp"));
  const char* old_tmpdir = getenv("TMPDIR");
  // Copied before setenv runs, since changing the variable may invalidate the pointer from getenv.
  // A separate flag tells an unset variable from an empty one.
  std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  bool had_tmpdir = old_tmpdir != nullptr;
  ::setenv("TMPDIR", tmp.File("tmp").c_str(), 1);
  // A destructor does the restoring, so it also happens when a failed assertion returns early. A
  // variable that was unset is removed again, not left as an empty string.
  struct Restore {
    std::string value;
    bool had;
    ~Restore() {
      if (had) {
        ::setenv("TMPDIR", value.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } restore{saved, had_tmpdir};
  {
    // The program wrote no index: the append step fails.
    FakeMkfs fake("cat > /dev/null\n");
    detail::ScopedMkfsProgram hook(fake.path());
    ioutil::StringReader in("abc");
    auto r = GenerateTarIndexAndAppendTar(Context::Background(), in, tmp.File("none.erofs"), "", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("failed to open layer file for appending: ", 0), 0u) << r.error().Text();
  }
  {
    FakeMkfs fake("echo bad tar >&2\nexit 3\n");
    detail::ScopedMkfsProgram hook(fake.path());
    ioutil::StringReader in("abc");
    auto r = GenerateTarIndexAndAppendTar(Context::Background(), in, tmp.File("x.erofs"), "U1", {"-b4096"});
    ASSERT_FALSE(r.has_value());
    // The message names mkfs.erofs although the hook runs a script at another path. The line break
    // before the exit status is the one echo printed: output is carried untrimmed.
    EXPECT_EQ(r.error().Text(), "tar index generation failed with command 'mkfs.erofs --tar=i --aufs --quiet -b4096 -U U1 " +
                                    tmp.File("x.erofs") + "': bad tar\n: exit status 3");
  }
  // No temporary tar copy is left behind.
  for (const auto& e : std::filesystem::directory_iterator(tmp.File("tmp"))) {
    std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind("erofs-tar-", 0), 0u) << name;
  }
}

TEST(TarConversionTest, CancellationKillsTheProgram) {
  // With exec the shell becomes the sleep process, so killing that one process ends everything. A
  // sleep left as a child could hold the output open for the full minute.
  FakeMkfs fake("exec sleep 60\n");
  detail::ScopedMkfsProgram hook(fake.path());
  testutil::TempDir tmp("erofsutils");
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  ioutil::StringReader in("abc");
  auto start = std::chrono::steady_clock::now();
  auto r = ConvertTarErofs(ctx, in, tmp.File("layer.erofs"), "", {});
  // The 200 ms deadline has already ended the run at this point; this call only releases the
  // context.
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("erofs apply failed: ", 0), 0u) << r.error().Text();
  // The limit is half of the script's 60 seconds, so passing it proves the kill, yet it is far
  // above 200 ms and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(SupportGenerateFromTarTest, Probe) {
  // The erofs-utils on this machine predates tar mode.
  auto real = SupportGenerateFromTar();
  // Only the fact that the probe got an answer is checked for the installed program, not which
  // answer.
  ASSERT_TRUE(real.has_value()) << real.error().Text();
  // The second row prints the option to standard error, which counts as well. The third has
  // "--tar" without "=", so the answer is false. The fourth does mention "--tar=", but its exit
  // status 1 makes the probe fail regardless of the output.
  struct Case {
    std::string body;
    bool ok;
    bool want;
  } cases[] = {
      {"echo ' --tar=X[,...]        generate from tar'\n", true, true},
      {"echo 'usage'; echo ' --aufs --tar=i' >&2\n", true, true},
      {"echo ' --tar        tar mode'\n", true, false},
      {"echo ' --tar=f'; exit 1\n", false, false},
  };
  for (const Case& c : cases) {
    FakeMkfs fake(c.body);
    detail::ScopedMkfsProgram hook(fake.path());
    auto r = SupportGenerateFromTar();
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      EXPECT_EQ(r.error().Text(), "failed to run mkfs.erofs --help: exit status 1");
    }
  }
}

TEST(MountsToLayerTest, Rules) {
  testutil::TempDir tmp("erofsutils");
  for (const char* d : {"5", "7", "9", "10"}) {
    ASSERT_EQ(mkdir(tmp.File(d).c_str(), 0755), 0);
    // Directory 10 gets no marker, so a mount that is otherwise acceptable must be refused there.
    if (std::string(d) != "10") WriteFile(tmp.File(d) + "/.erofslayer", "");
  }
  const std::string s = tmp.path();
  // In the third row the overlay's upper directory 9/fs gives layer 9, although the first record
  // lies in 5. Without an upper directory, the fourth row falls back to 5. In the fifth, the
  // leading "mkfs/" record decides, and the overlay's placeholder path is not used.
  struct Case {
    std::vector<mount::Mount> mounts;
    std::string want;  // empty: fails
    std::string err;
  } cases[] = {
      {{{"erofs", s + "/7/layer.erofs", "", {"ro", "loop"}}}, s + "/7", ""},
      {{{"bind", s + "/7/fs", "", {"rw", "rbind"}}}, s + "/7", ""},
      {{{"erofs", s + "/5/layer.erofs", "", {"ro"}},
        {"format/mkdir/overlay", "overlay", "", {"workdir=" + s + "/9/work", "upperdir=" + s + "/9/fs",
                                                 "lowerdir={{ mount 0 }}"}}},
       s + "/9", ""},
      {{{"erofs", s + "/5/layer.erofs", "", {"ro"}},
        {"format/mkdir/overlay", "overlay", "", {"lowerdir={{ overlay 0 1 }}"}}},
       s + "/5", ""},
      {{{"mkfs/ext4", s + "/5/rwlayer.img", "", {"rw", "loop"}},
        {"format/mkdir/overlay", "overlay", "", {"upperdir={{ mount 0 }}/upper"}}},
       s + "/5", ""},
      {{{"erofs", s + "/5/layer.erofs", "", {}}, {"overlay", "overlay", "", {"ro"}}},
       "", "unsupported overlay layer for erofs differ: not implemented"},
      {{{"tmpfs", "tmpfs", "", {}}}, "", "invalid filesystem type \"tmpfs\" for erofs differ: not implemented"},
      {{{"erofs", s + "/10/layer.erofs", "", {}}}, "", "mount layer type must be erofs-layer: not implemented"},
      {{}, "", "invalid filesystem type \"\" for erofs differ: not implemented"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = MountsToLayer(cases[i].mounts);
    if (cases[i].want.empty()) {
      ASSERT_FALSE(r.has_value()) << i;
      // The kind is checked apart from the text, because callers rely on it to pass the request to
      // another differ.
      EXPECT_TRUE(IsNotImplemented(r.error())) << i;
      EXPECT_EQ(r.error().Text(), cases[i].err) << i;
    } else {
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
      EXPECT_EQ(*r, cases[i].want) << i;
    }
  }
}

// The first two digits "ab" name the subdirectory, and the file name still holds all 64. A
// trailing slash on the root is not doubled. The second digest has just two digits, so "0f" is
// both directory and file stem.
TEST(CacheBlobPathTest, Layout) {
  std::string hex(64, 'c');
  hex[0] = 'a';
  hex[1] = 'b';
  EXPECT_EQ(CacheBlobPath("/cache", "sha256:" + hex), "/cache/sha256/ab/" + hex + ".erofs");
  EXPECT_EQ(CacheBlobPath("/cache/", "sha512:0f"), "/cache/sha512/0f/0f.erofs");
}

}  // namespace
}  // namespace hullbay::erofsutils
