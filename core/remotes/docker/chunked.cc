#include "core/remotes/docker/chunked.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <tuple>
#include <mutex>

#include "log/log.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/task_group.h"

namespace hullbay::remotes::docker {
namespace {

// One chunk on its way from a worker to the reader. The worker reads the
// body straight into one pool buffer of the chunk size (a chunk is never
// longer), so writes never wait and never move bytes already written; the
// reader copies them out once. The bytes below wpos_ are published under
// mu_ and never change afterwards.
class ChunkPipe {
 public:
  explicit ChunkPipe(ioutil::BufferPool* pool) : pool_(pool) {}

  // Writer side: reads exactly `n` bytes of `src` into the pipe. A source
  // that ends first gives ErrUnexpectedEOF(); the context ending stops the
  // copy with its error.
  Error Fill(const Context& ctx, ioutil::Reader& src, size_t n) {
    std::span<char> space;
    {
      std::lock_guard l(mu_);
      if (!buf_taken_) {
        buf_ = pool_->Get();
        buf_taken_ = true;
      }
      space = buf_.span().subspan(0, n);
    }
    size_t got = 0;
    while (got < n) {
      if (Error e = ctx.Err()) return e;
      auto r = src.Read(space.subspan(got));
      if (r.n > 0) {
        got += r.n;
        std::lock_guard l(mu_);
        wpos_ = got;
        cv_.notify_one();
      }
      if (r.err) {
        if (got == n) break;
        return faultset::Is(r.err, ioutil::ErrEOF()) ? ioutil::ErrUnexpectedEOF() : r.err;
      }
    }
    return Error();
  }

  // Writer side: no more bytes; the reader gets `err` once it drained the
  // pipe, or the end of data when `err` is null.
  void CloseWrite(Error err) {
    std::lock_guard l(mu_);
    if (wclosed_) return;
    wclosed_ = true;
    rerr_ = err ? std::move(err) : ioutil::ErrEOF();
    cv_.notify_all();
  }

  ioutil::IoResult Read(std::span<char> buf) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return rpos_ < wpos_ || wclosed_ || buf.empty(); });
    if (rpos_ < wpos_) {
      size_t n = std::min(buf.size(), wpos_ - rpos_);
      std::memcpy(buf.data(), buf_.span().data() + rpos_, n);
      rpos_ += n;
      return {n, Error()};
    }
    if (wclosed_) {
      buf_ = ioutil::BufferPool::Buffer();  // back to the pool
      return {0, rerr_};
    }
    return {0, Error()};
  }

 private:
  ioutil::BufferPool* const pool_;  // constant after construction
  std::mutex mu_;
  std::condition_variable cv_;        // bytes published or writer closed
  ioutil::BufferPool::Buffer buf_;    // guarded by mu_
  bool buf_taken_ = false;            // guarded by mu_
  size_t rpos_ = 0;                   // touched by the reader only
  size_t wpos_ = 0;                   // guarded by mu_
  bool wclosed_ = false;              // guarded by mu_
  Error rerr_;                        // guarded by mu_
};

struct Chunk {
  int64_t i = 0;
  std::shared_ptr<ChunkPipe> pipe;
};

class ParallelStream : public remotes::ReadCloser {
 public:
  ParallelStream(const Context& ctx, std::unique_ptr<remotes::ReadCloser> first, int64_t remaining, int64_t chunk_size,
                 int64_t parallelism, ChunkOpener open)
      : remaining_(remaining),
        chunk_size_(chunk_size),
        chunks_count_((remaining + chunk_size - 1) / chunk_size),
        workers_(std::min(chunks_count_, parallelism)),
        held_(std::min(chunks_count_, 2 * workers_)),
        open_(std::move(open)),
        pool_(static_cast<size_t>(chunk_size), static_cast<size_t>(held_)),
        slots_(static_cast<size_t>(held_)),
        chunks_(1),
        first_(std::move(first)) {
    auto [c, cancel] = ctx.WithCancel();
    ctx_ = c;
    cancel_ = std::move(cancel);
    group_ = std::make_unique<sync::TaskGroup>(ctx_, sync::kOnSharedPool);
    group_->Go([this](const Context& g) { return Dispatch(g); });
    for (int64_t w = 0; w < workers_; w++) group_->Go([this](const Context& g) { return Work(g); });
  }
  ~ParallelStream() override { (void)Close(); }

  ioutil::IoResult Read(std::span<char> buf) override {
    if (closed_) return {0, Error::New("read on closed body")};
    while (true) {
      if (!cur_) {
        // Not bound to the context: the dispatcher closes the queue
        // whichever way it ends.
        auto next = readers_.Pop();
        if (!next) {
          if (Error e = group_->context().Err()) return {0, e};
          return {0, ioutil::ErrEOF()};
        }
        cur_ = std::move(*next);
      }
      auto r = cur_->Read(buf);
      if (r.err && faultset::Is(r.err, ioutil::ErrEOF())) {
        cur_.reset();
        (void)slots_.TryPop();
        if (r.n > 0) return {r.n, Error()};
        continue;
      }
      return r;
    }
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    cancel_();
    (void)group_->Wait();
    CloseFirst();
    cur_.reset();
    std::lock_guard l(mu_);
    if (failed_) log::G(ctx_).WithError(failed_).Warn("parallel fetch failed");
    return Ok();
  }

