/*
 * Exercises the blob helpers against in-memory doubles, so each outcome can be read from plain
 * fields instead of a real store. The source doubles differ in whether they can only stream, read
 * positionally or seek, which is what decides how a resumed copy finds its place. The writer
 * double reports the length of its data as its offset, so a test fakes a partial upload by filling
 * that data before the copy. The provider and ingester doubles count their calls, which lets tests
 * prove that a store was left alone or retried. Error texts are compared in full in many cases, so
 * rewording a message in the helpers breaks tests here.
 */
#include "core/content/helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace hullbay::content {
namespace {

using namespace std::chrono_literals;

// An in-memory writer: enough of the store contracts for the helpers.
class MemWriter : public Writer {
 public:
  std::string ref = "ref";
  std::string data;
  // Resets to give: the writer fails a Write this many times with
  // ErrWriterReset (dropping what it holds), then behaves.
  int resets_left = 0;
  // Makes Commit answer already-exists, which Copy has to treat as success.
  bool commit_exists = false;
  int commits = 0;
  int writes = 0;
  // Starts at a value no test passes as a size, so -99 afterwards means Commit was never reached.
  int64_t committed_size = -99;
  std::vector<size_t> write_sizes;
  std::string* committed_to = nullptr;  // receives the data of a commit

  // Logs the call before deciding its outcome, so writes that end in a reset are counted too.
  ioutil::IoResult Write(std::span<const char> buf) override {
    ++writes;
    write_sizes.push_back(buf.size());
    if (resets_left > 0) {
      --resets_left;
      // With the data gone, Status reports offset 0, and a retry has to take the source from its
      // beginning again.
      data.clear();
      return {0, ErrWriterReset()};
    }
    data.append(buf.data(), buf.size());
    return {buf.size(), Error()};
  }
  Result<void> Close() override { return Ok(); }
  // The size is compared only when positive and the digest only when one is given, so a copy of
  // unknown size can still commit. Nothing reaches committed_to unless both checks pass.
  Result<void> Commit(const Context&, int64_t size, const digest::Digest& expected,
                      const std::vector<Opt>&) override {
    ++commits;
    committed_size = size;
    if (commit_exists) return Fail(faultset::Wrapf(faultset::ErrAlreadyExists(), "content {}", expected));
    if (size > 0 && size != static_cast<int64_t>(data.size())) return Fail(Error::New("size mismatch"));
    if (!expected.empty() && expected != digest::FromBytes(data)) return Fail(Error::New("digest mismatch"));
    if (committed_to) *committed_to = data;
    return Ok();
  }
  digest::Digest Digest() override { return digest::FromBytes(data); }
  Result<content::Status> Status() override {
    content::Status s;
    s.Ref = ref;
    // The offset is derived, not stored: preloading 100 bytes makes the writer look like an upload
    // interrupted at 100.
    s.Offset = static_cast<int64_t>(data.size());
    return s;
  }
  Result<void> Truncate(int64_t) override { return Ok(); }
};

// Sources with exactly the capabilities under test.
class StreamOnly : public ioutil::Reader {
 public:
  explicit StreamOnly(std::string s) : r_(std::move(s)) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    auto rr = r_.Read(buf);
    read += rr.n;
    return rr;
  }
  size_t read = 0;

 private:
  ioutil::StringReader r_;
};

// Both ways of reading add to the same counter, so the total is what was taken from the source
// whichever way the copy chose.
class PositionalOnly : public ioutil::Reader, public ioutil::ReaderAt {
 public:
  explicit PositionalOnly(std::string s) : r_(std::move(s)) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    auto rr = r_.Read(buf);
    read += rr.n;
    return rr;
  }
  ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override {
    auto rr = r_.ReadAt(buf, off);
    read += rr.n;
    return rr;
  }
  size_t read = 0;

 private:
  ioutil::StringReader r_;
};

// Reads and seeks both work on copy_, and the base class's own reader is never advanced. The count
// still goes to the inherited field, so code that sees only a StreamOnly finds the right total.
class Seekable : public StreamOnly, public ioutil::Seeker {
 public:
  using StreamOnly::StreamOnly;
  explicit Seekable(std::string s) : StreamOnly(s), copy_(std::move(s)) {}
  ioutil::SeekResult Seek(int64_t off, ioutil::Whence w) override {
    seeks.push_back(off);
    return copy_.Seek(off, w);
  }
  ioutil::IoResult Read(std::span<char> buf) override {
    auto rr = copy_.Read(buf);
    read += rr.n;
    return rr;
  }
  std::vector<int64_t> seeks;

 private:
  ioutil::StringReader copy_;
};

