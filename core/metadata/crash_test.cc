// A writer killed in the middle of synced container creates: every create
// it reported done survives, and the file needs no repair.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "core/metadata/testing_test_util.h"
#include "keeldb/keeldb.h"
#include "pkg/process/process.h"

namespace hullbay::metadata {
namespace {

// The parent checks the raw file before opening it as a metadata database, so any damage is seen
// as the kill left it.
TEST(CrashTest, SyncedCreatesSurviveSigkill) {
  testutil::TempDir dir("metadata-crash");
  std::string path = dir.File("meta.db");
  process::Cmd cmd;
  cmd.args = {HB_CRASH_CHILD, path};
  cmd.stdout_ = process::Stdio::Pipe();
  auto child = process::Process::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  int out = (*child)->TakeStdout();
  ASSERT_GE(out, 0);

  std::string buf;
  std::set<std::string> reported;
  bool killed = false;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A read may end inside a line; the unfinished tail stays in buf until its newline arrives.
    while ((nl = buf.find('\n')) != std::string::npos) {
      reported.insert(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    // Reading goes on after the kill until end of file, so ids already in the pipe count as
    // reported too and the set may grow past 150.
    if (!killed && reported.size() >= 150) {
      ASSERT_TRUE((*child)->Signal(SIGKILL).has_value());
      killed = true;
    }
  }
  ::close(out);
  auto st = (*child)->WaitStatus(Context());
  ASSERT_TRUE(st.has_value());
  // Tells the kill apart from a child that gave up with one of its own exit codes, 2 to 6.
  ASSERT_EQ(st->signal, SIGKILL) << st->String();
  ASSERT_GE(reported.size(), 150u);

  keeldb::Options o;
  o.NoFreelistSync = true;
  o.NoStatistics = true;
  auto f = keeldb::Open(path, 0644, &o);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  std::vector<Error> problems;
  HB_ASSERT_OK((*f)->View([&](keeldb::Tx& tx) -> Result<void> {
    problems = tx.Check().Drain();
    return Ok();
  }));
  for (const Error& e : problems) ADD_FAILURE() << e.Text();
  auto db = NewDB(NewKeelTransactor(std::move(*f)), nullptr, {});
  // The child's Init already stamped the version, so this Init must take its skip path and leave
  // the bytes alone.
  std::string before = testing::ReadFileBytes(path);
  HB_ASSERT_OK(db->Init(Context()));
  EXPECT_EQ(testing::ReadFileBytes(path), before) << "Init wrote to a current file";
  auto store = NewContainerStore(db);
  Context ctx = namespaces::WithNamespace(Context(), "crash");
  for (const std::string& id : reported) {
    auto c = store->Get(ctx, id);
    ASSERT_TRUE(c.has_value()) << id << ": " << c.error().Text();
    EXPECT_EQ(c->Spec->value.size(), 200u);
  }
  auto all = store->List(ctx);
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(all->size(), reported.size());
  // The child writes an id after Create returns, so a kill between the two leaves one extra
  // container: with 150 ids reported, 150 or 151 are listed.
  EXPECT_LE(all->size(), reported.size() + 1) << "at most the create in flight may have landed unreported";
  HB_ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace hullbay::metadata
