/*
 * Runs the ID map parser and the lookup of container ID 0 over tables of map texts. The RootPair
 * cases go through Unmarshal and then RootPair, ToHost is called on ranges built by hand, and the
 * last test checks the ranges and error texts of Unmarshal alone. Error texts are compared whole,
 * so a change of wording fails here.
 */
#include "internal/userns/userns.h"

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::userns {
namespace {

// With "0:1000:1,1:100000:65535" ID 0 falls in the first range and gives 1000, while the empty
// group text maps 0 to itself. A range of size 0, as in "5:1:0", parses but maps nothing, so the
// search goes on to "0:9:1" and gives 9.
TEST(IDMap, RootPair) {
  struct Case {
    std::string uids, gids;
    uint32_t uid, gid;
    std::string err;
  } cases[] = {
      {"", "", 0, 0, ""},
      {"0:100000:65536", "0:100000:65536", 100000, 100000, ""},
      {"0:1000:1,1:100000:65535", "", 1000, 0, ""},
      {"1:100000:65536", "", 0, 0, "container ID 0 cannot be mapped to a host ID"},
      {"", "1:100000:65536", 0, 0, "container ID 0 cannot be mapped to a host ID"},
      {"0:4294967294:1", "", 4294967294u, 0, ""},
      {"0:1:4294967294", "", 1, 0, ""},
      // The first range's end overflows: the search stops before the second.
      {"4294967294:0:2,0:7:1", "", 0, 0, "container ID 0 cannot be mapped to a host ID"},
      // A result equal to the invalid ID stops the search.
      {"0:4294967294:2", "", 4294967294u, 0, ""},
      {"5:1:0,0:9:1", "", 9, 0, ""},
  };
  for (const auto& c : cases) {
    IDMap m;
    HB_ASSERT_OK(m.Unmarshal(c.uids, c.gids)) << c.uids;
    auto r = m.RootPair();
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.uids << ": " << r.error().Text();
      EXPECT_EQ(*r, (std::pair<uint32_t, uint32_t>{c.uid, c.gid})) << c.uids;
    } else {
      ASSERT_FALSE(r.has_value()) << c.uids;
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(faultset::ResolveKind(r.error()), faultset::Kind::kUnknown);
    }
  }
}

// ID 1 in the first range would give 4294967294 + 1 = 4294967295, which is kInvalidID. The lookup
// must fail there and not go on to the second range, which would give 5.
TEST(IDMap, ToHostStopsOnOverflowingResult) {
  std::vector<IDMapping> ranges = {{0, 4294967294u, 2}, {1, 5, 1}};
  auto r = ToHost(1, ranges);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "container ID 1 cannot be mapped to a host ID");
  EXPECT_EQ(*ToHost(7, {}), 7u);
}

// An empty piece before, between or after commas is an error, though a wholly empty text is a
// valid map of no ranges.
TEST(IDMap, Unmarshal) {
  struct Case {
    std::string text;
    std::string err;
    std::vector<IDMapping> want;
  } cases[] = {
      {"0:100000:65536", "", {{0, 100000, 65536}}},
      {"0:1000:1,1:100000:65535", "", {{0, 1000, 1}, {1, 100000, 65535}}},
      {"0:1:2 trailing", "", {{0, 1, 2}}},
      {" 0: 1: 2", "", {{0, 1, 2}}},
      {"+0:1:2", "", {{0, 1, 2}}},
      {"0:100000:65536,", "input value  unparsable: unexpected EOF", {{0, 100000, 65536}}},
      {",0:1:1", "input value  unparsable: unexpected EOF", {}},
      {"0:1:1,,0:2:2", "input value  unparsable: unexpected EOF", {{0, 1, 1}}},
      {"0:100000", "input value 0:100000 unparsable: unexpected EOF", {}},
      {"0;1;2", "input value 0;1;2 unparsable: input does not match format", {}},
      {"a:1:2", "input value a:1:2 unparsable: expected integer", {}},
      {"0:1:99999999999999999999", "input value 0:1:99999999999999999999 unparsable: integer overflow on token 99999999999999999999", {}},
      {"0:1:4294967295", "invalid mapping \"0:1:4294967295\"", {}},
      {"0:4294967295:1", "invalid mapping \"0:4294967295:1\"", {}},
      {"-1:0:1", "invalid mapping \"-1:0:1\"", {}},
      {"0:1:4294967294", "", {{0, 1, 4294967294u}}},
  };
  for (const auto& c : cases) {
    IDMap m;
    auto r = m.Unmarshal(c.text, "0:0:1");
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(m.GidMap, (std::vector<IDMapping>{{0, 0, 1}}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
      EXPECT_TRUE(m.GidMap.empty()) << "the group text is not looked at after a user text error";
    }
    // Checked after failures too: "0:1:1,,0:2:2" must leave {0, 1, 1} from before the empty piece
    // and nothing from after it.
    EXPECT_EQ(m.UidMap, c.want) << c.text;
  }
}

}  // namespace
}  // namespace hullbay::userns
