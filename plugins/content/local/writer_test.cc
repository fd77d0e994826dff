#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/content/helpers.h"
#include "pkg/process/process.h"
#include "pkg/testutil/dirnames.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "plugins/content/local/store_testing.h"

namespace hullbay::local {
namespace {

using namespace std::chrono_literals;
using testing::Exists;

std::string ReadFileOrEmpty(const std::string& p) {
  auto f = ioutil::File::Open(p, O_RDONLY);
  if (!f) return {};
  auto all = ioutil::ReadAll(*f);
  return all ? *all : std::string();
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewStore(dir_.path());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    s_ = std::move(*r);
  }
  std::unique_ptr<content::Writer> Open(const std::string& ref, oci::Descriptor desc = {}) {
    auto w = s_->Writer(Context(), {content::WithRef(ref), content::WithDescriptor(desc)});
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }
  std::string Ingest(const std::string& ref) const {
    return dir_.path() + "/ingest/" + std::string(digest::FromBytes(ref).Encoded());
  }
  std::string Blob(const digest::Digest& d) const {
    return dir_.path() + "/blobs/" + d.Algorithm().String() + "/" + std::string(d.Encoded());
  }
  testutil::TempDir dir_;
  std::unique_ptr<Store> s_;
};

TEST_F(WriterTest, CommitOutcomes) {
  const std::string fixture = "hello world";
  const digest::Digest dg = digest::FromBytes(fixture);
  const digest::Digest other = digest::FromBytes("other");
  const digest::Digest dg512 = digest::kSHA512.FromBytes(fixture);
  struct Case {
    std::string name;
    // Runs against a writer that holds the fixture; returns the outcome
    // that is checked.
    std::function<Result<void>(content::Writer&)> act;
    std::string want_err;  // empty: success
    bool ingest_left;
    std::string blob;  // blob expected afterwards (empty: none)
  } cases[] = {
      {"wrong size", [&](content::Writer& w) { return w.Commit(Context(), 12, dg, {}); },
       "unexpected commit size 11, expected 12: failed precondition", true, ""},
      {"wrong digest", [&](content::Writer& w) { return w.Commit(Context(), 11, other, {}); },
       "unexpected commit digest " + dg.String() + ", expected " + other.String() + ": failed precondition", true, ""},
      {"size 0 and no digest", [&](content::Writer& w) { return w.Commit(Context(), 0, {}, {}); }, "", false,
       Blob(dg)},
      {"already present",
       [&](content::Writer& w) -> Result<void> {
         auto first = Open("first");
         first->WriteString(fixture);
         HB_CHECK(first->Commit(Context(), 11, dg, {}));
         return w.Commit(Context(), 11, dg, {});
       },
       "content " + dg.String() + ": already exists", false, Blob(dg)},
      {"second commit",
       [&](content::Writer& w) -> Result<void> {
         HB_CHECK(w.Commit(Context(), 11, dg, {}));
         return w.Commit(Context(), 11, dg, {});
       },
       "cannot commit on closed writer: failed precondition", false, Blob(dg)},
      {"commit after close",
       [&](content::Writer& w) -> Result<void> {
         HB_CHECK(w.Close());
         HB_CHECK(w.Close());  // a second Close does nothing
         return w.Commit(Context(), 11, dg, {});
       },
       "cannot commit on closed writer: failed precondition", true, ""},
      {"sha512 expected on a sha256 writer", [&](content::Writer& w) { return w.Commit(Context(), 11, dg512, {}); },
       "", false, Blob(dg512)},
      {"truncate 5", [&](content::Writer& w) { return w.Truncate(5); }, "Truncate: unsupported size", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HB_ASSERT_OK(s_->Delete(Context(), dg));
    HB_ASSERT_OK(s_->Delete(Context(), dg512));
    HB_ASSERT_OK(s_->Abort(Context(), "first"));
    HB_ASSERT_OK(s_->Abort(Context(), "fixture"));
    auto w = Open("fixture");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->WriteString(fixture).n, fixture.size());
    auto r = c.act(*w);
    if (c.want_err.empty()) {
      HB_EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want_err);
    }
    EXPECT_EQ(Exists(Ingest("fixture")), c.ingest_left);
    if (!c.blob.empty()) {
      EXPECT_EQ(ReadFileOrEmpty(c.blob), fixture);
    }
    HB_EXPECT_OK(w->Close());
    // Whatever happened, the ref is free again.
    auto again = Open("fixture");
    EXPECT_NE(again, nullptr);
  }
}