// Repeats the alphabet from 'a', so a shorter pattern is always a prefix of a longer one. Tests
// rely on this: Pattern(10) continued with bytes 10 to 29 of Pattern(50) equals Pattern(30).
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The writer already holds 100 of 300 bytes. A source that can seek or read positionally gives up
// only the missing 200, while a plain stream has to be read from its start, all 300.
TEST(CopyTest, ResumesThroughEachKindOfSource) {
  const std::string blob = Pattern(300);
  const digest::Digest dg = digest::FromBytes(blob);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<ioutil::Reader>()> make;
    size_t want_read;  // bytes the copy takes from the source
  } cases[] = {
      {"seekable", [&] { return std::make_unique<Seekable>(blob); }, 200},
      {"positional", [&] { return std::make_unique<PositionalOnly>(blob); }, 200},
      {"stream", [&] { return std::make_unique<StreamOnly>(blob); }, 300},  // 100 discarded
  };
  for (const auto& c : cases) {
    MemWriter w;
    w.data = blob.substr(0, 100);
    auto src = c.make();
    HB_EXPECT_OK(Copy(Context(), w, *src, 300, dg)) << c.name;
    EXPECT_EQ(w.data, blob) << c.name;
    EXPECT_EQ(w.committed_size, 300) << c.name;
    size_t read = 0;
    // Seekable derives from StreamOnly, so this cast covers two of the three cases; PositionalOnly
    // is unrelated and needs its own.
    if (auto* s = dynamic_cast<StreamOnly*>(src.get())) read = s->read;
    if (auto* p = dynamic_cast<PositionalOnly*>(src.get())) read = p->read;
    EXPECT_EQ(read, c.want_read) << c.name;
    if (auto* s = dynamic_cast<Seekable*>(src.get())) {
      EXPECT_EQ(s->seeks, std::vector<int64_t>{100});
    }
  }
}

TEST(CopyTest, SizeOutcomes) {
  struct Case {
    std::string name;
    size_t source_len;
    int64_t size;
    std::string want_err;  // empty: success
    // Both spellings of an unknown size, -1 and 0, reach Commit as 0; a copy that fails earlier
    // leaves -99.
    int64_t want_commit_size;
  } cases[] = {
      {"exact", 300, 300, "", 300},
      {"one byte too many", 301, 300, "read exceeds expected size 300: failed precondition", -99},
      {"one byte short", 299, 300, "short read: expected 300 bytes but got 299: unexpected EOF", -99},
      {"unknown size", 123, -1, "", 0},
      {"unknown size zero", 123, 0, "", 0},
      {"invalid size", 1, -2, "invalid content size -2: invalid argument", -99},
  };
  for (const auto& c : cases) {
    MemWriter w;
    StreamOnly src(Pattern(c.source_len));
    // The empty digest switches off the writer's digest check, so only the size decides the
    // outcome.
    auto r = Copy(Context(), w, src, c.size, digest::Digest());
    if (c.want_err.empty()) {
      HB_EXPECT_OK(r) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_err) << c.name;
    }
    EXPECT_EQ(w.committed_size, c.want_commit_size) << c.name;
  }
  // The kinds survive the wrapping.
  MemWriter w;
  StreamOnly src(Pattern(301));
  EXPECT_TRUE(faultset::IsFailedPrecondition(Copy(Context(), w, src, 300, digest::Digest()).error()));
}

TEST(CopyTest, WritesWholeMiBBuffers) {
  const std::string blob = Pattern((2 << 20) + 5);
  MemWriter w;
  StreamOnly src(blob);
  HB_ASSERT_OK(Copy(Context(), w, src, static_cast<int64_t>(blob.size()), digest::FromBytes(blob)));
  // The blob is 2 x 1048576 + 5 = 2097157 bytes: two full buffers, then the remaining 5. Neither
  // double can stream itself or pull, so the copy has to go through the pooled buffers.
  EXPECT_EQ(w.write_sizes, (std::vector<size_t>{1 << 20, 1 << 20, 5}));
}

