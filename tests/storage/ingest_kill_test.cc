// The daemon killed again and again while an independent client opens,
// resumes, commits and aborts ingests of the content service: after the
// restart every directory under the content store's "ingest" is a whole
// ingest (a kill in the middle of a removal left some without "ref"
// before), the listed ingests resume at their offsets, and a collection
// walks them without a complaint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill > 0) d.Start();
    const size_t log_from = d.LogText().size();
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    du::Proc client = du::Proc::Start({"/usr/bin/python3", INGEST_CHURN_CLIENT_PY, py.path(), d.Socket(), "churn",
                                       std::to_string(kill)},
                                      {});
    ASSERT_GT(client.pid, 0);
    // Kill at a different point of the churn each time.
    const int want = 20 * (1 + static_cast<int>(rng() % 4));
    std::string progress;
    const int seen = WaitForCommits(client, want, 120s, &progress);
    std::cout << "kill " << kill << " after " << progress << "\n";
    ASSERT_GE(seen, want) << "kill " << kill << ": the client made no progress\n" << d.LogText().substr(log_from);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    d.Kill();
    client.Kill();
    removed_at_start += Count(d.LogText().substr(log_from), "removed incomplete ingest");
  }

  const size_t log_from = d.LogText().size();
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  removed_at_start += Count(d.LogText().substr(log_from), "removed incomplete ingest");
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
  EXPECT_TRUE(out["collected"].get<bool>()) << "the collection did not sweep the content store";

  const std::string since = d.LogText().substr(log_from);
  EXPECT_EQ(Count(since, "failed to read ingest ref"), 0u) << since;
}

}  // namespace
}  // namespace ingest_kill_test
}  // namespace hullbay
