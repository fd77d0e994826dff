/*
 * Checks the planner, template expansion, size parsing, root lookup and the mkdir transform,
 * mostly through tables of cases. The planner test works on record types alone, with a handler
 * that mounts nothing. The template test runs on three made-up active mounts. The lookup and mkdir
 * tests open real directories below a temporary one, which must exist before a root is opened on
 * them. In the tables an empty error or root, or a size of -1, selects the branch that a case
 * takes.
 */
#include "core/mount/manager/plan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::mount::manager {
namespace {

// Serves where only the presence of a handler matters: the planner test compares handler pointers
// with null and calls neither method itself.
class NopHandler : public Handler {
 public:
  Result<ActiveMount> Mount(const Context&, const mount::Mount& m, const std::string& mp,
                            const std::vector<ActiveMount>&) override {
    return ActiveMount{m, std::nullopt, mp, {}};
  }
  Result<void> Unmount(const Context&, const std::string&) override { return Ok(); }
};

TEST(Plan, EdgeCases) {
  auto handler = std::make_shared<NopHandler>();
  std::map<std::string, std::shared_ptr<Handler>> handlers{{"erofs", handler}};
  TransformerTable table = NewTransformers(nullptr);
  auto rec = [](std::string type) { return mount::Mount{std::move(type), "src", "", {}}; };
  struct Case {
    std::string name;
    std::vector<mount::Mount> mounts;
    std::vector<ActivateOpt> opts;
    int d;
    std::vector<size_t> counts;  // per record
    std::vector<bool> has_handler;
    std::vector<std::string> types;
  };
  // D is an end, not the index of the last record: a handler type at index 1 gives D = 2, so
  // records 0 and 1 are performed and record 2 is handed over. A transform that is not allowed
  // pulls in those before it: with only "format" allowed, "format/mkdir/overlay" still has 2
  // wrappers applied, while with only "mkdir" allowed the count is 1. D = 0 performs no record but
  // transforms record 0, which differs from -1.
  std::vector<Case> cases = {
      {"plain records need nothing", {rec("overlay"), rec("bind")}, {}, -1, {0, 0}, {false, false},
       {"overlay", "bind"}},
      {"empty list", {}, {}, -1, {}, {}, {}},
      {"disallowed transforms are applied to the handed-over record",
       {rec("format/mkdir/overlay")}, {}, 0, {2}, {false}, {"overlay"}},
      {"allowed transforms", {rec("format/mkdir/overlay")},
       {WithAllowTransform("format"), WithAllowTransform("mkdir")}, -1, {0}, {false}, {"overlay"}},
      {"only the first transform allowed", {rec("format/mkdir/overlay")}, {WithAllowTransform("format")}, 0, {2},
       {false}, {"overlay"}},
      {"only the second transform allowed", {rec("format/mkdir/overlay")}, {WithAllowTransform("mkdir")}, 0, {1},
       {false}, {"overlay"}},
      {"whole type allowed", {rec("format/mkdir/overlay")}, {WithAllowMountType("format/mkdir/overlay")}, -1, {0},
       {false}, {"overlay"}},
      {"handler type not allowed: it and all before it", {rec("bind"), rec("erofs"), rec("overlay")}, {}, 2,
       {0, 0, 0}, {false, true, false}, {"bind", "erofs", "overlay"}},
      {"handler type allowed", {rec("erofs")}, {WithAllowMountType("erofs")}, -1, {0}, {true}, {"erofs"}},
      {"unknown prefix keeps the whole type", {rec("weird/ext4")}, {}, -1, {0}, {false}, {"weird/ext4"}},
      {"unknown prefix with a handler for the whole type", {rec("mkfs/weird/erofs")}, {WithAllowTransform("mkfs")},
       -1, {0}, {false}, {"weird/erofs"}},
      {"temporary performs all", {rec("overlay"), rec("bind")}, {WithTemporary()}, 2, {0, 0}, {false, false},
       {"overlay", "bind"}},
      {"temporary with an allowed type", {rec("erofs")}, {WithTemporary(), WithAllowMountType("erofs")}, 1, {0},
       {true}, {"erofs"}},
      {"mkfs then a handler type", {rec("mkfs/erofs"), rec("format/overlay")}, {}, 1, {1, 1}, {true, false},
       {"erofs", "overlay"}},
  };
  for (const auto& c : cases) {
    ActivateOptions o;
    for (const auto& f : c.opts) f(o);
    Plan p = PlanActivation(Context::Background(), c.mounts, o, table, &handlers);
    EXPECT_EQ(p.D, c.d) << c.name;
    EXPECT_EQ(p.counts, c.counts) << c.name;
    EXPECT_EQ(p.types, c.types) << c.name;
    // The sizes must match before the loop below indexes has_handler by the planner's result.
    ASSERT_EQ(p.handlers.size(), c.has_handler.size()) << c.name;
    for (size_t i = 0; i < p.handlers.size(); ++i) EXPECT_EQ(p.handlers[i] != nullptr, c.has_handler[i]) << c.name;
  }
  // No handler map at all.
  ActivateOptions none;
  // Without a map no type has a handler, so "erofs" is left to the caller like a plain record.
  EXPECT_EQ(PlanActivation(Context::Background(), {rec("erofs")}, none, table, nullptr).D, -1);
}

// Gives source, target and mount point different prefixes and an index each, so an expansion that
// takes the wrong field or mount shows in the text.
std::vector<ActiveMount> Active3() {
  std::vector<ActiveMount> a(3);
  for (int i = 0; i < 3; ++i) {
    a[i].Mount.Source = "s" + std::to_string(i);
    a[i].Mount.Target = "t" + std::to_string(i);
    a[i].MountPoint = "/P" + std::to_string(i);
  }
  return a;
}

TEST(Format, Functions) {
  auto a = Active3();
  struct Case {
    std::string in, out, err;
  };
  // Both ends of an overlay range count, and the order of the arguments is the order of the
  // output: "overlay 2 0" gives /P2:/P1:/P0. With three mounts the last index is 2, so 3 is the
  // first one refused, at either end of a range too.
  std::vector<Case> cases = {
      {"lowerdir={{ overlay 2 0 }}", "lowerdir=/P2:/P1:/P0", ""},
      {"lowerdir={{ overlay 0 2 }}", "lowerdir=/P0:/P1:/P2", ""},
      {"{{ overlay 0 0 }}", "/P0", ""},
      {"{{ mount 0 }}/upper", "/P0/upper", ""},
      {"{{source 1}}+{{ target 2 }}", "s1+t2", ""},
      {"no template", "no template", ""},
      {"{{ mount 3 }}", "", "index out of bounds: 3, has 3 active mounts"},
      {"{{ source -1 }}", "", "index out of bounds: -1, has 3 active mounts"},
      {"{{ overlay 0 3 }}", "", "invalid range: 0-3, has 3 active mounts"},
      {"{{ overlay 3 0 }}", "", "invalid range: 3-0, has 3 active mounts"},
      {"{{ nothing 1 }}", "", "template: function \"nothing\" not defined"},
      {"{{ mount 1", "", "template: unclosed action"},
  };
  for (const auto& c : cases) {
    auto r = FormatString(c.in, a);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The formatter leaves the caller's record alone and never changes the type.
  TransformerTable t = NewTransformers(nullptr);
  mount::Mount m{"overlay", "{{ mount 1 }}", "", {"upperdir={{ mount 0 }}/u", "ro"}};
  auto out = t["format"]->Transform(Context::Background(), m, a);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Source, "/P1");
  EXPECT_EQ(out->Options, (std::vector<std::string>{"upperdir=/P0/u", "ro"}));
  EXPECT_EQ(m.Options[0], "upperdir={{ mount 0 }}/u");
}

TEST(ParseSize, BinaryMultipliers) {
  struct Case {
    std::string in;
    int64_t want;  // -1: error
  };
  // The case of the suffix does not matter, and "k", "kb" and "KiB" all mean 1024: 1.5k is 1.5 *
  // 1024 = 1536. The largest rows shift 1ll, since 1 << 40 does not fit a 32-bit int.
  std::vector<Case> cases = {{"1g", 1073741824},  {"64m", 64 << 20}, {"64M", 64 << 20}, {"1.5k", 1536},
                             {"2KiB", 2048},      {"3kb", 3072},     {"512b", 512},     {"100", 100},
                             {"1t", 1ll << 40},   {"1P", 1ll << 50}, {"", -1},          {"x", -1},
                             {"1x", -1},          {"1.2.3", -1},     {"-1", -1}};
  for (const auto& c : cases) {
    auto r = ParseSize(c.in);
    // A negative want can mark an error because negative sizes are themselves refused, as the "-1"
    // row shows.
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(FindRoot, BoundariesAndCleanPaths) {
  testutil::TempDir d;
  ASSERT_EQ(::mkdir(d.File("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(d.File("a/b").c_str(), 0700), 0);
  RootMap roots;
  for (std::string p : {d.File("a"), d.File("a/b")}) roots.emplace(p, std::move(*Root::Open(p)));
  struct Case {
    std::string path;
    std::string root;  // empty: none
    std::string rel;
  };
  // The x and c entries are never created, so a match can rest only on the text of the path.
  std::vector<Case> cases = {
      {d.File("a/x"), d.File("a"), "x"},
      {d.File("a/b/x"), d.File("a/b"), "x"},  // the longest wins
      {d.File("a/c/d"), d.File("a"), "c/d"},
      {d.File("ab/x"), "", ""},                // no "/" boundary
      {d.File("a"), "", ""},                   // the root itself
      {d.File("a/../x"), "", ""},              // not clean
      {d.File("a//x"), "", ""},
      {"a/x", "", ""},                         // relative
      {"/elsewhere/x", "", ""},
  };
  for (const auto& c : cases) {
    std::string rel;
    const Root* r = FindRoot(roots, c.path, &rel);
    if (c.root.empty()) {
      EXPECT_EQ(r, nullptr) << c.path;
    } else {
      ASSERT_NE(r, nullptr) << c.path;
      EXPECT_EQ(r->Path(), c.root) << c.path;
      EXPECT_EQ(rel, c.rel) << c.path;
    }
  }
}

TEST(Mkdir, OptionsAndModes) {
  testutil::TempDir d;
  RootMap roots;
  roots.emplace(d.path(), std::move(*Root::Open(d.path())));
  TransformerTable t = NewTransformers(&roots);
  ASSERT_EQ(::mkdir(d.File("m700").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(d.File("m755").c_str(), 0755), 0);
  // mkdir subtracts the umask, so the mode is set again: under a umask of 077 the directory would
  // be 0700 and the row that expects a chmod refusal would fail.
  ASSERT_EQ(::chmod(d.File("m755").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/tmp", d.File("link").c_str()), 0);
  struct Case {
    std::string option;
    std::string err;  // empty: success
  };
  // The value reads path, then optional mode, uid and gid, split at colons; a uid without a gid is
  // refused. With no mode 0700 is expected, so the existing m700 passes, while m755 would need a
  // chmod, which is an error.
  std::vector<Case> cases = {
      {"X-hullbay.mkdir.path=" + d.File("new"), ""},
      {"X-hullbay.mkdir.path=" + d.File("new2") + ":0750", ""},
      {"X-hullbay.mkdir.path=" + d.File("m700"), ""},
      {"X-hullbay.mkdir.path=" + d.File("x") + ":0755:0", "invalid mkdir option \"X-hullbay.mkdir.path=" +
                                                                d.File("x") + ":0755:0\": invalid argument"},
      {"X-hullbay.mkdir.other=1", "invalid mkdir option \"X-hullbay.mkdir.other=1\": invalid argument"},
      {"X-hullbay.mkdir.path=" + d.File("m700") + ":0755", "chmod not supported yet for mkdir handler: not implemented"},
      {"X-hullbay.mkdir.path=" + d.File("m755"), "chmod not supported yet for mkdir handler: not implemented"},
      {"X-hullbay.mkdir.path=" + d.File("y") + ":1777", "invalid mode 1777"},
      {"X-hullbay.mkdir.path=" + d.File("y") + ":0755:0:x", "invalid gid \"x\": invalid argument"},
      {"X-hullbay.mkdir.path=/nowhere/y", "no root \"/nowhere/y\" configured for mkdir: not implemented"},
      {"X-hullbay.mkdir.path=" + d.File("link/y"), ""},  // error text names the kernel's refusal
      {"X-hullbay.mkdir.path=" + d.File("new3") + ":0755:0:4242",
       "chown not supported yet for mkdir handler: not implemented"},
  };
  for (const auto& c : cases) {
    // "ro" stands beside the mkdir option to show that a success removes only the latter from the
    // record.
    mount::Mount m{"overlay", "", "", {"ro", c.option}};
    auto r = t["mkdir"]->Transform(Context::Background(), m, {});
    // This row has an empty err but must fail, so it is taken out before the branch where an empty
    // err means success.
    if (c.option.find("link/y") != std::string::npos) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(faultset::IsErrno(r.error(), ELOOP)) << r.error().Text();
      continue;
    }
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.option << ": " << r.error().Text();
      EXPECT_EQ(r->Options, std::vector<std::string>{"ro"});
    } else {
      ASSERT_FALSE(r) << c.option;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(d.File("new2").c_str(), &st), 0);
  // 0750 survives a umask of 022 whole, as 022 clears only write bits for group and others, which
  // 0750 does not have.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_NE(::stat("/tmp/y", &st), 0);
  // The chown refusal comes after the directory was made, and nothing is rolled back.
  EXPECT_EQ(::stat(d.File("new3").c_str(), &st), 0);  // the directory stays
}

}  // namespace
}  // namespace hullbay::mount::manager
