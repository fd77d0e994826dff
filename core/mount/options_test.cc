/*
 * Checks the option helpers of core/mount/options.h and the Mount record helpers next to them by
 * plain calls on literal option words, without making a mount. Larger groups of cases are table
 * rows of input and expected result, and the loops add the row's option words to their failure
 * messages. Parsing is judged by the flags, the data words and the values kept for the engine;
 * compaction by the working directory and the rewritten list. The tests share no state, so their
 * order does not matter.
 */
#include "core/mount/options.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "core/mount/mount.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::mount {
namespace {

using Strings = std::vector<std::string>;

// Rows that name a word and its opposite check that words are applied in order: after "nosuid",
// "nodev", "noexec", "suid" only MS_NODEV and MS_NOEXEC are left, because "suid" clears what
// "nosuid" set. A bare "uidmap" has no "=", so it stays a data word, and of two "uidmap=" words
// the later value is kept.
TEST(ParseMountOptions, Table) {
  struct Case {
    Strings options;
    uint64_t flags;
    Strings data;
    // Rows that stop early get false and empty strings here, so they also check that nothing is
    // set aside for the engine.
    bool loop = false;
    std::string uid;
    std::string gid;
  } cases[] = {
      {{"ro", "rw"}, 0, {}},
      {{"rw", "ro"}, MS_RDONLY, {}},
      {{"rbind"}, MS_BIND | MS_REC, {}},
      {{"bind"}, MS_BIND, {}},
      {{"defaults", "loop"}, 0, {"defaults"}, true},
      {{"nosuid", "nodev", "noexec", "suid"}, MS_NODEV | MS_NOEXEC, {}},
      {{"sync", "async", "dirsync", "mand", "nomand"}, MS_DIRSYNC, {}},
      {{"noatime", "atime", "nodiratime", "relatime", "strictatime", "nostrictatime"},
       MS_NODIRATIME | MS_RELATIME,
       {}},
      {{"norelatime", "diratime", "dev", "exec", "remount"}, MS_REMOUNT, {}},
      {{"shared", "lowerdir=/a:/b", "upperdir=/u"}, 0, {"shared", "lowerdir=/a:/b", "upperdir=/u"}},
      {{"uidmap=0:1000:65536", "gidmap=0:1000:65536", "uidmap"},
       0,
       {"uidmap"},
       false,
       "0:1000:65536",
       "0:1000:65536"},
      {{"uidmap=1:1:1", "uidmap=2:2:2"}, 0, {}, false, "2:2:2", ""},
  };
  for (const Case& c : cases) {
    auto p = ParseMountOptions(c.options);
    HB_ASSERT_OK(p) << ::testing::PrintToString(c.options);
    EXPECT_EQ(p->flags, c.flags) << ::testing::PrintToString(c.options);
    EXPECT_EQ(p->data, c.data) << ::testing::PrintToString(c.options);
    EXPECT_EQ(p->loop, c.loop) << ::testing::PrintToString(c.options);
    EXPECT_EQ(p->uid_mapping, c.uid);
    EXPECT_EQ(p->gid_mapping, c.gid);
  }
}

// The internal word stands between ordinary ones to show that valid neighbours do not save the
// parse. The message quotes the whole word, value included.
TEST(ParseMountOptions, InternalOptionRefused) {
  auto p = ParseMountOptions({"ro", "lowerdir=/a", "X-hullbay.mkdir.path=/x", "rw"});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(),
            "internal mount option \"X-hullbay.mkdir.path=/x\" was not consumed by the mount manager");
  EXPECT_TRUE(faultset::IsInvalidArgument(p.error()));
}

TEST(MountOptions, SizeAndLowerdirs) {
  // 2 + 0 + 3 = 5: the empty word adds nothing and separators are not counted.
  EXPECT_EQ(OptionsSize({"ab", "", "cde"}), 5u);
  // "/a::/b" splits into three parts, the middle one empty. The index counts from 0 over all
  // options, and the second lowerdir word is ignored.
  auto [idx, dirs] = FindOverlayLowerdirs({"upperdir=/u", "lowerdir=/a::/b", "lowerdir=/c"});
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(dirs, (Strings{"/a", "", "/b"}));
  auto [none, no_dirs] = FindOverlayLowerdirs({"ro"});
  EXPECT_EQ(none, -1);
  EXPECT_TRUE(no_dirs.empty());
  EXPECT_EQ(LongestCommonPrefix({}), "");
  EXPECT_EQ(LongestCommonPrefix({"/only"}), "/only");
  // The prefix is counted in bytes, not path components: "/s/1" is the answer although "/s/12" and
  // "/s/10" are not below it. CompactLowerdirOption therefore has to cut back to a whole
  // directory.
  EXPECT_EQ(LongestCommonPrefix({"/s/12/fs", "/s/10/fs", "/s/1"}), "/s/1");
  EXPECT_EQ(LongestCommonPrefix({"abc", "xyz"}), "");
}

