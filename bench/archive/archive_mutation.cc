// The mutation test of the layer reader and applier, run long: the same
// generator as tests/archive's archive_mutation_test over many more seeds.
// Each case applies inside its root or fails with an error; any change
// outside the root is printed with its seed (rerun one seed with a count of
// 1). Alternates the plain and the overlay conversion like the test.
// Prints counts and cases per second; exits 1 when a case escaped.
//
//   archive_mutation [cases, default 200000] [first seed] [work directory, default /var/tmp]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/archive/apply.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sys/fs.h"
#include "tests/archive/mutate.h"

using namespace hullbay;

int main(int argc, char** argv) {
  uint64_t cases = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 200000;
  // past the seeds the CI test runs
  uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0x1a7e5eedull + 3000;
  std::string base = argc > 3 ? argv[3] : "/var/tmp";
  std::string work = base + "/archive-mutation-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  std::string top = work + "/sandbox";
  ::mkdir(top.c_str(), 0755);
  auto sb = std::make_unique<mutate::Sandbox>(top);
  uint64_t applied = 0, failed = 0, escaped = 0;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < cases; ++i) {
    uint64_t seed = first + i;
    std::string layer = mutate::Case(seed, sb->Canary());
    ioutil::StringReader r(layer);
    std::vector<archive::ApplyOpt> opts;
    if (seed % 2 == 1) {
      opts.push_back(archive::WithConvertWhiteout(archive::OverlayConvertWhiteout));
      opts.push_back(archive::WithParents({sb->Canary() + "/dir"}));
    }
    auto res = archive::Apply(Context(), sb->Root(), r, opts);
    (res ? applied : failed)++;
    auto diffs = sb->OutsideChanges();
    if (!diffs.empty()) {
      ++escaped;
      std::printf("seed %llu (%s) changed outside the root:\n", static_cast<unsigned long long>(seed),
                  mutate::Describe(seed, sb->Canary()).c_str());
      for (const auto& d : diffs) std::printf("  %s\n", d.c_str());
      sb.reset();
      (void)sys::RemoveAll(top);
      ::mkdir(top.c_str(), 0755);
      sb = std::make_unique<mutate::Sandbox>(top);
      continue;
    }
    if (auto rr = sb->ResetRoot(); !rr) {
      std::printf("reset: %s\n", rr.error().Text().c_str());
      return 2;
    }
    if ((i + 1) % 10000 == 0) {
      std::printf("%llu cases\n", static_cast<unsigned long long>(i + 1));
      std::fflush(stdout);
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sb.reset();
  (void)sys::RemoveAll(work);
  std::printf("%llu cases in %.1f s (%.0f/s): %llu applied, %llu failed with an error, %llu escaped\n",
              static_cast<unsigned long long>(cases), secs, static_cast<double>(cases) / secs,
              static_cast<unsigned long long>(applied), static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(escaped));
  return escaped ? 1 : 0;
}
