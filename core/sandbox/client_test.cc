/*
 * Checks that a client over an in-process gRPC connection carries requests, answers and errors
 * through the bridge, and that an empty connection is refused.
 */
#include "core/sandbox/client.h"

#include <gtest/gtest.h>

#include "api/grpcstub/inprocess.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/testutil/testutil.h"
#include "runtime/sandbox/v1/sandbox.service.pb.h"

namespace hullbay::sandbox {
namespace {

namespace v1 = runtime::sandbox::v1;

// Answers with the length of the sandbox ID as the pid, so a pid of 4 for "four" proves that the
// request's content arrived. WaitSandbox is not overridden, which gives the test its error.
class PidServer final : public v1::UnimplementedSandboxServer {
 public:
  Result<v1::StartSandboxResponse> StartSandbox(const Context&, const v1::StartSandboxRequest& req) override {
    v1::StartSandboxResponse r;
    r.set_pid(static_cast<uint32_t>(req.sandbox_id().size()));
    return r;
  }
};

TEST(SandboxClient, GrpcConnectionGoesThroughTheBridgeUnchanged) {
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  v1::RegisterSandboxServer(conn.get(), std::make_shared<PidServer>());
  auto c = NewClient({.grpc = conn});
  HB_ASSERT_OK(c);
  v1::StartSandboxRequest req;
  req.set_sandbox_id("four");
  auto r = (*c)->StartSandbox(Context(), req);
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->pid(), 4u);
  // Errors are not mapped here: the peer's status comes back as it was.
  auto w = (*c)->WaitSandbox(Context(), v1::WaitSandboxRequest());
  ASSERT_FALSE(w);
  // The kind is tested after ToNative, the text below on the error as received.
  EXPECT_TRUE(faultset::IsNotImplemented(errgrpc::ToNative(w.error())));
  EXPECT_NE(w.error().Text().find("method WaitSandbox not implemented"), std::string::npos) << w.error().Text();
}

TEST(SandboxClient, NoConnectionIsRefused) {
  auto c = NewClient({});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "unsupported client type <nil>");
}

}  // namespace
}  // namespace hullbay::sandbox
