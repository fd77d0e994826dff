// Ingest directories against their removal: a writer's set-up racing an
// Abort of the same ref, and the start-up removal of directories that are
// not whole ingests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "log/log.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/dirnames.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "plugins/content/local/store_testing.h"

namespace hullbay::local {
// A namespace of its own: the test sources of this directory share one
// unity file.
namespace ingest_dirs_test {
namespace {

using testing::CaptureLog;
using testing::Exists;
using testing::WriteTestFile;

std::string IngestDir(const std::string& root, const std::string& ref) {
  return root + "/ingest/" + std::string(digest::FromBytes(ref).Encoded());
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// A writer opening a ref (resuming what the last round left, or starting
// afresh) while another thread aborts that ref: whichever goes first, the
// other finds a consistent directory. Afterwards the ingest is either gone
// or whole, never a directory with some of its files; the set-up and the
// abort both succeed.
TEST(IngestDirsTest, SetupAndAbortOfOneRefNeverLeaveAPartialDirectory) {
  testutil::TempDir dir;
  auto s = NewStore(dir.path());
  HB_ASSERT_OK(s);
  const std::string ref = "retried-import";
  const std::string ingest = IngestDir(dir.path(), ref);
  const std::vector<std::string> whole = {"data", "ref", "startedat", "total", "updatedat"};
  constexpr int kRounds = 300;
  int partial = 0, gone = 0, kept = 0;
  std::string first_partial;
  for (int round = 0; round < kRounds && partial == 0; ++round) {
    std::barrier start(2);
    Result<void> opened, aborted;
    std::thread opener([&] {
      start.arrive_and_wait();
      oci::Descriptor desc;
      desc.Size = 64;
      auto w = (*s)->Writer(Context(), {content::WithRef(ref), content::WithDescriptor(desc)});
      if (!w) {
        opened = Fail(w.error());
        return;
      }
      (void)(*w)->WriteString("abc");
      opened = (*w)->Close();
    });
    std::thread aborter([&] {
      start.arrive_and_wait();
      aborted = (*s)->Abort(Context(), ref);
    });
    opener.join();
    aborter.join();
    EXPECT_TRUE(opened.has_value()) << "round " << round << ": " << opened.error().Text();
    EXPECT_TRUE(aborted.has_value()) << "round " << round << ": " << aborted.error().Text();
    if (!Exists(ingest)) {
      ++gone;
      continue;
    }
    std::vector<std::string> got = testutil::DirNames(ingest);
    if (got != whole) {
      ++partial;
      first_partial = fmt::format("round {}: {}", round, Joined(got));
      continue;
    }
    ++kept;
    // A whole ingest is one a later writer can resume.
    auto st = (*s)->Status(Context(), ref);
    EXPECT_TRUE(st.has_value()) << "round " << round << ": " << st.error().Text();
  }
  EXPECT_EQ(partial, 0) << first_partial;
  // Not a claim about timing, only that the rounds ran: each one ends with
  // the ingest gone or kept.
  EXPECT_GT(gone + kept, 0);
}

// Close records the update time in the ingest directory; an Abort at the
// same moment must not leave that file behind in a directory it emptied.
TEST(IngestDirsTest, CloseAndAbortOfOneRefNeverLeaveAPartialDirectory) {
  testutil::TempDir dir;
  auto s = NewStore(dir.path());
  HB_ASSERT_OK(s);
  const std::string ref = "closing";
  const std::string ingest = IngestDir(dir.path(), ref);
  constexpr int kRounds = 300;
  std::string first_partial;
  for (int round = 0; round < kRounds && first_partial.empty(); ++round) {
    auto w = (*s)->Writer(Context(), {content::WithRef(ref)});
    HB_ASSERT_OK(w);
    (void)(*w)->WriteString("abc");
    std::barrier start(2);
    Result<void> aborted;
    std::thread closer([&] {
      start.arrive_and_wait();
      (void)(*w)->Close();
    });
    std::thread aborter([&] {
      start.arrive_and_wait();
      aborted = (*s)->Abort(Context(), ref);
    });
    closer.join();
    aborter.join();
    EXPECT_TRUE(aborted.has_value()) << "round " << round << ": " << aborted.error().Text();
    // The abort ran last or first: the directory is gone either way (the
    // closed writer writes nothing once its directory is removed).
    if (Exists(ingest)) first_partial = fmt::format("round {}: {}", round, Joined(testutil::DirNames(ingest)));
  }
  EXPECT_EQ(first_partial, "");
}

// One leftover of a cut-short set-up or removal under "ingest".
struct Leftover {
  std::string name;
  std::vector<std::string> files;  // written in the directory, in this order
  bool ref_of_other = false;       // "ref" names another ref than the one hashed into the directory name
};

TEST(IngestDirsTest, StartupRemovesDirectoriesThatAreNotWholeIngests) {
  testutil::TempDir dir;
  const std::string root = dir.path();
  // Two whole ingests made by a store that is then dropped: one with data,
  // one that was opened and closed before any byte came.
  {
    auto s = NewStore(root);
    HB_ASSERT_OK(s);
    oci::Descriptor desc;
    desc.Size = 10;
    auto w = (*s)->Writer(Context(), {content::WithRef("resumable"), content::WithDescriptor(desc)});
    HB_ASSERT_OK(w);
    ASSERT_EQ((*w)->WriteString("hello").n, 5u);
    HB_ASSERT_OK((*w)->Close());
    auto e = (*s)->Writer(Context(), {content::WithRef("empty")});
    HB_ASSERT_OK(e);
    HB_ASSERT_OK((*e)->Close());
  }
  const std::string stamp = "2026-12-29T10:00:00.5Z";
  const std::vector<Leftover> leftovers = {
      {"only-startedat", {"startedat"}},
      {"ref-without-data", {"ref", "startedat", "updatedat"}},
      {"ref-only", {"ref"}},
      {"data-without-ref", {"data", "startedat", "updatedat", "total"}},
      {"empty-directory", {}},
      {"temporary-startedat", {"ref", "startedat.tmp"}},
      {"bad-timestamp", {"ref", "data", "startedat", "updatedat", "bad"}},
      {"ref-of-another-directory", {"ref", "data", "startedat", "updatedat"}, true},
  };
  for (const Leftover& l : leftovers) {
    const std::string d = IngestDir(root, l.name);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    for (const std::string& f : l.files) {
      if (f == "ref") {
        WriteTestFile(d + "/ref", l.ref_of_other ? "somebody-else" : l.name);
      } else if (f == "data") {
        WriteTestFile(d + "/data", "partial");
      } else if (f == "total") {
        WriteTestFile(d + "/total", "100");
      } else if (f == "bad") {
        WriteTestFile(d + "/updatedat", "yesterday");
      } else {
        WriteTestFile(d + "/" + f, stamp);
      }
    }
  }
  CaptureLog cap;
  auto s = NewStore(root);
  HB_ASSERT_OK(s);
  HB_ASSERT_OK((*s)->RemoveIncompleteIngests(Context()));
  const std::string out = cap.Contents();
  for (const Leftover& l : leftovers) {
    const std::string d = IngestDir(root, l.name);
    EXPECT_FALSE(Exists(d)) << l.name;
    EXPECT_EQ(Count(out, "path=" + d), 1u) << l.name << "\n" << out;
  }
  EXPECT_EQ(Count(out, "removed incomplete ingest"), leftovers.size()) << out;

  // The whole ones stay, are listed, walked without complaint, and resume
  // where they stopped.
  EXPECT_TRUE(Exists(IngestDir(root, "resumable")));
  EXPECT_TRUE(Exists(IngestDir(root, "empty")));
  EXPECT_EQ(out.find(IngestDir(root, "resumable")), std::string::npos) << out;
  auto list = (*s)->ListStatuses(Context(), {});
  HB_ASSERT_OK(list);
  std::vector<std::string> refs;
  for (const auto& st : *list) refs.push_back(st.Ref);
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"empty", "resumable"}));

