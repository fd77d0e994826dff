// An ingest written through the content view survives a restart: a new
// process reopens the store and meta.db and resumes the same backend ingest.
#include <gtest/gtest.h>

#include <sstream>

#include "core/content/content.h"
#include "core/metadata/db.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"

namespace hullbay::metadata {
namespace {

// The first half writes 64 MiB and closes everything without a commit; the second half lets a
// child process open the same paths and report what it found.
TEST(ContentViewRestart, WriterResumesInNewProcess) {
  testutil::TempDir dir("metadata-resume");
  // 64 << 20 is 67108864 bytes, written as 64 chunks of 1 << 20.
  const int64_t kSize = 64 << 20;
  {
    auto cs = local::NewStore(dir.File("content"));
    ASSERT_TRUE(cs.has_value());
    auto f = keeldb::Open(dir.File("meta.db"), 0644, nullptr);
    ASSERT_TRUE(f.has_value());
    auto db = NewDB(NewKeelTransactor(std::move(*f)), std::shared_ptr<content::Store>(std::move(*cs)), {});
    HB_ASSERT_OK(db->Init(Context()));
    Context ctx = namespaces::WithNamespace(Context(), "default");
    auto w = db->ContentStore()->Writer(ctx, {content::WithRef("layer-x")});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    std::string chunk(1 << 20, 'x');
    for (int64_t n = 0; n < kSize; n += static_cast<int64_t>(chunk.size())) {
      auto r = (*w)->Write(chunk);
      ASSERT_FALSE(r.err) << r.err.Text();
    }
    // Writer, then database: both must be closed before the child opens the same files.
    HB_ASSERT_OK((*w)->Close());
    w->reset();
    HB_ASSERT_OK(db->Close());
  }
  // The two timestamps bracket the child's run, so its clock reading must lie between them.
  Timestamp before = Timestamp::Now();
  process::Cmd cmd;
  cmd.args = {HB_RESUME_CHILD, dir.File("content"), dir.File("meta.db")};
  auto out = process::Run(Context(), cmd);
  Timestamp after = Timestamp::Now();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  std::istringstream in(out->stdout_data);
  int64_t offset = 0, expireat = 0;
  std::string ref;
  in >> offset >> ref >> expireat;
  EXPECT_EQ(offset, kSize);
  // The 1 is the number given at the first open; a new backend ingest would carry another.
  EXPECT_EQ(ref, "default/1/layer-x");
  Timestamp exp = Timestamp::FromUnixNano(expireat);
  // Reopening renews the expiry to 24 hours from then. One counted from the first open would fall
  // short of before plus 24 hours.
  EXPECT_GE(exp.Sub(before), std::chrono::hours(24));
  EXPECT_LE(exp.Sub(after), std::chrono::hours(24));
}

}  // namespace
}  // namespace hullbay::metadata