TEST_F(WriterTest, StaleWriterCannotReleaseTheNextHoldersLock) {
  auto first = Open("shared");
  HB_ASSERT_OK(first->Close());
  auto second = Open("shared");
  ASSERT_NE(second, nullptr);
  // The closed writer's failed commit leaves the new holder's lock alone.
  auto r = first->Commit(Context(), 0, {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));
  auto third = s_->Writer(Context(), {content::WithRef("shared")});
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(faultset::IsUnavailable(third.error()));
  // And a failing commit option ends the writer, releasing its own lock.
  auto bad = second->Commit(Context(), 0, {}, {[](content::Info&) -> Result<void> { return Fail(Error::New("bad")); }});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "bad");
  EXPECT_NE(Open("shared"), nullptr);
}

TEST_F(WriterTest, TruncateZeroEmptiesTheIngest) {
  auto w = Open("t");
  ASSERT_EQ(w->WriteString("abcdef").n, 6u);
  HB_ASSERT_OK(w->Truncate(0));
  EXPECT_EQ(w->Status()->Offset, 0);
  EXPECT_EQ(w->Digest(), digest::FromBytes(""));
  EXPECT_EQ(ReadFileOrEmpty(Ingest("t") + "/data"), "");
  ASSERT_EQ(w->WriteString("xy").n, 2u);
  HB_ASSERT_OK(w->Commit(Context(), 2, digest::FromBytes("xy"), {}));
  EXPECT_EQ(ReadFileOrEmpty(Blob(digest::FromBytes("xy"))), "xy");
}

// Large writes are hashed behind the writes, read back from the file by
// another thread: small and large writes mixed (the large ones past a writeback step), then a
// write cut short by the file size limit, after which the digest and
// offset match what the file holds and a resume picks up from there.
TEST_F(WriterTest, LargeWritesHashAsideAndShortWritesKeepTheDigestTrue) {
  std::mt19937_64 rng(7);
  std::string data(21 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  auto w = Open("big");
  size_t off = 0;
  for (size_t n : {size_t{10}, size_t{3} << 20, size_t{1} << 20, size_t{12345}, size_t{9} << 20, size_t{1}}) {
    auto r = w->Write(std::span<const char>(data.data() + off, n));
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, n);
    off += n;
  }
  EXPECT_EQ(w->Status()->Offset, static_cast<int64_t>(off));
  EXPECT_EQ(w->Digest(), digest::FromBytes(std::string_view(data).substr(0, off)));

  // The next large write stops at the limit, 1.5 MiB into it.
  const size_t limit = off + (3 << 19);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit lim = old;
  lim.rlim_cur = limit;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = w->Write(std::span<const char>(data.data() + off, 4 << 20));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.n, limit - off);
  EXPECT_EQ(w->Status()->Offset, static_cast<int64_t>(limit));
  EXPECT_EQ(w->Digest(), digest::FromBytes(std::string_view(data).substr(0, limit)));

  auto more = w->Write(std::span<const char>(data.data() + limit, data.size() - limit));
  ASSERT_FALSE(more.err) << more.err.Text();
  HB_ASSERT_OK(w->Commit(Context(), static_cast<int64_t>(data.size()), digest::FromBytes(data), {}));
  EXPECT_TRUE(ReadFileOrEmpty(Blob(digest::FromBytes(data))) == data);
}

