#include "plexa/pkg/api/vt.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>

#include "plexa/pkg/api/vt_testing.h"

namespace hullbay::plexa::api {
namespace {

namespace pb = google::protobuf;
using namespace vt_testing;  // NOLINT

std::unique_ptr<pb::Message> New(const std::string& type) {
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("plexa.pkg.api.v1alpha1." + type);
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

const Codec& CodecOf(const pb::Message& m) { return Codecs().at(m.GetDescriptor()->full_name()); }

TEST(PlexaVTTest, EveryMessageHasACodec) { EXPECT_EQ(Codecs().size(), 86u); }

TEST(PlexaVTTest, Encodings) {
  struct Case {
    std::string type, text, hex;
    size_t size;
  } cases[] = {
      {"LogRequest", "msg: 'ab' level: LEVEL_WARN", "0a0261621003", 6},
      {"LogRequest", "level: -1", "10ffffffffffffffffff01", 11},
      {"FailurePolicy", "fail_request: true", "0801", 2},
      {"ConfigureResponse", "failure_policy {}", "1a00", 2},
      {"ConfigureResponse", "", "", 0},
      {"Container", "exit_code: -1", "8801ffffffffffffffffff01", 12},
      {"Container", "finished_at: 1", "800101", 3},
      {"Container", "image {}", "b20100", 3},
      {"User", "uid: 1000 additional_gids: [1, 300]", "08e8071a0301ac02", 8},
      {"User", "additional_gids: [0]", "1a0100", 3},
      {"User", "additional_gids: [0, 300]", "1a0300ac02", 5},
      {"LinuxScheduler", "flags: [SCHED_FLAG_RESET_ON_FORK, SCHED_FLAG_RECLAIM]", "22020001", 4},
      {"LinuxMemory", "use_hierarchy {}", "4200", 2},
      {"LinuxMemory", "use_hierarchy { value: true }", "42020801", 4},
      {"PodSandbox", "labels { key: 'a' value: '' }", "2a050a01611200", 7},
      {"PodSandbox", "labels { key: 'a' value: 'b' }", "2a060a0161120162", 8},
      {"FieldOwners", "simple { key: 0 value: '' }", "0a0408001200", 6},
      {"FieldOwners", "simple { key: -1 value: '' }", "0a0d08ffffffffffffffffff011200", 15},
      {"OwningPlugins", "owners { key: 'c' value {} }", "0a050a01631200", 7},
      {"OwningPlugins", "owners { key: '' value {} }", "0a040a001200", 6},
      {"UpdateContainersResponse", "failed {}", "0a00", 2},
      {"UpdateContainersRequest", "update {}", "0a00", 2},
      {"CreateContainerRequest", "pod {}", "0a00", 2},
      {"Mount", "options: ['', 'ro']", "2200" "2202726f", 6},
      {"LinuxDeviceCgroup", "major {}", "1a00", 2},
      {"OptionalInt64", "value: 0", "", 0},
      {"Empty", "", "", 0},
      {"ContainerAdjustment", "annotations { key: 'k' value: 'v' } args: ''", "12060a016b120176" "4a00", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    auto m = New(c.type);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, m.get()));
    const Codec& codec = CodecOf(*m);
    EXPECT_EQ(codec.size(m.get()), c.size);
    auto out = codec.marshal(m.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(Hex(*out), c.hex);
    EXPECT_EQ(*out, m->SerializeAsString());
    // Into larger buffers: the front, and the back.
    std::vector<uint8_t> buf(c.size + 5, 0xee);
    auto n = codec.to(m.get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.size);
    EXPECT_EQ(Hex(std::string(buf.begin(), buf.begin() + c.size)), c.hex);
    EXPECT_EQ(buf[c.size], 0xee);
    std::fill(buf.begin(), buf.end(), 0xee);
    n = codec.to_sized(m.get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.size);
    EXPECT_EQ(Hex(std::string(buf.end() - c.size, buf.end())), c.hex);
    EXPECT_EQ(buf[4], 0xee);
    // And back.
    auto back = New(c.type);
    ASSERT_TRUE(codec.unmarshal(back.get(), Bytes(*out)));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back));
    // A buffer too small is refused, and nothing is written outside it.
    if (c.size > 0) {
      std::vector<uint8_t> small(c.size - 1, 0xee);
      auto r = codec.to(m.get(), small);
      ASSERT_FALSE(r);
      EXPECT_TRUE(faultset::Is(r.error(), vt::ErrBufferTooSmall()));
      EXPECT_FALSE(codec.to_sized(m.get(), small));
    }
  }
  // Absent messages.
  for (const auto& [name, codec] : Codecs()) {
    EXPECT_EQ(codec.size(nullptr), 0u) << name;
    EXPECT_EQ(*codec.marshal(nullptr), "") << name;
    std::vector<uint8_t> buf(4, 0xee);
    EXPECT_EQ(*codec.to(nullptr, buf), 0u);
    EXPECT_EQ(*codec.to_sized(nullptr, buf), 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(4, 0xee));
  }
  // Strings are taken as they are.
  v1alpha1::LogRequest bad;
  bad.set_msg("\xff\xfe");
  EXPECT_EQ(Hex(*MarshalVT(&bad)), "0a02fffe");
  v1alpha1::LogRequest back;
  ASSERT_TRUE(UnmarshalVT(&back, Bytes(Unhex("0a02fffe"))));
  EXPECT_EQ(back.msg(), "\xff\xfe");
  // Sizes of long strings.
  v1alpha1::LogRequest s;
  s.set_msg(std::string(127, 'x'));
  EXPECT_EQ(SizeVT(&s), 129u);
  s.set_msg(std::string(128, 'x'));
  EXPECT_EQ(SizeVT(&s), 131u);
}

TEST(PlexaVTTest, DecodingErrors) {
  struct Case {
    std::string type, hex, err;
  } cases[] = {
      {"LogRequest", "04", "proto: LogRequest: wiretype end group for non-group"},
      {"LogRequest", "00", "proto: LogRequest: illegal tag 0 (wire type 0)"},
      {"LogRequest", "8080808040", "proto: LogRequest: illegal tag -2147483648 (wire type 0)"},
      {"LogRequest", "0f", "proto: wrong wireType = 7 for field Msg"},
      {"LogRequest", "0a", "unexpected EOF"},
      {"LogRequest", "1280", "proto: wrong wireType = 2 for field Level"},
      {"LogRequest", "10", "unexpected EOF"},
      {"RunPodSandboxResponse", "0f", "proto: illegal wireType 7"},
      {"RunPodSandboxResponse", "0e", "proto: illegal wireType 6"},
      {"LogRequest", "ffffffffffffffffffff", "proto: integer overflow"},
      {"LogRequest", "ffffffffffffffffffff01", "proto: integer overflow"},
      {"LogRequest", "0a05616263", "unexpected EOF"},
      {"LogRequest", "0a80808080808080808001", "proto: negative length found during unmarshaling"},
      {"Empty", "0b", "unexpected EOF"},
      {"Empty", "0b0c", ""},
      {"Empty", "0c", "proto: Empty: wiretype end group for non-group"},
      {"Empty", "0905", "unexpected EOF"},
      {"Empty", "1a0161", ""},
      {"Empty", "f8ffffff0f01", ""},
      {"Empty", "8080808010" "01", "proto: Empty: illegal tag 536870912 (wire type 0)"},
      {"PodSandbox", "2a03" "0a0561", "unexpected EOF"},
      {"PodSandbox", "2a02" "1c00", "proto: unexpected end of group"},
      {"PodSandbox", "2a02" "1f00", "proto: illegal wireType 7"},
      {"PodSandbox", "2a02" "0f00", ""},  // key and value are read by their type, whatever the wire type
      {"User", "1a02" "80", "unexpected EOF"},
      {"User", "1a0280", "unexpected EOF"},
      {"ConfigureResponse", "1a02" "0f", "unexpected EOF"},
      {"ConfigureResponse", "1a01" "0f", "proto: wrong wireType = 7 for field FailRequest"},
      {"ConfigureResponse", "1a01" "04", "proto: FailurePolicy: wiretype end group for non-group"},
      {"LogRequest", "808080808080808080", "unexpected EOF"},
      {"LogRequest", "80808080808080808080", "proto: integer overflow"},
      {"Empty", "0b0c0c", "proto: Empty: wiretype end group for non-group"},
      {"Empty", "0b1b0c", "unexpected EOF"},
      {"LogRequest", "0800", "proto: wrong wireType = 0 for field Msg"},
      {"FailurePolicy", "0a00", "proto: wrong wireType = 2 for field FailRequest"},
      {"FailurePolicy", "0d00000000", "proto: wrong wireType = 5 for field FailRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.hex);
    auto m = New(c.type);
    std::string in = Unhex(c.hex);
    auto r = CodecOf(*m).unmarshal(m.get(), Bytes(in));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The shared errors are the same values every time.
  v1alpha1::LogRequest m;
  auto a = UnmarshalVT(&m, Bytes(Unhex("ffffffffffffffffffff")));
  EXPECT_TRUE(faultset::Is(a.error(), vt::ErrIntOverflow()));
  auto b = UnmarshalVT(&m, Bytes(Unhex("0a80808080808080808001")));
  EXPECT_TRUE(faultset::Is(b.error(), vt::ErrInvalidLength()));
  auto e = UnmarshalVT(&m, Bytes(Unhex("0a05")));
  EXPECT_TRUE(faultset::Is(e.error(), vt::ErrUnexpectedEOF()));
  // Groups nested deeper than 100 are refused; 100 are kept.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\x0b";
  for (int i = 0; i < 100; ++i) deep += "\x0c";
  v1alpha1::Empty ok;
  EXPECT_TRUE(UnmarshalVT(&ok, Bytes(deep)));
  EXPECT_EQ(*MarshalVT(&ok), deep);
  v1alpha1::Empty too_deep;
  auto td = UnmarshalVT(&too_deep, Bytes("\x0b" + deep + "\x0c"));
  ASSERT_FALSE(td);
  EXPECT_EQ(td.error().Text(), "proto: unknown groups nested too deep");
}

TEST(PlexaVTTest, MergeSemantics) {
  struct Case {
    std::string type, hex, text;
  } cases[] = {
      {"LogRequest", "", ""},
      {"LogRequest", "10ffffffffffffffffff01", "level: -1"},
      {"ConfigureResponse", "108580808010", "events: 5"},
      {"FailurePolicy", "088080808010", "fail_request: true"},
      {"FailurePolicy", "0802", "fail_request: true"},
      {"RegisterPluginRequest", "0a0161" "0a0162", "plugin_name: 'b'"},
      {"ConfigureResponse", "1a020801" "1a021001", "failure_policy { fail_request: true keep_connected: true }"},
      {"UpdateContainersRequest", "0a030a0101" "0a00", "update { container_id: '\\001' } update {}"},
      {"RunPodSandboxRequest", "0a00", "pod {}"},
      {"PodSandbox", "2a0312016b" "2a030a0161" "2a00" "2a060a01611201" "62", "labels { key: '' value: '' } labels { key: 'a' value: 'b' }"},
      {"PodSandbox", "2a0312016b", "labels { key: '' value: 'k' }"},
      {"LinuxContainer", "5203" "0a0165", "net_devices { key: 'e' value {} }"},
      {"FieldOwners", "1204" "08071200", "compound { key: 7 value {} }"},
      {"User", "1a00" "1801" "1a020203" "1804", "additional_gids: [1, 2, 3, 4]"},
      {"LinuxScheduler", "20ffffffffffffffffff01", "flags: -1"},
      {"PodSandbox", "0a0161" "9806" "01" "0a0162", "id: \"b\" 99: 1"},
      {"Empty", "1b0801" "1c", "3 { 1: 1 }"},
      {"LogRequest", "8a8080808001" "0161", "msg: 'a'"},  // field 2^32 + 1 is field 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.hex);
    auto m = New(c.type);
    ASSERT_TRUE(CodecOf(*m).unmarshal(m.get(), Bytes(Unhex(c.hex))));
    auto want = New(c.type);
    // The text form names unknown fields by number; the parser does too.
    pb::TextFormat::Parser parser;
    parser.AllowUnknownField(true);
    if (c.text.find(": 1 }") == std::string::npos && c.text.find("99:") == std::string::npos) {
      ASSERT_TRUE(parser.ParseFromString(c.text, want.get()));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *want)) << m->ShortDebugString();
    } else {
      EXPECT_EQ(m->ShortDebugString(), c.text);
    }
  }
  // An unknown field between known ones moves to the end.
  v1alpha1::PodSandbox pod;
  ASSERT_TRUE(UnmarshalVT(&pod, Bytes(Unhex("0a0161980601120162"))));
  EXPECT_EQ(Hex(*MarshalVT(&pod)), "0a01611201629806" "01");
  // After an error the message keeps what was decoded.
  v1alpha1::UpdateContainersRequest partial;
  auto r = UnmarshalVT(&partial, Bytes(Unhex("0a030a0101" "0a030a0561")));
  ASSERT_FALSE(r);
  EXPECT_EQ(partial.update_size(), 2);
  EXPECT_EQ(partial.update(0).container_id(), "\x01");
}

// Random messages of every type, with undeclared fields at every level: the
// codec agrees with the stock runtime (see Differential). The suite runs a
// few per type; bench/plexa/plexa_vt_differential runs 10,000.
TEST(PlexaVTTest, AgreesWithTheStockRuntime) {
  Random random(12345);
  for (const auto& [name, codec] : Codecs()) {
    const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    EXPECT_EQ(Differential(random, d, codec, 100), "");
  }
}

}  // namespace
}  // namespace hullbay::plexa::api
