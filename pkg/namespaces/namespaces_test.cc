/*
 * Checks how a namespace is written into a context and found again. WithNamespace stores it in
 * three places: the context value, the outgoing gRPC header and the ferrow metadata. Namespace
 * looks at the context value, then at the incoming gRPC header, then at ferrow metadata, so a
 * value set on the outgoing side is checked by reading the metadata directly. The tests also hold
 * on to earlier contexts to show that deriving a new one leaves them alone.
 */
#include "pkg/namespaces/namespaces.h"

#include <gtest/gtest.h>

namespace hullbay::namespaces {
namespace {

using context::MD;
using Strings = std::vector<std::string>;

TEST(Namespaces, WithNamespaceSetsAllThreePlaces) {
  Context base;
  Context ctx = WithNamespace(base, "ns1");
  EXPECT_EQ(Namespace(ctx), std::make_pair(std::string("ns1"), true));
  ASSERT_NE(context::OutgoingGrpcMetadata(ctx), nullptr);
  EXPECT_EQ(context::OutgoingGrpcMetadata(ctx)->at("hullbay-namespace"), Strings{"ns1"});
  ASSERT_NE(context::FerrowMetadata(ctx), nullptr);
  EXPECT_EQ(context::FerrowMetadata(ctx)->at("hullbay-namespace-ferrow"), Strings{"ns1"});
  // The parent is untouched.
  EXPECT_FALSE(Namespace(base).second);
  EXPECT_EQ(context::OutgoingGrpcMetadata(base), nullptr);
  EXPECT_EQ(context::FerrowMetadata(base), nullptr);
}

TEST(Namespaces, WithNamespaceTwice) {
  Context ctx = context::WithOutgoingGrpcMetadata(Context(), MD{{"other", {"x"}}});
  // Starts with an unrelated key and two old values, so the test can tell replacing one key from
  // replacing the whole metadata.
  ctx = context::WithFerrowMetadata(ctx, MD{{"keep", {"k"}}, {"hullbay-namespace-ferrow", {"old", "older"}}});
  Context first = WithNamespace(ctx, "first");
  Context second = WithNamespace(first, "second");

  EXPECT_EQ(Namespace(second).first, "second");
  const MD& grpc = *context::OutgoingGrpcMetadata(second);
  // The two transports differ: the gRPC header gathers values with the newest in front, while the
  // ferrow key holds just the last one.
  EXPECT_EQ(grpc.at("hullbay-namespace"), (Strings{"second", "first"}));
  EXPECT_EQ(grpc.at("other"), Strings{"x"});
  const MD& ferrow = *context::FerrowMetadata(second);
  EXPECT_EQ(ferrow.at("hullbay-namespace-ferrow"), Strings{"second"});
  EXPECT_EQ(ferrow.at("keep"), Strings{"k"});

  // Deriving did not change what the earlier contexts hold.
  EXPECT_EQ(context::OutgoingGrpcMetadata(first)->at("hullbay-namespace"), Strings{"first"});
  EXPECT_EQ(context::FerrowMetadata(first)->at("hullbay-namespace-ferrow"), Strings{"first"});
  EXPECT_EQ(context::FerrowMetadata(ctx)->at("hullbay-namespace-ferrow"), (Strings{"old", "older"}));
}

TEST(Namespaces, LookUpOrder) {
  MD incoming{{"hullbay-namespace", {"from-grpc", "second"}}};
  MD ferrow{{"hullbay-namespace-ferrow", {"from-ferrow"}}};

  // Only ferrow metadata.
  Context c1 = context::WithFerrowMetadata(Context(), ferrow);
  EXPECT_EQ(Namespace(c1), std::make_pair(std::string("from-ferrow"), true));
  // The incoming gRPC header wins over ferrow metadata.
  Context c2 = context::WithIncomingGrpcMetadata(c1, incoming);
  EXPECT_EQ(Namespace(c2), std::make_pair(std::string("from-grpc"), true));
  // The context value wins over both, even when empty.
  Context c3 = WithNamespace(c2, "");
  // An empty name counts as found here and hides the names in the metadata; NamespaceRequired is
  // what turns it into an error.
  EXPECT_EQ(Namespace(c3), std::make_pair(std::string(""), true));
  auto r = NamespaceRequired(c3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "namespace is required: failed precondition");
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));

  // An empty key list does not count as found.
  Context c4 = context::WithIncomingGrpcMetadata(c1, MD{{"hullbay-namespace", {}}});
  // A key with no values falls through to the next source, so the ferrow name is returned.
  EXPECT_EQ(Namespace(c4).first, "from-ferrow");
  Context c5 = context::WithFerrowMetadata(Context(), MD{{"hullbay-namespace-ferrow", {}}});
  EXPECT_EQ(Namespace(c5), std::make_pair(std::string(), false));
}

TEST(Namespaces, NamespaceRequired) {
  auto none = NamespaceRequired(Context());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "namespace is required: failed precondition");

  // This success also stores "default" as the thread's last valid name. The next name differs from
  // it, so it still goes through validation.
  EXPECT_EQ(NamespaceRequired(WithNamespace(Context(), "default")).value(), "default");

  auto bad = NamespaceRequired(WithNamespace(Context(), "a..b"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "namespace validation: identifier \"a..b\" must match ^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$: "
            "invalid argument");
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error()));
}

}  // namespace
}  // namespace hullbay::namespaces
