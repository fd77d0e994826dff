#include "pkg/archive/apply.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/archive/tar/format.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::archive {
namespace {

// Builds a tar stream entry by entry.
class Builder {
 public:
  Builder() : tw_(std::make_unique<tar::Writer>(out_)) {}
  Builder& Dir(const std::string& name, int64_t mode = 0755) {
    tar::Header h = Base(name, tar::kTypeDir, mode);
    return Add(h, "");
  }
  Builder& File(const std::string& name, const std::string& data, int64_t mode = 0644) {
    tar::Header h = Base(name, tar::kTypeReg, mode);
    h.size = static_cast<int64_t>(data.size());
    return Add(h, data);
  }
  Builder& Symlink(const std::string& name, const std::string& target) {
    tar::Header h = Base(name, tar::kTypeSymlink, 0777);
    h.linkname = target;
    return Add(h, "");
  }
  Builder& Link(const std::string& name, const std::string& target) {
    tar::Header h = Base(name, tar::kTypeLink, 0644);
    h.linkname = target;
    return Add(h, "");
  }
  Builder& Add(const tar::Header& h, const std::string& data) {
    auto r = tw_->WriteHeader(h);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!data.empty()) tw_->Write(std::span<const char>(data.data(), data.size()));
    pad_ = -data.size() & (tar::detail::kBlockSize - 1);
    return *this;
  }
  // Raw blocks after the entries so far. The writer pads an entry only
  // when the next one starts, so the padding is written here and a fresh
  // writer carries on after the raw bytes.
  Builder& Raw(const std::string& bytes) {
    EXPECT_TRUE(tw_->Flush().has_value());
    out_.str() += std::string(pad_, '\0') + bytes;
    pad_ = 0;
    tw_ = std::make_unique<tar::Writer>(out_);
    return *this;
  }
  std::string Bytes() {
    EXPECT_TRUE(tw_->Close().has_value());
    return out_.str();
  }
  static tar::Header Base(const std::string& name, char type, int64_t mode) {
    tar::Header h;
    h.typeflag = type;
    h.name = name;
    h.mode = mode;
    h.uid = getuid();
    h.gid = getgid();
    h.mtime = Timestamp::FromUnix(1600000000, 0);
    return h;
  }

 private:
  ioutil::StringWriter out_;
  std::unique_ptr<tar::Writer> tw_;
  size_t pad_ = 0;  // padding owed by the last entry's data
};

// A ustar header block for a header-only entry with every number zero;
// callers patch fields in and then set the checksum.
std::string UstarBlock(const std::string& name, char type) {
  std::string b(tar::detail::kBlockSize, '\0');
  tar::detail::FormatString(b.data(), tar::detail::kName, name);
  tar::detail::FormatOctal(b.data(), tar::detail::kMode, 0600);
  tar::detail::FormatOctal(b.data(), tar::detail::kUid, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kGid, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kSize, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kMtime, 0);
  b[tar::detail::kTypeflagOff] = type;
  std::memcpy(b.data() + tar::detail::kMagic.off, "ustar\0" "00", 8);
  tar::detail::FormatOctal(b.data(), tar::detail::kDevmajor, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kDevminor, 0);
  return b;
}

