// The daemon exports the cgroup statistics of its tasks on "/v1/metrics":
// real daemon, shims and runc, tasks made by an independent Python client.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

using nlohmann::json;
namespace du = daemonutil;

// The pid of the shim serving `id` for the daemon under `dir`, or 0.
pid_t ShimPid(const std::string& dir, const std::string& id) {
  // The first match in directory order is returned. A process counts as the shim when its program
  // name, the daemon's directory and the "-id" argument fit; the id alone would not do, since
  // another daemon may have a task of the same name.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Names in /proc made up of digits alone are processes; "self" or "meminfo" would make the
    // std::stoi below throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = du::ReadFile(e.path().string() + "/cmdline");
    std::vector<std::string> args;
    // The arguments in cmdline each end in a NUL, so the text is cut there: "shim\0-id\0m1\0"
    // gives {"shim", "-id", "m1"}. A last piece without a NUL runs to the end of the text. An
    // empty text, as a kernel thread has, gives no arguments, hence the check for empty args
    // before args[0] is read.
    for (size_t p = 0; p < cmd.size();) {
      size_t z = cmd.find('\0', p);
      if (z == std::string::npos) z = cmd.size();
      args.push_back(cmd.substr(p, z - p));
      p = z + 1;
    }
    if (args.empty() || args[0].find("hullbay-shim-runc-v2") == std::string::npos) continue;
    if (cmd.find(dir) == std::string::npos) continue;
    // Stops one short of the end so that args[i + 1] exists; an "-id" in last place matches
    // nothing.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-id" && args[i + 1] == id) return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

// Matches do not overlap, as the search goes on behind the last one: "aa" is found twice in
// "aaaa". The needle must not be empty, or p would stay where it is and the loop would not end.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = du::GeneratePython(py_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    testbundle::Options l;
    // A task that sleeps this long is still running through the scrapes and the daemon's restart,
    // so its cgroup is there to be read.
    l.args = {"sleep", "1000"};
    std::filesystem::create_directories(bundle_.File("l"));
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("l"), l).has_value());
  }
  // Runs one scenario of the client and parses what it prints. A non-zero exit is recorded as a
  // failure and gives a null value, so callers check is_null(), with ASSERT where the rest of the
  // test needs the task.
  json Client(const std::string& scenario, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", TASKS_CLIENT_PY, py_.path(), d_->Socket(), scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = du::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }
  // The tasks share one config and rootfs but write to an output file of their own. The runc root
  // given here must stay the one TearDown lists, or containers would be left behind.
  json StartLong(const std::string& id) {
    return Client("start_long", {id, bundle_.File("l/config.json"), bundle_.File("l/rootfs"),
                                 dir_.File(id + ".out"), dir_.File("runc")});
  }
  // The port is asked for at each call, so it may differ after a restart. urlopen raises on an
  // HTTP error status, which ends Python with a non-zero exit and fails the check below; the
  // time-out leaves room for a scrape that waits on a shim.
  std::string Scrape() {
    auto r = du::RunProgram({"/usr/bin/python3", "-c",
                             "import sys, urllib.request\n"
                             "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=60).read().decode())\n",
                             "http://127.0.0.1:" + std::to_string(d_->MetricsPort()) + "/v1/metrics"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // `extra` follows the socket_dir line directly, so it has to open with a table header of its
  // own; bare keys would land in the shim manager's table.
  std::string Config(const std::string& extra = "") {
    return "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + dir_.File("s") + "\"\n" + extra;
  }
  // The order matters: the log is read while the daemon object exists, suspended shims are
  // continued, the daemon is killed before its shims, and runc deletes what is left once no shim
  // holds it. The commands' results are ignored, as there may be nothing to kill or delete.
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    if (d_) d_->Kill();
    du::RunProgram({"/bin/sh", "-c", "pkill -KILL -f 'hullbay-shim-runc-v2.*" + dir_.path() + "' || true"});
    du::RunProgram({"/bin/sh", "-c",
                    "for c in $(runc --root " + dir_.File("runc") + " list -q 2>/dev/null); do runc --root " +
                        dir_.File("runc") + " delete --force $c; done"});
    d_.reset();
  }

  testutil::TempDir dir_{"metrics-e2e"};
  testutil::TempDir py_{"metrics-py"};
  testutil::TempDir bundle_{"metrics-bundle"};
  // Null until the test body makes it, hence the checks in TearDown. Declared after the
  // directories, so it is destroyed before they are removed.
  std::unique_ptr<du::Daemon> d_;
  // Shims the test has suspended. TearDown continues them if the test ends early; the test empties
  // the list once it has done so itself.
  std::vector<pid_t> stopped_;
};

TEST_F(MetricsTest, TwoTasksRestartAndAHangingShim) {
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  ASSERT_FALSE(StartLong("m1").is_null());
  ASSERT_FALSE(StartLong("m2").is_null());

  std::string text = Scrape();
  // The leading newline ties the match to the start of a line, so the "# TYPE" line of the same
  // metric is not counted.
  EXPECT_EQ(Count(text, "\nhullbay_build_info_total{"), 1u) << text;
  size_t info = text.find("\nhullbay_build_info_total{");
  ASSERT_NE(info, std::string::npos);
  // info is the newline before the row, so the row starts at info + 1 and its length leaves out
  // both newlines: in "a\nbc\n" info is 1, the next newline is at 4, and substr(2, 2) is "bc".
  std::string line = text.substr(info + 1, text.find('\n', info + 1) - info - 1);
  EXPECT_EQ(line.substr(line.size() - 3), "} 1") << line;
  for (const char* id : {"m1", "m2"}) {
    // The whole label set with its closing brace: one label more, or another order, and the rows
    // below are not found.
    std::string labels = std::string("{container_id=\"") + id + "\",namespace=\"e2e\",runtime=\"io.hullbay.runc.v2\"}";
    EXPECT_NE(text.find("\ncontainer_memory_usage_usage_bytes" + labels + " "), std::string::npos) << id << text;
    EXPECT_NE(text.find("\ncontainer_pids_current" + labels + " "), std::string::npos) << id;
    // One per-CPU sample per CPU the cgroup reports.
    std::string per = std::string("\ncontainer_per_cpu_nanoseconds{container_id=\"") + id + "\",cpu=\"";
    // The needle ends inside the cpu label, so it counts the rows of all CPUs; the next check
    // wants CPU 0 with its full labels, and the last one that m2 has as many rows as m1.
    EXPECT_GE(Count(text, per), 1u);
    EXPECT_NE(text.find(per + "0\",namespace=\"e2e\",runtime=\"io.hullbay.runc.v2\"}"), std::string::npos);
    EXPECT_EQ(Count(text, per), Count(text, std::string("\ncontainer_per_cpu_nanoseconds{container_id=\"m1\"")));
  }
  EXPECT_NE(text.find("# TYPE container_memory_usage_usage_bytes gauge\n"), std::string::npos);

  // Reloaded tasks come back without the runtime label.
  EXPECT_EQ(d_->Terminate(), 0);
  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  text = Scrape();
  EXPECT_NE(text.find("\ncontainer_pids_current{container_id=\"m1\",namespace=\"e2e\"} "), std::string::npos)
      << text;
  EXPECT_EQ(text.find("runtime=\""), std::string::npos);

  // A shim that does not answer costs the scrape one time-out; the other
  // task's rows still come.
  pid_t shim = ShimPid(dir_.path(), "m1");
  // Must hold before the kill: ShimPid gives 0 when it finds nothing, and kill(0, SIGSTOP) would
  // suspend the test's own process group.
  ASSERT_GT(shim, 0);
  ASSERT_EQ(::kill(shim, SIGSTOP), 0);
  stopped_.push_back(shim);
  text = Scrape();
  EXPECT_EQ(text.find("container_id=\"m1\""), std::string::npos);
  EXPECT_NE(text.find("\ncontainer_pids_current{container_id=\"m2\",namespace=\"e2e\"} "), std::string::npos)
      << text;
  EXPECT_NE(d_->LogText().find("stat task m1"), std::string::npos);
  ::kill(shim, SIGCONT);
  stopped_.clear();
  // Stopping m1 needs its shim to answer again, so this comes after the SIGCONT.
  for (const char* id : {"m1", "m2"}) EXPECT_FALSE(Client("stop", {id}).is_null());
}

TEST_F(MetricsTest, NoPrometheusShowsNoContainerRows) {
  d_ = std::make_unique<du::Daemon>(
      dir_.path(), Config("[plugins.\"io.hullbay.monitor.task.v1.cgroups\"]\n  no_prometheus = true\n"));
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  ASSERT_FALSE(StartLong("q1").is_null());
  std::string text = Scrape();
  // Shows that the scrape itself worked, so the missing "container_" text below is not just an
  // empty reply. That search has no leading newline and so covers the "# TYPE" lines too.
  EXPECT_NE(text.find("\nhullbay_build_info_total{"), std::string::npos) << text;
  EXPECT_EQ(text.find("container_"), std::string::npos) << text;
  EXPECT_FALSE(Client("stop", {"q1"}).is_null());
}

// In a mount namespace of its own with the cgroup2 hierarchy on
// /sys/fs/cgroup, the daemon, its shims and runc all see a unified host: the
// task's rows are the v2 table's (cpu.stat is there whatever controllers the
// hierarchy offers, so its rows are always asserted).
TEST_F(MetricsTest, UnifiedHierarchyGivesTheV2Rows) {
  du::DaemonOptions o;
  o.config_extra = Config();
  o.mount_setup = "mount -t cgroup2 none /sys/fs/cgroup";
  d_ = std::make_unique<du::Daemon>(dir_.path(), o);
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  ASSERT_FALSE(StartLong("u1").is_null());
  std::string text = Scrape();
  const std::string labels = "{container_id=\"u1\",namespace=\"e2e\",runtime=\"io.hullbay.runc.v2\"}";
  EXPECT_NE(text.find("\ncontainer_cpu_usage_usec_microseconds" + labels + " "), std::string::npos) << text;
  EXPECT_NE(text.find("\ncontainer_cpu_user_usec_microseconds" + labels + " "), std::string::npos);
  EXPECT_NE(text.find("# TYPE container_cpu_usage_usec_microseconds gauge\n"), std::string::npos);
  // No v1 row.
  EXPECT_EQ(text.find("container_per_cpu_nanoseconds"), std::string::npos);
  // Both names are ones the first test finds on a v1 host, so their absence here is not down to a
  // misspelling.
  EXPECT_EQ(text.find("container_memory_usage_usage_bytes"), std::string::npos);
  EXPECT_FALSE(Client("stop", {"u1"}).is_null());
}

}  // namespace
}  // namespace hullbay
