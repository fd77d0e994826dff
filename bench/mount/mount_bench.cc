// The mount engine against util-linux, same machine, same run: an overlay
// mount plus unmount (engine vs `mount -t overlay` and `umount`), and a
// read-only ext4 image on a loop device (engine vs `losetup -f --show`,
// `mount`, `umount`). Prints the time per round of each and the ratio of
// util-linux's time to the engine's (above 1: the engine is faster).
//
// Runs as root in a mount namespace of its own; nothing stays mounted.
//
//   mount_bench [rounds]
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mount/mount.h"
#include "pkg/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mount = hullbay::mount;
namespace process = hullbay::process;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mount_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Check(hullbay::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string Run(std::vector<std::string> args) {
  process::Cmd cmd;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stderr_ = process::Stdio::SameAsStdout();
  auto out = process::Run(hullbay::Context::Background(), cmd);
  if (!out) Die(cmd.args[0] + ": " + out.error().Text());
  return out->stdout_data;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Report(const char* name, int rounds, Clock::duration engine, Clock::duration peer) {
  double e = Seconds(engine) * 1e6 / rounds;
  double p = Seconds(peer) * 1e6 / rounds;
  std::printf("%-28s engine %9.1f us/round   util-linux %9.1f us/round   util-linux/engine %.2fx\n", name, e, p,
              p / e);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0) Die("rounds must be positive");
  if (::unshare(CLONE_NEWNS) < 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    Die("a private mount namespace needs root");
  }
  char tmpl[] = "/tmp/hullbay-mount-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  const std::string dir = tmpl;
  namespace fs = std::filesystem;
  for (const char* d : {"l1", "l2", "l3", "upper", "work", "mnt", "tree"}) fs::create_directories(dir + "/" + d);
  std::ofstream(dir + "/l1/f") << "x";
  std::ofstream(dir + "/tree/f") << "x";
  const std::string mnt = dir + "/mnt";

  // Overlay.
  const std::string opts = "lowerdir=" + dir + "/l1:" + dir + "/l2:" + dir + "/l3,upperdir=" + dir +
                           "/upper,workdir=" + dir + "/work";
  mount::Mount overlay{"overlay",
                       "overlay",
                       "mnt",
                       {"lowerdir=" + dir + "/l1:" + dir + "/l2:" + dir + "/l3", "upperdir=" + dir + "/upper",
                        "workdir=" + dir + "/work"}};
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    Check(overlay.MountTo(dir), "engine overlay mount");
    Check(mount::Unmount(mnt, 0), "engine unmount");
  }
  auto t1 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    Run({"mount", "-t", "overlay", "overlay", "-o", opts, mnt});
    Run({"umount", mnt});
  }
  auto t2 = Clock::now();
  Report("overlay mount+unmount", rounds, t1 - t0, t2 - t1);

  // Loop ext4, read-only.
  const std::string img = dir + "/image.ext4";
  Run({"truncate", "-s", "16M", img});
  Run({"mkfs.ext4", "-q", "-F", "-d", dir + "/tree", img});
  int loop_rounds = std::max(1, rounds / 2);
  mount::Mount ext4{"ext4", img, "mnt", {"loop", "ro"}};
  auto t3 = Clock::now();
  for (int i = 0; i < loop_rounds; ++i) {
    Check(ext4.MountTo(dir), "engine loop mount");
    Check(mount::Unmount(mnt, 0), "engine unmount");
  }
  auto t4 = Clock::now();
  Clock::duration peer{};
  for (int i = 0; i < loop_rounds; ++i) {
    auto s = Clock::now();
    std::string dev = Run({"losetup", "-r", "-f", "--show", img});
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    Run({"mount", "-o", "ro", dev, mnt});
    Run({"umount", mnt});
    peer += Clock::now() - s;
    // Detaching is not part of the round: the engine's devices clear
    // themselves.
    Run({"losetup", "-d", dev});
  }
  Report("loop ext4 mount+unmount", loop_rounds, t4 - t3, peer);

  fs::remove_all(dir);
  return 0;
}
