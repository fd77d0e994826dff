// Helpers of the engine's tests: a plug-in directory of test plug-in
// processes, external plug-in processes and a metrics hook that records.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plexa/pkg/adaptation/adaptation.h"
#include "plexa/pkg/adaptation/metrics.h"

namespace hullbay::plexa::adaptation::enginetest {

using namespace std::chrono_literals;

// A file that does not exist yet reads as "", so tests can poll a report before its plug-in
// process has written it.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands the engine an empty state, no pods and no containers, and drops the updates that come
// back. An error from cb is returned to the engine.
inline Result<void> SyncNothing(const Context& ctx, const SyncCB& cb) {
  auto u = HB_TRY(cb(ctx, {}, {}));
  (void)u;
  return Ok();
}

inline Result<std::vector<v1::ContainerUpdate>> UpdateNothing(const Context&, const std::vector<v1::ContainerUpdate>&) {
  return std::vector<v1::ContainerUpdate>();
}

inline std::vector<std::string> Names(const std::vector<std::shared_ptr<Plugin>>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p->Name());
  return out;
}

// Polls at most 1000 times with 10 ms between tries, so it gives up after about 10 s plus the time
// cond itself takes. It fails no test by itself: the caller must look at the result.
template <typename F>
bool WaitFor(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Fixture {
  // Must stay the first member: the paths below are built from it, and it is destroyed after them.
  testutil::TempDir dir{"plexa-engine"};
  std::string plugins = dir.File("plugins");
  std::string conf = dir.File("conf");
  std::string sock = dir.File("run/plexa.sock");
  Fixture() {
    std::filesystem::create_directories(plugins);
    std::filesystem::create_directories(conf);
  }
  // The link's name carries the plug-in's index and name, as in "05-a". The behaviour text must be
  // empty or end in a newline, because the report line is appended straight to it: "events=0x8\n"
  // becomes two lines, the second one report=. Installing the same name twice throws.
  void Install(const std::string& name, const std::string& behaviour) {
    std::filesystem::create_symlink(HB_PLEXA_TESTPLUGIN, plugins + "/" + name);
    std::ofstream(plugins + "/" + name + ".behave") << behaviour << "report=" << dir.File(name + ".report") << "\n";
  }
  Result<std::unique_ptr<Adaptation>> New(bool listen, std::vector<Option> opts = {}) {
    opts.insert(opts.end(), {WithPluginPath(plugins), WithPluginConfigPath(conf), WithSocketPath(sock)});
    if (!listen) opts.push_back(WithDisabledExternalConnections());
    return Adaptation::New("hullbay", "test", SyncNothing, UpdateNothing, std::move(opts));
  }
};

// An external plug-in process.
struct External {
  std::string report;
  std::unique_ptr<process::Process> proc;
  // As in Install, extra must be empty or end in a newline, since the report line follows it
  // directly.
  External(Fixture& f, const std::string& name, const std::string& idx, const std::string& extra = "") {
    report = f.dir.File("ext-" + name + ".report");
    std::string behave = f.dir.File("ext-" + name + ".behave");
    std::ofstream(behave) << "name=" << name << "\nidx=" << idx << "\n" << extra << "report=" << report << "\n";
    process::Cmd cmd;
    cmd.path = HB_PLEXA_TESTPLUGIN;
    cmd.args = {cmd.path, f.sock, behave};
    proc = *process::Process::Start(cmd);
  }
  ~External() {
    // Waiting after the kill reaps the child, so no zombie is left behind. The results are ignored
    // because the process may have ended already.
    if (proc) {
      (void)proc->Signal(SIGKILL);
      (void)proc->WaitStatus(Context());
    }
  }
};

// The engine may call the hook from threads other than the test's, so readers of calls and counts
// must hold mu too.
struct RecordingMetrics : Metrics {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<int> counts;
  void RecordPluginAdjustments(const std::string& p, const std::string& e, const v1::ContainerAdjustment*, int u,
                               int ev) override {
    std::lock_guard l(mu);
    calls.push_back("adjustments " + p + " " + e + " " + std::to_string(u) + " " + std::to_string(ev));
  }
  void RecordPluginInvocation(const std::string& p, const std::string& e, const Error& err) override {
    std::lock_guard l(mu);
    // The error text is added only when there is one, so a successful call's entry ends with the
    // event name.
    calls.push_back("invocation " + p + " " + e + (err ? " " + err.Text() : ""));
  }
  void RecordPluginLatency(const std::string& p, const std::string& e, std::chrono::nanoseconds) override {
    // The duration is left out, because it differs from run to run and could not be compared.
    std::lock_guard l(mu);
    calls.push_back("latency " + p + " " + e);
  }
  void UpdatePluginCount(int n) override {
    std::lock_guard l(mu);
    counts.push_back(n);
  }
};

}  // namespace hullbay::plexa::adaptation::enginetest
