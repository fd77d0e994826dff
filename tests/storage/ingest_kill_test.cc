// The daemon killed again and again while an independent client opens,
// resumes, commits and aborts ingests of the content service, and while
// another holds an ingest of its own open half-written (so that every kill
// lands in the middle of an ingest): after the restart every directory
// under the content store's "ingest" is a whole ingest (a kill in the
// middle of a removal left some without "ref" before), every held ingest
// is listed and resumes at the offset the daemon had answered for it, the
// listed ingests resume at their offsets, and a collection walks them
// without a complaint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/testutil/dirnames.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
// Its own namespace: the tests of this group share unity files.
namespace ingest_kill_test {
namespace {

using namespace std::chrono_literals;
namespace du = daemonutil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// The commit count of the client's last progress line, reading its
// standard error until it reached `want` or the time ran out.
int WaitForCommits(du::Proc& client, int want, std::chrono::seconds bound, std::string* last) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  int seen = 0;
  while (seen < want && std::chrono::steady_clock::now() < deadline) {
    std::string line = client.ReadErrLine(1000);
    if (line.rfind("commits ", 0) != 0) continue;
    seen = std::stoi(line.substr(8));
    *last = line;
  }
  return seen;
}

TEST(IngestKill, KillsDuringIngestsLeaveOnlyWholeIngestsAfterARestart) {
  testutil::TempDir dir("ingest-kill");
  testutil::TempDir py("ingest-kill-py");
  auto gen = du::RunProgram({"/usr/bin/protoc", "-I", API_DIR, "--python_out=" + py.path(),
                             "services/content/v1/content.proto", "services/leases/v1/leases.proto"});
  ASSERT_EQ(gen.status, 0) << gen.err;

  du::Daemon d(dir.path() + "/daemon");
  const std::string ingest = d.Root() + "/io.hullbay.content.v1.content/ingest";
  constexpr int kKills = 10;
  std::mt19937 rng(std::random_device{}());
  size_t removed_at_start = 0;
  std::map<std::string, int64_t> held_at;  // ref -> the offset the daemon answered
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill > 0) d.Start();
    const size_t log_from = d.LogText().size();
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    du::Proc client = du::Proc::Start({"/usr/bin/python3", INGEST_CHURN_CLIENT_PY, py.path(), d.Socket(), "churn",
                                       std::to_string(kill)},
                                      {});
    ASSERT_GT(client.pid, 0);
    // An ingest in progress when the daemon is killed: written and
    // answered, its stream still open.
    du::Proc holder = du::Proc::Start({"/usr/bin/python3", INGEST_CHURN_CLIENT_PY, py.path(), d.Socket(), "hold",
                                       std::to_string(kill)},
                                      {});
    ASSERT_GT(holder.pid, 0);
    std::string held;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         held.rfind("held ", 0) != 0 && std::chrono::steady_clock::now() < until;) {
      held = holder.ReadErrLine(1000);
    }
    ASSERT_EQ(held.rfind("held ", 0), 0u) << "kill " << kill << ": no ingest was held\n"
                                          << d.LogText().substr(log_from);
    held_at["held-" + std::to_string(kill)] = std::stoll(held.substr(5));
    // Kill at a different point of the churn each time.
    const int want = 20 * (1 + static_cast<int>(rng() % 4));
    std::string progress;
    const int seen = WaitForCommits(client, want, 120s, &progress);
    std::cout << "kill " << kill << " after " << progress << "\n";
    ASSERT_GE(seen, want) << "kill " << kill << ": the client made no progress\n" << d.LogText().substr(log_from);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    d.Kill();
    client.Kill();
    holder.Kill();
    removed_at_start += Count(d.LogText().substr(log_from), "removed incomplete ingest");
  }

  // One kill that lands, for certain, between the making of an ingest's
  // directory and the writing of its "ref": the daemon's mkdir calls are
  // held (strace delays their return) while a client opens a new ingest,
  // and the daemon is killed once its directory is there. The directory's
  // name comes from the daemon's own key for the ref: it is the one that
  // appears.
  std::string gated;
  {
    d.Start();
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    const std::string pid = std::to_string(d.Pid());
    du::Proc tracer = du::Proc::Start({"/usr/bin/strace", "-f", "-p", pid, "-e", "trace=mkdir,mkdirat", "-e",
                                       "inject=mkdir,mkdirat:delay_exit=120000000", "-o", dir.path() + "/strace.out"},
                                      {});
    ASSERT_GT(tracer.pid, 0);
    // Every thread of the daemon traced.
    auto traced = [&] {
      size_t threads = 0;
      for (const std::string& task : testutil::DirNames("/proc/" + pid + "/task")) {
        ++threads;
        std::ifstream status("/proc/" + pid + "/task/" + task + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("TracerPid:") && std::stol(line.substr(10)) == 0) return false;
        }
      }
      return threads > 0;
    };
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!traced() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(traced()) << "strace did not attach to the daemon";
    const std::vector<std::string> before = testutil::DirNames(ingest);
    du::Proc holder = du::Proc::Start({"/usr/bin/python3", INGEST_CHURN_CLIENT_PY, py.path(), d.Socket(), "hold",
                                       "gated"},
                                      {});
    ASSERT_GT(holder.pid, 0);
    until = std::chrono::steady_clock::now() + 60s;
    while (gated.empty() && std::chrono::steady_clock::now() < until) {
      for (const std::string& name : testutil::DirNames(ingest)) {
        if (std::find(before.begin(), before.end(), name) == before.end()) gated = ingest + "/" + name;
      }
      if (gated.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(gated.empty()) << "the held ingest's directory was not made\n"
                                << du::RunProgram({"/bin/cat", dir.path() + "/strace.out"}).out;
    ASSERT_FALSE(std::filesystem::exists(gated + "/ref")) << "the daemon went on past the held mkdir";
    // SIGKILL first: the held thread never returns to the daemon's code.
    // Then strace goes (it holds the dead daemon until it waits for it),
    // and the daemon is reaped.
    ::kill(d.Pid(), SIGKILL);
    tracer.Kill();
    d.Kill();
    holder.Kill();
    EXPECT_TRUE(std::filesystem::exists(gated)) << "the kill left no incomplete directory";
  }

  const size_t log_from = d.LogText().size();
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  const std::string restarted = d.LogText().substr(log_from);
  removed_at_start += Count(restarted, "removed incomplete ingest");
  // The directory the gated kill left incomplete was found and removed.
  bool gated_removed = false;
  for (size_t at = 0; (at = restarted.find("removed incomplete ingest", at)) != std::string::npos; ++at) {
    size_t bol = restarted.rfind('\n', at), eol = restarted.find('\n', at);
    bol = bol == std::string::npos ? 0 : bol;
    gated_removed = gated_removed || restarted.substr(bol, eol - bol).find(gated) != std::string::npos;
  }
  EXPECT_TRUE(gated_removed) << restarted;
  EXPECT_FALSE(std::filesystem::exists(gated));
  // Information only: where the churn happened to be when each kill landed.
  std::cout << "incomplete ingest directories removed at start-up over " << kKills
            << " restarts: " << removed_at_start << "\n";

  const std::vector<std::string> whole = {"data", "ref", "startedat", "updatedat"};
  size_t dirs = 0;
  for (const std::string& name : testutil::DirNames(ingest)) {
    ++dirs;
    std::vector<std::string> files = testutil::DirNames(ingest + "/" + name);
    std::vector<std::string> have;
    for (const std::string& f : files) {
      if (std::find(whole.begin(), whole.end(), f) != whole.end()) have.push_back(f);
    }
    std::string listed;
    for (const std::string& f : files) listed += " " + f;
    EXPECT_EQ(have, whole) << name << ":" << listed;
  }

  auto r = du::RunProgram({"/usr/bin/python3", INGEST_CHURN_CLIENT_PY, py.path(), d.Socket(), "verify"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json out = nlohmann::json::parse(r.out);
  std::cout << "ingest directories after the last restart: " << dirs << ", listed: " << out["ingests"].size() << "\n";
  for (const auto& in : out["ingests"]) EXPECT_EQ(in["resumed"], in["listed"]) << in.dump();
  // Each kill landed in the middle of a held ingest, which stayed whole.
  std::map<std::string, int64_t> listed;
  for (const auto& in : out["ingests"]) {
    const std::string ref = in["ref"].get<std::string>();
    if (ref.starts_with("held-")) listed[ref] = in["resumed"].get<int64_t>();
  }
  EXPECT_EQ(listed, held_at) << "the ingests in progress at the kills, as listed after the restart";
  EXPECT_TRUE(out["collected"].get<bool>()) << "the collection did not sweep the content store";

  const std::string since = d.LogText().substr(log_from);
  EXPECT_EQ(Count(since, "failed to read ingest ref"), 0u) << since;
}

}  // namespace
}  // namespace ingest_kill_test
}  // namespace hullbay
