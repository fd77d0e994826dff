/*
 * Checks the stream helpers, adapters, file and buffer pool against two scripted streams: a reader
 * that limits each chunk and a writer that logs what it was offered. Choosing the chunk and
 * acceptance sizes makes the helpers face partial reads and short counts, and the logged sizes
 * show which copy path ran. Streams keep their position between calls, so the steps inside a test
 * depend on their order.
 */
#include "pkg/ioutil/ioutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/testutil/testutil.h"

namespace hullbay::ioutil {
namespace {

// Hands out at most `chunk` bytes per read, and fails with `fail` instead
// of reporting the end when one is given.
class TrickleReader : public Reader {
 public:
  // The chunk must be above zero: with 0, Read would return no bytes and no error forever while
  // data is left.
  TrickleReader(std::string s, size_t chunk, Error fail = Error()) : s_(std::move(s)), chunk_(chunk), fail_(std::move(fail)) {}
  IoResult Read(std::span<char> buf) override {
    // The closing error comes alone with a zero count, after all data, and repeats on each later
    // call.
    if (pos_ >= s_.size()) return {0, fail_ ? fail_ : ErrEOF()};
    size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
  Error fail_;
};

// Records the size of every write; accepts at most `accept` bytes per call.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(size_t accept = SIZE_MAX) : accept_(accept) {}
  IoResult Write(std::span<const char> buf) override {
    sizes.push_back(buf.size());
    // A short count comes back without an error: offered 6 bytes with a limit of 2, this logs 6,
    // keeps 2 and returns 2.
    size_t n = std::min(buf.size(), accept_);
    data.append(buf.data(), n);
    return {n, Error()};
  }
  std::vector<size_t> sizes;
  std::string data;

 private:
  size_t accept_;
};

TEST(IoutilTest, ReadFullOutcomes) {
  char buf[4];
  TrickleReader whole("abcdef", 1);
  auto r = ReadFull(whole, buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  // Only "ef" is left for a 4-byte buffer, so the end arrives after partial data.
  r = ReadFull(whole, buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(faultset::Is(r.err, ErrUnexpectedEOF()));
  r = ReadFull(whole, buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(faultset::Is(r.err, ErrEOF()));
}

TEST(IoutilTest, CopyFullBuffersWritesWholeBuffers) {
  std::string src(10000, 'x');
  TrickleReader r(src, 7);
  RecordingWriter w;
  char buf[4096];
  auto res = CopyFullBuffers(w, r, buf);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 10000);
  // Reads of 7 bytes do not divide 4096, yet each write but the last is full: 10000 - 2 * 4096 =
  // 1808.
  EXPECT_EQ(w.sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(w.data, src);
}

TEST(IoutilTest, CopyErrors) {
  char buf[8];
  {
    // A read error is returned after the bytes read with it were written.
    Error boom = Error::New("boom");
    TrickleReader r("abc", 10, boom);
    RecordingWriter w;
    auto res = CopyFullBuffers(w, r, buf);
    EXPECT_TRUE(faultset::Is(res.err, boom));
    // The 3 bytes never filled the 8-byte buffer, so the partial buffer has to be flushed before
    // the error is returned.
    EXPECT_EQ(w.data, "abc");
  }
  {
    TrickleReader r("abcdef", 10);
    RecordingWriter w(2);
    auto res = CopyFullBuffers(w, r, buf);
    EXPECT_TRUE(faultset::Is(res.err, ErrShortWrite()));
    // The count is what the writer accepted, not the 6 bytes read.
    EXPECT_EQ(res.n, 2);
  }
  {
    TrickleReader r("abcdef", 10);
    RecordingWriter w(2);
    // Neither side offers a capability here, so Copy has to use the buffer.
    auto res = Copy(w, r, buf);
    EXPECT_TRUE(faultset::Is(res.err, ErrShortWrite()));
  }
}

TEST(IoutilTest, CopyUsesCapabilities) {
  StringReader src("hello world");
  RecordingWriter w;
  auto res = Copy(w, src);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(w.sizes, std::vector<size_t>{11});  // one WriteTo, no buffer
  TrickleReader t("abcdef", 2);
  res = Copy(Discard(), t);
  EXPECT_EQ(res.n, 6);
}

TEST(IoutilTest, SectionAndLimit) {
  StringReader base("0123456789");
  SectionReader sec(&base, 3, 4);
  EXPECT_EQ(sec.Size(), 4);
  auto all = ReadAll(sec);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "3456");
  char buf[3];
  // The offset counts from the section's start: 3 + 2 is byte 5 of the base, leaving two bytes
  // before the section ends at 7.
  auto rr = sec.ReadAt(buf, 2);
  EXPECT_EQ(rr.n, 2u);
  EXPECT_TRUE(faultset::Is(rr.err, ErrEOF()));
  EXPECT_EQ(std::string(buf, 2), "56");
  auto sr = sec.Seek(1, Whence::kStart);
  EXPECT_EQ(sr.pos, 1);
  EXPECT_EQ(*ReadAll(sec), "456");
  EXPECT_TRUE(faultset::Is(sec.Seek(-1, Whence::kStart).err, ErrOffset()));
  // A length running past the int64 range reads to the end.
  SectionReader open(&base, 8, INT64_MAX);
  EXPECT_EQ(*ReadAll(open), "89");

  TrickleReader t("abcdef", 4);
  // The limit of 5 is no multiple of the 4-byte chunk, so a read has to be cut short.
  LimitedReader lr(&t, 5);
  EXPECT_EQ(*ReadAll(lr), "abcde");
}

TEST(IoutilTest, FileRoundTripAndPool) {
  testutil::TempDir dir;
  auto f = File::Open(dir.File("f"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  HB_ASSERT_OK(f);
  EXPECT_EQ(f->WriteString("hello").n, 5u);
  HB_EXPECT_OK(f->Sync());
  EXPECT_EQ(*f->Size(), 5);
  char buf[8];
  auto rr = f->ReadAt(buf, 1);
  EXPECT_EQ(rr.n, 4u);
  EXPECT_TRUE(faultset::Is(rr.err, ErrEOF()));
  // The write left the position at the end; without this seek ReadAll would find nothing.
  EXPECT_EQ(f->Seek(0, Whence::kStart).pos, 0);
  EXPECT_EQ(*ReadAll(*f), "hello");
  HB_EXPECT_OK(f->Close());
  EXPECT_FALSE(File::Open(dir.File("missing"), O_RDONLY).has_value());

  BufferPool pool(64, 1);
  char* first;
  {
    auto b = pool.Get();
    EXPECT_EQ(b.span().size(), 64u);
    first = b.span().data();
  }
  auto again = pool.Get();
  EXPECT_EQ(again.span().data(), first);  // the idle buffer came back
  // Released, the idle buffers are gone; the pool still hands out buffers.
  BufferPool big(64, 4);
  {
    // All three are alive together, so none can reuse another, and max_idle of 4 keeps them all
    // afterwards.
    auto a = big.Get(), b = big.Get(), c = big.Get();
  }
  EXPECT_EQ(big.ReleaseIdle(), 3u * 64);
  EXPECT_EQ(big.ReleaseIdle(), 0u);
  {
    auto d = big.Get();
    EXPECT_EQ(d.span().size(), 64u);
  }
  EXPECT_EQ(big.ReleaseIdle(), 64u);
}

}  // namespace
}  // namespace hullbay::ioutil
