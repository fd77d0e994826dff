#include "plexa/pkg/net/multiplex/mux.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "ferrow/errors.h"
#include "plexa/pkg/net/listener.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::plexa::multiplex {
namespace {

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint32_t GetU32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// One received payload; `off` bytes of it were already read.
struct Frame {
  std::unique_ptr<char[]> data;
  size_t len = 0;
  size_t off = 0;
};

class MuxImpl;

// The state of one logical connection, shared by the multiplexer's table
// and the handles given out for it.
struct LogicalConn {
  LogicalConn(ConnID i, std::weak_ptr<MuxImpl> m, int ready_fd) : id(i), mux(std::move(m)), ready(ready_fd) {}
  ~LogicalConn() {
    if (ready >= 0) ::close(ready);
  }
  const ConnID id;
  const std::weak_ptr<MuxImpl> mux;
  // An eventfd that is readable exactly while a read would not block:
  // bytes are queued, or the connection or its multiplexer ended. It is the
  // connection's descriptor, so that a ferrow client polls it and reads on
  // the calling thread instead of handing replies over through a receive
  // thread of its own. -1 when none could be made.
  const int ready;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> queue;  // guarded by mu
  // Closed by its own Close or Shutdown: reads and writes end at once.
  bool closed = false;  // guarded by mu
  // Its multiplexer closed: queued bytes are still read, then the
  // multiplexer's error.
  bool mux_done = false;  // guarded by mu
  // ShutdownRead: queued bytes are still read, then end-of-stream.
  bool read_shut = false;  // guarded by mu

  void MuxClosed() {
    {
      std::lock_guard l(mu);
      mux_done = true;
      Ready();
    }
    cv.notify_all();
  }

  // With mu held.
  void Ready() {
    if (ready < 0) return;
    uint64_t one = 1;
    (void)!::write(ready, &one, sizeof one);
  }
  // With mu held: nothing to read and no end yet.
  void NotReady() {
    if (ready < 0 || closed || mux_done || read_shut) return;
    uint64_t n;
    (void)!::read(ready, &n, sizeof n);
  }
};

class MuxImpl : public Mux, public std::enable_shared_from_this<MuxImpl> {
 public:
  explicit MuxImpl(std::unique_ptr<ferrow::Conn> trunk) : trunk_(std::move(trunk)) {}
  ~MuxImpl() override {
    Close();
    if (trunk_) trunk_->Close();
  }

  void StartReader(bool blocked) {
    if (!blocked) unblocked_ = true;
    reader_ = std::jthread([this] { ReadLoop(); });
  }

  void Close() override {
    if (!closed_.exchange(true)) {
      {
        std::unique_lock l(conn_lock_);
        for (auto& [id, c] : conns_) c->MuxClosed();
      }
      {
        std::lock_guard l(state_mu_);
      }
      state_cv_.notify_all();
      // Wakes the reader; the descriptor is released once it is joined.
      trunk_->Shutdown();
    }
    if (std::this_thread::get_id() == reader_id_.load()) return;
    std::lock_guard j(join_mu_);
    if (reader_.joinable()) reader_.join();
    if (!trunk_closed_) {
      trunk_closed_ = true;
      trunk_->Close();
    }
  }

  Result<std::unique_ptr<ferrow::Conn>> Open(ConnID id) override;

  std::function<Result<std::unique_ptr<ferrow::Conn>>()> Dialer(ConnID id) override {
    std::weak_ptr<MuxImpl> w = weak_from_this();
    return [w, id]() -> Result<std::unique_ptr<ferrow::Conn>> {
      auto m = w.lock();
      if (!m) return Fail(ferrow::ErrEOF());
      return m->Open(id);
    };
  }

  Result<std::unique_ptr<ferrow::Listener>> Listen(ConnID id) override {
    auto c = HB_TRY(Open(id));
    return net::NewConnListener(std::move(c));
  }

  ferrow::Conn* Trunk() override { return trunk_.get(); }

