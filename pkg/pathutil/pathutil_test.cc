/*
 * Checks the path helpers mostly through tables of inputs and expected texts, with the failing
 * input attached to each table check. Beyond the literal results, it tests properties that tie the
 * functions together: cleaning twice changes nothing, and joining a base with its relative path
 * leads back to the target. No test creates files; only the relative Abs case depends on the
 * process's working directory.
 */
#include "pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>

namespace hullbay::pathutil {
namespace {

struct Pair {
  const char* in;
  const char* want;
};

// Covers slash runs, "." and ".." in both rooted and relative paths. In
// "abc/def/../../../ghi/jkl/../../../mno", the first three ".." leave "..", the next three pop ghi
// and jkl and add another "..", and the result is "../../mno".
TEST(PathutilClean, Table) {
  const Pair cases[] = {
      {"", "."}, {"abc", "abc"}, {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"}, {".", "."},
      {"..", ".."}, {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
      {"abc/", "abc"}, {"abc/def/", "abc/def"}, {"./", "."}, {"../", ".."}, {"../../", "../.."},
      {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"}, {"///abc", "/abc"},
      {"//abc//", "/abc"}, {"abc//", "abc"}, {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"}, {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"abc/./../def", "def"},
      {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"}, {"/../a", "/a"},
      {"../a/..", ".."}, {"a/../..", ".."}, {"//", "/"}, {"/./", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Clean must be idempotent, since its output is fed back into it, for example when Abs or Join
    // receives a path that is already clean.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << c.in;
  }
}

TEST(PathutilJoin, Table) {
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
  // Empty elements are skipped before joining, so they add no slash; with nothing left the result
  // is "" and not the "." that Clean would give.
  EXPECT_EQ(Join({"a", "", "c"}), "a/c");
  EXPECT_EQ(Join({"", "", ""}), "");
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
  // The raw text is "//a"; Clean folds the doubled slash.
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  EXPECT_EQ(Join({"a/b", "../c"}), "a/c");
  // The leading empty element must not hide that the path is absolute.
  EXPECT_EQ(Join({"", "/a"}), "/a");
  EXPECT_EQ(Join({"/root", "../../etc"}), "/etc");  // lexical only: no confinement
  // A named vector selects the other overload, which has its own copy of the loop.
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y/"}), "x/y");
  std::string s = "s";
  EXPECT_EQ(JoinAll("/r", s, std::string_view("t")), "/r/s/t");
}

TEST(PathutilBaseDirExt, Table) {
  const Pair base[] = {{"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"},
                       {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."},
                       {"a/b/c.x", "c.x"}};
  for (const auto& c : base) EXPECT_EQ(Base(c.in), c.want) << c.in;
  // Dir cuts after the last slash without trimming first, so "x/" gives "x" and not ".", while
  // Base of the same path also gives "x".
  const Pair dir[] = {{"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"},
                      {"/foo", "/"}, {"x/", "x"}, {"abc", "."}, {"abc/def", "abc"},
                      {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}};
  for (const auto& c : dir) EXPECT_EQ(Dir(c.in), c.want) << c.in;
  // The last dot wins, a dot in a directory name is ignored, and a name that starts with its only
  // dot is all extension.
  const Pair ext[] = {{"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""},
                      {"a.dir/b.go", ".go"}, {"a.dir/", ""}, {"", ""}, {".bashrc", ".bashrc"}};
  for (const auto& c : ext) EXPECT_EQ(Ext(c.in), c.want) << c.in;
}

TEST(PathutilSplit, Table) {
  // In each row dir and file concatenate to the input, because the slash stays with dir and
  // nothing is cleaned.
  struct C {
    const char* in;
    const char* dir;
    const char* file;
  } cases[] = {{"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""}, {"a", "", "a"},
               {"/", "/", ""}, {"", "", ""}};
  for (const auto& c : cases) {
    auto [d, f] = Split(c.in);
    EXPECT_EQ(d, c.dir) << c.in;
    EXPECT_EQ(f, c.file) << c.in;
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

// Rows with "." or trailing slashes show that both sides are cleaned first. "ab/cd" against "ab/c"
// and "ab/cde" guards against comparing by characters, and the error rows mix absolute with
// relative paths or would need the name behind a ".." in base.
TEST(PathutilRel, Table) {
  struct C {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."}, {"a/b/.", "a/b", "."}, {"a/b", "a/b/.", "."}, {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."}, {"ab/cd", "ab/cde", "../cde"}, {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"}, {"a/b", "a/b/../c", "../c"}, {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"}, {"a/b", "c/d", "../../c/d"}, {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."}, {"a/b/c/d/", "a/b", "../.."}, {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."}, {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."}, {"/ab/cd", "/ab/cde", "../cde"}, {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/b/../c", "../c"}, {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"}, {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."}, {"/../../a/b", "/a/b/c/d", "c/d"}, {".", "a/b", "a/b"},
      {".", "..", ".."}, {"/", "/a/b", "a/b"}, {"/a", "/b/c", "../b/c"},
      {"..", ".", nullptr}, {"..", "a", nullptr}, {"../..", "..", nullptr}, {"a", "/a", nullptr},
      {"/a", "a", nullptr}, {"/a", "./b/c", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.base << " " << c.targ;
      // The message carries the arguments as given, not cleaned: "./b/c" keeps its "./".
      EXPECT_EQ(r.error().Text(),
                std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
      EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
      // Joining back must name the same place.
      EXPECT_EQ(Join({c.base, *r}), Clean(c.targ)) << c.base << " " << c.targ;
    }
  }
}

TEST(PathutilHasPrefix, ByElement) {
  EXPECT_TRUE(HasPrefix("/a/b", "/a/b"));
  EXPECT_TRUE(HasPrefix("/a/b/c", "/a/b"));
  EXPECT_TRUE(HasPrefix("/a/b/c", "/a/b/"));
  // Both sides are cleaned before the comparison, so doubled slashes and "." do not matter.
  EXPECT_TRUE(HasPrefix("/a//b/./c", "/a/b"));
  EXPECT_FALSE(HasPrefix("/a/bc", "/a/b"));
  // Cleaned, this is "/a/c", which has left "/a/b" although the text begins with it.
  EXPECT_FALSE(HasPrefix("/a/b/../c", "/a/b"));
  EXPECT_FALSE(HasPrefix("/a", "/a/b"));
  EXPECT_TRUE(HasPrefix("/anything", "/"));
  EXPECT_FALSE(HasPrefix("rel", "/"));
  EXPECT_TRUE(HasPrefix("a/b", "a"));
  EXPECT_TRUE(HasPrefix("a/b", "."));
  EXPECT_FALSE(HasPrefix("../a", "."));
  EXPECT_FALSE(HasPrefix("/a", "."));
}

TEST(PathutilIsLocal, Table) {
  // "..a" is an ordinary name, and "a/../b" leaves a but not the starting directory.
  for (const char* p : {"a", "a/b", "a/../b", "./a", "a/.", "..a"}) EXPECT_TRUE(IsLocal(p)) << p;
  // "a/../../b" cleans to "../b", so a ".." in the middle can still escape.
  for (const char* p : {"", "/a", "..", "../a", "a/../..", "a/../../b"}) {
    EXPECT_FALSE(IsLocal(p)) << p;
  }
}

TEST(PathutilAbsAndElements, Basics) {
  // The working directory is unknown here, so only the absolute form and the last element are
  // checked.
  auto a = Abs("x/../y");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(IsAbs(*a));
  EXPECT_EQ(Base(*a), "y");
  EXPECT_EQ(Abs("/q/./r").value(), "/q/r");
  EXPECT_EQ(Elements("/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Elements("/").empty());
  EXPECT_TRUE(Elements(".").empty());
  // A leading ".." survives cleaning and counts as an element; "." does not.
  EXPECT_EQ(Elements("../x"), (std::vector<std::string>{"..", "x"}));
}

}  // namespace
}  // namespace hullbay::pathutil
