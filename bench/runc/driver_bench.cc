// create + start + delete of a container running /bin/true: through the
// runc driver (default monitor; the reaper's monitor with a reaping loop
// and the process hook, as in the shim) against the same three runc
// commands spawned directly, plus `runc run` for reference. Prints the mean
// per cycle and the driver's cost per command.
//
//   driver_bench [iterations]     (root; runc and busybox-static installed)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/sys/reaper/reaper.h"
#include "pkg/sys/reaper/reaping_loop_testing.h"
#include "runcdriver/monitor.h"
#include "runcdriver/runc.h"
#include "tests/runc/bundle.h"

using namespace hullbay;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Block {
  Block() { reaper::testing::BlockChildSignals(); }
} g_block;

// Spawns argv with /dev/null as its streams; the pid, or -1.
pid_t SpawnNoWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Spawns argv and waits for it.
int Spawn(const std::vector<std::string>& args) {
  pid_t pid = SpawnNoWait(args);
  if (pid < 0) return -1;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Check(const Result<void>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  char tmpl[] = "/tmp/hullbay-runc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string bundle = dir + "/bundle", root = dir + "/state";
  ::mkdir(bundle.c_str(), 0755);
  testbundle::Options o;
  o.args = {"true"};
  o.cgroups_path = "/" + testbundle::UniqueID("hullbay-bench");
  if (auto r = testbundle::WriteBusyboxBundle(bundle, o); !r) {
    std::fprintf(stderr, "bundle: %s\n", r.error().Text().c_str());
    return 1;
  }
  runcdriver::Runc rc;
  rc.root = root;
  const std::string id = "bench";
  runcdriver::DeleteOpts force;
  force.force = true;
  Context ctx;

  auto direct = [&] {
    Spawn({"runc", "--root", root, "create", "--bundle", bundle, id});
    Spawn({"runc", "--root", root, "start", id});
    Spawn({"runc", "--root", root, "delete", "--force", id});
  };
  // As the shim does: runc create hands its own standard streams to the
  // container, so captured output would wait for the container's end.
  auto driver = [&](const runcdriver::Runc& r) {
    auto io = runcdriver::NewNullIO();
    if (!io) return false;
    runcdriver::CreateOpts copts;
    copts.io = io->get();
    auto t0 = Clock::now();
    bool ok = Check(r.Create(ctx, id, bundle, &copts), "create");
    auto t1 = Clock::now();
    ok = ok && Check(r.Start(ctx, id), "start");
    auto t2 = Clock::now();
    (void)(*io)->Close();
    ok = Check(r.Delete(ctx, id, &force), "delete") && ok;
    auto t3 = Clock::now();
    if (::getenv("HB_BENCH_TRACE")) {
      std::fprintf(stderr, "create %.2f start %.2f delete %.2f\n", Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2));
    }
    return ok;
  };
  auto run_ref = [&] { Spawn({"runc", "--root", root, "run", "--bundle", bundle, id}); };
  runcdriver::Runc shim_settings = rc;
  shim_settings.pdeath_signal = SIGKILL;

  // Warm up caches (binary, bundle files).
  direct();
  if (!driver(rc)) return 1;

  // Medians: the machine is shared and runc's own delete sometimes waits
  // 100 ms for a container process that is just exiting.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto timed = [](const auto& fn) {
    auto a = Clock::now();
    fn();
    return Ms(Clock::now() - a);
  };
  std::vector<double> a_direct, a_default, a_locked, a_run;
  for (int i = 0; i < n; ++i) {
    a_direct.push_back(timed(direct));
    a_default.push_back(timed([&] { driver(rc); }));
    a_locked.push_back(timed([&] { driver(shim_settings); }));
    a_run.push_back(timed(run_ref));
  }

  // The driver's own cost, without runc's noise: a "runc" that is
  // /bin/true, one plain-mode command (captured output) per call.
  runcdriver::Runc fake = rc;
  fake.command = "/bin/true";
  std::vector<double> c_spawn, c_driver;
  for (int i = 0; i < 10 * n; ++i) {
    c_spawn.push_back(timed([&] { Spawn({"/bin/true", "--root", root, "start", id}); }));
    c_driver.push_back(timed([&] { (void)fake.Start(ctx, id); }));
  }

  // The shim's arrangement, last: once the hook is in, every wait of this
  // process goes through the reaper, so the direct baseline of this phase
  // takes its exits from the reaper too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  reaper::Default().InstallProcessHook();
  runcdriver::ScopedMonitor monitor(&reaper::Default());
  std::vector<double> b_direct, b_reaper;
  {
    reaper::testing::ReapingLoop loop;
    auto spawn_reaped = [&](const std::vector<std::string>& args) {
      runcdriver::ExitQueue q = reaper::Default().Subscribe();
      pid_t pid = SpawnNoWait(args);
      while (pid > 0) {
        auto e = q->Pop();
        if (!e || e->pid == pid) break;
      }
      reaper::Default().Unsubscribe(q);
    };
    auto direct_reaped = [&] {
      spawn_reaped({"runc", "--root", root, "create", "--bundle", bundle, id});
      spawn_reaped({"runc", "--root", root, "start", id});
      spawn_reaped({"runc", "--root", root, "delete", "--force", id});
    };
    driver(shim_settings);
    for (int i = 0; i < n; ++i) {
      b_direct.push_back(timed(direct_reaped));
      b_reaper.push_back(timed([&] { driver(shim_settings); }));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  auto line = [&](const char* name, double ms, double base) {
    std::printf("%-46s %8.2f ms/cycle  ratio %.3f  driver cost %+.3f ms/command\n", name, ms, ms / base,
                (ms - base) / 3);
  };
  std::printf("create+start+delete of /bin/true, %d cycles, medians\n", n);
  double da = median(a_direct), db = median(b_direct);
  std::printf("%-46s %8.2f ms/cycle\n", "runc spawned directly (posix_spawn, waitpid)", da);
  line("driver, default monitor", median(a_default), da);
  line("driver, default monitor, parent-death signal", median(a_locked), da);
  std::printf("%-46s %8.2f ms/cycle\n", "runc spawned directly, exits from the reaper", db);
  line("driver, reaper monitor + hook (the shim)", median(b_reaper), db);
  std::printf("%-46s %8.2f ms/run (reference)\n", "runc run", median(a_run));
  double cs = median(c_spawn), cd = median(c_driver);
  std::printf("/bin/true as runc, %d calls: spawned %.3f ms, driver %.3f ms, ratio %.3f, driver cost %+.3f ms/command\n",
              10 * n, cs, cd, cd / cs, cd - cs);
  return 0;
}