 private:
  Result<void> Dispatch(const Context& g) {
    Error stop;
    for (int64_t i = 0; i < chunks_count_; i++) {
      if (auto r = slots_.Push(g, 0); !r) {
        stop = r.error();
        if (i == 0) CloseFirst();
        break;
      }
      auto pipe = std::make_shared<ChunkPipe>(&pool_);
      (void)readers_.Push(pipe);  // unbounded; the slots bound it
      if (auto r = chunks_.Push(g, Chunk{i, pipe}); !r) {
        stop = r.error();
        if (i == 0) CloseFirst();
        pipe->CloseWrite(stop);
        break;
      }
    }
    readers_.Close();
    chunks_.Close();
    if (stop) return Fail(stop);
    return Ok();
  }

  // Takes chunks until the dispatcher closes the queue. Once the stream is
  // cancelled the chunks still queued end with the context's error, so that
  // every pipe the reader may wait on gets closed. Failures are recorded,
  // not returned: they must not cancel the chunks before them, whose bytes
  // the reader still gets.
  Result<void> Work(const Context& g) {
    while (true) {
      auto ch = chunks_.Pop();
      if (!ch) break;
      if (Error e = g.Err()) {
        if (ch->i == 0) CloseFirst();
        ch->pipe->CloseWrite(e);
        continue;
      }
      Run(g, *ch);
    }
    return Ok();
  }

  void Run(const Context& g, const Chunk& ch) {
    Context cctx;
    context::CancelFunc ccancel;
    {
      std::lock_guard l(mu_);
      if (ch.i > failed_at_) {
        // An earlier chunk failed: the reader stops there.
        ch.pipe->CloseWrite(faultset::ErrCanceled());
        return;
      }
      std::tie(cctx, ccancel) = g.WithCancel();
      inflight_[ch.i] = ccancel;
    }
    Error e = Copy(cctx, ch);
    std::lock_guard l(mu_);
    inflight_.erase(ch.i);
    if (e && ch.i < failed_at_) {
      failed_at_ = ch.i;
      failed_ = e;
      for (auto& [i, cancel] : inflight_) {
        if (i > ch.i) cancel();
      }
    }
  }

  Error Copy(const Context& c, const Chunk& ch) {
    int64_t start = ch.i * chunk_size_;
    size_t len = static_cast<size_t>(std::min(chunk_size_, remaining_ - start));
    std::unique_ptr<remotes::ReadCloser> src;
    if (ch.i == 0) {
      std::lock_guard l(mu_);
      src = std::move(first_);
    } else {
      auto opened = open_(c, start, static_cast<int64_t>(len));
      if (!opened) {
        ch.pipe->CloseWrite(opened.error());
        return opened.error();
      }
      src = std::move(*opened);
    }
    Error e = src ? ch.pipe->Fill(c, *src, len) : Error::New("first body already closed");
    if (!e && ch.i > 0) {
      // A chunk's body ends with the chunk: reading its end lets the
      // connection serve the next chunk instead of being dropped. A body
      // that goes on (a server sending more than the range) is just closed.
      char end[1];
      (void)src->Read(end);
    }
    if (src) (void)src->Close();
    ch.pipe->CloseWrite(e);
    return e;
  }

  void CloseFirst() {
    std::unique_ptr<remotes::ReadCloser> f;
    {
      std::lock_guard l(mu_);
      f = std::move(first_);
    }
    if (f) (void)f->Close();
  }

  const int64_t remaining_;     // constant after construction
  const int64_t chunk_size_;    // constant after construction
  const int64_t chunks_count_;  // constant after construction
  const int64_t workers_;       // constant after construction
  // Chunks held in memory at most: as many again as there are workers
  // wait for the reader, so that a reader held up for a while (a disk
  // catching up, a busy machine) does not stop the downloads at once.
  const int64_t held_;  // constant after construction
  const ChunkOpener open_;      // constant after construction
  ioutil::BufferPool pool_;
  // A token per chunk between its dispatch and the reader finishing it
  // (at most held_).
  sync::Queue<char> slots_;
  sync::Queue<std::shared_ptr<ChunkPipe>> readers_;  // in chunk order
  sync::Queue<Chunk> chunks_;                        // dispatcher to workers
  Context ctx_;                                      // constant after construction
  context::CancelFunc cancel_;                       // constant after construction
  std::mutex mu_;
  std::unique_ptr<remotes::ReadCloser> first_;  // guarded by mu_; chunk 0's source until taken
  Error failed_;                                // guarded by mu_; the failure of the earliest chunk
  int64_t failed_at_ = INT64_MAX;               // guarded by mu_; that chunk's index
  std::map<int64_t, context::CancelFunc> inflight_;  // guarded by mu_; chunks being copied
  std::shared_ptr<ChunkPipe> cur_;              // the reader's
  bool closed_ = false;                         // the reader's
  // Last: destroyed (after Close waited for it) before what its tasks use.
  std::unique_ptr<sync::TaskGroup> group_;
};

}  // namespace

std::unique_ptr<remotes::ReadCloser> NewParallelStream(const Context& ctx, std::unique_ptr<remotes::ReadCloser> first,
                                                       int64_t remaining, int64_t chunk_size, int64_t parallelism,
                                                       ChunkOpener open) {
  return std::make_unique<ParallelStream>(ctx, std::move(first), remaining, chunk_size, parallelism, std::move(open));
}

}  // namespace hullbay::remotes::docker
