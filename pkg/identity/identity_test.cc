#include "pkg/identity/identity.h"

#include <gtest/gtest.h>

namespace hullbay::identity {
namespace {

TEST(Identity, ChainID) {
  EXPECT_TRUE(ChainID({}).empty());
  digest::Digest a = digest::FromString("a"), b = digest::FromString("b"), c = digest::FromString("c");
  std::vector<digest::Digest> one{a};
  EXPECT_EQ(ChainID(one), a);
  std::vector<digest::Digest> two{a, b};
  EXPECT_EQ(ChainID(two), digest::FromString(a.String() + " " + b.String()));
  std::vector<digest::Digest> three{a, b, c};
  EXPECT_EQ(ChainID(three), digest::FromString(ChainID(two).String() + " " + c.String()));
}

}  // namespace
}  // namespace hullbay::identity