Result<int64_t> ApplyBytes(const std::string& root, const std::string& bytes, std::vector<ApplyOpt> opts = {},
                           const Context& ctx = Context()) {
  ioutil::StringReader r(bytes);
  return Apply(ctx, root, r, opts);
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(Apply, EmptyStream) {
  testutil::TempDir root;
  auto n = ApplyBytes(root.path(), "");
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST(Apply, HostileArchives) {
  struct Case {
    const char* what;
    std::function<std::string()> archive;
    // empty: success, then check() runs
    std::string error;
    std::function<void(const std::string& root)> check;
    bool invalid_archive = false;
  };
  std::vector<Case> cases = {
      {"dot-dot name", [] { return Builder().File("../../etc/passwd", "x").Bytes(); }, "",
       [](const std::string& root) { EXPECT_EQ(Slurp(root + "/etc/passwd"), "x"); }},
      {"absolute name", [] { return Builder().File("/etc/passwd", "y").Bytes(); }, "",
       [](const std::string& root) { EXPECT_EQ(Slurp(root + "/etc/passwd"), "y"); }},
      {"through an absolute link",
       [] { return Builder().Dir("etc").Symlink("a", "/etc").File("a/passwd", "z").Bytes(); }, "",
       [](const std::string& root) {
         EXPECT_EQ(Slurp(root + "/etc/passwd"), "z");
         char buf[64] = {};
         EXPECT_GT(::readlink((root + "/a").c_str(), buf, sizeof buf), 0);
         EXPECT_STREQ(buf, "/etc");
       }},
      {"a link at the last element is replaced",
       [] { return Builder().Symlink("l", "/etc/passwd").File("l", "mine").Bytes(); }, "",
       [](const std::string& root) {
         struct stat st {};
         ASSERT_EQ(::lstat((root + "/l").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
       }},
      {"a directory replaced by a link mid-layer",
       [] {
         return Builder()
             .Dir("d")
             .File("d/x", "1")
             .Dir("elsewhere")
             .Symlink("d", "/elsewhere")
             .File("d/y", "2")
             .Bytes();
       },
       "",
       [](const std::string& root) {
         EXPECT_EQ(Slurp(root + "/elsewhere/y"), "2");
         EXPECT_FALSE(Exists(root + "/elsewhere/x"));
       }},
      {"self link", [] { return Builder().Symlink("loop", "loop").File("loop/x", "q").Bytes(); },
       "failed to get root path: too many links", nullptr},
      {"whiteout prefix alone", [] { return Builder().File(".wh.", "").Bytes(); },
       "invalid whiteout name: .wh.: invalid archive", nullptr, true},
      {"whiteout of the directory", [] { return Builder().Dir("d").File("d/.wh..", "").Bytes(); },
       "invalid whiteout name: .wh..: invalid archive", nullptr, true},
      {"whiteout of the parent", [] { return Builder().Dir("d").File("d/.wh...", "").Bytes(); },
       "invalid whiteout name: .wh...: invalid archive", nullptr, true},
      {"hard link to a target outside",
       [] { return Builder().Link("l", "../../../../../etc/passwd").Bytes(); }, "link ", nullptr},
      {"device number too large",
       [] {
         std::string b = UstarBlock("dev", tar::kTypeChar);
         // base-256 major 4294967296
         std::string major = std::string("\x80\x00\x00\x01\x00\x00\x00\x00", 8);
         std::memcpy(b.data() + tar::detail::kDevmajor.off, major.data(), major.size());
         tar::detail::SetChecksum(b.data());
         return Builder().Raw(b).Bytes();
       },
       "device number 4294967296:0 for \"dev\" out of range: invalid archive", nullptr, true},
      // A header-only entry keeps its declared size; added to the bytes of
      // the file before it, the largest size overflows the layer's total.
      {"size overflowing the layer's total",
       [] {
         std::string b = UstarBlock("d", tar::kTypeDir);
         // base-256 9223372036854775807 in the 12-byte size field
         std::string size = std::string("\x80\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff", 12);
         std::memcpy(b.data() + tar::detail::kSize.off, size.data(), size.size());
         tar::detail::SetChecksum(b.data());
         return Builder().File("a", "12345").Raw(b).Bytes();
       },
       "size 9223372036854775807 of \"d\" is out of range: invalid archive", nullptr, true},
      {"trusted attribute ignored",
       [] {
         tar::Header h = Builder::Base("t", tar::kTypeReg, 0644);
         h.pax_records["SCHILY.xattr.trusted.evil"] = "1";
         h.pax_records["SCHILY.xattr.user.fine"] = "2";
         return Builder().Add(h, "").Bytes();
       },
       "",
       [](const std::string& root) {
         char v[8] = {};
         EXPECT_LT(::lgetxattr((root + "/t").c_str(), "trusted.evil", v, sizeof v), 0);
         EXPECT_EQ(::lgetxattr((root + "/t").c_str(), "user.fine", v, sizeof v), 1);
       }},
      {"contiguous file type", [] {
         tar::Header h = Builder::Base("c", tar::kTypeCont, 0644);
         return Builder().Add(h, "").Bytes();
       },
       "unhandled tar header type 55", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The root's parent is a directory of this test's own: $TMPDIR is
    // shared with every process on the host, and what another one keeps
    // there (an "etc" of its own) is no escape of this layer.
    testutil::TempDir top;
    std::string root = top.File("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    auto r = ApplyBytes(root, c.archive());
    if (c.error.empty()) {
      HB_ASSERT_OK(r);
      if (c.check) c.check(root);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      if (c.invalid_archive) {
        EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive()));
      }
    }
    // nothing ever lands outside the root
    EXPECT_EQ(Names(top.path()), std::vector<std::string>{"root"});
  }
}

// A PAX header block holding the given records, ready to precede an entry.
std::string PaxBlock(const std::vector<std::pair<std::string, std::string>>& recs, char type = 'x') {
  std::string data;
  for (const auto& [k, v] : recs) data += tar::detail::FormatPAXRecord(k, v);
  std::string b(512, '\0');
  tar::detail::FormatString(b.data(), tar::detail::kName, "pax");
  tar::detail::FormatOctal(b.data(), tar::detail::kMode, 0644);
  tar::detail::FormatOctal(b.data(), tar::detail::kUid, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kGid, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kSize, static_cast<int64_t>(data.size()));
  tar::detail::FormatOctal(b.data(), tar::detail::kMtime, 0);
  b[tar::detail::kTypeflagOff] = type;
  std::memcpy(b.data() + tar::detail::kMagic.off, "ustar\0" "00", 8);
  tar::detail::SetChecksum(b.data());
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return b + data;
}

// A root beside a sibling that must survive whatever the layer says.
struct Sandbox {
  testutil::TempDir top;
  std::string root = top.File("root");
  Sandbox() {
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(top.File("canary").c_str(), 0755), 0);
    std::ofstream(top.File("canary/file")) << "canary";
    // the name the layer's first entry takes, so that applying it must
    // replace (remove) what is there
    EXPECT_EQ(::mkdir((root + "/x").c_str(), 0755), 0);
  }
  bool CanaryIntact() { return Slurp(top.File("canary/file")) == "canary"; }
};

// "..\0/x" passes every check on the whole text and names ".." in C
// calls: the root's parent, which replacing "x" would empty. Every record
// that can carry a name is refused with the invalid-archive error, and
// nothing outside the root changes.
TEST(Apply, NamesWithNULNeverLeaveTheRoot) {
  const std::string evil("..\0/x", 5);
  std::string file = Builder().File("x", "data").Bytes();
  std::string plain = file.substr(0, 1024);  // header and data block of "x"
  std::string end(1024, '\0');
  struct Case {
    const char* what;
    std::string archive;
  };
  std::vector<Case> cases = {
      {"path", PaxBlock({{"path", evil}}) + plain + end},
      {"linkpath", PaxBlock({{"linkpath", evil}}) + Builder().Symlink("l", "t").Bytes()},
      {"GNU.sparse.name", PaxBlock({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", evil},
                                    {"GNU.sparse.realsize", "4"}}) +
                              Builder().File("GNUSparseFile.0/x", std::string("1\n0\n4\n") + std::string(506, '\0') + "data")
                                  .Bytes()},
      {"hard link to a NUL name", PaxBlock({{"linkpath", evil}}) + Builder().Link("h", "x").Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    auto r = ApplyBytes(sb.root, c.archive);
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive())) << r.error().Text();
    EXPECT_TRUE(sb.CanaryIntact());
    EXPECT_TRUE(Exists(sb.root));
  }
  // A second reader (here a filter that rewrites the header) cannot bring
  // one in either: the applier checks names itself.
  for (std::string field : {"name", "linkname"}) {
    SCOPED_TRACE(field);
    Sandbox sb;
    auto inject = WithFilter([&](tar::Header& h) -> Result<bool> {
      (field == "name" ? h.name : h.linkname) = evil;
      return true;
    });
    auto r = ApplyBytes(sb.root, Builder().File("x", "data").Bytes(), {inject});
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive())) << r.error().Text();
    EXPECT_TRUE(sb.CanaryIntact());
  }
}

