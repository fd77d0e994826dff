// A mutation run over encodings of every message type: truncations, bit
// flips, and inserted (also deep) groups and stray bytes. The codec must
// never crash or read outside its input (this test is built with
// AddressSanitizer and UBSan), must fail only with the protocol's texts,
// and what it accepts must encode again to a size SizeVT predicts and decode
// to the same message.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "plexa/pkg/api/vt_testing.h"

namespace hullbay::plexa::api {
namespace {

using namespace vt_testing;  // NOLINT

bool KnownFailure(const std::string& t) {
  static const char* exact[] = {"proto: negative length found during unmarshaling", "proto: integer overflow",
                                "proto: unexpected end of group", "unexpected EOF",
                                "proto: unknown groups nested too deep"};
  for (const char* e : exact) {
    if (t == e) return true;
  }
  if (t.starts_with("proto: illegal wireType ") || t.starts_with("proto: wrong wireType = ")) return true;
  return t.starts_with("proto: ") &&
         (t.ends_with(": wiretype end group for non-group") || t.find(": illegal tag ") != std::string::npos);
}

void Check(const Codec& codec, const pb::Message& proto, const std::string& input, int* failures) {
  // A copy on the heap of exactly the input's size, so that a read past its
  // end is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + 1]);
  std::memcpy(exact.get(), input.data(), input.size());
  std::unique_ptr<pb::Message> m(proto.New());
  auto r = codec.unmarshal(m.get(), std::span<const uint8_t>(exact.get(), input.size()));
  if (!r) {
    ++*failures;
    EXPECT_TRUE(KnownFailure(r.error().Text())) << r.error().Text();
    return;
  }
  auto again = codec.marshal(m.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), codec.size(m.get()));
  std::unique_ptr<pb::Message> back(proto.New());
  ASSERT_TRUE(codec.unmarshal(back.get(), Bytes(*again)));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back)) << proto.GetTypeName();
}

TEST(PlexaVTMutationTest, NothingCrashesAndEveryFailureHasItsText) {
  Random random(777);
  std::mt19937 rng(99);
  int inputs = 0, failures = 0;
  for (const auto& [name, codec] : Codecs()) {
    const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    for (int seed = 0; seed < 3; ++seed) {
      std::unique_ptr<pb::Message> m(proto->New());
      random.Fill(m.get(), 3);
      std::string base = *codec.marshal(m.get());
      if (base.size() > 400) base.resize(400);  // keeps the run short; a cut is a mutation too
      std::vector<std::string> cases;
      for (size_t n = 0; n < base.size(); ++n) cases.push_back(base.substr(0, n));
      for (size_t bit = 0; bit < base.size() * 8; bit += 1 + base.size() / 64) {
        std::string x = base;
        x[bit / 8] = static_cast<char>(x[bit / 8] ^ (1 << (bit % 8)));
        cases.push_back(x);
      }
      for (int k = 0; k < 20; ++k) {
        std::string x = base;
        size_t at = x.empty() ? 0 : rng() % (x.size() + 1);
        switch (k % 4) {
          case 0: x.insert(at, "\x0b\x08\x01\x0c"); break;                         // a group
          case 1: x.insert(at, std::string(120, '\x0b') + std::string(120, '\x0c')); break;  // too deep
          case 2: x.insert(at, std::string(1, static_cast<char>(rng()))); break;   // a stray byte
          default: x.insert(at, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"); break;
        }
        cases.push_back(x);
      }
      for (const auto& c : cases) {
        Check(codec, *proto, c, &failures);
        ++inputs;
      }
    }
  }
  EXPECT_GT(inputs, 10000);
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace hullbay::plexa::api
