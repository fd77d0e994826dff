// The differential run of the generated plexa codec against the stock
// protobuf runtime at full size: `count` random messages of every one of
// the 86 types (10,000 unless told otherwise), with undeclared fields of
// every wire type at every level and maps of one and of several entries
// (see vt_testing::Differential for what is compared). The unit test runs
// the same comparison on 100 messages per type; this one takes minutes.
// Prints the first disagreement of any type (exit status 1), and the time
// the generated codec took against the stock runtime on the same messages.
//
//   build/bench/plexa/plexa_vt_differential [count] [seed]
#include <cstdio>
#include <cstdlib>

#include "plexa/pkg/api/vt_testing.h"

int main(int argc, char** argv) {
  namespace t = hullbay::plexa::api::vt_testing;
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20251217;
  t::Random random(seed);
  t::Tally tally;
  int failed = 0;
  for (const auto& [name, codec] : t::Codecs()) {
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    std::string diff = t::Differential(random, d, codec, count, &tally);
    if (!diff.empty()) {
      std::printf("DISAGREE %s\n", diff.c_str());
      ++failed;
    }
  }
  std::printf("%d messages of each of %zu types, seed %u: %s\n", count, t::Codecs().size(), seed,
              failed == 0 ? "the codec agrees with the stock runtime" : "disagreements above");
  std::printf("encode + decode: ours %.1f ms, stock %.1f ms, ratio %.2fx\n", tally.ours / 1e6,
              tally.stock / 1e6, tally.ours / tally.stock);
  return failed == 0 ? 0 : 1;
}
