/*
 * Checks the counter-file parser and the watcher set against plain files in temporary directories,
 * with no real cgroup. The watcher tests install a ScopedCgroupRoot before they call New, since
 * only watchers made during its life use the injected root. Callbacks arrive on another thread, so
 * the tests rewrite an event file, poll until the effect shows, and read shared results through an
 * atomic, under a lock or after Stop.
 */
#include "internal/oom/oom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::oom {
namespace {

using testutil::TempDir;

// Truncates in place, so an existing file keeps its inode and a watch already set on it goes on.
// The stream closes on return, so the data is written out by then.
void Put(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::trunc);
  f << data;
}

// Waits (without timing anything) until pred holds or a generous limit.
template <typename P>
bool Eventually(P pred) {
  // At most 500 sleeps of 10 ms, about 5 s in all. The call after the loop gives pred a last
  // chance after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(ReadKVStatsFileTest, Table) {
  struct Case {
    std::string data;
    std::map<std::string, uint64_t> want;
    std::string err;  // suffix of the failure text
  } cases[] = {
      {"low 0\nhigh 1\nmax 2\noom 3\noom_kill 4\n", {{"low", 0}, {"high", 1}, {"max", 2}, {"oom", 3}, {"oom_kill", 4}}, ""},
      {"a -5\nb 18446744073709551615\n", {{"a", 0}, {"b", 18446744073709551615ull}}, ""},
      {"a 1 2\n", {}, "(line=\"a 1 2\"): cgroups: parsing file with invalid format failed"},
      {"a x\n", {}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  // An empty err marks a case that must parse. The others check the text from both ends: the
  // prefix names the file, the suffix the cause. For "a x" the quoted line lies between the two
  // and is not compared.
  for (const auto& c : cases) {
    TempDir d;
    Put(d.File("memory.events"), c.data);
    std::map<std::string, uint64_t> got;
    auto r = ReadKVStatsFile(d.path(), "memory.events", got);
    if (c.err.empty()) {
      HB_ASSERT_OK(r) << c.data;
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.data;
      EXPECT_TRUE(r.error().Text().ends_with(c.err)) << r.error().Text();
      EXPECT_EQ(r.error().Text().rfind("error while parsing " + d.File("memory.events"), 0), 0u);
    }
  }
  std::map<std::string, uint64_t> m;
  auto missing = ReadKVStatsFile("/nonexistent-dir", "memory.events", m);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
}

TEST(OOMWatcherV2Test, RiseCallsOnceAndRemovalEndsQuietly) {
  TempDir root;
  ASSERT_EQ(::mkdir(root.File("grp").c_str(), 0755), 0);
  Put(root.File("grp/memory.events"), "oom 0\noom_kill 0\n");
  Put(root.File("grp/cgroup.events"), "populated 1\nfrozen 0\n");
  ScopedCgroupRoot hook(root.path(), [](int) -> Result<std::string> { return std::string("/grp"); });
  auto w = New();
  // Atomic because the test polls it while the loop's thread counts. The plain string seen is read
  // only after Stop.
  std::atomic<int> calls{0};
  std::string seen;
  HB_ASSERT_OK(w->Add("c1", 1, [&](const std::string& id) {
    seen = id;
    calls++;
  }));
  auto dup = w->Add("c1", 1, [](const std::string&) {});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(faultset::IsAlreadyExists(dup.error()));
  EXPECT_EQ(dup.error().Text(), "failed to add oom watcher to container c1: already exists");

  // A modification that does not raise oom_kill calls nothing.
  Put(root.File("grp/cgroup.events"), "populated 1\nfrozen 1\n");
  // oom_kill jumps from 0 to 3 in one write, and one observed rise must give one call, not three.
  Put(root.File("grp/memory.events"), "oom 3\noom_kill 3\n");
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
  Put(root.File("grp/cgroup.events"), "populated 1\nfrozen 0\n");
  ASSERT_EQ(::unlink(root.File("grp/memory.events").c_str()), 0);
  // The watcher ends by itself; Stop then only collects a null result.
  HB_EXPECT_OK(w->Stop("c1"));
  // Compared after Stop, whose final pass may run the callback too, so an extra call from there
  // would show.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, "c1");
  HB_EXPECT_OK(w->Stop("c1"));
  HB_EXPECT_OK(w->Stop("never-added"));
}

TEST(OOMWatcherV2Test, ContainersShareOneLoop) {
  TempDir root;
  for (const char* g : {"a", "b"}) {
    ASSERT_EQ(::mkdir(root.File(g).c_str(), 0755), 0);
    Put(root.File(std::string(g) + "/memory.events"), "oom_kill 0\n");
    Put(root.File(std::string(g) + "/cgroup.events"), "populated 1\n");
  }
  // Pid 1 lands in /a and every other pid in /b, so the pid given to Add picks the directory.
  ScopedCgroupRoot hook(root.path(), [](int pid) -> Result<std::string> { return std::string(pid == 1 ? "/a" : "/b"); });
  auto w = New();
  std::mutex mu;
  std::map<std::string, int> calls;
  auto fn = [&](const std::string& id) {
    std::lock_guard l(mu);
    calls[id]++;
  };
  HB_ASSERT_OK(w->Add("ca", 1, fn));
  HB_ASSERT_OK(w->Add("cb", 2, fn));
  Put(root.File("b/memory.events"), "oom_kill 1\n");
  Put(root.File("a/memory.events"), "oom_kill 2\n");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return calls["ca"] == 1 && calls["cb"] == 1;
  }));
  HB_EXPECT_OK(w->Stop("ca"));
  // The other watch goes on after one stopped.
  Put(root.File("b/memory.events"), "oom_kill 5\n");
  // b goes from 1 to 5, again a single rise, so the count of cb moves from 1 to 2.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return calls["cb"] == 2;
  }));
  HB_EXPECT_OK(w->Stop("cb"));
  std::lock_guard l(mu);
  EXPECT_EQ(calls["ca"], 1);
}

TEST(OOMWatcherV2Test, BadGroupPath) {
  // The group lacks its leading slash, so Add itself must fail. Only the start of the text is
  // compared.
  ScopedCgroupRoot hook("/tmp", [](int) -> Result<std::string> { return std::string("relative"); });
  auto w = New();
  auto r = w->Add("c", 1, [](const std::string&) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("failed to get cgroupv2 path: invalid: cgroup2 path (relative): ", 0), 0u)
      << r.error().Text();
}

}  // namespace
}  // namespace hullbay::oom