// Whiteouts, opaque markers and replaced names remove only inside the
// root, never through a link, and whole trees go.
TEST(Apply, RemovalsStayInTheRoot) {
  Sandbox sb;
  std::string outside = sb.top.File("canary");
  HB_ASSERT_OK(ApplyBytes(sb.root, Builder()
                                       .Dir("d")
                                       .Symlink("d/out", outside)
                                       .Symlink("o", outside)
                                       .Dir("deep/a/b/c")
                                       .File("deep/a/b/c/f", "f")
                                       .Symlink("deep/a/link", outside)
                                       .Bytes()));
  HB_ASSERT_OK(ApplyBytes(sb.root, Builder()
                                       .File("d/.wh..wh..opq", "")
                                       .File(".wh.o", "")
                                       .File("deep", "now a file")
                                       .Bytes()));
  EXPECT_TRUE(sb.CanaryIntact());
  EXPECT_FALSE(Exists(sb.root + "/d/out"));
  EXPECT_FALSE(Exists(sb.root + "/o"));
  EXPECT_EQ(Slurp(sb.root + "/deep"), "now a file");
}

// Names deeper than the kernel takes are an invalid archive (resolving
// them once overran the stack); deep names within its limits apply, their
// missing parents made level by level.
TEST(Apply, DeepNames) {
  std::string deep;
  for (int i = 0; i < 17000; ++i) deep += "a/";
  Sandbox sb;
  auto r = ApplyBytes(sb.root, Builder().File(deep + "x", "x").Bytes());
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive())) << r.error().Text().substr(0, 300);
  EXPECT_LT(r.error().Text().size(), 1000u);
  EXPECT_TRUE(sb.CanaryIntact());
  std::string long_link(5000, 'l');
  auto rl = ApplyBytes(sb.root, Builder().Symlink("l", long_link).Bytes());
  ASSERT_FALSE(rl);
  EXPECT_TRUE(faultset::Is(rl.error(), ErrInvalidArchive()));

  std::string ok;
  for (int i = 0; i < 300; ++i) ok += "b/";
  std::string dots;
  for (int i = 0; i < 5000; ++i) dots += "./";
  HB_ASSERT_OK(ApplyBytes(sb.root, Builder().File(ok + "y", "y").File(dots + "z", "z").Bytes()));
  EXPECT_EQ(Slurp(sb.root + "/" + ok + "y"), "y");
  EXPECT_EQ(Slurp(sb.root + "/z"), "z");
}

