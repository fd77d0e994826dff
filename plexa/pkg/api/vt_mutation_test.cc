// A mutation run over encodings of every message type: truncations, bit
// flips, tag and length rewrites, and inserted (also deep) groups and stray
// bytes. The codec must never crash or read outside its input (this test is
// built with AddressSanitizer and UBSan), must fail only with the
// protocol's texts, and what it accepts must encode again to a size SizeVT
// predicts and decode to the same message. The encodings come from random
// messages of every type with undeclared fields at every level.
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
      // Every one-byte tag of the top level under the other wire types, and
      // every one-byte length one longer and one shorter.
      for (size_t at = 0; at < base.size();) {
        auto k = vt::Skip(Bytes(base).subspan(at));
        if (!k || at + *k > base.size()) break;
        auto tag = static_cast<uint8_t>(base[at]);
        if (tag < 0x80) {
          for (int wt : {0, 1, 2, 3, 5}) {
            if (wt == (tag & 7)) continue;
            std::string x = base;
            x[at] = static_cast<char>((tag & ~7) | wt);
            cases.push_back(x);
          }
          auto len = at + 1 < base.size() ? static_cast<uint8_t>(base[at + 1]) : 0x80;
          if ((tag & 7) == 2 && len < 0x7f) {
            std::string x = base;
            x[at + 1] = static_cast<char>(len + 1);
            cases.push_back(x);
            if (len > 0) {
              x[at + 1] = static_cast<char>(len - 1);
              cases.push_back(x);
            }
          }
        }
        at += *k;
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

// A record keeps nothing of its input: the heap buffer it was decoded from
// is overwritten and freed (AddressSanitizer poisons it) before the record
// is read.
TEST(PlexaVTMutationTest, RecordsOutliveTheirInput) {
  Random random(31);
  for (const auto& [name, codec] : Codecs()) {
    const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    std::unique_ptr<pb::Message> m(proto->New());
    random.Fill(m.get(), 4, 3);
    std::string bytes = *codec.marshal(m.get());
    auto* heap = new uint8_t[bytes.size() + 1];
    std::memcpy(heap, bytes.data(), bytes.size());
    std::unique_ptr<pb::Message> back(proto->New());
    ASSERT_TRUE(codec.unmarshal(back.get(), std::span<const uint8_t>(heap, bytes.size()))) << name;
    std::memset(heap, 0xa5, bytes.size());
    delete[] heap;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m)) << name;
    EXPECT_EQ(back->ByteSizeLong(), bytes.size()) << name;
  }
}

}  // namespace
}  // namespace hullbay::plexa::api