TEST(CopyTest, ResetsCommitExistsAndCancellation) {
  const std::string blob = Pattern(300);
  const digest::Digest dg = digest::FromBytes(blob);
  {
    MemWriter w;
    w.resets_left = 2;
    Seekable src(blob);
    HB_EXPECT_OK(Copy(Context(), w, src, 300, dg));
    EXPECT_EQ(w.data, blob);
    EXPECT_EQ(w.commits, 1);
    // Three attempts need only two seeks: the first starts at offset 0 with a fresh source, and
    // each reset then rewinds to 0.
    EXPECT_EQ(src.seeks, (std::vector<int64_t>{0, 0}));
  }
  {
    MemWriter w;
    w.resets_left = 1000;
    Seekable src(blob);
    auto r = Copy(Context(), w, src, 300, dg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "failed to copy: writer has been reset");
    // The 300 bytes fit in one buffer, so each attempt makes exactly one write and the write count
    // equals the number of attempts, 16.
    EXPECT_EQ(w.writes, kMaxCopyResets);
    EXPECT_EQ(w.commits, 0);
  }
  {
    MemWriter w;
    w.commit_exists = true;
    StreamOnly src(blob);
    HB_EXPECT_OK(Copy(Context(), w, src, 300, dg));
  }
  {
    auto [ctx, cancel] = Context().WithCancel();
    // Cancelled before the copy starts, so neither the source nor the writer may be touched.
    cancel();
    MemWriter w;
    StreamOnly src(blob);
    auto r = Copy(ctx, w, src, 300, dg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::IsCanceled(r.error()));
    EXPECT_EQ(w.writes, 0);
    EXPECT_EQ(src.read, 0u);
  }
  {
    // Offset past the expected size.
    MemWriter w;
    w.data = Pattern(10);
    Seekable src(blob);
    auto r = Copy(Context(), w, src, 5, dg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "writer offset 10 exceeds expected size 5: failed precondition");
  }
  {
    // A seek that lands elsewhere.
    class BadSeek : public StreamOnly, public ioutil::Seeker {
     public:
      using StreamOnly::StreamOnly;
      // Reports success at position 3 although 1 was asked for; the copy must compare the position
      // it gets, not just look at the error.
      ioutil::SeekResult Seek(int64_t, ioutil::Whence) override { return {3, Error()}; }
    };
    MemWriter w;
    w.data = "x";
    BadSeek src(blob);
    auto r = Copy(Context(), w, src, 300, dg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "unable to resume write to ref: failed to seek to offset 1: unexpected seek location without seek error");
  }
}

// A provider over a map of blobs that counts its calls.
class MemProvider : public Provider {
 public:
  class Blob : public ReaderAt {
   public:
    explicit Blob(std::string s) : r_(std::move(s)) {}
    ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override { return r_.ReadAt(buf, off); }
    Result<void> Close() override { return Ok(); }
    int64_t Size() const override { return r_.Size(); }

   private:
    ioutil::StringReader r_;
  };
  std::map<digest::Digest, std::string> blobs;
  int calls = 0;
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context&, const oci::Descriptor& desc) override {
    // Counted before the lookup, so a request for a missing blob shows up as well.
    ++calls;
    auto it = blobs.find(desc.Digest);
    if (it == blobs.end()) return Fail(faultset::Wrapf(faultset::ErrNotFound(), "content {}", desc.Digest));
    return std::make_unique<Blob>(it->second);
  }
};

TEST(ReadBlobTest, Cases) {
  MemProvider p;
  p.blobs[digest::FromBytes("hello")] = "hello";
  {
    oci::Descriptor d;
    // The map has no empty blob, so asking the store would give not-found; success with zero calls
    // shows the empty inline data was accepted.
    d.Digest = digest::FromBytes("");
    auto r = ReadBlob(Context(), p, d);
    HB_ASSERT_OK(r);
    EXPECT_EQ(*r, "");
    EXPECT_EQ(p.calls, 0);
  }
  {
    oci::Descriptor d;
    d.Digest = digest::Digest("sha256:nope");
    auto r = ReadBlob(Context(), p, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "invalid descriptor digest: invalid checksum digest length");
  }
  {
    // Inline data of the right length but another digest: read the store.
    oci::Descriptor d;
    d.Digest = digest::FromBytes("hello");
    d.Size = 5;
    d.Data = "HELLO";
    auto r = ReadBlob(Context(), p, d);
    HB_ASSERT_OK(r);
    EXPECT_EQ(*r, "hello");
    EXPECT_EQ(p.calls, 1);
  }
  {
    oci::Descriptor d;
    d.Digest = digest::FromBytes("hello");
    // The stored blob has 5 bytes, so a descriptor claiming 7 must end in an unexpected EOF and
    // not in a short result.
    d.Size = 7;
    auto r = ReadBlob(Context(), p, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::Is(r.error(), ioutil::ErrUnexpectedEOF()));
  }
  {
    oci::Descriptor d;
    d.Digest = digest::FromBytes("other");
    d.Size = 5;
    auto r = ReadBlob(Context(), p, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::IsNotFound(r.error()));
  }
}

