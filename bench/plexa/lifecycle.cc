// Create, start, wait and remove of a busybox /bin/true container through
// the test container manager and the real daemon, with plexa on (two
// plug-ins, one launched and one external, each adjusting the container)
// and with plexa disabled, in alternating rounds of the same run. Prints
// the median time of each road and the ratio on / off.
//
//   build/bench/plexa/plexa_lifecycle [rounds]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/plexa/manager/manager.h"
#include "tests/runc/bundle.h"

namespace {

using namespace hullbay;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Run(int rounds) {
  testutil::TempDir dir("plexa-lifecycle");
  for (const char* d : {"plugins", "conf", "run", "bundle", "shared"}) fs::create_directories(dir.File(d));
  if (!testbundle::WriteBusyboxBundle(dir.File("bundle"), {})) return 1;
  daemonutil::Daemon d(dir.File("daemon"), daemonutil::DaemonOptions{
                                              .config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" +
                                                              dir.File("s") + "\"\n",
                                              .log_level = "warn"});
  if (!d.WaitReady()) {
    std::fprintf(stderr, "daemon not ready:\n%s\n", d.LogText().c_str());
    return 1;
  }
  fs::create_symlink(HB_PLEXA_TESTPLUGIN, dir.File("plugins/10-launched"));
  std::ofstream(dir.File("plugins/10-launched.behave"))
      << "events=0x8\nreply.CreateContainer=adjust { annotations { key: \"bench/launched\" value: \"1\" } env { key: "
         "\"LAUNCHED\" value: \"1\" } }\n";
  std::ofstream(dir.File("ext.behave"))
      << "name=external\nidx=20\nevents=0x8\nreply.CreateContainer=adjust { annotations { key: \"bench/external\" "
         "value: \"1\" } linux { resources { memory { limit { value: 134217728 } } } } }\n";

  internalplexa::Config on;
  on.PluginPath = dir.File("plugins");
  on.PluginConfigPath = dir.File("conf");
  on.SocketPath = dir.File("run/plexa.sock");
  internalplexa::Config off = on;
  off.Disable = true;

  // The disabled road first: the domain table then holds the manager of
  // the plexa road, whose domain the engine uses.
  auto without = std::make_shared<plexatest::Manager>(d.Socket(), dir.File("run"), dir.File("bundle/rootfs"));
  (void)without->Open(off);
  auto with = std::make_shared<plexatest::Manager>(d.Socket(), dir.File("run"), dir.File("bundle/rootfs"));
  if (auto r = with->Open(on); !r) {
    std::fprintf(stderr, "plexa: %s\n", r.error().Text().c_str());
    return 1;
  }
  process::Cmd cmd;
  cmd.path = HB_PLEXA_TESTPLUGIN;
  cmd.args = {cmd.path, on.SocketPath, dir.File("ext.behave")};
  auto ext = process::Process::Start(cmd);
  if (!ext) return 1;
  // The external plug-in registers and synchronises on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> on_ms, off_ms;
  auto once = [&](plexatest::Manager& m, const std::string& id) -> double {
    auto start = Clock::now();
    bool ok = m.RunPod("p") && m.CreateAndStart("p", id, {"/bin/true"}) && m.Wait(id) && m.Remove(id);
    if (!ok) {
      std::fprintf(stderr, "lifecycle %s failed\n%s\n", id.c_str(), d.LogText().c_str());
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  once(*with, "warm-on");
  once(*without, "warm-off");
  for (int i = 0; i < rounds; ++i) {
    on_ms.push_back(once(*with, "on" + std::to_string(i)));
    off_ms.push_back(once(*without, "off" + std::to_string(i)));
  }
  std::sort(on_ms.begin(), on_ms.end());
  std::sort(off_ms.begin(), off_ms.end());
  double a = on_ms[on_ms.size() / 2], b = off_ms[off_ms.size() / 2];
  std::printf("lifecycle with plexa (2 adjusting plug-ins): %.1f ms (median of %d)\n", a, rounds);
  std::printf("lifecycle with plexa disabled:               %.1f ms\n", b);
  std::printf("ratio on / off: %.3f\n", a / b);
  with->Close();
  (void)(*ext)->Signal(SIGKILL);
  (void)(*ext)->WaitStatus(Context());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  hullbay::log::StandardLogger().SetLevel(hullbay::log::Level::kWarn);
  return Run(argc > 1 ? std::atoi(argv[1]) : 20);
}
