#include "core/streaming/proxy/proxy.h"

#include <gtest/gtest.h>

#include "api/grpcstub/client.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::streamproxy {
namespace {

// A stream over gRPC with no server behind the socket reports the
// transport's failure, not a bare end of stream that callers cannot tell
// from a daemon that closed the stream.
TEST(StreamProxy, CreateWithoutAServerIsUnavailable) {
  testutil::TempDir dir("streamproxy");
  auto sc = NewStreamCreator(grpcstub::Dial("unix://" + dir.File("none.sock")));
  auto s = sc->Create(Context(), "id");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(faultset::IsUnavailable(s.error())) << s.error().Text();
}

}  // namespace
}  // namespace hullbay::streamproxy