// Hashing that runs behind the writes is caught up or stopped by whatever
// needs the digest: a truncation while 16 MiB wait to be hashed starts the
// digest over, and a commit right after large writes checks all of them.
TEST_F(WriterTest, HashingBehindTheWritesEndsBeforeTheDigestIsUsed) {
  std::mt19937_64 rng(11);
  std::string data(16 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  auto w = Open("behind");
  for (size_t off = 0; off < data.size(); off += 1 << 20) {
    ASSERT_EQ(w->Write(std::span<const char>(data.data() + off, 1 << 20)).n, size_t{1} << 20);
  }
  HB_ASSERT_OK(w->Truncate(0));
  EXPECT_EQ(w->Digest(), digest::FromBytes(""));
  std::string second = data.substr(5, (9 << 20) + 3);
  for (size_t off = 0; off < second.size(); off += 2 << 20) {
    size_t n = std::min<size_t>(2 << 20, second.size() - off);
    ASSERT_EQ(w->Write(std::span<const char>(second.data() + off, n)).n, n);
  }
  HB_ASSERT_OK(w->Commit(Context(), static_cast<int64_t>(second.size()), digest::FromBytes(second), {}));
  EXPECT_TRUE(ReadFileOrEmpty(Blob(digest::FromBytes(second))) == second);
}

// The child of NoThreadForTheHash: a large write when no thread can be
// started hashes on the writer's own thread. Exits 0 when it did. The
// child runs the whole test again, fixture and all, and ends without its
// destructors: it removes its store's directory itself once the writer
// holds its file open (the writer needs no path after that).
[[noreturn]] void LargeWriteWithoutThreads(Store& s, const std::string& dir) {
  auto w = s.Writer(Context(), {content::WithRef("nothreads")});
  if (!w) std::_Exit(10);
  if (!sys::RemoveAll(dir)) std::_Exit(10);
  rlimit was;
  if (::getrlimit(RLIMIT_NPROC, &was) != 0) std::_Exit(10);
  rlimit one{1, was.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(10);
  std::string data(3 << 20, 'q');
  auto r = (*w)->Write(std::span<const char>(data.data(), data.size()));
  if (r.err || r.n != data.size()) std::_Exit(11);
  if ((*w)->Digest() != digest::FromBytes(data)) std::_Exit(12);
  std::_Exit(0);
}

TEST_F(WriterTest, NoThreadForTheHash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LargeWriteWithoutThreads(*s_, dir_.path()), ::testing::ExitedWithCode(0), "");
}

TEST_F(WriterTest, ResumeAfterCloseAndRecreateOnOtherTotal) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  oci::Descriptor desc;
  desc.Size = 300;
  {
    auto w = Open("r", desc);
    ASSERT_EQ(w->WriteString(data.substr(0, 100)).n, 100u);
    HB_ASSERT_OK(w->Close());
  }
  EXPECT_EQ(testutil::DirNames(Ingest("r")), (std::vector<std::string>{"data", "ref", "startedat", "total", "updatedat"}));
  EXPECT_EQ(ReadFileOrEmpty(Ingest("r") + "/total"), "300");
  EXPECT_EQ(ReadFileOrEmpty(Ingest("r") + "/ref"), "r");
  // Times are RFC 3339 with the fraction's trailing zeros dropped.
  for (const char* name : {"/startedat", "/updatedat"}) {
    const std::string text = ReadFileOrEmpty(Ingest("r") + name);
    auto t = Timestamp::Parse(text);
    HB_ASSERT_OK(t) << text;
    EXPECT_EQ(t->String(), text);
  }
  {
    auto w = Open("r", desc);
    auto st = w->Status();
    EXPECT_EQ(st->Offset, 100);
    EXPECT_EQ(st->Total, 300);
    EXPECT_EQ(w->Digest(), digest::FromBytes(data.substr(0, 100)));
    ASSERT_EQ(w->WriteString(data.substr(100, 50)).n, 50u);
    HB_ASSERT_OK(w->Close());
  }
  EXPECT_EQ(ReadFileOrEmpty(Ingest("r") + "/data"), data.substr(0, 150));

  // Another positive total: the ingest starts again from nothing.
  oci::Descriptor other;
  other.Size = 400;
  {
    auto w = Open("r", other);
    EXPECT_EQ(w->Status()->Offset, 0);
    EXPECT_EQ(w->Status()->Total, 400);
    EXPECT_EQ(w->Digest(), digest::FromBytes(""));
    EXPECT_EQ(ReadFileOrEmpty(Ingest("r") + "/data"), "");
    EXPECT_EQ(ReadFileOrEmpty(Ingest("r") + "/total"), "400");
  }
  // A resume that fails for another reason recreates the ingest without
  // keeping the old total.
  {
    int fd = ::open((Ingest("r") + "/startedat").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto w = Open("r");
    EXPECT_EQ(w->Status()->Total, 0);
    EXPECT_FALSE(Exists(Ingest("r") + "/total"));
    HB_ASSERT_OK(w->Close());
    EXPECT_EQ(s_->Status(Context(), "r")->Total, 0);
  }
  // An expected blob that is present refuses the writer.
  auto w = Open("done");
  w->WriteString("done");
  HB_ASSERT_OK(w->Commit(Context(), 4, {}, {}));
  oci::Descriptor present;
  present.Digest = digest::FromBytes("done");
  auto again = s_->Writer(Context(), {content::WithRef("x"), content::WithDescriptor(present)});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error()));
  EXPECT_FALSE(Exists(Ingest("x")));
}

