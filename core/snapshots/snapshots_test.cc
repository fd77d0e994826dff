/*
 * Checks the kind texts, the JSON form, option folding, filter fields and label updates on plain
 * values, with no snapshotter involved. Most tests run a table of inputs through one function and
 * print the failing row's input. Where a function must leave its output alone on failure, the test
 * gives that output a known value first and compares it afterwards.
 */
#include "core/snapshots/snapshots.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/filters/filters.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::snapshots {
namespace {

// The values 4 and 9 lie past the last enumerator and must print like 0. The fmt formatter is
// checked along with String because it copies its text from there.
TEST(Kind, StringAndJSON) {
  struct Case {
    uint8_t value;
    std::string_view text;
  } cases[] = {{0, "Unknown"}, {1, "View"}, {2, "Active"}, {3, "Committed"}, {4, "Unknown"}, {9, "Unknown"}};
  for (const auto& c : cases) {
    Kind k = static_cast<Kind>(c.value);
    EXPECT_EQ(String(k), c.text);
    EXPECT_EQ(MarshalJSON(k), fmt::format("\"{}\"", c.text));
    EXPECT_EQ(fmt::format("{}", k), c.text);
  }
}

TEST(Kind, UnmarshalJSON) {
  struct Case {
    std::string_view json;
    Kind want;
  } cases[] = {
      {R"("ACTIVE")", Kind::kActive}, {R"("view")", Kind::kView},     {R"("Committed")", Kind::kCommitted},
      {R"("frozen")", Kind::kUnknown}, {R"("")", Kind::kUnknown},       {R"("Unknown")", Kind::kUnknown},
  };
  for (const auto& c : cases) {
    Kind k = Kind::kCommitted;
    // The starting value must differ from the expected one; otherwise a reader that never wrote to
    // k would pass the "Committed" row.
    if (c.want == Kind::kCommitted) k = Kind::kView;
    HB_EXPECT_OK(UnmarshalJSON(c.json, &k)) << c.json;
    EXPECT_EQ(k, c.want) << c.json;
  }
  // The first three are valid JSON of the wrong type and fail in the kind reader; the last fails
  // in the parser. In both cases k must keep its value.
  for (std::string_view bad : {"2", "null", "{}", "not json"}) {
    Kind k = Kind::kView;
    auto r = UnmarshalJSON(bad, &k);
    EXPECT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(k, Kind::kView) << bad;
  }
}

TEST(Info, JSONKeys) {
  Info info;
  info.Kind = Kind::kActive;
  info.Name = "k";
  // 5 nanoseconds must print with all nine fraction digits, while the whole second below prints
  // without a fraction.
  info.Created = Timestamp::FromUnix(1700000000, 5);
  info.Updated = Timestamp::FromUnix(1700000001, 0);
  auto j = MarshalJSON(info);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"Kind":"Active","Name":"k","Created":"2023-11-14T22:13:20.000000005Z","Updated":"2023-11-14T22:13:21Z"})");
  // Parent and Labels were empty above and had no keys. Once set, they must appear between Name
  // and Created.
  info.Parent = "p";
  info.Labels = {{"a", "1"}};
  j = MarshalJSON(info);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            R"({"Kind":"Active","Name":"k","Parent":"p","Labels":{"a":"1"},"Created":"2023-11-14T22:13:20.000000005Z","Updated":"2023-11-14T22:13:21Z"})");
  auto back = UnmarshalInfoJSON(*j);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Compares every field, so the nanoseconds have to survive the round trip as well.
  EXPECT_EQ(*back, info);
}

