#include "core/transfer/plugins/plugins.h"

#include <gtest/gtest.h>

#include "types/transfer/streaming.pb.h"

namespace hullbay::transferplugins {
namespace {

struct counted : transfer::Object {
  int value = 0;
};

TEST(TypeRegistry, ResolvesNewObjectsByTypeURL) {
  Register(types::transfer::ReadStream(), [] { return std::make_unique<counted>(); });
  anykind::Any a{"hullbay.types.transfer.ReadStream", ""};
  auto o1 = ResolveType(a);
  auto o2 = ResolveType(a);
  ASSERT_TRUE(o1.has_value() && o2.has_value());
  auto* c1 = dynamic_cast<counted*>(o1->get());
  auto* c2 = dynamic_cast<counted*>(o2->get());
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_NE(c1, c2);
  c1->value = 5;
  EXPECT_EQ(c2->value, 0);
}

TEST(TypeRegistry, UnknownURLIsNotFound) {
  auto r = ResolveType(anykind::Any{"hullbay.types.transfer.Nope", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotFound(r.error()));
  EXPECT_EQ(r.error().Text(), "hullbay.types.transfer.Nope not registered: not found");
}

TEST(TypeRegistryDeathTest, SecondRegistrationStops) {
  EXPECT_DEATH(
      {
        Register(types::transfer::WriteStream(), [] { return std::make_unique<counted>(); });
        Register(types::transfer::WriteStream(), [] { return std::make_unique<counted>(); });
      },
      "url already registered: hullbay.types.transfer.WriteStream");
}

TEST(Options, LastWins) {
  transfer::Config c;
  int which = 0;
  transfer::WithProgress([&](const transfer::Progress&) { which = 1; })(c);
  transfer::WithProgress([&](const transfer::Progress&) { which = 2; })(c);
  c.Progress(transfer::Progress{});
  EXPECT_EQ(which, 2);
  transfer::ImageResolverOptions o;
  o.Performances.MaxConcurrentDownloads = 7;
  transfer::WithMaxConcurrentDownloads(0)(o);
  EXPECT_EQ(o.Performances.MaxConcurrentDownloads, 0);
}

}  // namespace
}  // namespace hullbay::transferplugins
