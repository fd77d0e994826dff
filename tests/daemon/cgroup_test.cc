// The daemon's own cgroup: `[cgroup] path` moves a fresh daemon into that
// group, made in every mounted v1 controller on a hybrid host, or an
// existing cgroup2 group where /sys/fs/cgroup is the unified hierarchy (a
// private mount namespace here).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cgroups/cgroups.h"
#include "cgroups/testing/host.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

using cgroups::testing::Eventually;
using cgroups::testing::HostGroup;

// Starts the real daemon with a cgroup path in its configuration and reads /proc and the cgroup
// file system to see where the process went. A test makes a temporary directory and a HostGroup
// first and the Daemon last, so the process is killed and reaped before the directory holding its
// files goes. The hybrid test polls the process's own cgroup file, then looks at the group from
// the controllers' side. The unified tests put a wrapper before the daemon's command line that
// swaps /sys/fs/cgroup in a mount namespace of its own.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A daemon with a temporary root, state and sockets, killed and reaped when
// the object goes.
class Daemon {
 public:
  // The words of `prefix` go before the program, so a wrapper that ends in exec leaves Pid()
  // naming the daemon. A failed start is recorded as a test failure and leaves p_ null.
  Daemon(const testutil::TempDir& dir, const std::string& cgroup, const std::vector<std::string>& prefix = {}) {
    std::ofstream(dir.File("config.toml")) << "version = 4\n"
                                           << "root = \"" << dir.File("root") << "\"\n"
                                           << "state = \"" << dir.File("state") << "\"\n"
                                           << "[cgroup]\npath = \"" << cgroup << "\"\n"
                                           << "[plugins.\"io.hullbay.server.v1.grpc\"]\n"
                                           << "address = \"" << dir.File("run/hb.sock") << "\"\n"
                                           << "[plugins.\"io.hullbay.server.v1.ferrow\"]\n"
                                           << "address = \"" << dir.File("run/hb.sock.ferrow") << "\"\n"
                                           << "[plugins.\"io.hullbay.server.v1.metrics\"]\n"
                                           << "address = \"127.0.0.1:0\"\n"
                                           << "[plugins.\"io.hullbay.internal.v1.opt\"]\n"
                                           << "path = \"" << dir.File("opt") << "\"\n";
    process::Cmd cmd;
    cmd.args = prefix;
    for (const char* a : {HULLBAY_BINARY, "--config"}) cmd.args.push_back(a);
    cmd.args.push_back(dir.File("config.toml"));
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!daemonutil::GuardEnv().empty()) cmd.env.push_back(daemonutil::GuardEnv());
    // Both streams get this one descriptor and so share a file offset: neither overwrites what the
    // other wrote.
    log_ = ::open(dir.File("daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd.stdout_ = process::Stdio::Fd(log_);
    cmd.stderr_ = process::Stdio::Fd(log_);
    auto p = process::Process::Start(cmd);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (p) p_ = std::move(*p);
  }
  ~Daemon() {
    // SIGKILL cannot be caught or ignored, so the wait needs no deadline.
    if (p_) {
      (void)p_->Signal(SIGKILL);
      (void)p_->WaitStatus(Context());
    }
    if (log_ >= 0) ::close(log_);
  }
  int Pid() const { return p_ ? p_->Pid() : -1; }
  bool Exited() const { return p_->Exited(); }
  // Waits for the daemon to end by itself.
  Result<process::ExitStatus> Wait() {
    // The limit keeps a daemon that wrongly goes on running from hanging the test.
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(30));
    return p_->WaitStatus(ctx);
  }

 private:
  std::unique_ptr<process::Process> p_;
  int log_ = -1;
};