  void Unblock() override {
    {
      std::lock_guard l(state_mu_);
      if (unblocked_) return;
      unblocked_ = true;
    }
    state_cv_.notify_all();
  }

  Error Err() override {
    std::lock_guard l(err_mu_);
    if (!err_) err_ = ferrow::ErrEOF();
    return *err_;
  }

  void SetError(Error e) {
    std::lock_guard l(err_mu_);
    if (!err_) err_ = std::move(e);
  }

  bool Closed() const { return closed_.load(); }

  Result<void> Write(ConnID id, std::span<iovec> pieces);
  void CloseConn(const std::shared_ptr<LogicalConn>& c);

 private:
  void ReadLoop();
  Error ReadLoopOnce();
  // Fills n bytes from the read buffer and the trunk. `got` tells how many
  // arrived before a failure.
  Error ReadFull(char* dst, size_t n, size_t& got);
  Result<void> SendAll(std::vector<iovec>& iov, const std::vector<bool>& is_header, bool& partial);

  std::unique_ptr<ferrow::Conn> trunk_;  // constant after construction
  std::mutex write_mu_;                  // one writer of frames at a time

  sync::RWLock conn_lock_;
  std::map<ConnID, std::shared_ptr<LogicalConn>> conns_;  // guarded by conn_lock_

  std::mutex err_mu_;
  std::optional<Error> err_;  // guarded by err_mu_; decided once

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool unblocked_ = false;  // guarded by state_mu_
  std::atomic<bool> closed_{false};

  std::mutex join_mu_;
  bool trunk_closed_ = false;  // guarded by join_mu_
  std::atomic<std::thread::id> reader_id_{};
  std::jthread reader_;

  // The reader's buffer; used by the reader thread only.
  std::unique_ptr<char[]> rbuf_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  size_t rpos_ = 0;
  size_t rlen_ = 0;
  static constexpr size_t kReadBuffer = 64 * 1024;
};

// A handle given out for a logical connection.
class ConnHandle : public ferrow::Conn {
 public:
  explicit ConnHandle(std::shared_ptr<LogicalConn> c) : c_(std::move(c)) {}
  ~ConnHandle() override { Close(); }

  Result<size_t> Read(void* buf, size_t n) override {
    LogicalConn& c = *c_;
    std::unique_lock l(c.mu);
    c.cv.wait(l, [&] { return c.closed || !c.queue.empty() || c.mux_done || c.read_shut; });
    if (c.closed) return size_t{0};
    if (c.queue.empty()) {
      if (c.read_shut || !c.mux_done) return size_t{0};
      l.unlock();
      auto m = c.mux.lock();
      Error e = m ? m->Err() : ferrow::ErrEOF();
      if (faultset::Is(e, ferrow::ErrEOF())) return size_t{0};
      return Fail(e);
    }
    // Bytes in order, across frames, as much as fits.
    char* dst = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n && !c.queue.empty()) {
      Frame& f = c.queue.front();
      size_t k = std::min(n - got, f.len - f.off);
      std::memcpy(dst + got, f.data.get() + f.off, k);
      got += k;
      f.off += k;
      if (f.off == f.len) c.queue.pop_front();
    }
    if (c.queue.empty()) c.NotReady();
    return got;
  }

  Result<void> WriteAll(std::span<iovec> pieces) override {
    {
      std::lock_guard l(c_->mu);
      if (c_->closed || c_->mux_done) return Fail(ferrow::ErrEOF());
    }
    auto m = c_->mux.lock();
    if (!m) return Fail(ferrow::ErrEOF());
    return m->Write(c_->id, pieces);
  }

  int Fd() const override { return c_->ready; }

  void ShutdownRead() override {
    {
      std::lock_guard l(c_->mu);
      c_->read_shut = true;
      c_->Ready();
    }
    c_->cv.notify_all();
  }
  void Shutdown() override { Close(); }
  void Close() override {
    if (!c_) return;
    if (auto m = c_->mux.lock()) {
      m->CloseConn(c_);
    } else {
      {
        std::lock_guard l(c_->mu);
        c_->closed = true;
        c_->Ready();
      }
      c_->cv.notify_all();
    }
  }

