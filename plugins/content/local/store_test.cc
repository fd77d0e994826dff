/*
 * Runs the local content store against real temporary directories and checks both what it returns
 * and what it leaves on disk. Most tests use a store without labels that the fixture opens on its
 * own directory; the fresh-root, fs-verity and label tests open their own. Blobs go in through a
 * Writer and its Commit, and are then looked up with Info, ReaderAt, ReadBlob or Walk. Some tests
 * plant files by hand to get states the writers do not leave, so they depend on the directory
 * layout. Many errors are compared by class and by full text, so rewording a message in the store
 * breaks them.
 */
#include "plugins/content/local/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/content/helpers.h"
#include "log/log.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/dirnames.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/memory_labels.h"
#include "plugins/content/local/store_testing.h"

namespace hullbay::local {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::WriteTestFile;

// Takes one blob through the whole cycle of open, write and commit, and returns the first error.
// An empty `expected` leaves the blob to be filed under its sha256 digest; a digest of another
// algorithm files it under that one.
Result<void> Put(Store& s, const std::string& ref, const std::string& data, digest::Digest expected = {}) {
  auto w = HB_TRY(s.Writer(Context(), {content::WithRef(ref)}));
  // Write reports its error inside the result struct, where HB_TRY would not see it, so it is
  // turned into a failed Result by hand.
  ioutil::IoResult wr = w->Write(std::span<const char>(data.data(), data.size()));
  if (wr.err) return Fail(wr.err);
  return w->Commit(Context(), static_cast<int64_t>(data.size()), expected, {});
}

TEST(LocalStoreTest, FreshRoot) {
  testutil::TempDir dir;
  const std::string root = dir.File("a/b/store");
  auto s = NewStore(root);
  HB_ASSERT_OK(s);
  // The fs-verity probe cleaned up after itself; nothing else is created
  // before the first writer.
  EXPECT_TRUE(testutil::DirNames(root).empty());
  EXPECT_FALSE((*s)->IntegritySupported());  // no fs-verity on the test file systems

  // Walk needs the "blobs" directory and fails with ENOENT here, while ListStatuses and
  // WalkStatusRefs below take a missing "ingest" directory as an empty one.
  auto walk = (*s)->Walk(Context(), [](const content::Info&) -> Result<void> { return Ok(); }, {});
  ASSERT_FALSE(walk.has_value());
  EXPECT_TRUE(faultset::IsErrno(walk.error(), ENOENT));
  EXPECT_EQ(walk.error().Text(), "lstat " + root + "/blobs: no such file or directory");

  auto st = (*s)->ListStatuses(Context(), {});
  HB_ASSERT_OK(st);
  EXPECT_TRUE(st->empty());
  int calls = 0;
  HB_EXPECT_OK((*s)->WalkStatusRefs(Context(), [&](const std::string&) -> Result<void> {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 0);

  // Removing what is not there succeeds, for blobs and ingests alike, so callers need not check
  // first.
  HB_EXPECT_OK((*s)->Delete(Context(), digest::FromBytes("nothing")));
  HB_EXPECT_OK((*s)->Abort(Context(), "nothing"));

  content::Info info;
  info.Digest = digest::FromBytes("x");
  // Without a label store the answer is the same whatever is asked: neither the unknown field
  // "size" nor the absent blob gets an error of its own. The labelled store further down does tell
  // these cases apart.
  for (std::vector<std::string> paths : {std::vector<std::string>{}, {"labels"}, {"labels.a"}, {"size"}}) {
    auto u = (*s)->Update(Context(), info, paths);
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(faultset::IsFailedPrecondition(u.error()));
    EXPECT_EQ(u.error().Text(), "update not supported on immutable content store: failed precondition");
  }
}

// Members are destroyed in reverse order, so the store goes before the directory it works in; keep
// `dir_` declared first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewStore(dir_.path());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    s_ = std::move(*r);
  }
  // Spells out the blob path from the documented layout instead of asking the store, so a change
  // of layout shows up as a failure.
  std::string Blob(const digest::Digest& d) const {
    return dir_.path() + "/blobs/" + d.Algorithm().String() + "/" + std::string(d.Encoded());
  }
  testutil::TempDir dir_;
  std::unique_ptr<Store> s_;
};

// A host without fs-verity hears about it once per process, with what it
// means, not once per store.
TEST(LocalStoreTest, FsverityProbeFailureLoggedOnce) {
  testutil::TempDir dir;
  CaptureLog cap;
  HB_ASSERT_OK(NewStore(dir.File("one")));
  HB_ASSERT_OK(NewStore(dir.File("two")));
  const std::string out = cap.Contents();
  // Zero hits are fine too: the host may have fs-verity, or an earlier test in the same process
  // may have used up the one message. The `++p` steps past the start of a hit, so that the next
  // search does not find it again.
  size_t n = 0;
  for (size_t p = 0; (p = out.find("failed check for fsverity support", p)) != std::string::npos; ++p) ++n;
  EXPECT_LE(n, 1u) << out;
  if (n == 1) {
    EXPECT_NE(out.find("blobs are stored without fs-verity sealing"), std::string::npos) << out;
  }
}

TEST_F(StoreTest, InfoReaderAndDelete) {
  const std::string data = "hello blob";
  const digest::Digest dg = digest::FromBytes(data);
  HB_ASSERT_OK(Put(*s_, "r", data));

  auto info = s_->Info(Context(), dg);
  HB_ASSERT_OK(info);
  EXPECT_EQ(info->Digest, dg);
  EXPECT_EQ(info->Size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(info->Labels.empty());

  oci::Descriptor desc;
  desc.Digest = dg;
  desc.Size = static_cast<int64_t>(data.size());
  auto ra = s_->ReaderAt(Context(), desc);
  HB_ASSERT_OK(ra);
  EXPECT_EQ((*ra)->Size(), desc.Size);
  char buf[5];
  // The blob has 10 bytes, so from offset 6 only 4 are left for the 5-byte buffer: a short read
  // returns those bytes together with EOF.
  auto rr = (*ra)->ReadAt(buf, 6);
  EXPECT_EQ(rr.n, 4u);
  EXPECT_TRUE(faultset::Is(rr.err, ioutil::ErrEOF()));
  EXPECT_EQ(std::string(buf, 4), "blob");
  ASSERT_NE(dynamic_cast<content::SequentialReader*>(ra->get()), nullptr);
  auto seq = content::NewReader(**ra);
  EXPECT_EQ(*ioutil::ReadAll(*seq), data);
  EXPECT_EQ(*content::ReadBlob(Context(), *s_, desc), data);

  // Deleting keeps open readers working.
  HB_ASSERT_OK(s_->Delete(Context(), dg));
  // The buffer still starts with "blob" from the read above, so finding "hello" in it proves that
  // this read fetched data after the file was unlinked.
  rr = (*ra)->ReadAt(buf, 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
  HB_EXPECT_OK((*ra)->Close());

  auto gone = s_->Info(Context(), dg);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Text(), "content " + dg.String() + ": not found");
  auto gone_ra = s_->ReaderAt(Context(), desc);
  ASSERT_FALSE(gone_ra.has_value());
  EXPECT_TRUE(faultset::IsNotFound(gone_ra.error()));
  EXPECT_EQ(gone_ra.error().Text(),
            "blob " + dg.String() + " expected at " + Blob(dg) + ": blob not found: not found");

  // A Digest can be built from any string; it is checked when the blob path is worked out. This
  // one names a known algorithm but its hash is too short, which gives invalid-argument rather
  // than not-found.
  auto bad = s_->Info(Context(), digest::Digest("sha256:abc"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error()));
  EXPECT_EQ(bad.error().Text(),
            "calculating blob info path: cannot calculate blob path from invalid digest: invalid checksum digest "
            "length: invalid argument");
  // Deleting a well-formed but absent digest succeeds, but a malformed one must fail before it
  // becomes part of a path: this string has ".." elements in it.
  auto bad_delete = s_->Delete(Context(), digest::Digest("sha256/../../x"));
  ASSERT_FALSE(bad_delete.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(bad_delete.error()));
}

TEST_F(StoreTest, WalkOrderUnknownAlgorithmsAndBadNames) {
  const digest::Digest a = digest::FromBytes("a");
  const digest::Digest b = digest::FromBytes("b");
  HB_ASSERT_OK(Put(*s_, "ra", "a"));
  HB_ASSERT_OK(Put(*s_, "rb", "b"));
  // The expected digest picks the algorithm, so this blob lands under "blobs/sha512" while the two
  // before it are under "blobs/sha256".
  const digest::Digest c512 = digest::kSHA512.FromBytes("c");
  HB_ASSERT_OK(Put(*s_, "rc", "c", c512));
  // Neither the file in the unknown algorithm's directory nor the stray file beside the
  // directories may reach the callback. The badly named file under sha256 does reach it, with a
  // logged complaint.
  HB_ASSERT_OK(sys::MkdirAll(dir_.File("blobs/md5"), 0755));
  WriteTestFile(dir_.File("blobs/md5/d41d8cd98f00b204e9800998ecf8427e"), "");
  WriteTestFile(dir_.File("blobs/sha256/not-a-digest"), "zz");
  WriteTestFile(dir_.File("blobs/stray"), "");

  CaptureLog logs;
  std::vector<std::string> seen;
  auto collect = [&](const content::Info& info) -> Result<void> {
    seen.push_back(info.Digest.String());
    return Ok();
  };
  HB_ASSERT_OK(s_->Walk(Context(), collect, {}));
  // Sorting saves working out which of the two hashes comes first. Hex digits sort before "n", so
  // "not-a-digest" follows both, and "sha256" sorts before "sha512", so the sha512 blob comes
  // last.
  std::vector<std::string> want256 = {a.String(), b.String()};
  std::sort(want256.begin(), want256.end());
  std::vector<std::string> want = want256;
  want.push_back("sha256:not-a-digest");
  want.push_back(c512.String());
  EXPECT_EQ(seen, want);
  EXPECT_NE(logs.Contents().find("invalid digest for blob path"), std::string::npos) << logs.Contents();

  seen.clear();
  std::vector<std::string> filter = {"digest==" + b.String()};
  HB_ASSERT_OK(s_->Walk(Context(), collect, filter));
  EXPECT_EQ(seen, std::vector<std::string>{b.String()});

  // The function's error ends the walk.
  int calls = 0;
  // Four entries are there to visit, so a single call shows that the walk stopped at once; the
  // error comes back without added text.
  auto stop = s_->Walk(Context(), [&](const content::Info&) -> Result<void> {
    ++calls;
    return Fail(Error::New("stop"));
  }, {});
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().Text(), "stop");
  EXPECT_EQ(calls, 1);

  std::vector<std::string> bad_filter = {"labels.\"unterminated"};
  EXPECT_FALSE(s_->Walk(Context(), collect, bad_filter).has_value());
}

TEST_F(StoreTest, StatusesAndIngestRefs) {
  auto w1 = s_->Writer(Context(), {content::WithRef("alpha")});
  HB_ASSERT_OK(w1);
  EXPECT_EQ((*w1)->WriteString("12345").n, 5u);
  auto w2 = s_->Writer(Context(), {content::WithRef("beta")});
  HB_ASSERT_OK(w2);
  HB_ASSERT_OK((*w1)->Close());

  // An ingest caught while being set up: only its "ref" file.
  const std::string half = dir_.File("ingest/" + std::string(digest::FromBytes("gamma").Encoded()));
  HB_ASSERT_OK(sys::MkdirAll(half, 0755));
  WriteTestFile(half + "/ref", "gamma");

  auto all = s_->ListStatuses(Context(), {});
  HB_ASSERT_OK(all);
  std::map<std::string, int64_t> offsets;
  // Keying by ref makes the comparison independent of the listing order. The closed "alpha" and
  // the still open "beta" are both listed; "gamma" is left out.
  for (const auto& st : *all) offsets[st.Ref] = st.Offset;
  EXPECT_EQ(offsets, (std::map<std::string, int64_t>{{"alpha", 5}, {"beta", 0}}));

  std::vector<std::string> filter = {"ref==beta"};
  auto some = s_->ListStatuses(Context(), filter);
  HB_ASSERT_OK(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Ref, "beta");

  auto st = s_->Status(Context(), "alpha");
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->Offset, 5);
  EXPECT_FALSE(st->StartedAt.IsZero());
  EXPECT_GE(st->UpdatedAt, st->StartedAt);
  auto missing = s_->Status(Context(), "gamma");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));

  std::vector<std::string> refs;
  HB_ASSERT_OK(s_->WalkStatusRefs(Context(), [&](const std::string& ref) -> Result<void> {
    refs.push_back(ref);
    return Ok();
  }));
  std::sort(refs.begin(), refs.end());
  // "gamma" does appear here, since this walk needs only the "ref" file and not a whole ingest.
  EXPECT_EQ(refs, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  HB_ASSERT_OK(s_->Abort(Context(), "alpha"));
  auto after = s_->Status(Context(), "alpha");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(faultset::IsNotFound(after.error()));
}