// A sparse entry keeps its holes: a few KiB of layer declaring a 1 GiB
// file takes a few KiB of disk, and reads back right.
TEST(Apply, SparseEntriesKeepTheirHoles) {
  const int64_t kGiB = int64_t{1} << 30;
  std::string map = "2\n4096\n4096\n" + std::to_string(kGiB - 4096) + "\n4096\n";
  map.resize(512, '\0');
  std::string data = map + std::string(4096, 'a') + std::string(4096, 'z');
  std::string archive = PaxBlock({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "big"},
                                  {"GNU.sparse.realsize", std::to_string(kGiB)}}) +
                        Builder().File("GNUSparseFile.0/big", data).Bytes();
  Sandbox sb;
  HB_ASSERT_OK(ApplyBytes(sb.root, archive));
  struct stat st {};
  ASSERT_EQ(::stat((sb.root + "/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kGiB);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "written dense";
  int fd = ::open((sb.root + "/big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char b[4];
  EXPECT_EQ(::pread(fd, b, 4, 0), 4);
  EXPECT_EQ(std::string(b, 4), std::string(4, '\0'));
  EXPECT_EQ(::pread(fd, b, 4, 4096), 4);
  EXPECT_EQ(std::string(b, 4), "aaaa");
  EXPECT_EQ(::pread(fd, b, 4, kGiB - 4), 4);
  EXPECT_EQ(std::string(b, 4), "zzzz");
  ::close(fd);
  // a map that cannot fit the declared size is an invalid archive
  std::string bad = PaxBlock({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "bad"},
                              {"GNU.sparse.realsize", "100"}}) +
                    Builder().File("GNUSparseFile.0/bad", map + std::string(8192, 'q')).Bytes();
  auto r = ApplyBytes(sb.root, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive())) << r.error().Text();
}

TEST(Apply, SizesCountEveryEntry) {
  std::string pax = tar::detail::FormatPAXRecord("comment", "x");
  tar::Header g;
  g.typeflag = tar::kTypeXGlobalHeader;
  g.name = "pax_global_header";
  g.size = static_cast<int64_t>(pax.size());
  g.mtime = Timestamp::FromUnix(0, 0);
  // the writer refuses nothing for 'g': write it as a raw entry through Add
  Builder b;
  b.Add(g, pax).File("a", "12345").File(".", "").Dir("/").File(".wh.gone", "");
  testutil::TempDir root;
  auto n = ApplyBytes(root.path(), b.Bytes());
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, static_cast<int64_t>(pax.size()) + 5);
  EXPECT_FALSE(Exists(root.path() + "/pax_global_header"));
}

TEST(Apply, WhiteoutsAndOpaqueDirectories) {
  testutil::TempDir root;
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder()
                                          .Dir("d")
                                          .File("d/old1", "1")
                                          .File("d/old2", "2")
                                          .Dir("d/sub")
                                          .File("d/sub/deep", "3")
                                          .File("gone", "g")
                                          .Dir("gonedir")
                                          .File("gonedir/x", "x")
                                          .Bytes()));
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder()
                                          .Dir("d")
                                          .File("d/new-before", "n")
                                          .File("d/.wh..wh..opq", "")
                                          .File("d/.wh..wh..opq", "")
                                          .File("d/new-after", "a")
                                          .File(".wh.gone", "")
                                          .File(".wh.gonedir", "")
                                          .File(".wh.never-there", "")
                                          .Bytes()));
  EXPECT_TRUE(Exists(root.path() + "/d/new-before"));
  EXPECT_TRUE(Exists(root.path() + "/d/new-after"));
  EXPECT_FALSE(Exists(root.path() + "/d/old1"));
  EXPECT_FALSE(Exists(root.path() + "/d/sub"));
  EXPECT_FALSE(Exists(root.path() + "/gone"));
  EXPECT_FALSE(Exists(root.path() + "/gonedir"));
  EXPECT_FALSE(Exists(root.path() + "/d/.wh..wh..opq"));
}