TEST(DaemonCgroupTest, HybridHostMakesTheGroupInEveryV1Controller) {
  if (cgroups::Mode() != cgroups::CgroupMode::kHybrid && cgroups::Mode() != cgroups::CgroupMode::kLegacy) {
    GTEST_SKIP() << "no v1 hierarchies here";
  }
  testutil::TempDir dir;
  HostGroup group;
  Daemon d(dir, group.name());
  std::string proc = "/proc/" + std::to_string(d.Pid()) + "/cgroup";
  // Every v1 line names the group once the daemon has moved.
  auto moved = [&] {
    std::istringstream in(Read(proc));
    std::string line;
    int v1 = 0, in_group = 0;
    while (std::getline(in, line)) {
      // The "0::" line is the cgroup2 membership, which is not counted here. A v1 line such as
      // "5:memory:/g" counts as moved when it ends in the group's name "/g".
      if (line.rfind("0::", 0) == 0) continue;
      v1++;
      if (line.size() >= group.name().size() &&
          line.compare(line.size() - group.name().size(), group.name().size(), group.name()) == 0) {
        in_group++;
      }
    }
    // Without v1 > 0 an unreadable or empty file would pass as 0 == 0.
    return v1 > 0 && v1 == in_group;
  };
  ASSERT_TRUE(Eventually(moved, std::chrono::seconds(30))) << Read(proc) << Read(dir.File("daemon.log"));
  for (const char* c : {"memory", "cpu", "pids", "freezer", "devices", "systemd"}) {
    std::string procs = Read("/sys/fs/cgroup/" + std::string(c) + group.name() + "/cgroup.procs");
    EXPECT_NE(procs.find(std::to_string(d.Pid())), std::string::npos) << c;
  }
}

// The path alone proves little, so the file system type is compared too; an empty result makes the
// unified tests skip.
std::string UnifiedMount() {
  struct statfs st {};
  if (::statfs("/sys/fs/cgroup/unified", &st) == 0 && static_cast<long>(st.f_type) == cgroups::kCgroup2SuperMagic) {
    return "/sys/fs/cgroup/unified";
  }
  return "";
}

// The daemon in a private mount namespace whose /sys/fs/cgroup is the
// host's unified hierarchy.
std::vector<std::string> UnifiedNamespace() {
  // With -e a failed mount ends the shell before the daemon starts. The last "sh" becomes $0, so
  // "$@" is exactly the daemon's command line, and exec keeps the process id. Private propagation
  // keeps the new mount off the host.
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
          "mount -t cgroup2 cgroup2 /sys/fs/cgroup; exec \"$@\"", "sh"};
}

TEST(DaemonCgroupTest, UnifiedHostMovesIntoAnExistingGroup) {
  std::string mount = UnifiedMount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 mount to stand in for a unified host";
  testutil::TempDir dir;
  HostGroup group;
  // Made through the host's mount, yet visible to the daemon, since both mounts show the same
  // hierarchy.
  ASSERT_EQ(::mkdir((mount + group.name()).c_str(), 0755), 0);
  Daemon d(dir, group.name(), UnifiedNamespace());
  std::string proc = "/proc/" + std::to_string(d.Pid()) + "/cgroup";
  // The closing newline makes the whole path match, not just its beginning.
  EXPECT_TRUE(Eventually([&] { return Read(proc).find("0::" + group.name() + "\n") != std::string::npos; },
                         std::chrono::seconds(30)))
      << Read(proc) << Read(dir.File("daemon.log"));
}

TEST(DaemonCgroupTest, UnifiedHostStopsOnAMissingGroup) {
  std::string mount = UnifiedMount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 mount to stand in for a unified host";
  testutil::TempDir dir;
  HostGroup group;  // never made
  Daemon d(dir, group.name(), UnifiedNamespace());
  auto st = d.Wait();
  HB_ASSERT_OK(st);
  EXPECT_FALSE(st->Success());
  std::string log = Read(dir.File("daemon.log"));
  // The message has the path as the daemon sees it, under /sys/fs/cgroup and not under the host's
  // unified mount.
  EXPECT_NE(log.find("/sys/fs/cgroup" + group.name() + "/cgroup.procs: no such file or directory"), std::string::npos)
      << log;
  // The daemon must not have made the group on its way out.
  EXPECT_NE(::access((mount + group.name()).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace hullbay
