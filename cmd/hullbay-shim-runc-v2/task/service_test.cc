#include "cmd/hullbay-shim-runc-v2/task/service.h"

#include <gtest/gtest.h>

#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runcshim::task {
namespace {

class NullPublisher final : public shim::Publisher {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> Publish(const Context&, const std::string&, const google::protobuf::Message&) override { return Ok(); }
};

// The shutdown closes the console platform, so its epoll loop ends with the
// shim: a second close finds it closed.
TEST(TaskServiceTest, ShutdownClosesTheConsolePlatform) {
  auto [ctx, sd] = shutdown::WithShutdown(namespaces::WithNamespace(Context(), "ns1"));
  auto svc = Service::New(ctx, std::make_shared<NullPublisher>(), sd);
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  // The service's threads hold it for the life of the process.
  static auto* keep = new std::shared_ptr<Service>(*svc);
  (void)keep;
  sd->Shutdown();
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(faultset::Is(sd->Err(), shutdown::ErrShutdown())) << sd->Err().Text();
  Result<void> again = (*svc)->PlatformForTest()->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "file already closed");
}

}  // namespace
}  // namespace hullbay::runcshim::task