 private:
  const std::shared_ptr<LogicalConn> c_;
};

Result<std::unique_ptr<ferrow::Conn>> MuxImpl::Open(ConnID id) {
  if (id == 0) return Fail(faultset::Errorf("ConnID {} is reserved", id));
  std::shared_ptr<LogicalConn> c;
  {
    std::unique_lock l(conn_lock_);
    auto it = conns_.find(id);
    if (it != conns_.end()) {
      c = it->second;
    } else {
      c = std::make_shared<LogicalConn>(id, weak_from_this(), ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      conns_.emplace(id, c);
      if (closed_) c->MuxClosed();
    }
  }
  return std::unique_ptr<ferrow::Conn>(new ConnHandle(std::move(c)));
}

void MuxImpl::CloseConn(const std::shared_ptr<LogicalConn>& c) {
  {
    std::unique_lock l(conn_lock_);
    auto it = conns_.find(c->id);
    if (it != conns_.end() && it->second == c) conns_.erase(it);
  }
  {
    std::lock_guard l(c->mu);
    c->closed = true;
    c->Ready();
  }
  c->cv.notify_all();
}

Result<void> MuxImpl::Write(ConnID id, std::span<iovec> pieces) {
  size_t total = 0;
  for (const iovec& p : pieces) total += p.iov_len;
  size_t frames = total == 0 ? 1 : (total + kMaxPayload - 1) / kMaxPayload;
  std::vector<char> headers(frames * kHeaderSize);
  std::vector<iovec> iov;
  std::vector<bool> is_header;
  iov.reserve(frames + pieces.size() + frames);
  size_t pi = 0;
  size_t poff = 0;
  size_t left = total;
  for (size_t f = 0; f < frames; ++f) {
    size_t len = std::min<size_t>(left, kMaxPayload);
    char* h = headers.data() + f * kHeaderSize;
    PutU32(h, id);
    PutU32(h + 4, static_cast<uint32_t>(len));
    iov.push_back({h, kHeaderSize});
    is_header.push_back(true);
    size_t need = len;
    while (need > 0) {
      const iovec& p = pieces[pi];
      size_t k = std::min(need, p.iov_len - poff);
      if (k > 0) {
        iov.push_back({static_cast<char*>(p.iov_base) + poff, k});
        is_header.push_back(false);
      }
      need -= k;
      poff += k;
      if (poff == p.iov_len) {
        ++pi;
        poff = 0;
      }
    }
    left -= len;
  }
  Result<void> r;
  bool partial = false;
  {
    std::lock_guard l(write_mu_);
    r = SendAll(iov, is_header, partial);
  }
  if (!r && partial) {
    SetError(r.error());
    Close();
  }
  return r;
}

// Sends every piece in order. On failure, the error names the kind of piece
// that failed; when some bytes already went out the trunk can no longer be
// parsed, so the error is recorded and the multiplexer is closed (by the
// caller, once the write lock is released).
Result<void> MuxImpl::SendAll(std::vector<iovec>& iov, const std::vector<bool>& is_header, bool& partial) {
  size_t i = 0;
  size_t sent = 0;
  int fd = trunk_->Fd();
  auto fail = [&](Error cause) -> Result<void> {
    Error e = faultset::Wrap(std::move(cause), is_header[std::min(i, iov.size() - 1)]
                                                   ? "failed to write header to trunk"
                                                   : "failed to write payload to trunk");
    partial = sent > 0;
    return Fail(e);
  };
  if (fd < 0) {
    // A trunk without a descriptor: one gathered write; a failure may have
    // left part of it on the trunk.
    auto r = trunk_->WriteAll(std::span<iovec>(iov.data(), iov.size()));
    if (!r) {
      sent = 1;
      return fail(r.error());
    }
    return Ok();
  }
  while (i < iov.size()) {
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov.data() + i;
    m.msg_iovlen = std::min<size_t>(iov.size() - i, IOV_MAX);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Errno(errno));
    }
    sent += static_cast<size_t>(w);
    size_t n = static_cast<size_t>(w);
    while (i < iov.size() && n >= iov[i].iov_len) {
      n -= iov[i].iov_len;
      ++i;
    }
    if (i < iov.size() && n > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + n;
      iov[i].iov_len -= n;
    }
  }
  return Ok();
}

