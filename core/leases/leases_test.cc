/*
 * Checks how a lease id is put on a context, found again, hidden and carried to a server. The
 * first tests work on contexts alone, with gRPC metadata attached by hand in place of a
 * connection. The option tests apply each Opt to a plain Lease, which is all an Opt needs. The
 * last test joins both sides over a unix socket: the client's outgoing header becomes the server's
 * incoming one, and the reply names the lease the handler saw.
 */
#include "core/leases/leases.h"

#include <gtest/gtest.h>

#include <regex>

#include "api/grpcstub/client.h"
#include "api/grpcstub/server.h"
#include "pkg/testutil/testutil.h"
#include "services/leases/v1/leases.service.pb.h"

namespace hullbay::leases {
namespace {

namespace pb = services::leases::v1;

TEST(FromContext, LookupOrder) {
  Context bg;
  EXPECT_EQ(FromContext(bg), std::make_pair(std::string(), false));

  // Two values tell taking the first from taking the last.
  Context in = context::WithIncomingGrpcMetadata(bg, {{"hullbay-lease", {"first", "second"}}});
  EXPECT_EQ(FromContext(in), std::make_pair(std::string("first"), true));
  EXPECT_EQ(FromContext(WithLease(in, "mine")), std::make_pair(std::string("mine"), true));
  // An empty value set by WithLease still counts.
  EXPECT_EQ(FromContext(WithLease(in, "")), std::make_pair(std::string(), true));
  // An incoming header without values is no lease.
  EXPECT_FALSE(FromContext(context::WithIncomingGrpcMetadata(bg, {{"hullbay-lease", {}}})).second);
  // Outgoing headers are never read.
  EXPECT_FALSE(FromContext(context::WithOutgoingGrpcMetadata(bg, {{"hullbay-lease", {"x"}}})).second);
}

TEST(WithoutLease, HidesEveryLeaseAndDropsTheOutgoingHeader) {
  // The incoming header stays on every context derived from this one, so WithoutLease has to mask
  // it; merely clearing the value set by WithLease would let "first" show through again.
  Context in = context::WithIncomingGrpcMetadata(Context(), {{"hullbay-lease", {"first"}}});
  Context leased = WithLease(context::WithOutgoingGrpcMetadata(in, {{"other", {"o"}}}), "mine");
  Context none = WithoutLease(leased);
  EXPECT_EQ(FromContext(none), std::make_pair(std::string(), false));
  EXPECT_EQ(FromContext(WithoutLease(in)), std::make_pair(std::string(), false));
  // Comparing the whole map shows that the lease key itself is gone, not left behind with an empty
  // list, and that unrelated headers survive.
  EXPECT_EQ(*context::OutgoingGrpcMetadata(none), (context::MD{{"other", {"o"}}}));
  // A lease set again counts; the parents are untouched.
  EXPECT_EQ(FromContext(WithLease(none, "again")), std::make_pair(std::string("again"), true));
  EXPECT_EQ(FromContext(leased), std::make_pair(std::string("mine"), true));
}

TEST(WithLease, JoinsOutgoingHeaders) {
  Context ctx = context::WithOutgoingGrpcMetadata(Context(), {{"other", {"o"}}});
  Context a = WithLease(ctx, "A");
  // The second call puts "B" in front of the inherited "A". The order matters because a receiver
  // takes the first value, so the innermost lease wins.
  Context b = WithLease(a, "B");
  const context::MD* md = context::OutgoingGrpcMetadata(b);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->at("hullbay-lease"), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(md->at("other"), (std::vector<std::string>{"o"}));
  // The parent is untouched.
  EXPECT_EQ(context::OutgoingGrpcMetadata(a)->at("hullbay-lease"), (std::vector<std::string>{"A"}));
  // The parent has no outgoing metadata here, so the map has to be created rather than extended.
  EXPECT_EQ(*context::OutgoingGrpcMetadata(WithLease(Context(), "C")),
            (context::MD{{"hullbay-lease", {"C"}}}));
}

TEST(Opts, IdsAndLabels) {
  // A nanosecond within a second is below 1,000,000,000, hence one to nine digits without padding.
  // Three random bytes are 24 bits, which make exactly four base64 characters of six bits and need
  // no "=".
  const std::regex id_form("^[0-9]{1,9}-[A-Za-z0-9_-]{4}$");
  // Both parts vary from call to call, so one sample could miss a malformed id.
  for (int i = 0; i < 50; i++) {
    Lease l;
    HB_ASSERT_OK(WithRandomID()(l));
    EXPECT_TRUE(std::regex_match(l.ID, id_form)) << l.ID;
  }
  Lease l;
  HB_ASSERT_OK(WithExpiration(std::chrono::hours(1))(l));
  ASSERT_TRUE(l.Labels.has_value());
  const std::string exp = l.Labels->at("hullbay.io/gc.expire");
  auto parsed = Timestamp::Parse(exp);
  ASSERT_TRUE(parsed.has_value()) << exp;
  auto ahead = parsed->Sub(Timestamp::Now());
  // The bound is looser than an hour because whole seconds drop the fraction and some time passes
  // before this line runs.
  EXPECT_GT(ahead, std::chrono::minutes(58));
  EXPECT_EQ(exp.find('.'), std::string::npos) << exp;

  Lease m;
  // The expiry label starts with a value that is not a time, so the next option must overwrite an
  // existing key, not just insert one.
  HB_ASSERT_OK(WithLabels({{"hullbay.io/gc.expire", "x"}, {"a", "1"}})(m));
  HB_ASSERT_OK(WithExpiration(std::chrono::hours(1))(m));
  EXPECT_NE(m.Labels->at("hullbay.io/gc.expire"), "x");
  HB_ASSERT_OK(WithLabels({{"a", "2"}})(m));
  EXPECT_EQ(m.Labels->at("a"), "2");
  // Still two keys: the second WithLabels replaced "a" and kept the expiry, so labels are merged,
  // not swapped as a whole.
  EXPECT_EQ(m.Labels->size(), 2u);
  HB_ASSERT_OK(WithID("a")(m));
  HB_ASSERT_OK(WithID("b")(m));
  EXPECT_EQ(m.ID, "b");

  DeleteOptions d;
  HB_ASSERT_OK(SynchronousDelete()(Context(), d));
  EXPECT_TRUE(d.Synchronous);
}

// Answers List with one lease named by what the serving side sees.
class Echo : public pb::UnimplementedLeasesServer {
 public:
  Result<pb::ListResponse> List(const Context& ctx, const pb::ListRequest& req) override {
    Context c = req.filters_size() > 0 ? WithLease(ctx, req.filters(0)) : ctx;
    auto [id, ok] = FromContext(c);
    pb::ListResponse resp;
    if (ok) resp.add_leases()->set_id(id);
    return resp;
  }
};

TEST(WithLease, TravelsOverGrpc) {
  testutil::TempDir dir("lease-grpc");
  grpcstub::Server server;
  pb::RegisterLeasesServer(&server, std::make_shared<Echo>());
  server.AddListeningPort("unix:" + dir.File("s.sock"));
  HB_ASSERT_OK(server.Start());
  auto client = pb::NewLeasesClient(grpcstub::Dial("unix://" + dir.File("s.sock")));

  auto seen = [&](const Context& ctx, std::vector<std::string> filters = {}) -> std::string {
    pb::ListRequest req;
    for (auto& f : filters) req.add_filters(f);
    auto r = client->List(ctx, req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r || r->leases_size() == 0) return "<none>";
    return r->leases(0).id();
  };
  EXPECT_EQ(seen(Context()), "<none>");
  EXPECT_EQ(seen(WithLease(Context(), "l1")), "l1");
  // Of several values the first wins: the newest WithLease.
  EXPECT_EQ(seen(WithLease(WithLease(Context(), "old"), "new")), "new");
  // A value in the serving context beats the header.
  EXPECT_EQ(seen(WithLease(Context(), "l1"), {"inner"}), "inner");
  server.Shutdown(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace hullbay::leases
