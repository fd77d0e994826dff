/*
 * Checks that a well-formed header passes through Extract and Inject unchanged and that malformed
 * ones leave nothing in the context.
 */
#include "plugins/tracing/baggage.h"

#include <gtest/gtest.h>

namespace hullbay::tracingplugin {
namespace {

TEST(Baggage, ExtractAndInjectRoundTrip) {
  context::MD in{{"baggage", {"userId=alice,serverNode=DF%2028;prop, isProduction=false"}}};
  tracing::MDCarrier rc(&std::as_const(in));
  Context ctx = BaggagePropagator()->Extract(Context(), rc);
  ASSERT_TRUE(BaggageFromContext(ctx));
  context::MD out;
  tracing::MDCarrier wc(&out);
  BaggagePropagator()->Inject(ctx, wc);
  // The space after the comma and the ";prop" part must survive too, since the header is kept as
  // text, not rebuilt from members.
  EXPECT_EQ(out["baggage"], in["baggage"]);
  EXPECT_EQ(BaggagePropagator()->Fields(), std::vector<std::string>{"baggage"});
}

TEST(Baggage, MalformedHeadersAreDropped) {
  // Two bytes of "k=" plus 4095 make 4097, one over the limit per member.
  const std::string too_long_member = "k=" + std::string(4095, 'v');
  std::string many;
  // 181 short members stay far below 8192 bytes, so the member count is what refuses them.
  for (int i = 0; i < 181; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  for (const std::string& bad : {std::string("novalue"), std::string("=v"), std::string("k y=v"),
                                 std::string("k=v\"q"), std::string("a=1,,b=2"), too_long_member, many}) {
    EXPECT_FALSE(ValidBaggage(bad)) << bad.substr(0, 40);
    context::MD in{{"baggage", {bad}}};
    tracing::MDCarrier rc(&std::as_const(in));
    EXPECT_FALSE(BaggageFromContext(BaggagePropagator()->Extract(Context(), rc)));
  }
  EXPECT_TRUE(ValidBaggage("k=v=w;p=1"));
  // Nothing kept: nothing written.
  context::MD out;
  tracing::MDCarrier wc(&out);
  BaggagePropagator()->Inject(Context(), wc);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace hullbay::tracingplugin