  oci::Descriptor desc;
  desc.Size = 10;
  auto w = (*s)->Writer(Context(), {content::WithRef("resumable"), content::WithDescriptor(desc)});
  HB_ASSERT_OK(w);
  auto st = (*w)->Status();
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->Offset, 5);
  EXPECT_EQ(st->Total, 10);
  ASSERT_EQ((*w)->WriteString("world").n, 5u);
  const digest::Digest want = digest::FromBytes("helloworld");
  HB_ASSERT_OK((*w)->Commit(Context(), 10, want, {}));
  auto info = (*s)->Info(Context(), want);
  HB_ASSERT_OK(info);
  EXPECT_EQ(info->Size, 10);

  // A second start finds nothing more to remove.
  CaptureLog again;
  HB_ASSERT_OK((*s)->RemoveIncompleteIngests(Context()));
  EXPECT_EQ(Count(again.Contents(), "removed incomplete ingest"), 0u) << again.Contents();
}

TEST(IngestDirsTest, StartupRemovalOfAStoreWithoutIngests) {
  testutil::TempDir dir;
  auto s = NewStore(dir.File("fresh"));
  HB_ASSERT_OK(s);
  HB_EXPECT_OK((*s)->RemoveIncompleteIngests(Context()));
  // Nothing is made by it either.
  EXPECT_FALSE(Exists(dir.File("fresh/ingest")));
}

}  // namespace
}  // namespace ingest_dirs_test
}  // namespace hullbay::local
