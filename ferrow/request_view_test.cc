#include "ferrow/request_view.h"

#include <gtest/gtest.h>

#include <string>

#include "ferrow/request.pb.h"

namespace hullbay::ferrow::detail {
namespace {

std::string Encoded(const ::ferrow::Request& r) { return r.SerializeAsString(); }

::ferrow::Request Sample() {
  ::ferrow::Request r;
  r.set_service("hullbay.task.v3.Task");
  r.set_method("State");
  r.set_payload(std::string("\x0a\x03" "abc\xff\x00", 7));
  r.set_timeout_nano(-5);
  auto* kv = r.add_metadata();
  kv->set_key("hullbay-namespace");
  kv->set_value("default");
  kv = r.add_metadata();
  kv->set_key("k");
  kv->set_value("");
  return r;
}

// Whatever the in-place decoder takes must read as the generated parser reads
// it; what it refuses is left to that parser.
TEST(RequestView, AgreesWithTheGeneratedParser) {
  std::string sample = Encoded(Sample());
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  };
  const Case cases[] = {
      {"usual", sample, true},
      {"empty", "", true},
      {"no payload", Encoded([] {
         ::ferrow::Request r;
         r.set_service("s");
         r.set_method("m");
         return r;
       }()),
       true},
      {"field given twice: last wins", sample + std::string("\x0a\x01z\x12\x01y\x20\x07", 8), true},
      {"timeout at the 64th bit", std::string("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), true},
      {"non-minimal length", std::string("\x0a\x81\x00z", 4), true},
      {"non-ASCII service", std::string("\x0a\x02\xc3\xa9", 4), false},
      {"invalid UTF-8 method", std::string("\x12\x01\xff", 3), false},
      {"non-ASCII metadata", std::string("\x2a\x05\x0a\x03\xe2\x82\xac", 7), false},
      {"unknown field", sample + std::string("\x30\x01", 2), false},
      {"wrong wire type", std::string("\x0d\x01\x02\x03\x04", 5), false},
      {"two-byte tag", std::string("\x8a\x00\x01z", 4), false},
      {"truncated", sample.substr(0, sample.size() - 1), false},
      {"length past the end", std::string("\x1a\x05" "ab", 4), false},
      {"eleven-byte varint", std::string("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x01", 12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestView v;
    bool taken = DecodeRequestView(c.bytes, &v);
    EXPECT_EQ(taken, c.taken);
    if (!taken) continue;
    ::ferrow::Request want;
    ASSERT_TRUE(want.ParseFromString(c.bytes));
    EXPECT_EQ(v.service, want.service());
    EXPECT_EQ(v.method, want.method());
    EXPECT_EQ(v.payload, want.payload());
    EXPECT_EQ(v.timeout_nano, want.timeout_nano());
    ASSERT_EQ(v.metadata.size(), static_cast<size_t>(want.metadata_size()));
    for (int i = 0; i < want.metadata_size(); ++i) {
      EXPECT_EQ(v.metadata[static_cast<size_t>(i)].first, want.metadata(i).key());
      EXPECT_EQ(v.metadata[static_cast<size_t>(i)].second, want.metadata(i).value());
    }
  }
}

}  // namespace
}  // namespace hullbay::ferrow::detail
