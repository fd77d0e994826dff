/*
 * Checks the hand-written envelope code against the protobuf-generated code, which serves as the
 * reference. For decoding, a table pairs bytes with whether the in-place reader should take them;
 * what it takes must match the generated parse, field by field. For encoding, the same request is
 * built both ways and the bytes are compared. Decoded results are views, so the encoded string has
 * to outlive each comparison.
 */
#include "ferrow/request_view.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ferrow/request.pb.h"

namespace hullbay::ferrow::detail {
namespace {

std::string Encoded(const ::ferrow::Request& r) { return r.SerializeAsString(); }

::ferrow::Request Sample() {
  ::ferrow::Request r;
  r.set_service("hullbay.task.v3.Task");
  r.set_method("State");
  // The explicit length of 7 keeps the trailing zero byte, which a plain C string would lose. The
  // 0xff shows that the ASCII rule for names does not extend to the payload.
  r.set_payload(std::string("\x0a\x03" "abc\xff\x00", 7));
  // A negative int64 is sign-extended to 64 bits, so it takes a ten-byte varint.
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
  // In the repeated-field case the result is service "z", method "y" and timeout 7, with the
  // sample's payload and metadata kept. The 64-bit timeout has all bits set and reads as -1. The
  // length 81 00 is a padded 1 and is taken, while the equally padded tag 8a 00 is refused.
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
    // Refused bytes are not compared: the generated parser accepts some of them, such as an
    // unknown field, and rejects others, such as a truncated envelope.
    if (!taken) continue;
    ::ferrow::Request want;
    ASSERT_TRUE(want.ParseFromString(c.bytes));
    EXPECT_EQ(v.service, want.service());
    EXPECT_EQ(v.method, want.method());
    EXPECT_EQ(v.payload, want.payload());
    EXPECT_EQ(v.timeout_nano, want.timeout_nano());
    // Must stop the test on a mismatch, since the loop below indexes v.metadata by the parser's
    // count.
    ASSERT_EQ(v.metadata.size(), static_cast<size_t>(want.metadata_size()));
    for (int i = 0; i < want.metadata_size(); ++i) {
      EXPECT_EQ(v.metadata[static_cast<size_t>(i)].first, want.metadata(i).key());
      EXPECT_EQ(v.metadata[static_cast<size_t>(i)].second, want.metadata(i).value());
    }
  }
}

// Names are checked for ASCII a word at a time: a byte over 0x7f is found
// wherever it sits, whatever the name's length.
TEST(RequestView, NonAsciiAnywhereInANameIsRefused) {
  // With eight-byte words, lengths up to 20 cover a short tail alone, exact words (8 and 16), and
  // two words plus a tail.
  for (size_t len = 1; len <= 20; ++len) {
    ::ferrow::Request plain;
    plain.set_service(std::string(len, 's'));
    // Named rather than passed as a temporary, because v.service points into it after the call.
    const std::string plain_bytes = plain.SerializeAsString();
    RequestView v;
    // The control: an ASCII name of this length is taken, so the refusals below come from the one
    // changed byte.
    ASSERT_TRUE(DecodeRequestView(plain_bytes, &v)) << len;
    EXPECT_EQ(v.service, std::string(len, 's'));
    for (size_t at = 0; at < len; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", byte " << at);
      std::string name(len, 's');
      name[at] = '\x80';
      // Built by hand because a lone 0x80 is not valid UTF-8 for a string field. One length byte
      // is enough below 128: length 3, byte 1 gives 0a 03 73 80 73.
      std::string bytes = std::string("\x0a") + static_cast<char>(len) + name;
      RequestView w;
      EXPECT_FALSE(DecodeRequestView(bytes, &w));
      bytes[0] = '\x12';  // the method's field
      EXPECT_FALSE(DecodeRequestView(bytes, &w));
    }
  }
}

// The client writes its requests by hand; the bytes must be the generated
// code's, message payload, deadline and metadata included.
TEST(EncodeRequest, WritesWhatTheGeneratedCodeWrites) {
  using MD = std::map<std::string, std::vector<std::string>>;
  ::ferrow::KeyValue msg;
  msg.set_key("k");
  msg.set_value(std::string(300, 'v'));  // a two-byte length
  ::ferrow::KeyValue empty_msg;
  // Gives four entries: three for "a", its empty value included, one for the namespace, and none
  // for "z", which has no values.
  const MD md{{"a", {"1", "", "3"}}, {"hullbay-namespace", {"default"}}, {"z", {}}};
  const MD empty_key{{"", {"v"}}};
  struct Case {
    const char* name;
    std::string service, method;
    const google::protobuf::Message* m;
    int64_t timeout;
    const MD* md;
  };
  // An empty message encodes to zero bytes, so its payload field is left out just as for a null
  // message.
  const Case cases[] = {
      {"usual", "hullbay.task.v3.Task", "State", &msg, 0, nullptr},
      {"no message", "s", "m", nullptr, 0, nullptr},
      {"empty message", "s", "m", &empty_msg, 0, nullptr},
      {"empty names", "", "", &msg, 0, nullptr},
      {"deadline", "s", "m", &msg, 1999999999, nullptr},
      {"passed deadline", "s", "m", &msg, -5, nullptr},
      {"metadata", "s", "m", &msg, 7, &md},
      {"empty key", "s", "m", nullptr, 0, &empty_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::ferrow::Request want;
    want.set_service(c.service);
    want.set_method(c.method);
    if (c.m) want.set_payload(c.m->SerializeAsString());
    want.set_timeout_nano(c.timeout);
    if (c.md) {
      for (const auto& [k, vs] : *c.md) {
        for (const auto& v : vs) {
          auto* kv = want.add_metadata();
          kv->set_key(k);
          kv->set_value(v);
        }
      }
    }
    // Existing contents must survive, as the encoder appends.
    std::string got = "prefix";
    ASSERT_FALSE(EncodeRequest(c.service, c.method, c.m, c.timeout, c.md, &got));
    EXPECT_EQ(got, "prefix" + want.SerializeAsString());
  }
}

// A response that carries only a payload is read in place; anything else is
// left to the generated parser.
TEST(ResponsePayloadOnly, TakesOnlyAPlainPayload) {
  auto encoded = [](const std::string& payload, int code) {
    ::ferrow::Response r;
    r.set_payload(payload);
    // Code 0 leaves the status absent; calling mutable_status() would write an empty one, which
    // changes the envelope.
    if (code) r.mutable_status()->set_code(code);
    return r.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
    std::string payload;
  };
  // An envelope of no bytes is a success with an empty payload, yet a status of zero length is
  // still refused because the field is present. The 200-byte payload needs a two-byte length, c8
  // 01.
  const Case cases[] = {
      {"payload", encoded("abc", 0), true, "abc"},
      {"long payload", encoded(std::string(200, 'x'), 0), true, std::string(200, 'x')},
      {"nothing", "", true, ""},
      {"status", encoded("abc", 5), false, ""},
      {"empty status", std::string("\x0a\x00\x12\x01z", 5), false, ""},
      {"given twice: last wins", std::string("\x12\x01" "a\x12\x01" "b", 6), true, "b"},
      {"unknown field", encoded("abc", 0) + std::string("\x18\x01", 2), false, ""},
      {"length past the end", std::string("\x12\x05" "ab", 4), false, ""},
      {"truncated length", std::string("\x12\x80", 2), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view got;
    EXPECT_EQ(ResponsePayloadOnly(c.bytes, &got), c.taken);
    if (c.taken) {
      EXPECT_EQ(got, c.payload);
    }
  }
}

}  // namespace
}  // namespace hullbay::ferrow::detail
