/*
 * Checks in a real temporary directory that a commit swaps the content whole, and that cancelled,
 * dropped or failed files leave nothing behind. The fixture gives each test a fresh directory, and
 * counting its entries exposes a leftover temporary file.
 */
#include "pkg/atomicfile/atomicfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace hullbay::atomicfile {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/hb-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts direct children only, hidden names included, so the dot-prefixed temporary file is
  // counted while the contents of a subdirectory are not.
  size_t Entries() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, CloseReplacesTheFileWhole) {
  // Both durabilities give readers the same all-or-nothing view.
  for (Durability durability : {Durability::kMachineCrash, Durability::kProcessCrash}) {
    SCOPED_TRACE(durability == Durability::kMachineCrash ? "machine crash" : "process crash");
    std::string path = dir_ + "/bootstrap.json";
    fs::remove(path);
    // The old text is longer than the new one, so overwriting it in place without truncating would
    // leave its tail after "new".
    std::ofstream(path) << "old content that is longer";
    auto f = New(path, 0644, durability);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->WriteAll("new"));
    EXPECT_EQ(Slurp(path), "old content that is longer");  // not yet visible
    // These are the target and the temporary file; the rename then brings the count back to one.
    EXPECT_EQ(Entries(), 2u);
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(Slurp(path), "new");
    EXPECT_EQ(Entries(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Later calls change nothing and succeed.
    std::ofstream(path) << "changed since";
    // The file was altered after the commit, so a second rename or a removal of the target would
    // show in the next read.
    EXPECT_TRUE((*f)->Close());
    EXPECT_TRUE((*f)->Cancel());
    EXPECT_EQ(Slurp(path), "changed since");
    auto w = (*f)->Write("x", 1);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "file is closed");
    char b;
    EXPECT_TRUE(faultset::Is((*f)->Read(&b, 1).error(), ErrFileClosed()));
  }
}

TEST_F(AtomicFileTest, CancelLeavesNoTrace) {
  std::string path = dir_ + "/keep";
  std::ofstream(path) << "original";
  auto f = New(path, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->WriteAll("discarded"));
  ASSERT_TRUE((*f)->Cancel());
  EXPECT_EQ(Slurp(path), "original");
  EXPECT_EQ(Entries(), 1u);
  EXPECT_TRUE((*f)->Cancel());
  EXPECT_TRUE((*f)->Close());
  EXPECT_EQ(Slurp(path), "original");
  EXPECT_TRUE(faultset::Is((*f)->Write("x", 1).error(), ErrFileClosed()));

  // A file that was never there stays absent; so does one dropped unclosed.
  {
    auto g = New(dir_ + "/never", 0644);
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->Cancel());
    auto h = New(dir_ + "/dropped", 0644);
    ASSERT_TRUE(h);
  }
  // Only "keep" is left: g was cancelled, and the temporary file of h was removed by its
  // destructor when the block ended.
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporaryFile) {
  std::string path = dir_ + "/adir";
  // A regular file cannot be renamed over a directory, so Close gets as far as the rename and
  // fails there with EISDIR.
  fs::create_directory(path);
  std::ofstream(path + "/inside") << "x";
  auto f = New(path, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->WriteAll("data"));
  auto r = (*f)->Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to rename \"" + dir_ + "/.adir.tmp-")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with("\" to \"" + path + "\": is a directory")) << r.error().Text();
  EXPECT_EQ(Entries(), 1u);
  EXPECT_TRUE((*f)->Close());  // closed either way
}

TEST_F(AtomicFileTest, MissingDirectoryFailsToCreate) {
  auto f = New(dir_ + "/no/such/file", 0644);
  ASSERT_FALSE(f);
  // The parent directory does not exist, so mkostemp itself fails. Only the prefix is compared,
  // which leaves the end of the temporary name open.
  EXPECT_TRUE(f.error().Text().starts_with("failed to create temp file: open " + dir_ + "/no/such/.file.tmp-"))
      << f.error().Text();
  EXPECT_TRUE(faultset::IsErrno(f.error(), ENOENT));
}

}  // namespace
}  // namespace hullbay::atomicfile
