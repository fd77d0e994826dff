// A StartContainer call to a plug-in process through the engine's plug-in
// record (the multiplexed connection), against the same ferrow call to the
// same program over a plain socket pair, in the same run. Prints the time
// per call of each and the ratio multiplexed / plain.
//
//   build/bench/plexa/plexa_plugin_call [calls] [rounds]
#include <signal.h>
#include <sys/socket.h>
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
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "pkg/process/process.h"
#include "plexa/pkg/adaptation/plugin.h"

namespace {

using namespace hullbay;
namespace adaptation = hullbay::plexa::adaptation;
namespace v1 = ::plexa::pkg::api::v1alpha1;

v1::StartContainerRequest MakeRequest() {
  v1::StartContainerRequest r;
  hullbay::plexa::bench::FillPod(r.mutable_pod());
  hullbay::plexa::bench::FillContainer(r.pod(), r.mutable_container());
  hullbay::plexa::bench::AddEnv(r.mutable_container());
  return r;
}

// Voluntary context switches (a thread going to sleep: one per wake-up)
// of every thread of the process `pid`.
long SleepsOf(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}

// Microseconds per call of `calls` sequential calls.
double Measure(v1::FERROWPluginService& svc, const v1::StartContainerRequest& req, int calls) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = svc.StartContainer(Context(), req);
    if (!r) {
      std::fprintf(stderr, "call failed: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto req = MakeRequest();
  std::printf("request: %zu bytes\n", req.ByteSizeLong());

  // The engine's way: a launched plug-in, registered and configured.
  std::string dir = std::filesystem::temp_directory_path() / ("plexa-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(HB_PLEXA_TESTPLUGIN, dir + "/10-bench");
  auto env = std::make_shared<adaptation::PluginEnv>();
  env->plexa_version = "0.0.0-unknown";
  auto p = adaptation::Plugin::NewLaunched(env, dir, "10", "bench", "");
  if (!p || !(*p)->Start("bench", "1")) {
    std::fprintf(stderr, "plug-in did not start\n");
    std::filesystem::remove_all(dir);
    return 1;
  }

  // The peer: the same program serving the same service on a socket pair.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  process::Cmd cmd;
  cmd.path = HB_PLEXA_TESTPLUGIN;
  cmd.args = {cmd.path, "--plain"};
  cmd.extra_fds = {{3, fds[1]}};
  auto plain_proc = process::Process::Start(cmd);
  ::close(fds[1]);
  if (!plain_proc) return 1;
  auto plain_client = hullbay::ferrow::Client::New(std::make_unique<hullbay::ferrow::FdConn>(fds[0]));
  auto plain = v1::NewFERROWPluginClient(plain_client);

  Measure(*(*p)->Impl(), req, calls / 10);  // warm-up
  Measure(*plain, req, calls / 10);
  std::vector<double> mux_us, plain_us;
  for (int r = 0; r < rounds; ++r) {
    mux_us.push_back(Measure(*(*p)->Impl(), req, calls));
    plain_us.push_back(Measure(*plain, req, calls));
  }
  // Thread sleeps per round trip, both processes together.
  auto sleeps = [&](v1::FERROWPluginService& svc, pid_t peer) {
    long before = SleepsOf(::getpid()) + SleepsOf(peer);
    Measure(svc, req, calls / 10);
    return static_cast<double>(SleepsOf(::getpid()) + SleepsOf(peer) - before) / (calls / 10);
  };
  double mux_sleeps = sleeps(*(*p)->Impl(), static_cast<pid_t>((*p)->Pid()));
  double plain_sleeps = sleeps(*plain, (*plain_proc)->Pid());
  std::sort(mux_us.begin(), mux_us.end());
  std::sort(plain_us.begin(), plain_us.end());
  double m = mux_us[mux_us.size() / 2], pl = plain_us[plain_us.size() / 2];
  std::printf("multiplexed plug-in call: %.1f us per call (median of %d rounds of %d)\n", m, rounds, calls);
  std::printf("plain socket pair call:   %.1f us per call\n", pl);
  std::printf("ratio multiplexed / plain: %.2f\n", m / pl);
  std::printf("thread sleeps per call: multiplexed %.2f, plain %.2f\n", mux_sleeps, plain_sleeps);

  plain_client->Close();
  (void)(*plain_proc)->Signal(SIGKILL);
  (void)(*plain_proc)->WaitStatus(Context());
  (*p)->Close();
  (*p)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