TEST_F(WriterTest, CommittedBlobIsReadOnlyWithCommitTimes) {
  auto w = Open("m");
  w->WriteString("mode");
  Timestamp before = Timestamp::Now();
  HB_ASSERT_OK(w->Commit(Context(), 4, {}, {}));
  Timestamp after = Timestamp::Now();
  struct stat st {};
  ASSERT_EQ(::stat(Blob(digest::FromBytes("mode")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  Timestamp mtime = Timestamp::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  Timestamp atime = Timestamp::FromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  EXPECT_EQ(mtime, atime);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  auto info = s_->Info(Context(), digest::FromBytes("mode"));
  HB_ASSERT_OK(info);
  EXPECT_EQ(info->CreatedAt, mtime);
}

// A helper process ingests 256 MiB and is killed part way; a second one
// resumes from what reached the data file.
// The durable calls of one blob synced and committed, as the metadata
// store drives a writer, counted by strace in a process of their own: the
// data file once (the commit finds the sync before it already done), the
// blob directory once, the two timestamp files written synchronously.
TEST_F(WriterTest, SyncedCommitFlushesTheDataFileOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  const std::string src = dir_.File("source");
  const std::string bytes(300000, 'x');
  {
    auto f = ioutil::File::Open(src, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HB_ASSERT_OK(f);
    ASSERT_FALSE(f->WriteString(bytes).err);
    HB_ASSERT_OK(f->Close());
  }
  const digest::Digest want = digest::FromBytes(bytes);
  const std::string root = dir_.File("store"), trace = dir_.File("trace");
  // The leak checker of a sanitized build cannot run under a tracer: it
  // would end the helper with an error of its own.
  auto run = process::Run(Context(), process::Cmd{.args = {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                                                           "trace=fsync,fdatasync,openat,sync_file_range", INGEST_HELPER,
                                                           root, "synced", src, std::to_string(bytes.size()),
                                                           want.String(), "-1", "sync"},
                                                  .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  HB_ASSERT_OK(run) << run.error().Text();
  EXPECT_EQ(run->stdout_data, "read " + std::to_string(bytes.size()) + "\n");
  EXPECT_TRUE(Exists(root + "/blobs/sha256/" + std::string(want.Encoded())));
  int syncs = 0, synchronous_opens = 0;
  std::string text = ReadFileOrEmpty(trace);
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + at, nl - at);
    if (line.find(" fsync(") != std::string_view::npos || line.find(" fdatasync(") != std::string_view::npos) syncs++;
    if (line.find("O_SYNC") != std::string_view::npos) synchronous_opens++;
  }
  EXPECT_EQ(syncs, 2) << text;              // the data file, then the blob directory
  EXPECT_EQ(synchronous_opens, 2) << text;  // "startedat", "updatedat"
}

TEST_F(WriterTest, KilledIngestResumesInANewProcess) {
  constexpr int64_t kSize = 256 << 20;
  const std::string src = dir_.File("source");
  {
    auto f = ioutil::File::Open(src, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HB_ASSERT_OK(f);
    std::mt19937_64 rng(std::random_device{}());
    std::vector<uint64_t> chunk((1 << 20) / 8);
    for (int64_t done = 0; done < kSize; done += 1 << 20) {
      for (auto& v : chunk) v = rng();
      ASSERT_FALSE(f->Write(std::span<const char>(reinterpret_cast<const char*>(chunk.data()), 1 << 20)).err);
    }
    HB_ASSERT_OK(f->Close());
  }
  auto sum = process::Run(Context(), process::Cmd{.args = {"/usr/bin/sha256sum", src}});
  HB_ASSERT_OK(sum);
  const digest::Digest want("sha256:" + sum->stdout_data.substr(0, 64));
  const std::string root = dir_.File("store");
  const std::string ingest = root + "/ingest/" + std::string(digest::FromBytes("big").Encoded());

  {
    process::Cmd cmd;
    cmd.args = {INGEST_HELPER, root, "big", src, std::to_string(kSize), want.String(), std::to_string(kSize * 4 / 10)};
    cmd.stdout_ = process::Stdio::Pipe();
    cmd.stderr_ = process::Stdio::Fd(2);
    auto p = process::Process::Start(cmd);
    HB_ASSERT_OK(p);
    struct KillOnExit {
      process::Process* p;
      ~KillOnExit() {
        (void)p->Signal(SIGKILL);
        (void)p->WaitStatus(Context());
      }
    } kill_on_exit{p->get()};
    sys::UniqueFd out((*p)->TakeStdout());
    std::string line;
    char c;
    while (::read(out.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_EQ(line, "paused");
    HB_ASSERT_OK((*p)->Signal(SIGKILL));
    auto st = (*p)->WaitStatus(Context());
    HB_ASSERT_OK(st);
    EXPECT_EQ(st->signal, SIGKILL);
  }

  EXPECT_EQ(testutil::DirNames(ingest), (std::vector<std::string>{"data", "ref", "startedat", "total", "updatedat"}));
  struct stat dst {};
  ASSERT_EQ(::stat((ingest + "/data").c_str(), &dst), 0);
  const int64_t partial = dst.st_size;
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, kSize / 2);

  Timestamp before = Timestamp::Now();
  auto resumed = process::Run(Context(), process::Cmd{.args = {INGEST_HELPER, root, "big", src, std::to_string(kSize),
                                                               want.String(), "-1"}});
  Timestamp after = Timestamp::Now();
  HB_ASSERT_OK(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->stdout_data, "read " + std::to_string(kSize - partial) + "\n");

  const std::string blob = root + "/blobs/sha256/" + std::string(want.Encoded());
  auto check = process::Run(Context(), process::Cmd{.args = {"/usr/bin/sha256sum", blob}});
  HB_ASSERT_OK(check);
  EXPECT_EQ(check->stdout_data.substr(0, 64), want.Encoded());
  struct stat bst {};
  ASSERT_EQ(::stat(blob.c_str(), &bst), 0);
  EXPECT_EQ(bst.st_mode & 07777, 0444u);
  Timestamp mtime = Timestamp::FromUnix(bst.st_mtim.tv_sec, bst.st_mtim.tv_nsec);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  EXPECT_FALSE(Exists(ingest));
}

}  // namespace
}  // namespace hullbay::local