TEST(ReadBlobTest, ADescriptorAboveTheLimitIsRefusedBeforeTheStoreIsAsked) {
  MemProvider p;
  p.blobs[digest::FromBytes("hello")] = "hello";
  oci::Descriptor d;
  d.Digest = digest::FromBytes("hello");
  struct Case {
    int64_t size, limit;
    bool refused;
  };
  // The limit is inclusive: 5 bytes pass a limit of 5 and fail a limit of 4.
  for (const auto& c : std::vector<Case>{{kMaxReadBlobSize + 1, kMaxReadBlobSize, true},
                                         {int64_t{64} << 30, kMaxReadBlobSize, true},
                                         {5, 4, true},
                                         {5, 5, false}}) {
    p.calls = 0;
    d.Size = c.size;
    auto r = ReadBlob(Context(), p, d, c.limit);
    if (!c.refused) {
      HB_EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.size;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), fmt::format("rejecting {} byte blob {}: larger than {} bytes: invalid argument", c.size,
                                            d.Digest.String(), c.limit));
    EXPECT_EQ(p.calls, 0);
  }
  EXPECT_EQ(kMaxReadBlobSize, 4393216);
}

TEST(HelpersTest, CopyReaderAtAndNewReader) {
  MemProvider::Blob blob(Pattern(50));
  MemWriter w;
  w.data = Pattern(10);
  // The writer holds 10 bytes, so the 20 copied are bytes 10 to 29 of the blob.
  HB_ASSERT_OK(CopyReaderAt(w, blob, 20));
  EXPECT_EQ(w.data, Pattern(30));
  // The writer now stands at 30 and the blob ends at 50, so only 20 of the 40 bytes can be had.
  auto r = CopyReaderAt(w, blob, 40);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to read expected number of bytes: unexpected EOF");
  auto rd = NewReader(blob);
  EXPECT_EQ(*ioutil::ReadAll(*rd), Pattern(50));
}

// An ingester that answers unavailable a number of times.
class BusyIngester : public Ingester {
 public:
  // A positive value counts down by one per refusal; a negative one is never decremented and
  // refuses without end.
  std::atomic<int> busy{0};
  std::atomic<int> calls{0};
  bool exists = false;
  Result<std::unique_ptr<content::Writer>> Writer(const Context&, const std::vector<WriterOpt>& opts) override {
    ++calls;
    if (exists) return Fail(faultset::Wrapf(faultset::ErrAlreadyExists(), "content x"));
    if (busy.load() != 0) {
      if (busy > 0) --busy;
      return Fail(faultset::Wrapf(faultset::ErrUnavailable(), "ref x locked"));
    }
    WriterOpts wo;
    for (const auto& o : opts) HB_CHECK(o(wo));
    auto w = std::make_unique<MemWriter>();
    w->ref = wo.Ref;
    // The helper owns the writer and destroys it, so the committed bytes are kept in the ingester,
    // which must outlive the writer.
    w->committed_to = &committed;
    return std::unique_ptr<content::Writer>(std::move(w));
  }
  std::string committed;
};

TEST(HelpersTest, OpenWriterWaitsAndGivesUpWithUnavailable) {
  BusyIngester ing;
  ing.busy = 3;
  auto w = OpenWriter(Context(), ing, {WithRef("r")});
  HB_ASSERT_OK(w);
  // Three refusals and the call that succeeds.
  EXPECT_EQ(ing.calls, 4);

  ing.busy = -1;  // for ever
  auto [ctx, cancel] = Context().WithTimeout(200ms);
  auto r = OpenWriter(ctx, ing, {WithRef("r")});
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsUnavailable(r.error()));
  // The caller learns that the ref was locked, not merely that time ran out.
  EXPECT_FALSE(faultset::IsDeadlineExceeded(r.error()));
}

TEST(HelpersTest, WriteBlob) {
  BusyIngester ing;
  const std::string blob = Pattern(64);
  oci::Descriptor d;
  d.Digest = digest::FromBytes(blob);
  d.Size = 64;
  StreamOnly src(blob);
  HB_ASSERT_OK(WriteBlob(Context(), ing, "r", src, d));
  EXPECT_EQ(ing.committed, blob);

  ing.exists = true;
  StreamOnly untouched(blob);
  HB_ASSERT_OK(WriteBlob(Context(), ing, "r", untouched, d));
  EXPECT_EQ(untouched.read, 0u);

  // The ingester still answers already-exists, which would count as success, so this error shows
  // that the size is checked first.
  d.Size = -1;
  auto r = WriteBlob(Context(), ing, "r", untouched, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid content size -1: invalid argument");
}

}  // namespace
}  // namespace hullbay::content
