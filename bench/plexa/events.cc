// CreateContainer through the engine to 1 and to 4 plug-in processes, each
// answering with a typical adjustment, against the same number of bare
// ferrow calls of the same request to the same processes over the same
// connections (the plug-ins' handles, no engine), in the same run. Prints
// the time per event of each, the ratio engine / bare, events per second,
// and the CPU time this process spends per event (all its threads; the
// plug-ins' processes are not counted).
//
//   build/bench/plexa/plexa_events [events] [rounds] [plug-ins] [engine|bare]
//
// A number of plug-ins runs that case only (both by default); "engine" or
// "bare" runs only that side, for profilers (no ratio then).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/plexa/sample.h"
#include "plexa/pkg/adaptation/adaptation.h"

namespace {

using namespace hullbay;
namespace adaptation = hullbay::plexa::adaptation;
namespace v1 = ::plexa::pkg::api::v1alpha1;

v1::CreateContainerRequest MakeRequest() {
  v1::CreateContainerRequest r;
  hullbay::plexa::bench::FillPod(r.mutable_pod());
  auto* c = r.mutable_container();
  hullbay::plexa::bench::FillContainer(r.pod(), c);
  hullbay::plexa::bench::AddEnv(c);
  return r;
}

// A typical adjustment of plug-in n: an annotation, an environment
// variable, a mount and a memory limit of its own.
std::string Adjustment(int n) {
  std::string s = std::to_string(n);
  return "reply.CreateContainer=adjust { annotations { key: \"bench.io/p" + s + "\" value: \"on\" } env { key: \"P" +
         s + "\" value: \"1\" } mounts { destination: \"/p" + s + "\" source: \"/src" + s +
         "\" type: \"bind\" options: \"rbind\" options: \"ro\" } " +
         (n == 0 ? "linux { resources { memory { limit { value: 268435456 } } } } " : "") + "}\n";
}

// CPU time of this process so far, in microseconds.
double CpuUs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

struct PerEvent {
  double wall_us;
  double cpu_us;
};

template <typename F>
PerEvent PerCall(int n, F f) {
  double cpu = CpuUs();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return {d.count() / n, (CpuUs() - cpu) / n};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum class Side { kBoth, kEngine, kBare };

Result<void> SyncNothing(const Context& ctx, const adaptation::SyncCB& cb) {
  auto u = HB_TRY(cb(ctx, {}, {}));
  (void)u;
  return Ok();
}

int Run(int plugins, int events, int rounds, Side side) {
  std::string dir = std::filesystem::temp_directory_path() / ("plexa-events-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/plugins");
  for (int i = 0; i < plugins; ++i) {
    std::string name = dir + "/plugins/1" + std::to_string(i) + "-bench";
    std::filesystem::create_symlink(HB_PLEXA_TESTPLUGIN, name);
    std::ofstream(name + ".behave") << "events=0x8\n" << Adjustment(i);
  }
  auto a = adaptation::Adaptation::New(
      "bench", "1", SyncNothing,
      [](const Context&, const std::vector<v1::ContainerUpdate>&) { return Result<std::vector<v1::ContainerUpdate>>(); },
      {adaptation::WithPluginPath(dir + "/plugins"), adaptation::WithPluginConfigPath(dir),
       adaptation::WithDisabledExternalConnections()});
  if (!a || !(*a)->Start()) {
    std::fprintf(stderr, "engine did not start\n");
    std::filesystem::remove_all(dir);
    return 1;
  }
  auto req = MakeRequest();
  auto handles = (*a)->Plugins();
  auto engine = [&] {
    auto r = (*a)->CreateContainer(Context(), req);
    if (!r) {
      std::fprintf(stderr, "event failed: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
  };
  auto bare = [&] {
    for (auto& p : handles) {
      auto r = p->Impl()->CreateContainer(Context(), req);
      if (!r) std::exit(1);
    }
  };
  if (side != Side::kBare) PerCall(events / 10, engine);
  if (side != Side::kEngine) PerCall(events / 10, bare);
  std::vector<double> e_us, b_us, e_cpu, b_cpu;
  for (int r = 0; r < rounds; ++r) {
    if (side != Side::kBare) {
      auto m = PerCall(events, engine);
      e_us.push_back(m.wall_us);
      e_cpu.push_back(m.cpu_us);
    }
    if (side != Side::kEngine) {
      auto m = PerCall(events, bare);
      b_us.push_back(m.wall_us);
      b_cpu.push_back(m.cpu_us);
    }
  }
  if (side == Side::kBoth) {
    double e = Median(e_us), b = Median(b_us);
    std::printf(
        "%d plug-in(s): engine %.1f us per CreateContainer (%.0f events/s, CPU %.1f us), bare calls %.1f us "
        "(CPU %.1f us), ratio %.2f\n",
        plugins, e, 1e6 / e, Median(e_cpu), b, Median(b_cpu), e / b);
  } else {
    const auto& us = side == Side::kEngine ? e_us : b_us;
    const auto& cpu = side == Side::kEngine ? e_cpu : b_cpu;
    std::printf("%d plug-in(s): %s %.1f us per CreateContainer (CPU %.1f us)\n", plugins,
                side == Side::kEngine ? "engine" : "bare calls", Median(us), Median(cpu));
  }
  (*a)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> counts = {1, 4};
  if (argc > 3) counts = {std::atoi(argv[3])};
  Side side = Side::kBoth;
  if (argc > 4) side = std::string(argv[4]) == "engine" ? Side::kEngine : Side::kBare;
  std::printf("request: %zu bytes\n", MakeRequest().ByteSizeLong());
  for (int n : counts) {
    if (int rc = Run(n, events, rounds, side); rc != 0) return rc;
  }
  return 0;
}
