/*
 * Runs Tricolor over small in-memory graphs and checks the marked set, the error path and the node
 * equality that NodeSet relies on.
 */
#include "pkg/gc/gc.h"

#include <gtest/gtest.h>

#include <map>

namespace hullbay::gc {
namespace {

Node N(ResourceType t, std::string key) { return Node{t, "ns", std::move(key)}; }

TEST(Tricolor, ReachesWhatRootsReference) {
  // a -> b -> c; d unreachable; flat e keeps only its own flat chain.
  std::map<std::string, std::vector<Node>> graph = {
      {"a", {N(1, "b")}},
      {"b", {N(1, "c"), N(1, "a")}},
      {"c", {}},
      {"d", {N(1, "a")}},
  };
  RefsFunc refs = [&](const Node& n, std::vector<Node>* out) -> Result<void> {
    // A flat node expands to nothing here, so d is marked without its edge to a being followed.
    if (n.Type & ResourceFlat) return Ok();
    for (const Node& r : graph[n.Key]) out->push_back(r);
    return Ok();
  };
  // The repeated root a collapses to one node, and d comes back as plain type 1 because marking
  // clears the flat bit.
  auto got = Tricolor({N(1, "a"), N(1, "a"), N(ResourceFlat | 1, "d")}, refs);
  ASSERT_TRUE(got.has_value());
  NodeSet want = {N(1, "a"), N(1, "b"), N(1, "c"), N(1, "d")};
  EXPECT_EQ(*got, want);
}

TEST(Tricolor, FirstErrorOfRefsEndsMarking) {
  RefsFunc refs = [](const Node& n, std::vector<Node>* out) -> Result<void> {
    if (n.Key == "bad") return Fail(Error::New("boom"));
    out->push_back(N(1, "bad"));
    return Ok();
  };
  auto got = Tricolor({N(1, "a")}, refs);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "boom");
}

TEST(Node, ComparesAndHashesAllFields) {
  // The fourth entry repeats the first, so three remain.
  NodeSet s = {N(1, "k"), Node{1, "other", "k"}, N(2, "k"), N(1, "k")};
  EXPECT_EQ(s.size(), 3u);
}

}  // namespace
}  // namespace hullbay::gc