TEST_F(StoreTest, RefLocks) {
  auto held = s_->Writer(Context(), {content::WithRef("busy")});
  HB_ASSERT_OK(held);
  // The store's own Writer does not wait for the lock; it fails at once with unavailable. Waiting
  // is done by content::OpenWriter, used further down.
  auto second = s_->Writer(Context(), {content::WithRef("busy")});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(faultset::IsUnavailable(second.error()));
  const std::string text = second.error().Text();
  // The text is checked in pieces because the duration and the time in the middle differ from run
  // to run.
  EXPECT_EQ(text.rfind("ref busy locked for ", 0), 0u) << text;
  EXPECT_NE(text.find(" (since "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("): unavailable")) << text;

  auto empty = s_->Writer(Context(), {content::WithRef("")});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "ref must not be empty: invalid argument");

  // Under a deadline the caller gets the lock's error, not the deadline's.
  {
    auto [ctx, cancel] = Context().WithTimeout(200ms);
    auto r = content::OpenWriter(ctx, *s_, {content::WithRef("busy")});
    // Cancelled before the assertions, since a failing ASSERT returns from the test and would skip
    // it.
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::IsUnavailable(r.error()));
    EXPECT_FALSE(faultset::IsDeadlineExceeded(r.error()));
  }

  // The waiter gets the ref once the holder closes.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    closed = true;
    (void)(*held)->Close();
  });
  auto got = content::OpenWriter(Context(), *s_, {content::WithRef("busy")});
  // Joined before the assertion: a failing one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  closer.join();
  HB_ASSERT_OK(got);
  EXPECT_TRUE(closed.load());
}