TEST(Opts, AppliedInOrderToFreshInfo) {
  Info info;
  info.Labels = {{"a", "0"}, {"b", "2"}};
  // Applied straight to a record that already has labels: "a" is replaced and "b" stays.
  HB_ASSERT_OK(WithLabels({{"a", "1"}})(info));
  EXPECT_EQ(info.Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // Repeated options show the order: the second parent replaces "p1", and x=2 overrides x=1.
  Opts opts = {WithParent("p1"), WithLabels({{"x", "1"}}), WithParent("p2"), WithLabels({{"x", "2"}, {"y", "3"}})};
  auto got = ApplyOpts(opts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Parent, "p2");
  EXPECT_EQ(got->Labels, (std::map<std::string, std::string>{{"x", "2"}, {"y", "3"}}));

  int later = 0;
  // The failing option sits in the middle, and the counter shows that the one after it never ran.
  Opts failing = {WithParent("p"), [](Info&) -> Result<void> { return Fail(Error::New("boom")); },
                  [&](Info&) -> Result<void> {
                    ++later;
                    return Ok();
                  }};
  auto r = ApplyOpts(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "boom");
  EXPECT_EQ(later, 0);
}

TEST(Usage, Add) {
  Usage u{2, 10};
  u.Add(Usage{3, 5});
  EXPECT_EQ(u, (Usage{5, 15}));
}

// Each row lists whether the filter matches the committed, the active and the unknown record. A
// bare field name tests for presence: "kind" leaves out the unknown record, while "parent" matches
// all three because an empty parent still counts as present.
TEST(Walk, FilterAdaptor) {
  Info committed{Kind::kCommitted, "c", "", {{"a.b", "x"}, {"c", "y"}}, {}, {}};
  Info active{Kind::kActive, "a", "c", {}, {}, {}};
  Info unknown{Kind::kUnknown, "u", "", {}, {}, {}};
  struct Case {
    std::string filter;
    bool committed, active, unknown;
  } cases[] = {
      {"kind==committed", true, false, false},
      {"kind==active", false, true, false},
      {"kind", true, true, false},
      {"name==a", false, true, false},
      {"parent==c", false, true, false},
      {"parent", true, true, true},
      {"parent==\"\"", true, false, true},
      {"labels.a.b==x", true, false, false},
      {"labels.\"a.b\"==x", true, false, false},
      {"labels.c", true, false, false},
      {"labels.d", false, false, false},
      {"other", false, false, false},
      {"", true, true, true},
  };
  for (const auto& c : cases) {
    auto f = filters::ParseAll({c.filter});
    ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error().Text();
    // The adaptor refers to the record, which is a local that outlives this call.
    EXPECT_EQ((*f)->Match(*AdaptInfo(committed)), c.committed) << c.filter;
    EXPECT_EQ((*f)->Match(*AdaptInfo(active)), c.active) << c.filter;
    EXPECT_EQ((*f)->Match(*AdaptInfo(unknown)), c.unknown) << c.filter;
  }
}

TEST(Update, FieldPaths) {
  using Labels = std::map<std::string, std::string>;
  Info given;
  given.Name = "snap";
  // The empty value of "e" is there to show that a label set to an empty string is dropped, not
  // stored.
  given.Labels = {{"a", "new"}, {"e", ""}, {"n", "1"}};
  struct Case {
    std::vector<std::string> paths;
    Labels want;
  } cases[] = {
      {{}, {{"a", "new"}, {"n", "1"}}},
      {{"labels"}, {{"a", "new"}, {"n", "1"}}},
      {{"labels.a"}, {{"a", "new"}, {"b", "old"}}},
      {{"labels.b"}, {{"a", "old"}}},
      {{"labels.e"}, {{"a", "old"}, {"b", "old"}}},
      {{"labels.n", "labels.a"}, {{"a", "new"}, {"b", "old"}, {"n", "1"}}},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row because the call changes it. For "labels.b" the given record has no b,
    // so the stored b=old disappears and only a=old is left.
    Labels stored = {{"a", "old"}, {"b", "old"}};
    HB_EXPECT_OK(ApplyUpdatePaths(given, c.paths, &stored));
    EXPECT_EQ(stored, c.want) << fmt::format("{}", fmt::join(c.paths, ","));
  }
  Labels stored = {{"a", "old"}};
  // The valid path comes first, so a=new has already been worked out when "parent" fails. The
  // stored map must still hold a=old.
  std::vector<std::string> paths = {"labels.a", "parent"};
  auto r = ApplyUpdatePaths(given, paths, &stored);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  EXPECT_EQ(r.error().Text(), R"(cannot update "parent" field on snapshot "snap": invalid argument)");
  EXPECT_EQ(stored, (Labels{{"a", "old"}}));
}

}  // namespace
}  // namespace hullbay::snapshots
