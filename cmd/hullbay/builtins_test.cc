/*
 * Rebuilds the registry from the table and compares each plug-in's place in the load graph with
 * the position its row records.
 */
#include "cmd/hullbay/builtins.h"

#include <gtest/gtest.h>

#include "plugin/registry.h"

namespace hullbay::builtins {
namespace {

// The table's requirements, walked by the registry, give the documented
// load order.
TEST(Builtins, LoadOrder) {
  plugin::Registry reg;
  for (const auto& e : Table()) {
    plugin::Registration r;
    r.type = std::string("io.hullbay.") + e.type;
    r.id = e.id;
    for (const auto& t : e.requires_) r.requires_.push_back("io.hullbay." + t);
    reg.Register(std::move(r));
  }
  auto order = reg.Graph();
  ASSERT_EQ(order.size(), 61u);
  for (const auto& e : Table()) {
    std::string uri = std::string("io.hullbay.") + e.type + "." + e.id;
    // Positions count from 1, so a URI missing from the graph stays at 0 and matches no row.
    int pos = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i].URI() == uri) pos = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(pos, e.load) << uri;
  }
}

}  // namespace
}  // namespace hullbay::builtins
