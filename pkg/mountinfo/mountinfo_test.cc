/*
 * Runs the mountinfo parser, its filters and Unescape on one fixed table, then reads the live
 * table once. The expected lists in the filter test depend on the rows and order of kTable, so a
 * new row can change several of them. Malformed input is tested apart from the table, because one
 * bad line fails the whole parse.
 */
#include "pkg/mountinfo/mountinfo.h"

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::mountinfo {
namespace {

// Two mounts sit on /a (37 and 40), and /ab shares only its first letters with /a, so a filter
// that compared plain string prefixes would show up.
constexpr std::string_view kTable =
    "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "36 22 98:0 /mnt1 /mnt\\040space rw,noatime master:1 shared:7 - ext3 /dev/with\\011tab rw,errors=continue\n"
    "37 22 0:30 / /a rw - tmpfs tmpfs rw\n"
    "38 37 0:31 / /a/b rw - tmpfs tmpfs rw\n"
    "39 22 0:32 / /ab rw - overlay overlay rw,lowerdir=/l\n"
    "40 37 0:33 / /a rw - tmpfs none rw\n";

TEST(Mountinfo, ParsesEveryField) {
  auto all = Parse(kTable);
  HB_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 6u);
  const Info& m = (*all)[1];
  EXPECT_EQ(m.ID, 36);
  EXPECT_EQ(m.Parent, 22);
  EXPECT_EQ(m.Major, 98);
  EXPECT_EQ(m.Minor, 0);
  EXPECT_EQ(m.Root, "/mnt1");
  EXPECT_EQ(m.Mountpoint, "/mnt space");
  EXPECT_EQ(m.Options, "rw,noatime");
  EXPECT_EQ(m.Optional, "master:1 shared:7");
  EXPECT_EQ(m.FSType, "ext3");
  EXPECT_EQ(m.Source, "/dev/with\ttab");
  EXPECT_EQ(m.VFSOptions, "rw,errors=continue");
  EXPECT_EQ((*all)[2].Optional, "");
}

TEST(Mountinfo, Filters) {
  auto mountpoints = [](const Filter& f) {
    std::vector<std::string> out;
    auto parsed = Parse(kTable, f);
    for (const Info& m : *parsed) out.push_back(m.Mountpoint);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(mountpoints(PrefixFilter("/a")), (V{"/a", "/a/b", "/a"}));
  EXPECT_EQ(mountpoints(PrefixFilter("/a/")), (V{"/a", "/a/b", "/a"}));
  EXPECT_EQ(mountpoints(PrefixFilter("/")).size(), 6u);
  // Entry 40 is also mounted at /a; one result shows that the scan stopped at entry 37.
  EXPECT_EQ(mountpoints(SingleEntryFilter("/a")), (V{"/a"}));
  EXPECT_EQ(mountpoints(ParentsFilter("/a/b/c")), (V{"/", "/a", "/a/b", "/a"}));
  EXPECT_EQ(mountpoints(ParentsFilter("/ab")), (V{"/", "/ab"}));
  EXPECT_EQ(mountpoints(FSTypeFilter({"overlay", "ext3"})), (V{"/mnt space", "/ab"}));
  EXPECT_EQ(mountpoints(FSTypeFilter({})), V{});
}

TEST(Mountinfo, MalformedLines) {
  // In turn: an ID that is no number, a device without its colon, no "-" separator, a line cut off
  // after the mount point, and nothing after the separator.
  for (std::string_view line : {"x 1 0:1 / / rw - ext4 a rw", "1 1 01 / / rw - ext4 a rw",
                                "1 1 0:1 / / rw shared:1 ext4 a rw", "1 1 0:1 / /", "1 1 0:1 / / rw -"}) {
    auto r = Parse(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_TRUE(r.error().Text().starts_with("parsing mountinfo line \"")) << r.error().Text();
  }
}

TEST(Mountinfo, Unescape) {
  EXPECT_EQ(Unescape("a\\040b\\134c"), "a b\\c");
  // An escape needs three octal digits, so two digits, or a 9, leave the text as it was.
  EXPECT_EQ(Unescape("a\\04"), "a\\04");
  EXPECT_EQ(Unescape("a\\9xy"), "a\\9xy");
}

TEST(Mountinfo, ReadsOurOwnTable) {
  auto root = GetMounts(SingleEntryFilter("/"));
  HB_ASSERT_OK(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].Mountpoint, "/");
}

}  // namespace
}  // namespace hullbay::mountinfo
