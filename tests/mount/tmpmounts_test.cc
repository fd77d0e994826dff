// A daemon that starts on a root whose tmpmounts directory holds a crashed
// run's mount unmounts and removes it before it serves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pkg/mountinfo/mountinfo.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace {

using namespace std::chrono_literals;
using hullbay::Context;

// True when the mount table has an entry for exactly this path. A table that can't be read gives
// false as well.
bool Mounted(const std::string& path) {
  auto m = hullbay::mountinfo::GetMounts(hullbay::mountinfo::SingleEntryFilter(path));
  return m && !m->empty();
}

TEST(DaemonTempMounts, LeftoversOfACrashedRunAreRemovedAtStart) {
  hullbay::testutil::TempDir dir("hullbay-e2e-tmpmounts");
  std::string root = dir.File("root");
  std::string leftover = root + "/tmpmounts/hullbay-mount123";
  std::string src = dir.File("src");
  // mkdir makes one level at a time, so parents stand before their children in the list. Nothing
  // else under the root exists yet; the daemon makes the rest.
  for (const std::string& d : {root, root + "/tmpmounts", leftover, src}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  std::ofstream(src + "/f") << "x";
  // The bind stands in for the mount a crashed run left behind. Making it needs the right to
  // mount, so the test has to run as root.
  ASSERT_EQ(::mount(src.c_str(), leftover.c_str(), "", MS_BIND, nullptr), 0);
  // Detaches the bind if the test ends before the daemon has done so; otherwise umount2 fails and
  // that is ignored. Being declared after `dir`, it runs before the temporary directory is
  // removed, which could otherwise reach into `src` through the mount.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{leftover};

  // The "run" directory is not made here, so the daemon has to create it before it can listen.
  std::string socket = dir.File("run/hullbay.sock");
  std::ofstream(dir.File("config.toml")) << "version = 4\n"
                                         << "root = \"" << root << "\"\n"
                                         << "state = \"" << dir.File("state") << "\"\n"
                                         << "[plugins.\"io.hullbay.server.v1.grpc\"]\n"
                                         << "address = \"" << socket << "\"\n"
                                         << "[plugins.\"io.hullbay.server.v1.ferrow\"]\n"
                                         << "address = \"" << socket << ".ferrow\"\n"
                                         << "[plugins.\"io.hullbay.server.v1.metrics\"]\n"
                                         << "address = \"127.0.0.1:0\"\n"  // any free port: unused here
                                         << "[plugins.\"io.hullbay.internal.v1.opt\"]\n"
                                         << "path = \"" << dir.File("opt") << "\"\n";
  hullbay::process::Cmd cmd;
  cmd.args = {HULLBAY_BINARY, "--config", dir.File("config.toml")};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // Ended by the test's guard should the test be killed.
  if (!hullbay::daemonutil::GuardEnv().empty()) cmd.env.push_back(hullbay::daemonutil::GuardEnv());
  cmd.stdout_ = hullbay::process::Stdio::Capture();
  // One stream for both, so the Stdout() printed with the last check holds the daemon's whole
  // output in order.
  cmd.stderr_ = hullbay::process::Stdio::SameAsStdout();
  auto daemon = hullbay::process::Process::Start(cmd);
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Text();
  // Kills and reaps the daemon on each way out of the test, a failed ASSERT included. After a
  // normal end both calls have nothing left to do and their results are dropped. It holds a plain
  // pointer and so must be declared after `daemon`, to be destroyed first.
  struct Stop {
    hullbay::process::Process* p;
    ~Stop() {
      (void)p->Signal(SIGKILL);
      (void)p->WaitStatus(Context::Background());
    }
  } stop{daemon->get()};

  // The sockets appear once the daemon serves; the clean-up ran before.
  bool serving = false;
  // At most 300 rounds of 100 ms, about 30 seconds. A daemon that has already exited ends the wait
  // at once, so a bad start fails quickly.
  for (int i = 0; i < 300 && !serving; ++i) {
    struct stat st {};
    serving = ::stat(socket.c_str(), &st) == 0;
    if (!serving) std::this_thread::sleep_for(100ms);
    if ((*daemon)->Exited()) break;
  }
  ASSERT_TRUE(serving);
  EXPECT_FALSE(Mounted(leftover));
  EXPECT_NE(::access(leftover.c_str(), F_OK), 0) << "the leftover directory is still there";
  // Just the leftover goes; the tmpmounts directory itself has to stay for the new run.
  EXPECT_EQ(::access((root + "/tmpmounts").c_str(), F_OK), 0);

  // Asked to end with SIGTERM, the daemon must exit with success; the guard above then finds it
  // gone.
  ASSERT_TRUE((*daemon)->Signal(SIGTERM));
  auto st = (*daemon)->WaitStatus(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String() << "\n" << (*daemon)->Stdout();
}

}  // namespace
