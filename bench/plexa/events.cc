// CreateContainer through the engine to 1 and to 4 plug-in processes, each
// answering with a typical adjustment, against the same number of bare
// ferrow calls of the same request to the same processes over the same
// connections (the plug-ins' handles, no engine), in the same run. Prints
// the time per event of each, the ratio engine / bare and events per
// second.
//
//   build/bench/plexa/plexa_events [events] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

template <typename F>
double PerCall(int n, F f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / n;
}

Result<void> SyncNothing(const Context& ctx, const adaptation::SyncCB& cb) {
  auto u = HB_TRY(cb(ctx, {}, {}));
  (void)u;
  return Ok();
}

int Run(int plugins, int events, int rounds) {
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
  PerCall(events / 10, engine);
  PerCall(events / 10, bare);
  std::vector<double> e_us, b_us;
  for (int r = 0; r < rounds; ++r) {
    e_us.push_back(PerCall(events, engine));
    b_us.push_back(PerCall(events, bare));
  }
  std::sort(e_us.begin(), e_us.end());
  std::sort(b_us.begin(), b_us.end());
  double e = e_us[e_us.size() / 2], b = b_us[b_us.size() / 2];
  std::printf("%d plug-in(s): engine %.1f us per CreateContainer (%.0f events/s), bare calls %.1f us, ratio %.2f\n",
              plugins, e, 1e6 / e, b, e / b);
  (*a)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("request: %zu bytes\n", MakeRequest().ByteSizeLong());
  for (int n : {1, 4}) {
    if (int rc = Run(n, events, rounds); rc != 0) return rc;
  }
  return 0;
}