TEST_F(StoreTest, SameBytesCommittedTwiceAtOnce) {
  const std::string data(3 << 20, 'q');
  const digest::Digest dg = digest::FromBytes(data);
  for (int round = 0; round < 5; ++round) {
    // Clears the blob left by the round before, as otherwise neither commit could be the one that
    // succeeds. In the first round there is nothing to delete, which is no error.
    HB_ASSERT_OK(s_->Delete(Context(), dg));
    std::unique_ptr<content::Writer> w[2];
    for (int i = 0; i < 2; ++i) {
      // The refs must differ, for example "ref-0-0" and "ref-0-1": the lock on a shared ref would
      // refuse the second writer and the commits could never meet.
      auto r = s_->Writer(Context(), {content::WithRef("ref-" + std::to_string(round) + "-" + std::to_string(i))});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      w[i] = std::move(*r);
      ASSERT_FALSE(w[i]->WriteString(data).err);
    }
    Result<void> res[2];
    // Size 0 makes Commit skip the size comparison, since 3 MiB were written. Each thread fills
    // only its own slot of `res`, which is read after both joins, so no lock is needed.
    std::thread t0([&] { res[0] = w[0]->Commit(Context(), 0, dg, {}); });
    std::thread t1([&] { res[1] = w[1]->Commit(Context(), 0, dg, {}); });
    t0.join();
    t1.join();
    int ok = 0, exists = 0;
    for (const auto& r : res) {
      if (r.has_value()) {
        ++ok;
      } else if (faultset::IsAlreadyExists(r.error())) {
        ++exists;
      } else {
        ADD_FAILURE() << r.error().Text();
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(exists, 1);
    oci::Descriptor desc;
    desc.Digest = dg;
    desc.Size = static_cast<int64_t>(data.size());
    auto back = content::ReadBlob(Context(), *s_, desc);
    HB_ASSERT_OK(back);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print 3 MiB of data.
    EXPECT_TRUE(*back == data);
    // The losing commit must clean up as well: its ingest directory is gone although it returned
    // already-exists.
    EXPECT_TRUE(testutil::DirNames(dir_.File("ingest")).empty());
  }
}

TEST(LabeledStoreTest, LabelsThroughCommitInfoUpdateAndWalk) {
  testutil::TempDir dir;
  auto s = NewLabeledStore(dir.path(), std::make_shared<MemoryLabelStore>());
  HB_ASSERT_OK(s);
  const digest::Digest dg = digest::FromBytes("labelled");
  {
    auto w = (*s)->Writer(Context(), {content::WithRef("l")});
    HB_ASSERT_OK(w);
    (*w)->WriteString("labelled");
    HB_ASSERT_OK((*w)->Commit(Context(), 0, dg, {content::WithLabels({{"a", "1"}, {"b", "2"}})}));
  }
  EXPECT_EQ((*s)->Info(Context(), dg)->Labels, (content::Labels{{"a", "1"}, {"b", "2"}}));

  content::Info in;
  in.Digest = dg;
  in.Labels = {{"a", "9"}, {"c", "3"}};
  // The cases run in order, each on the labels the one before left. From a=1, b=2, "labels.a"
  // copies only a=9; "labels.b" drops b and does not add c, which it does not name; "labels"
  // replaces the whole set with a=9, c=3. An empty path list replaces the set too.
  struct Case {
    std::vector<std::string> paths;
    content::Labels want;
  } cases[] = {
      {{"labels.a"}, {{"a", "9"}, {"b", "2"}}},
      {{"labels.b"}, {{"a", "9"}}},  // absent from the info: removed
      {{"labels"}, {{"a", "9"}, {"c", "3"}}},
      {{}, {{"a", "9"}, {"c", "3"}}},
  };
  for (const auto& c : cases) {
    auto out = (*s)->Update(Context(), in, c.paths);
    HB_ASSERT_OK(out);
    EXPECT_EQ(out->Labels, c.want);
    // Read back through Info to show that the change was stored and not merely returned.
    EXPECT_EQ((*s)->Info(Context(), dg)->Labels, c.want);
  }
  auto bad = (*s)->Update(Context(), in, std::vector<std::string>{"size"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "cannot update \"size\" field on content info \"" + dg.String() + "\": invalid argument");
  in.Digest = digest::FromBytes("absent");
  auto missing = (*s)->Update(Context(), in, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));

  std::vector<std::string> seen;
  // Matches on a label set by the updates above, so Walk must have the stored labels at hand when
  // it applies filters.
  std::vector<std::string> filter = {"labels.c==3"};
  HB_ASSERT_OK((*s)->Walk(Context(), [&](const content::Info& info) -> Result<void> {
    seen.push_back(info.Digest.String());
    return Ok();
  }, filter));
  EXPECT_EQ(seen, std::vector<std::string>{dg.String()});
}

}  // namespace
}  // namespace hullbay::local
