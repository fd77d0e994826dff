// The restart monitor as hullbayctl's users meet it: a container that keeps
// exiting is brought back on each exit (the monitor's periodic pass is an
// hour away here), ps and inspect show it being restarted and its count,
// stop ends it; and the namespace's parent cgroup goes with the task of its
// last container.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/mountinfo/mountinfo.h"
#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;

class CliRestarts : public CliTest {
 public:
  static void SetUpTestSuite() { SetUpTestSuiteWithMonitorInterval("1h"); }

 protected:
  nlohmann::json Inspect(const std::string& id) {
    auto r = Run({"inspect", id});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_array() && j.size() == 1) << r.out;
    return j.is_array() && j.size() == 1 ? j[0] : nlohmann::json::object();
  }
  int64_t RestartCount(const std::string& id) {
    auto j = Inspect(id);
    return j.contains("RestartCount") ? j["RestartCount"].get<int64_t>() : -1;
  }
  // The "State" of the container in ps -a's JSON ("" when it is not listed).
  std::string PsState(const std::string& id) {
    auto r = Run({"ps", "-a", "--format", "json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array()) return "";
    for (const auto& row : j) {
      if (row.value("Id", "") == id) return row.value("State", "");
    }
    return "";
  }
};

// A container that exits at once is restarted again and again within a few
// seconds, though the monitor's pass comes only every hour: each exit brings
// its restart. While it waits ps lists it as restarting, also without -a;
// stop ends the series.
TEST_F(CliRestarts, CrashLoopRestartedOnExitsUntilStop) {
  const std::string id = Detached({"--name", "loop", "--restart", "always", Image(), "sh", "-c", "echo x; exit 1"});
  ASSERT_EQ(IDOf("loop"), id);
  EXPECT_TRUE(Eventually([&] { return RestartCount(id) >= 4; }, 60s)) << RestartCount(id);
  const std::string log = LogDir() + "/" + ns_ + "/" + id + ".log";
  EXPECT_TRUE(Eventually([&] {
    std::string text = daemonutil::ReadFile(log);
    size_t n = 0;
    for (size_t p = text.find("x\n"); p != std::string::npos; p = text.find("x\n", p + 1)) ++n;
    return n >= 4;
  }, 30s)) << daemonutil::ReadFile(log);
  // The waits grow: it is caught between two runs.
  EXPECT_TRUE(Eventually([&] { return PsState(id) == "restarting"; }, 60s)) << PsState(id);
  EXPECT_TRUE(Eventually([&] {
    auto ps = Run({"ps"});
    return ps.out.find("Restarting (1)") != std::string::npos && ps.out.find(" restarts)") != std::string::npos;
  }, 60s)) << Run({"ps"}).out;
  EXPECT_TRUE(Eventually([&] { return Inspect(id)["State"].value("Restarting", false); }, 60s)) << Inspect(id).dump();

  auto stop = Run({"stop", "-t", "1", id});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const int64_t count = RestartCount(id);
  // Longer than the waits before the count reached 4 and the exit events
  // of any run in flight: no restart comes.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(RestartCount(id), count);
  // Exited, or without a task when the stop came between a restart's
  // decision and its start (the stop wins: the new task goes unstarted).
  const std::string state = PsState(id);
  EXPECT_TRUE(state == "exited" || state == "created") << state;
  EXPECT_FALSE(Inspect(id)["State"].value("Restarting", true));
  EXPECT_EQ(Run({"ps", "-q"}).out, "");
}

// Podman, on the same image from the same registry, restarts such a
// container several times too and counts the restarts under the same
// inspect key.
TEST_F(CliRestarts, RestartCountAsPodmanGivesIt) {
  testutil::TempDir dir("cli-podman");
  Podman podman(dir);
  auto withPodman = [&](const std::vector<std::string>& args) { return podman.Run(args); };
  auto pulled = withPodman({"pull", "-q", "--tls-verify=false", Image()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  auto theirs = withPodman({"run", "-d", "--name", "loop", "--network", "none", "--ulimit", "nofile=1024:1024",
                            "--ulimit", "nproc=1024:1024", "--restart", "always", Image(), "sh", "-c",
                            "echo x; exit 1"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  Detached({"--name", "loop", "--restart", "always", Image(), "sh", "-c", "echo x; exit 1"});
  auto podmanCount = [&] {
    auto r = withPodman({"inspect", "loop"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_array() && j.size() == 1 && j[0].contains("RestartCount") ? j[0]["RestartCount"].get<int64_t>() : -1;
  };
  EXPECT_TRUE(Eventually([&] { return podmanCount() >= 3; }, 60s)) << podmanCount();
  EXPECT_TRUE(Eventually([&] { return RestartCount("loop") >= 3; }, 60s)) << RestartCount("loop");

  // (Podman 4.3's stop of a container between two restarts does not end
  // the series: that part is not compared.)
  auto stop = Run({"stop", "-t", "1", "loop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  (void)withPodman({"rm", "-f", "-t", "0", "loop"});
}

class CliCgroups : public CliTest {};

// The groups "/<namespace>" where they exist, in every hierarchy.
std::vector<std::string> NamespaceGroups(const std::string& ns) {
  std::vector<std::string> out;
  auto mounts = mountinfo::GetMounts(mountinfo::FSTypeFilter({"cgroup", "cgroup2"}));
  EXPECT_TRUE(mounts) << mounts.error().Text();
  if (!mounts) return out;
  for (const auto& m : *mounts) {
    if (m.Root != "/") continue;
    std::string dir = m.Mountpoint + "/" + ns;
    if (std::filesystem::is_directory(dir)) out.push_back(dir);
  }
  return out;
}

// hullbayctl puts a container's group at "/<namespace>/<id>": the
// namespace's group stays while one of its containers has a task, and goes
// from every hierarchy with the last.
TEST_F(CliCgroups, NamespaceGroupGoesWithTheLastContainer) {
  auto first = Run({"run", "-d", "--name", "one", Image(), "sleep", "1000"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = Run({"run", "-d", "--name", "two", Image(), "sleep", "1000"});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto groups = NamespaceGroups(ns_);
  ASSERT_FALSE(groups.empty());

  auto rm = Run({"rm", "-f", "one"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(NamespaceGroups(ns_), groups);

  rm = Run({"rm", "-f", "two"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(NamespaceGroups(ns_), std::vector<std::string>{});
}

}  // namespace
}  // namespace hullbay::clitest