TEST(Apply, ReplacingEntries) {
  testutil::TempDir root;
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().Dir("keep").File("keep/inner", "i").Dir("was-dir").File("was-dir/x", "x").Bytes()));
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().Dir("keep", 0700).File("was-dir", "now a file").Bytes()));
  EXPECT_TRUE(Exists(root.path() + "/keep/inner"));
  struct stat st {};
  ASSERT_EQ(::stat((root.path() + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Slurp(root.path() + "/was-dir"), "now a file");
}

TEST(Apply, ModesTimesAndNodes) {
  testutil::TempDir root;
  tar::Header old = Builder::Base("old", tar::kTypeReg, 06755);
  old.mtime = Timestamp::FromUnix(-1000, 0);
  tar::Header at = Builder::Base("at", tar::kTypeReg, 0644);
  at.mtime = Timestamp::FromUnix(1600000000, 123456789);
  at.atime = Timestamp::FromUnix(1500000000, 0);
  tar::Header dev = Builder::Base("null", tar::kTypeChar, 0666);
  dev.devmajor = 1;
  dev.devminor = 3;
  tar::Header fifo = Builder::Base("fifo", tar::kTypeFifo, 0600);
  tar::Header dir = Builder::Base("dir", tar::kTypeDir, 01777);
  dir.mtime = Timestamp::FromUnix(1234567890, 0);
  HB_ASSERT_OK(ApplyBytes(root.path(),
                          Builder().Add(old, "").Add(at, "").Add(dev, "").Add(fifo, "").Add(dir, "").File("dir/x", "x").Bytes()));
  struct stat st {};
  ASSERT_EQ(::lstat((root.path() + "/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  ASSERT_EQ(::lstat((root.path() + "/at").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);  // access before modification takes the latter
  ASSERT_EQ(::lstat((root.path() + "/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 1u);
  EXPECT_EQ(minor(st.st_rdev), 3u);
  ASSERT_EQ(::lstat((root.path() + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // directory times are set again after their children were written
  ASSERT_EQ(::lstat((root.path() + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// The root's own entry ("./", as a layer made from a directory has it)
// gives the root its mode, owner and times like any directory's entry; one
// of another type leaves the root a directory, as it was.
TEST(Apply, RootEntrySetsTheRootsModeOwnerAndTimes) {
  testutil::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  tar::Header top = Builder::Base("./", tar::kTypeDir, 0555);
  top.mtime = Timestamp::FromUnix(1234567890, 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    top.uid = 1234;
    top.gid = 5678;
  }
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().Add(top, "").File("etc/x", "x").Bytes()));
  struct stat st {};
  ASSERT_EQ(::lstat(root.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  // set after the children were written
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  if (as_root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(Slurp(root.path() + "/etc/x"), "x");

  // "." and a name that climbs back to the root are the root's entry too.
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().Dir(".", 0750).Bytes()));
  ASSERT_EQ(::lstat(root.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().Dir("etc/..", 0711).Bytes()));
  ASSERT_EQ(::lstat(root.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  // Anything but a directory at the root is ignored.
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().File("./", "", 0600).Symlink(".", "/elsewhere").Bytes()));
  ASSERT_EQ(::lstat(root.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
}

TEST(Apply, OverlayConversionAndParents) {
  testutil::TempDir lower, upper;
  ASSERT_EQ(::mkdir((lower.path() + "/p").c_str(), 0750), 0);
  ASSERT_EQ(::lsetxattr((lower.path() + "/p").c_str(), "user.tag", "v", 1, 0), 0);
  struct timespec ts[2] = {{1000, 0}, {2000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (lower.path() + "/p").c_str(), ts, 0), 0);
  tar::Header wh = Builder::Base("p/.wh.foo", tar::kTypeReg, 0);
  wh.uid = 123;
  wh.gid = 456;
  auto r = ApplyBytes(upper.path(),
                      Builder().Add(wh, "").File("p/q/.wh..wh..opq", "").File("fresh/x", "x").Bytes(),
                      {WithConvertWhiteout(OverlayConvertWhiteout), WithParents({lower.path()})});
  HB_ASSERT_OK(r);
  struct stat st {};
  ASSERT_EQ(::lstat((upper.path() + "/p/foo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, 0u);
  EXPECT_EQ(st.st_uid, 123u);
  EXPECT_EQ(st.st_gid, 456u);
  char v[4] = {};
  EXPECT_EQ(::lgetxattr((upper.path() + "/p/q").c_str(), "trusted.overlay.opaque", v, sizeof v), 1);
  EXPECT_EQ(v[0], 'y');
  // p was missing from the layer: it takes the lower directory's attributes
  ASSERT_EQ(::lstat((upper.path() + "/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);  // its mtime moved when children were made
  EXPECT_EQ(::lgetxattr((upper.path() + "/p").c_str(), "user.tag", v, sizeof v), 1);
  // absent everywhere: 0755
  ASSERT_EQ(::lstat((upper.path() + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A source that cancels the context once it has handed out some bytes.
class CancellingReader : public ioutil::Reader {
 public:
  CancellingReader(std::string data, size_t after, context::CancelFunc cancel)
      : r_(std::move(data)), after_(after), cancel_(std::move(cancel)) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    if (buf.size() > 4096) buf = buf.first(4096);
    auto res = r_.Read(buf);
    given_ += res.n;
    if (given_ >= after_) cancel_();
    return res;
  }

 private:
  ioutil::StringReader r_;
  size_t after_;
  size_t given_ = 0;
  context::CancelFunc cancel_;
};

TEST(Apply, CancelMidFile) {
  testutil::TempDir root;
  auto [ctx, cancel] = Context().WithCancel();
  std::string big(1 << 20, 'b');
  CancellingReader r(Builder().File("big", big).Bytes(), 100000, cancel);
  auto n = Apply(ctx, root.path(), r);
  ASSERT_FALSE(n);
  EXPECT_TRUE(faultset::Is(n.error(), faultset::ErrCanceled())) << n.error().Text();
  EXPECT_TRUE(Exists(root.path() + "/big"));
}

TEST(Apply, FilterAndOptionFailure) {
  testutil::TempDir root;
  auto only_a = WithFilter([](tar::Header& h) -> Result<bool> { return h.name == "a"; });
  HB_ASSERT_OK(ApplyBytes(root.path(), Builder().File("./a", "1").File("b", "2").Bytes(), {only_a}));
  EXPECT_TRUE(Exists(root.path() + "/a"));
  EXPECT_FALSE(Exists(root.path() + "/b"));
  ApplyOpt bad = [](ApplyOptions&) -> Result<void> { return Fail(Error::New("nope")); };
  auto r = ApplyBytes(root.path(), "", {bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to apply option: nope");
}

}  // namespace
}  // namespace hullbay::archive
