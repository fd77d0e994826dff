#include "pkg/archive/diff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "pkg/archive/tar/reader.h"
#include "pkg/epoch/epoch.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::archive {
namespace {

using fsweave::fs::ChangeKind;
using fsweave::fs::FileInfo;

// cap_net_raw permitted, revision 2
const std::string kCap("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

void SetTime(const std::string& p, int64_t sec, int64_t nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void Write(const std::string& p, const std::string& data, int64_t sec = 1600000000, int64_t nsec = 0) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  SetTime(p, sec, nsec);
}

void Mkdir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  SetTime(p, 1600000000);
}

struct Got {
  tar::Header h;
  std::string data;
};

std::vector<Got> ReadAll(const std::string& bytes) {
  ioutil::StringReader in(bytes);
  tar::Reader tr(in);
  std::vector<Got> out;
  for (;;) {
    auto h = tr.Next();
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    if (!h || !*h) break;
    auto d = ioutil::ReadAll(tr);
    EXPECT_TRUE(d.has_value());
    out.push_back({std::move(**h), d ? *d : ""});
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Got>& g) {
  std::vector<std::string> out;
  for (const auto& e : g) {
    std::string s = e.h.name;
    if (e.h.typeflag == tar::kTypeLink) s += " -> " + e.h.linkname;
    out.push_back(s);
  }
  return out;
}

TEST(ChangeWriter, WhiteoutsAndParents) {
  testutil::TempDir src;
  Mkdir(src.File("a"));
  Mkdir(src.File("a/b"));
  Mkdir(src.File("a/b/c"));
  Write(src.File("a/b/c/f"), "x");
  ioutil::StringWriter out;
  ChangeWriter cw(out, src.path());
  FileInfo fi;
  fi.name = "f";
  ASSERT_EQ(::lstat(src.File("a/b/c/f").c_str(), &fi.st), 0);
  HB_ASSERT_OK(cw.HandleChange(ChangeKind::kDelete, "/x", nullptr, Error()));
  HB_ASSERT_OK(cw.HandleChange(ChangeKind::kDelete, "/a/b/gone", nullptr, Error()));
  HB_ASSERT_OK(cw.HandleChange(ChangeKind::kDelete, "/a/b/c/.wh..opq", nullptr, Error()));
  HB_ASSERT_OK(cw.HandleChange(ChangeKind::kModify, "/a/b/c/f", &fi, Error()));
  HB_ASSERT_OK(cw.Close());
  auto got = ReadAll(out.str());
  EXPECT_EQ(Names(got), (std::vector<std::string>{".wh.x", "a/", "a/b/", "a/b/.wh.gone", "a/b/c/",
                                                  "a/b/c/.wh..wh..opq", "a/b/c/f"}));
  for (const auto& g : got) {
    if (g.h.name.find(".wh.") == std::string::npos) continue;
    EXPECT_EQ(g.h.typeflag, tar::kTypeReg);
    EXPECT_EQ(g.h.size, 0);
    EXPECT_EQ(g.h.mode, 0);
    EXPECT_EQ(g.h.mtime, Timestamp::FromUnix(0, 0));
  }
  // an error argument is returned as it is
  auto r = cw.HandleChange(ChangeKind::kModify, "/a", &fi, Error::New("boom"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
}

// A running container can swap a walked file for a link to a host file (or
// for another file) before its contents are read: the writer reads only the
// inode the walk saw, and fails otherwise.
TEST(ChangeWriter, ContentsOnlyFromTheWalkedInode) {
  testutil::TempDir src, host;
  Write(host.File("secret"), "SECR");
  for (const char* swap : {"symlink", "rename"}) {
    SCOPED_TRACE(swap);
    Write(src.File("f"), "mine");
    FileInfo fi;
    fi.name = "f";
    ASSERT_EQ(::lstat(src.File("f").c_str(), &fi.st), 0);
    // moved aside, not removed: its inode number cannot be taken again
    ASSERT_EQ(::rename(src.File("f").c_str(), src.File(std::string("old-") + swap).c_str()), 0);
    if (std::string(swap) == "symlink") {
      ASSERT_EQ(::symlink(host.File("secret").c_str(), src.File("f").c_str()), 0);
    } else {
      Write(src.File("f.new"), "SECR");
      ASSERT_EQ(::rename(src.File("f.new").c_str(), src.File("f").c_str()), 0);
    }
    ioutil::StringWriter out;
    ChangeWriter cw(out, src.path());
    auto r = cw.HandleChange(ChangeKind::kAdd, "/f", &fi, Error());
    ASSERT_FALSE(r);
    EXPECT_EQ(out.str().find("SECR"), std::string::npos);
    ASSERT_EQ(::unlink(src.File("f").c_str()), 0);
  }
}

// The parents of a deep change are written top-down, each once, from a
// loop (the depth is the tree's).
TEST(ChangeWriter, ParentsOfADeepChange) {
  testutil::TempDir src;
  std::string rel;
  for (int i = 0; i < 400; ++i) {
    rel += "a/";
    Mkdir(src.File(rel));
  }
  Write(src.File(rel + "f"), "x");
  ioutil::StringWriter out;
  ChangeWriter cw(out, src.path());
  FileInfo fi;
  fi.name = "f";
  ASSERT_EQ(::lstat(src.File(rel + "f").c_str(), &fi.st), 0);
  HB_ASSERT_OK(cw.HandleChange(ChangeKind::kAdd, "/" + rel + "f", &fi, Error()));
  HB_ASSERT_OK(cw.Close());
  auto got = ReadAll(out.str());
  ASSERT_EQ(got.size(), 401u);
  std::string want;
  for (int i = 0; i < 400; ++i) {
    want += "a/";
    EXPECT_EQ(got[static_cast<size_t>(i)].h.name, want);
  }
  EXPECT_EQ(got.back().h.name, rel + "f");
}

TEST(WriteDiff, HardLinksEpochCapabilitiesSockets) {
  testutil::TempDir lo, up;
  for (const auto* t : {&lo, &up}) {
    Write(t->File("a-unchanged"), "shared");
    ASSERT_EQ(::link(t->File("a-unchanged").c_str(), t->File("b-unchanged").c_str()), 0);
    Write(t->File("c-all-same"), "same");
    ASSERT_EQ(::link(t->File("c-all-same").c_str(), t->File("d-all-same").c_str()), 0);
  }
  // Hard-linked inodes whose names are all unchanged write nothing; two
  // new names of one inode give content once and a link.
  Write(up.File("e-new"), "new");
  ASSERT_EQ(::link(up.File("e-new").c_str(), up.File("f-new").c_str()), 0);
  Write(up.File("late"), "late", 1900000000, 123);
  Write(up.File("early"), "early", 1000000000, 999);
  Write(up.File("cap"), "cap");
  ASSERT_EQ(::lsetxattr(up.File("cap").c_str(), "security.capability", kCap.data(), kCap.size(), 0), 0);
  ASSERT_EQ(::lsetxattr(up.File("cap").c_str(), "user.other", "o", 1, 0), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sp = up.File("sock");
    std::strncpy(addr.sun_path, sp.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  ioutil::StringWriter out;
  Context ctx = epoch::WithSourceDateEpoch(Context(), Timestamp::FromUnix(1700000000, 0));
  HB_ASSERT_OK(WriteDiff(ctx, out, lo.path(), up.path()));
  auto got = ReadAll(out.str());
  EXPECT_EQ(Names(got), (std::vector<std::string>{"cap", "e-new", "early", "f-new -> e-new", "late"}));
  for (const auto& g : got) {
    EXPECT_LE(g.h.mtime.Unix(), 1700000000);
    EXPECT_EQ(g.h.mtime.Nanos(), 0);
    if (g.h.name == "early") {
      EXPECT_EQ(g.h.mtime.Unix(), 1000000000);
    }
    if (g.h.name == "late") {
      EXPECT_EQ(g.h.mtime.Unix(), 1700000000);
    }
    if (g.h.name == "cap") {
      EXPECT_EQ(g.h.pax_records.at("SCHILY.xattr.security.capability"), kCap);
      EXPECT_EQ(g.h.pax_records.count("SCHILY.xattr.user.other"), 0u);
    }
    if (g.h.name == "e-new") {
      EXPECT_EQ(g.data, "new");
    }
  }
}

TEST(WriteDiff, UnchangedLinkBeforeChangedOne) {
  testutil::TempDir lo, up;
  // the lower tree has "a" alone; the upper tree links "a" (unchanged by
  // content and status but now hard-linked) with a new name "b".
  Write(lo.File("a"), "data");
  Write(up.File("a"), "data");
  ASSERT_EQ(::link(up.File("a").c_str(), up.File("b").c_str()), 0);
  // nlink differs but sameFile does not look at it: "a" is unchanged and
  // linked, "b" is an add of the same inode
  ioutil::StringWriter out;
  HB_ASSERT_OK(WriteDiff(Context(), out, lo.path(), up.path()));
  auto got = ReadAll(out.str());
  EXPECT_EQ(Names(got), (std::vector<std::string>{"b", "a -> b"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "data");
}

TEST(Diff, StreamAndEarlyClose) {
  testutil::TempDir up;
  Write(up.File("big"), std::string(1 << 20, 'z'));
  auto rc = Diff(Context(), "", up.path());
  auto all = ioutil::ReadAll(*rc);
  HB_ASSERT_OK(all);
  EXPECT_EQ(ReadAll(*all).size(), 1u);
  rc->Close();

  auto rc2 = Diff(Context(), "", up.path());
  char buf[100];
  auto r = rc2->Read(buf);
  EXPECT_GT(r.n, 0u);
  rc2->Close();  // the writer fails at its next write and the thread ends
}

}  // namespace
}  // namespace hullbay::archive
