// Layers through our tar toolkit against the tools that make and read
// layers elsewhere: GNU tar, bsdtar, Python's tarfile and umoci.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/mount/mount.h"
#include "fsweave/fs/diff.h"
#include "pkg/archive/apply.h"
#include "pkg/archive/diff.h"
#include "pkg/archive/tar/format.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/digest/digest.h"
#include "pkg/epoch/epoch.h"
#include "pkg/testutil/testutil.h"
#include "tests/archive/tree.h"

namespace hullbay {
namespace {

// cap_net_raw permitted, revision 2
const std::string kCap("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Spit(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

void SetTime(const std::string& p, int64_t sec, int64_t nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// The fixture of the round trip: every kind of entry a layer carries.
void MakeFixture(const std::string& s) {
  ASSERT_EQ(Sh("cd " + Q(s) +
               " && mkdir -p a/b sticky setgid && chmod 1777 sticky && chmod 2755 setgid"
               " && printf plain > plain && printf data > a/h1 && ln a/h1 a/b/h2 && ln a/h1 h3"
               " && ln -s ../plain a/rel && ln -s /etc/passwd abs && ln -s nowhere/x dangle"
               " && mkfifo fifo && mknod null c 1 3"
               " && printf suid > suid && chmod 4755 suid"
               " && truncate -s 4M sparse && printf mid | dd of=sparse bs=1 seek=1048576 conv=notrunc status=none"
               " && printf end | dd of=sparse bs=1 seek=4194301 conv=notrunc status=none"
               " && printf owned > owned && chown 1234:5678 owned"
               " && printf big > bigid && chown 3000000:3000001 bigid"
               " && mkdir " + std::string(120, 'd') + " && printf long > " + std::string(120, 'd') + "/" +
               std::string(200, 'f') +
               " && printf raw > \"$(printf 'raw-\\377\\376')\""),
            0);
  ASSERT_EQ(::lsetxattr((s + "/a/h1").c_str(), "security.capability", kCap.data(), kCap.size(), 0), 0);
  ASSERT_EQ(::lsetxattr((s + "/plain").c_str(), "user.note", "n", 1, 0), 0);
  SetTime(s + "/plain", 1600000000, 123456789);
  ASSERT_EQ(Sh("cd " + Q(s) + " && printf old > old"), 0);
  SetTime(s + "/old", -100000000, 5);
  SetTime(s + "/a/rel", 1500000000, 7);
}

std::string WriteLayer(const Context& ctx, const std::string& lower, const std::string& upper) {
  ioutil::StringWriter out;
  auto r = archive::WriteDiff(ctx, out, lower, upper);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out.str();
}

Result<int64_t> ApplyFile(const std::string& root, const std::string& file, std::vector<archive::ApplyOpt> opts = {}) {
  auto f = HB_TRY(ioutil::File::Open(file, O_RDONLY | O_CLOEXEC));
  return archive::Apply(Context(), root, f, opts);
}

Result<int64_t> ApplyBytes(const std::string& root, const std::string& bytes) {
  ioutil::StringReader r(bytes);
  return archive::Apply(Context(), root, r);
}

testtree::Tree Snap(const std::string& root) {
  auto t = testtree::Snapshot(root);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return t ? *t : testtree::Tree();
}

void ExpectSame(const testtree::Tree& a, const testtree::Tree& b) {
  auto diffs = testtree::Compare(a, b);
  std::string all;
  for (const auto& d : diffs) all += d + "\n";
  EXPECT_TRUE(diffs.empty()) << all;
}

TEST(ArchiveRoundTrip, FixtureThroughDiffAndApply) {
  testutil::TempDir src, dst, gnu;
  MakeFixture(src.path());
  std::string layer = WriteLayer(Context(), "", src.path());
  EXPECT_EQ(layer, WriteLayer(Context(), "", src.path()));  // stable bytes, stable digest
  HB_ASSERT_OK(ApplyBytes(dst.path(), layer));

  testtree::Tree want = Snap(src.path());
  testtree::Transform(want, [](const std::string&, testtree::Entry& e) {
    e.mtime_nsec = 0;
    if (e.mtime_sec < 0) e.mtime_sec = 0;
    std::erase_if(e.xattrs, [](const auto& kv) { return kv.first != "security.capability"; });
  });
  ExpectSame(want, Snap(dst.path()));

  // Other readers list it without complaint.
  testutil::TempDir tmp;
  std::string file = tmp.File("layer.tar");
  Spit(file, layer);
  for (std::string cmd : {"tar -tvf ", "bsdtar -tvf ",
                          "/usr/bin/python3 -W error -c 'import sys,tarfile\nwith tarfile.open(sys.argv[1]) as t: "
                          "[print(m.name) for m in t]' "}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Sh(cmd + file + " >" + tmp.File("out") + " 2>" + tmp.File("err")), 0);
    EXPECT_EQ(Slurp(tmp.File("err")), "");
  }

  // GNU tar's extraction equals ours, except that GNU tar keeps a time
  // before 1970 where Apply writes the epoch.
  ASSERT_EQ(Sh("tar -C " + gnu.path() + " --xattrs --xattrs-include='*' --numeric-owner -xpf " + file + " 2>/dev/null"), 0);
  testtree::Tree theirs = Snap(gnu.path());
  ASSERT_TRUE(theirs.contains("old"));
  EXPECT_LT(theirs["old"].mtime_sec, 0);
  theirs["old"].mtime_sec = 0;
  ExpectSame(theirs, Snap(dst.path()));

  // A source date epoch caps every time.
  Timestamp sde = Timestamp::FromUnix(1550000000, 0);
  std::string capped = WriteLayer(epoch::WithSourceDateEpoch(Context(), sde), "", src.path());
  ioutil::StringReader in(capped);
  tar::Reader tr(in);
  int n = 0;
  for (;;) {
    auto h = tr.Next();
    HB_ASSERT_OK(h);
    if (!*h) break;
    ++n;
    EXPECT_LE((*h)->mtime.Unix(), sde.Unix()) << (*h)->name;
  }
  EXPECT_GT(n, 10);
}

// Layers GNU tar writes, applied by us, against GNU tar's own extraction.
TEST(ArchiveForeign, GNUTarLayers) {
  testutil::TempDir src;
  ASSERT_EQ(Sh("cd " + src.path() +
               " && mkdir -p d/" + std::string(150, 'n') + " && printf x > d/" + std::string(150, 'n') + "/" +
               std::string(120, 'f') +
               " && printf ids > ids && chown 3000000:4000000 ids"
               " && truncate -s 2M sparse && printf s | dd of=sparse bs=1 seek=700000 conv=notrunc status=none"
               " && printf h > h && ln h d/h2 && ln -s " + std::string(140, 't') + " longlink"
               " && mkdir m && chmod 2750 m && printf t > m/t && touch -d '2021-01-01 10:00:00.123456789' m/t"),
            0);
  ASSERT_EQ(::lsetxattr((src.path() + "/h").c_str(), "user.attr", "v", 1, 0), 0);
  struct Case {
    const char* what;
    std::string flags;
  };
  for (const Case& c : std::vector<Case>{{"pax", "--format=pax"},
                                        {"gnu", "--format=gnu"},
                                        {"pax sparse", "--format=pax --sparse"},
                                        {"pax sparse 0.1", "--format=pax --sparse --sparse-version=0.1"}}) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp, ours, theirs;
    std::string layer = tmp.File("l.tar");
    ASSERT_EQ(Sh("tar -C " + src.path() + " " + c.flags + " --xattrs -cf " + layer + " . 2>/dev/null"), 0);
    HB_ASSERT_OK(ApplyFile(ours.path(), layer));
    ASSERT_EQ(Sh("tar -C " + theirs.path() + " --xattrs --xattrs-include='*' --numeric-owner -xpf " + layer), 0);
    ExpectSame(Snap(theirs.path()), Snap(ours.path()));
  }
}

// A raw header block with the given type flag.
std::string RawEntry(char type, const std::string& name, const std::string& data) {
  std::string b(512, '\0');
  tar::detail::FormatString(b.data(), tar::detail::kName, name);
  tar::detail::FormatOctal(b.data(), tar::detail::kMode, 0644);
  tar::detail::FormatOctal(b.data(), tar::detail::kUid, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kGid, 0);
  tar::detail::FormatOctal(b.data(), tar::detail::kSize, static_cast<int64_t>(data.size()));
  tar::detail::FormatOctal(b.data(), tar::detail::kMtime, 0);
  b[156] = type;
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  tar::detail::SetChecksum(b.data());
  std::string d = data;
  d.resize((d.size() + 511) / 512 * 512, '\0');
  return b + d + std::string(1024, '\0');
}

TEST(ArchiveForeign, UnhandledTypes) {
  testutil::TempDir src, tmp;
  ASSERT_EQ(Sh("cd " + src.path() +
               " && truncate -s 1M sparse && printf s | dd of=sparse bs=1 seek=7000 conv=notrunc status=none"
               " && tar --format=gnu --sparse -cf " + tmp.File("old.tar") + " sparse"),
            0);
  testutil::TempDir r1, r2;
  auto a = ApplyFile(r1.path(), tmp.File("old.tar"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "unhandled tar header type 83");
  auto b = ApplyBytes(r2.path(), RawEntry('7', "contig", "abc"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "unhandled tar header type 55");
}

std::vector<std::string> UmociLayers(const std::string& layout) {
  // The manifest's layers in order, through Python's JSON reader.
  std::string out = layout + "/layers.txt";
  std::string py =
      "import json,sys\n"
      "d=sys.argv[1]\n"
      "idx=json.load(open(d+'/index.json'))\n"
      "m=idx['manifests'][0]['digest'].split(':')[1]\n"
      "man=json.load(open(d+'/blobs/sha256/'+m))\n"
      "print('\\n'.join(d+'/blobs/sha256/'+l['digest'].split(':')[1] for l in man['layers']))\n";
  Spit(layout + "/layers.py", py);
  EXPECT_EQ(Sh("/usr/bin/python3 " + layout + "/layers.py " + layout + " > " + out), 0);
  std::vector<std::string> layers;
  std::istringstream ss(Slurp(out));
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty()) layers.push_back(line);
  }
  return layers;
}

// Layers umoci writes after deletions (whiteouts, opaque directories),
// applied by us in order, against umoci's own unpack.
TEST(ArchiveForeign, UmociLayersWithWhiteouts) {
  testutil::TempDir w;
  std::string img = w.File("img"), b1 = w.File("b1"), ref = w.File("ref");
  ASSERT_EQ(Sh("cd " + w.path() + " && umoci init --layout img && umoci new --image img:t"
               " && umoci unpack --image img:t b1 >/dev/null"),
            0);
  std::string r = b1 + "/rootfs";
  ASSERT_EQ(Sh("cd " + r + " && mkdir -p keep gone opq/sub && printf 1 > keep/f && printf 2 > gone/f"
               " && printf 3 > opq/sub/f && printf 4 > opq/f && printf 5 > rm-me && ln -s keep/f link"
               " && cd " + w.path() + " && umoci repack --refresh-bundle --image img:t b1 >/dev/null"),
            0);
  ASSERT_EQ(Sh("cd " + r + " && rm -rf gone rm-me opq && mkdir -p opq && printf 6 > opq/new"
               " && printf 7 > keep/added && cd " + w.path() + " && umoci repack --refresh-bundle --image img:t b1 >/dev/null"),
            0);
  ASSERT_EQ(Sh("cd " + w.path() + " && umoci unpack --image img:t ref >/dev/null"), 0);

  testutil::TempDir ours;
  auto layers = UmociLayers(img);
  ASSERT_GE(layers.size(), 2u);
  bool saw_whiteout = false;
  std::set<std::string> last_dirs;
  for (const auto& l : layers) {
    std::string plain = w.File("plain.tar");
    ASSERT_EQ(Sh("gzip -dc " + l + " > " + plain), 0);
    std::string listing = w.File("list");
    ASSERT_EQ(Sh("tar -tf " + plain + " > " + listing), 0);
    std::istringstream ss(Slurp(listing));
    last_dirs.clear();
    for (std::string line; std::getline(ss, line);) {
      if (line.find(".wh.") != std::string::npos) saw_whiteout = true;
      if (line.ends_with("/")) last_dirs.insert(line.substr(0, line.size() - 1));
    }
    HB_ASSERT_OK(ApplyFile(ours.path(), plain));
  }
  EXPECT_TRUE(saw_whiteout);
  // umoci puts back the time of a directory it wrote into even when the
  // layer does not list that directory; Apply sets directory times only
  // from directory entries. Compare those times only where the last layer
  // names the directory.
  auto times_of_listed = [&](const std::string& p, testtree::Entry& e) {
    if (e.type == 'd' && !last_dirs.contains(p)) e.mtime_sec = e.mtime_nsec = 0;
  };
  testtree::Tree theirs = Snap(ref + "/rootfs"), mine = Snap(ours.path());
  testtree::Transform(theirs, times_of_listed);
  testtree::Transform(mine, times_of_listed);
  ExpectSame(theirs, mine);
}

// The overlay form on a real overlay mount: a layer applied into an upper
// directory with the overlay conversion shows, through the mount, the same
// tree as the plain apply; the upper directory read back with
// DiffDirChanges and written by a ChangeWriter gives that tree again.
TEST(ArchiveOverlay, UpperDirectoryForm) {
  testutil::TempDir w;
  std::string lower = w.File("lower"), upper = w.File("upper"), work = w.File("work"), merged = w.File("merged"),
              plain = w.File("plain"), again = w.File("again");
  for (const auto& d : {lower, upper, work, merged, plain}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(Sh("cd " + lower + " && mkdir -p keep gone opq/sub && printf 1 > keep/f && printf 2 > gone/f"
               " && printf 3 > opq/sub/f && printf 4 > rm-me && chmod 0750 keep && touch -d @1500000000 keep"),
            0);
  // the layer: deletions, an opaque directory, new files in an existing
  // directory that the layer does not list itself
  tar::Header wh, opq, f1, f2;
  ioutil::StringWriter out;
  {
    tar::Writer tw(out);
    auto file = [&](const std::string& name, const std::string& data) {
      tar::Header h;
      h.name = name;
      h.mode = 0644;
      h.size = static_cast<int64_t>(data.size());
      h.mtime = Timestamp::FromUnix(1600000000, 0);
      EXPECT_TRUE(tw.WriteHeader(h).has_value());
      tw.Write(std::span<const char>(data.data(), data.size()));
    };
    file(".wh.gone", "");
    file(".wh.rm-me", "");
    tar::Header d;
    d.typeflag = tar::kTypeDir;
    d.name = "opq/";
    d.mode = 0755;
    d.mtime = Timestamp::FromUnix(1600000000, 0);
    EXPECT_TRUE(tw.WriteHeader(d).has_value());
    file("opq/.wh..wh..opq", "");
    file("opq/new", "new");
    file("keep/added", "added");
    EXPECT_TRUE(tw.Close().has_value());
  }
  const std::string layer = out.str();

  // plain apply onto a copy of the lower tree
  ASSERT_EQ(Sh("cp -a " + lower + "/. " + plain), 0);
  HB_ASSERT_OK(ApplyBytes(plain, layer));

  // overlay apply into the upper directory, parents from the lower
  {
    ioutil::StringReader r(layer);
    HB_ASSERT_OK(archive::Apply(Context(), upper, r,
                                {archive::WithConvertWhiteout(archive::OverlayConvertWhiteout),
                                 archive::WithParents({lower})}));
  }
  mount::Mount m{"overlay", "overlay", "", {"lowerdir=" + lower, "upperdir=" + upper, "workdir=" + work}};
  HB_ASSERT_OK(m.MountTo(merged));
  // unmounted on every way out, so the temporary directories can go
  struct Unmount {
    std::string dir;
    bool done = false;
    ~Unmount() {
      if (!done) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{merged};
  testtree::Tree through = Snap(merged);
  testtree::Tree want = Snap(plain);
  // directories the layer did not name keep different times in the two
  // forms (the plain apply touched them, the overlay copy-up carries the
  // lower's); compare everything else
  auto no_dir_times = [](const std::string&, testtree::Entry& e) {
    if (e.type == 'd') e.mtime_sec = e.mtime_nsec = 0;
  };
  testtree::Transform(through, no_dir_times);
  testtree::Transform(want, no_dir_times);
  ExpectSame(want, through);
  ASSERT_EQ(::umount2(merged.c_str(), MNT_DETACH), 0);
  unmount.done = true;

  // the upper directory as a layer again, onto another copy of the lower
  ioutil::StringWriter diff_out;
  {
    archive::ChangeWriter cw(diff_out, upper);
    HB_ASSERT_OK(fsweave::fs::DiffDirChanges(
        Context(), lower, upper, fsweave::fs::DiffSource::kOverlayFS,
        [&](fsweave::fs::ChangeKind k, const std::string& p, const fsweave::fs::FileInfo* fi, const Error& err) {
          return cw.HandleChange(k, p, fi, err);
        }));
    HB_ASSERT_OK(cw.Close());
  }
  ASSERT_EQ(::mkdir(again.c_str(), 0755), 0);
  ASSERT_EQ(Sh("cp -a " + lower + "/. " + again), 0);
  HB_ASSERT_OK(ApplyBytes(again, diff_out.str()));
  testtree::Tree back = Snap(again);
  testtree::Transform(back, no_dir_times);
  ExpectSame(want, back);
}

// A mount inside the root (a bind of a host directory, a tmpfs) is never
// emptied by a layer: replacing it, whiting it out or making its directory
// opaque fails, and what the mount shows is still there.
TEST(ArchiveHostile, RemovalsNeverEnterAMount) {
  testutil::TempDir w;
  std::string host = w.File("host"), root = w.File("root");
  ASSERT_EQ(Sh("mkdir -p " + host + "/sub " + root + "/a/mnt && printf h > " + host + "/file && printf s > " + host +
               "/sub/file"),
            0);
  auto layer = [](const std::string& name) {
    ioutil::StringWriter out;
    tar::Writer tw(out);
    tar::Header h;
    h.name = name;
    h.mode = 0644;
    h.mtime = Timestamp::FromUnix(1600000000, 0);
    EXPECT_TRUE(tw.WriteHeader(h).has_value());
    EXPECT_TRUE(tw.Close().has_value());
    return out.str();
  };
  for (const char* type : {"bind", "tmpfs"}) {
    for (const std::string name : {"a/mnt", "a/.wh.mnt", ".wh.a", "a/.wh..wh..opq"}) {
      SCOPED_TRACE(std::string(type) + " " + name);
      bool bind = std::string(type) == "bind";
      ASSERT_EQ(::mount(bind ? host.c_str() : "tmpfs", (root + "/a/mnt").c_str(), bind ? nullptr : "tmpfs",
                        bind ? MS_BIND : 0, nullptr),
                0);
      if (!bind) Spit(root + "/a/mnt/file", "t");
      auto r = ApplyBytes(root, layer(name));
      EXPECT_FALSE(r) << "applied over a mount";
      EXPECT_EQ(Slurp(root + "/a/mnt/file"), bind ? "h" : "t");
      ::umount2((root + "/a/mnt").c_str(), MNT_DETACH);
      ASSERT_EQ(Sh("mkdir -p " + root + "/a/mnt"), 0);
    }
  }
  EXPECT_EQ(Slurp(host + "/file"), "h");
  EXPECT_EQ(Slurp(host + "/sub/file"), "s");
}

}  // namespace
}  // namespace hullbay
