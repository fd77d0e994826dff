#include "core/remotes/docker/chunked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/ioutil/ioutil.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::remotes::docker {
namespace {

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i * 13 % 26);
  return s;
}

// A body over bytes in memory that counts how many are open.
struct Body : remotes::ReadCloser {
  Body(std::string s, std::atomic<int>* open) : r(std::move(s)), open(open) { ++*open; }
  ioutil::IoResult Read(std::span<char> b) override {
    // Small reads, so that chunks arrive in pieces.
    return r.Read(b.subspan(0, std::min<size_t>(b.size(), 300)));
  }
  Result<void> Close() override {
    if (!closed) --*open;
    closed = true;
    return Ok();
  }
  ioutil::StringReader r;
  std::atomic<int>* open;
  bool closed = false;
};

// Reads to the end; the bytes and the error that ended the reading (null
// at the end of data).
std::pair<std::string, Error> Drain(remotes::ReadCloser& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto r = s.Read(buf);
    out.append(buf, r.n);
    if (r.err) return {out, faultset::Is(r.err, ioutil::ErrEOF()) ? Error() : r.err};
  }
}

struct Opened {
  std::mutex mu;
  std::vector<int64_t> starts;
};

TEST(ParallelStreamTest, ChunksComeBackInOrderAndFailuresAtTheirChunk) {
  const std::string all = Content(5000);
  struct Case {
    std::string what;
    int64_t remaining, chunk, parallelism;
    int64_t failing_start;  // -1: none
    bool short_body;        // the failing chunk ends early instead of failing to open
    std::vector<int64_t> want_starts;
    size_t want_bytes;
    std::string want_err;
  };
  for (const auto& c : std::vector<Case>{
           {"three chunks, the last short", 2500, 1000, 4, -1, false, {1000, 2000}, 2500, ""},
           {"fewer workers than chunks", 5000, 1000, 2, -1, false, {1000, 2000, 3000, 4000}, 5000, ""},
           {"a chunk that fails to open", 5000, 1000, 4, 2000, false, {}, 2000, "boom"},
           {"a chunk that ends short", 5000, 1000, 4, 1000, true, {}, 1010, "unexpected EOF"},
       }) {
    std::atomic<int> open{0};
    Opened opened;
    ChunkOpener opener = [&](const Context&, int64_t start, int64_t) -> Result<std::unique_ptr<remotes::ReadCloser>> {
      {
        std::lock_guard l(opened.mu);
        opened.starts.push_back(start);
      }
      if (start == c.failing_start && !c.short_body) return Fail(Error::New("boom"));
      std::string rest = all.substr(static_cast<size_t>(start), static_cast<size_t>(c.remaining - start));
      if (start == c.failing_start) rest.resize(10);
      return std::unique_ptr<remotes::ReadCloser>(std::make_unique<Body>(rest, &open));
    };
    auto first = std::make_unique<Body>(all.substr(0, static_cast<size_t>(c.remaining)), &open);
    auto s = NewParallelStream(Context(), std::move(first), c.remaining, c.chunk, c.parallelism, opener);
    auto [got, err] = Drain(*s);
    EXPECT_EQ(got.size(), c.want_bytes) << c.what;
    EXPECT_TRUE(got == all.substr(0, got.size())) << c.what;
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.Text(), c.want_err) << c.what;
    }
    HB_EXPECT_OK(s->Close());
    EXPECT_EQ(open.load(), 0) << c.what << ": every body is closed";
    if (!c.want_starts.empty()) {
      std::sort(opened.starts.begin(), opened.starts.end());
      EXPECT_EQ(opened.starts, c.want_starts) << c.what;
    }
  }
}

TEST(ParallelStreamTest, ClosingHalfWayStopsEveryTask) {
  const std::string all = Content(10000);
  std::atomic<int> open{0}, waiting{0};
  Opened opened;
  // Chunks after the first hang until their context ends, like a stalled
  // registry.
  ChunkOpener opener = [&](const Context& ctx, int64_t start, int64_t) -> Result<std::unique_ptr<remotes::ReadCloser>> {
    {
      std::lock_guard l(opened.mu);
      opened.starts.push_back(start);
    }
    ++waiting;
    Error e = ctx.Sleep(std::chrono::hours(1));
    --waiting;
    return Fail(e);
  };
  auto s = NewParallelStream(Context(), std::make_unique<Body>(all, &open), 10000, 1000, 3, opener);
  char buf[1000];
  auto r = ioutil::ReadFull(*s, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, 1000), all.substr(0, 1000));
  HB_EXPECT_OK(s->Close());
  EXPECT_EQ(waiting.load(), 0);
  EXPECT_EQ(open.load(), 0);
  // The three workers took chunks 1 to 3 (the one that read chunk 0 was done
  // at once); the later chunks wait for a worker that never came free.
  std::lock_guard l(opened.mu);
  for (int64_t start : opened.starts) EXPECT_LT(start, 4000);
}

TEST(ParallelStreamTest, DownloadsRunAheadOfTheReaderWithinABound) {
  // Two workers, ten chunks, a reader that stops after a byte: the workers
  // go on while chunks wait for the reader, until four chunks (chunk 0 and
  // three more) are held; the reader then gets them all, in order.
  const std::string all = Content(10000);
  std::atomic<int> open{0};
  Opened opened;
  ChunkOpener opener = [&](const Context&, int64_t start, int64_t length) -> Result<std::unique_ptr<remotes::ReadCloser>> {
    {
      std::lock_guard l(opened.mu);
      opened.starts.push_back(start);
    }
    return std::unique_ptr<remotes::ReadCloser>(
        std::make_unique<Body>(all.substr(static_cast<size_t>(start), static_cast<size_t>(length)), &open));
  };
  auto s = NewParallelStream(Context(), std::make_unique<Body>(all, &open), 10000, 1000, 2, opener);
  char one[1];
  ASSERT_FALSE(ioutil::ReadFull(*s, one).err);
  auto starts = [&] {
    std::lock_guard l(opened.mu);
    auto v = opened.starts;
    std::sort(v.begin(), v.end());
    return v;
  };
  for (int i = 0; i < 500 && starts().size() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to overrun the bound, were there none
  EXPECT_EQ(starts(), (std::vector<int64_t>{1000, 2000, 3000}));
  EXPECT_EQ(open.load(), 0) << "the bodies of finished chunks are closed while they wait";
  auto [rest, err] = Drain(*s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(std::string(one, 1) + rest == all);
  HB_EXPECT_OK(s->Close());
  EXPECT_EQ(starts().size(), 9u);
}

TEST(ParallelStreamTest, ACancelledContextEndsTheStream) {
  const std::string all = Content(3000);
  std::atomic<int> open{0};
  auto [ctx, cancel] = Context().WithCancel();
  ChunkOpener opener = [&](const Context& g, int64_t, int64_t) -> Result<std::unique_ptr<remotes::ReadCloser>> {
    Error e = g.Sleep(std::chrono::hours(1));
    return Fail(e);
  };
  auto s = NewParallelStream(ctx, std::make_unique<Body>(all, &open), 3000, 1000, 2, opener);
  char buf[1000];
  ASSERT_FALSE(ioutil::ReadFull(*s, buf).err);
  cancel();
  auto [got, err] = Drain(*s);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(faultset::IsCanceled(err)) << err.Text();
  HB_EXPECT_OK(s->Close());
  EXPECT_EQ(open.load(), 0);
}

}  // namespace
}  // namespace hullbay::remotes::docker