Error MuxImpl::ReadFull(char* dst, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    if (rpos_ < rlen_) {
      size_t k = std::min(n - got, rlen_ - rpos_);
      std::memcpy(dst + got, rbuf_.get() + rpos_, k);
      rpos_ += k;
      got += k;
      continue;
    }
    Result<size_t> r;
    if (n - got >= kReadBuffer) {
      r = trunk_->Read(dst + got, n - got);  // large payloads go straight in
      if (r && *r > 0) {
        got += *r;
        continue;
      }
    } else {
      rpos_ = rlen_ = 0;
      r = trunk_->Read(rbuf_.get(), kReadBuffer);
      if (r && *r > 0) {
        rlen_ = *r;
        continue;
      }
    }
    if (!r) return r.error();
    return got == 0 ? ferrow::ErrEOF() : ferrow::ErrUnexpectedEOF();
  }
  return Error();
}

Error MuxImpl::ReadLoopOnce() {
  // A failure before the first byte of a header or payload, or any failure
  // once we closed the trunk ourselves, is end-of-stream.
  auto classify = [&](Error e, size_t got, const char* what) -> Error {
    if (closed_) return ferrow::ErrEOF();
    if (got == 0 && (faultset::Is(e, ferrow::ErrEOF()) ||
                     faultset::Is(ferrow::FilterCloseErr(e), ferrow::ErrClosed()) ||
                     faultset::Is(e, ferrow::ErrServerClosed()))) {
      return ferrow::ErrEOF();
    }
    return faultset::Wrap(std::move(e), what);
  };
  while (!closed_) {
    char hdr[kHeaderSize];
    size_t got = 0;
    if (Error e = ReadFull(hdr, kHeaderSize, got)) return classify(e, got, "failed to read header from trunk");
    ConnID id = GetU32(hdr);
    uint32_t len = GetU32(hdr + 4);
    if (len > kMaxPayload) return faultset::Errorf("conn {}: frame payload {} bytes, maximum is {}", id, len, kMaxPayload);
    Frame f;
    f.len = len;
    if (len > 0) {
      f.data = std::make_unique_for_overwrite<char[]>(len);
      if (Error e = ReadFull(f.data.get(), len, got)) return classify(e, got, "failed to read payload from trunk");
    }
    std::shared_ptr<LogicalConn> c;
    {
      std::shared_lock l(conn_lock_);
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;  // not open here: dropped
      c = it->second;
    }
    // An empty frame carries no bytes of the stream.
    if (len == 0) continue;
    {
      std::lock_guard l(c->mu);
      if (c->closed) continue;
      if (c->queue.size() >= kQueueLength) return faultset::Errorf("failed to queue payload for reading");
      if (c->queue.empty()) c->Ready();
      c->queue.push_back(std::move(f));
    }
    c->cv.notify_one();
  }
  return ferrow::ErrEOF();
}

void MuxImpl::ReadLoop() {
  reader_id_ = std::this_thread::get_id();
  {
    std::unique_lock l(state_mu_);
    state_cv_.wait(l, [&] { return unblocked_ || closed_; });
  }
  Error e = closed_ ? ferrow::ErrEOF() : ReadLoopOnce();
  SetError(std::move(e));
  Close();
}

}  // namespace

std::shared_ptr<Mux> Mux::New(std::unique_ptr<ferrow::Conn> trunk, Options opts) {
  auto m = std::make_shared<MuxImpl>(std::move(trunk));
  m->StartReader(opts.blocked_read);
  return m;
}

}  // namespace hullbay::plexa::multiplex
