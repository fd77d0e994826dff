// The mount manager against util-linux, same machine, same run: a
// temporary activation of one overlay record plus its Deactivate (the
// database's two write transactions, the target directory and type file,
// the mount and its undoing) against `mount -t overlay` plus `umount`.
// Prints the time per round of each and the ratio of the manager's time to
// util-linux's (the goal: at most 2).
//
// Runs as root in a mount namespace of its own; nothing stays mounted.
//
//   mountmgr_bench [rounds]
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mount/manager/manager.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mount = hullbay::mount;
namespace process = hullbay::process;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mountmgr_bench: %s\n", what.c_str());
  std::exit(1);
}

void Run(std::vector<std::string> args) {
  process::Cmd cmd;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stderr_ = process::Stdio::SameAsStdout();
  auto out = process::Run(hullbay::Context::Background(), cmd);
  if (!out) Die(cmd.args[0] + ": " + out.error().Text());
}

double Micros(Clock::duration d, int rounds) { return std::chrono::duration<double>(d).count() * 1e6 / rounds; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die("cannot make a private mount namespace (run as root)");
  }
  char tmpl[] = "/tmp/mountmgr-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  std::string dir = tmpl;
  for (auto s : {"lower", "upper", "work", "mnt"}) std::filesystem::create_directory(dir + "/" + s);
  std::string lower = dir + "/lower", upper = dir + "/upper", work = dir + "/work";
  std::vector<std::string> options{"lowerdir=" + lower, "upperdir=" + upper, "workdir=" + work};

  auto db = hullbay::keeldb::Open(dir + "/mounts.db", 0600, nullptr);
  if (!db) Die(db.error().Text());
  auto mgr = mount::manager::NewManager(std::move(*db), dir + "/t");
  if (!mgr) Die(mgr.error().Text());
  hullbay::Context ctx = hullbay::namespaces::WithNamespace(hullbay::Context::Background(), "bench");
  mount::Mount rec{"overlay", "overlay", "", options};

  auto manager_round = [&](int i) {
    std::string name = "a" + std::to_string(i);
    auto info = (*mgr)->Activate(ctx, name, {rec}, {mount::WithTemporary()});
    if (!info) Die("activate: " + info.error().Text());
    if (auto r = (*mgr)->Deactivate(ctx, name); !r) Die("deactivate: " + r.error().Text());
  };
  std::string mnt = dir + "/mnt";
  std::string joined = options[0] + "," + options[1] + "," + options[2];
  auto util_round = [&] {
    Run({"mount", "-t", "overlay", "overlay", "-o", joined, mnt});
    Run({"umount", mnt});
  };

  for (int i = 0; i < 5; ++i) {
    manager_round(-1 - i);
    util_round();
  }
  Clock::duration m{}, u{};
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    manager_round(i);
    auto t1 = Clock::now();
    util_round();
    auto t2 = Clock::now();
    m += t1 - t0;
    u += t2 - t1;
  }
  double mm = Micros(m, rounds), uu = Micros(u, rounds);
  std::printf("temporary overlay activation + deactivate  manager %9.1f us/round   util-linux mount+umount %9.1f "
              "us/round   manager/util-linux %.2fx\n",
              mm, uu, mm / uu);
  (void)(*mgr)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