// In the first row the common prefix is "/s/1", whose parent is "/s/", so the directories become
// "12/fs" and "10/fs" and the lowerdir word moves to the end. In the other rows the directory is
// empty and the options must come back word for word, in their old order.
TEST(CompactLowerdirOption, Table) {
  struct Case {
    Strings options;
    std::string dir;
    Strings want;
  } cases[] = {
      {{"upperdir=/s/9/fs", "lowerdir=/s/12/fs:/s/10/fs", "workdir=/s/9/work"},
       "/s/",
       {"upperdir=/s/9/fs", "workdir=/s/9/work", "lowerdir=12/fs:10/fs"}},
      // One lower directory: nothing to gain.
      {{"lowerdir=/s/1/fs"}, "", {"lowerdir=/s/1/fs"}},
      // The only common parent is "/".
      {{"lowerdir=/a/fs:/b/fs"}, "", {"lowerdir=/a/fs:/b/fs"}},
      {{"lowerdir=/a1:/a2"}, "", {"lowerdir=/a1:/a2"}},
      // A directory equal to the common directory.
      {{"lowerdir=/s/x/:/s/x/y"}, "", {"lowerdir=/s/x/:/s/x/y"}},
      // Relative directories whose parent is ".".
      {{"lowerdir=a1:a2"}, "", {"lowerdir=a1:a2"}},
      // Repeated separators must not turn a layer into another absolute path.
      {{"lowerdir=/s//1/fs:/s//2/fs"}, "", {"lowerdir=/s//1/fs:/s//2/fs"}},
      {{"ro"}, "", {"ro"}},
  };
  for (const Case& c : cases) {
    auto [dir, got] = CompactLowerdirOption(c.options);
    EXPECT_EQ(dir, c.dir) << ::testing::PrintToString(c.options);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.options);
  }
}

TEST(MountOptions, Redaction) {
  // Names must match in full: "passx" begins with "pass" but keeps its value.
  EXPECT_EQ(RedactData("user=a,password=x,pass=y,passwd=z,secret=s,token=t,passx=1"),
            "user=a,password=<redacted>,pass=<redacted>,passwd=<redacted>,secret=<redacted>,token=<redacted>,"
            "passx=1");
  EXPECT_EQ(RedactOptions({"ro", "token=abc"}), (Strings{"ro", "token=<redacted>"}));
  EXPECT_EQ(RedactData(""), "");
}

// The type decides first: erofs is read-only with no options at all, and an overlay is read-only
// when it has no upperdir. A prefix such as "format/" or "mkdir/" does not change the answer for
// the type after it.
TEST(MountRecord, ReadOnly) {
  struct Case {
    Mount m;
    bool ro;
  } cases[] = {
      {{"erofs", "", "", {}}, true},
      {{"format/erofs", "", "", {}}, true},
      {{"overlay", "", "", {"lowerdir=/l"}}, true},
      {{"overlay", "", "", {"upperdir=/u", "lowerdir=/l", "workdir=/w"}}, false},
      {{"overlay", "", "", {"upperdir=/u,ro"}}, true},
      {{"mkdir/overlay", "", "", {"upperdir=/u"}}, false},
      {{"bind", "", "", {"rbind", "ro"}}, true},
      {{"ext4", "", "", {"rw,ro"}}, false},
      {{"ext4", "", "", {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.ReadOnly(), c.ro) << c.m.Type << " " << ::testing::PrintToString(c.m.Options);
}

TEST(MountRecord, ReadonlyMounts) {
  std::vector<Mount> in{
      {"overlay", "overlay", "", {"upperdir=/u", "lowerdir=/l1:/l2", "workdir=/w", "uidmap=0:1:1"}},
      {"bind", "/src", "t", {"rbind", "rw"}},
      {"overlay", "overlay", "", {"lowerdir=/l", "upperdir="}},
  };
  std::vector<Mount> out = ReadonlyMounts(in);
  ASSERT_EQ(out.size(), 3u);
  // The upper directory becomes the first lower one, so its files still hide those of /l1 and /l2;
  // the upperdir, workdir and uidmap words are gone.
  EXPECT_EQ(out[0].Options, (Strings{"lowerdir=/u:/l1:/l2"}));
  EXPECT_EQ(out[1].Options, (Strings{"rbind", "ro"}));
  EXPECT_EQ(out[1].Source, "/src");
  EXPECT_EQ(out[1].Target, "t");
  // An empty "upperdir=" is dropped and must not add an empty layer to the list.
  EXPECT_EQ(out[2].Options, (Strings{"lowerdir=/l"}));
  // The caller's records are untouched.
  EXPECT_EQ(in[1].Options, (Strings{"rbind", "rw"}));
}

// The result means "keep this option": false marks a word to be dropped, and only an overlay loses
// its volatile words.
TEST(MountRecord, RemoveVolatileOption) {
  Mount overlay{"overlay", "", "", {}};
  Mount ext4{"ext4", "", "", {}};
  EXPECT_FALSE(RemoveVolatileOption(overlay, "volatile"));
  EXPECT_FALSE(RemoveVolatileOption(overlay, "fsync=volatile"));
  EXPECT_TRUE(RemoveVolatileOption(overlay, "ro"));
  EXPECT_TRUE(RemoveVolatileOption(ext4, "volatile"));
}

TEST(MountOptions, PageSize) { EXPECT_GE(PageSize(), 4096u); }

}  // namespace
}  // namespace hullbay::mount
