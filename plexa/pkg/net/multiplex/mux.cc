#include "plexa/pkg/net/multiplex/mux.h"

#include <limits.h>
#include <poll.h>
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

// One received payload; `off` bytes of it were already read (while it is
// being received: filled).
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
  ~LogicalConn() { ::close(ready); }
  const ConnID id;
  const std::weak_ptr<MuxImpl> mux;
  // An eventfd on which the connection's readers sleep: written when bytes
  // arrive for a sleeping reader, when the connection or its multiplexer
  // ends, and when a reader may take the reading of the trunk. It is the
  // connection's descriptor (so that a ferrow client reads on the calling
  // thread), but only WaitReadable tells whether a read would block.
  const int ready;

  std::mutex mu;
  std::deque<Frame> queue;  // guarded by mu
  // Closed by its own Close or Shutdown: reads and writes end at once.
  bool closed = false;  // guarded by mu
  // Its multiplexer closed: queued bytes are still read, then the
  // multiplexer's error.
  bool mux_done = false;  // guarded by mu
  // ShutdownRead: queued bytes are still read, then end-of-stream.
  bool read_shut = false;  // guarded by mu
  // Readers sleeping on `ready` without reading the trunk.
  int sleepers = 0;  // guarded by mu

  // With mu held: a read would not block.
  bool HasInputLocked() const { return !queue.empty() || closed || mux_done || read_shut; }

  void Wake() const {
    uint64_t one = 1;
    (void)!::write(ready, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n;
    (void)!::read(ready, &n, sizeof n);
  }
  void End(bool LogicalConn::*flag) {
    {
      std::lock_guard l(mu);
      this->*flag = true;
    }
    Wake();
  }
};

// A reader of a logical connection waiting for bytes (see MuxImpl::Await).
struct Waiter {
  LogicalConn* conn;
  // Gave the reading of the trunk up when asked: it waits for its bytes
  // and asks nobody to step aside, until they come.
  bool passive = false;
  bool registered = false;  // in the multiplexer's list of waiters
};

// How a turn at reading the trunk ended.
enum class PumpEnd {
  kInput,  // the reader's connection has bytes, or ended
  kWoken,  // one of the reader's extra descriptors is readable
  kYield,  // another reader asked for the trunk
  kEnded,  // the multiplexer closed (the background reader)
};

// Reading the trunk. At most one thread reads it at a time: whoever holds
// the reading role, parsing frames and handing each to its connection's
// queue. A reader of a logical connection that would block takes the role
// itself when it is free, so that the bytes it waits for reach it without a
// thread hand-off; when another holds it, it asks the holder to step aside
// (once, through yield_fd_) and sleeps until the role is free or its bytes
// came. A reader that stepped aside does not ask again until its own bytes
// arrive, so two readers never take the role from each other in turn.
// The multiplexer's own reader thread reads only while no logical reader
// has taken the role for a while (kGrace, growing up to kMaxGrace while
// logical readers keep reading), so a steady stream of calls costs it no
// wake-up per call, and steps aside for any logical reader. Over a trunk
// without a descriptor only that thread reads, blocking in Read.
class MuxImpl : public Mux, public std::enable_shared_from_this<MuxImpl> {
 public:
  // `yield_fd` is an eventfd it owns, or -1 (then only the reader thread
  // reads the trunk).
  MuxImpl(std::unique_ptr<ferrow::Conn> trunk, int yield_fd)
      : trunk_(std::move(trunk)), yield_fd_(yield_fd), can_share_(trunk_->Fd() >= 0 && yield_fd >= 0) {}
  ~MuxImpl() override {
    Close();
    if (trunk_) trunk_->Close();
    if (yield_fd_ >= 0) ::close(yield_fd_);
  }

  void StartReader(bool blocked) {
    if (!blocked) unblocked_ = true;
    reader_ = std::jthread([this] { ReadLoop(); });
  }

  void Close() override {
    Shut();
    if (std::this_thread::get_id() == reader_id_.load()) return;
    {
      // A logical reader inside the trunk leaves it (the trunk was shut
      // down) before the descriptor can go.
      std::unique_lock l(role_mu_);
      close_cv_.wait(l, [&] { return !role_held_; });
    }
    std::lock_guard j(join_mu_);
    if (reader_.joinable()) reader_.join();
    if (!trunk_closed_) {
      trunk_closed_ = true;
      std::lock_guard w(write_mu_);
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
    std::lock_guard l(role_mu_);
    if (unblocked_) return;
    unblocked_ = true;
    NudgeLocked();
    bg_cv_.notify_all();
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

  // Waits until `c` has bytes or ended (true), or until fd1 or fd2 (-1:
  // none) is readable first (false), reading the trunk meanwhile when the
  // role is free.
  Result<bool> Await(LogicalConn& c, int fd1, int fd2);

  Result<void> Write(ConnID id, std::span<iovec> pieces);
  void CloseConn(const std::shared_ptr<LogicalConn>& c);

 private:
  // Marks the multiplexer closed, ends every logical connection and wakes
  // whoever reads the trunk. Does not wait.
  void Shut() {
    if (closed_.exchange(true)) return;
    {
      std::unique_lock l(conn_lock_);
      for (auto& [id, c] : conns_) c->End(&LogicalConn::mux_done);
    }
    {
      std::lock_guard l(role_mu_);
      bg_cv_.notify_all();
    }
    trunk_->Shutdown();
  }
  void Finish(Error e) {
    SetError(std::move(e));
    Shut();
  }

  void ReadLoop();
  // One turn at reading the trunk by the role's holder: `self` (null for
  // the reader thread) with its extra descriptors.
  PumpEnd Pump(LogicalConn* self, int fd1, int fd2);
  // One read of the trunk, and every frame it completes handed out. The
  // error ends the multiplexer.
  Error ReadTrunk(LogicalConn* self);
  Error Parse(LogicalConn* self);
  Error Deliver(ConnID id, Frame f, LogicalConn* self);
  // With role_mu_ held: the holder gives the role up; a waiting reader that
  // may take it is woken.
  void ReleaseLocked();
  // With role_mu_ held: wakes the reader that asked for the role, else the
  // first one that may take it.
  void NudgeLocked();
  void UnregisterLocked(Waiter* w) {
    if (!w->registered) return;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    if (yield_for_ == w) yield_for_ = nullptr;
    w->registered = false;
  }
  Result<void> SendAll(std::vector<iovec>& iov, const std::vector<bool>& is_header, bool& partial);

  std::unique_ptr<ferrow::Conn> trunk_;  // constant after construction
  std::mutex write_mu_;                  // one writer of frames at a time

  sync::RWLock conn_lock_;
  std::map<ConnID, std::shared_ptr<LogicalConn>> conns_;  // guarded by conn_lock_

  std::mutex err_mu_;
  std::optional<Error> err_;  // guarded by err_mu_; decided once

  // The reading role.
  const int yield_fd_;     // eventfd: asks the holder to step aside
  const bool can_share_;   // the trunk can be polled: logical readers read it
  std::mutex role_mu_;
  std::condition_variable bg_cv_;     // the reader thread's wait
  std::condition_variable close_cv_;  // the role was given up after closing
  bool unblocked_ = false;            // guarded by role_mu_
  bool role_held_ = false;            // guarded by role_mu_
  LogicalConn* holder_ = nullptr;     // guarded by role_mu_; null: the reader thread
  bool yield_asked_ = false;          // guarded by role_mu_
  Waiter* yield_for_ = nullptr;       // guarded by role_mu_: who asked
  std::vector<Waiter*> waiters_;      // guarded by role_mu_
  uint64_t activity_ = 0;             // guarded by role_mu_: takes by logical readers
  std::atomic<bool> closed_{false};
  static constexpr auto kGrace = std::chrono::milliseconds(2);
  static constexpr auto kMaxGrace = std::chrono::milliseconds(16);

  std::mutex join_mu_;
  bool trunk_closed_ = false;  // guarded by join_mu_
  std::atomic<std::thread::id> reader_id_{};
  std::jthread reader_;

  // The frame parser; used by the role's holder only.
  std::unique_ptr<char[]> rbuf_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  size_t rpos_ = 0;
  size_t rlen_ = 0;
  char hdr_[kHeaderSize];
  size_t hdr_have_ = 0;
  bool in_payload_ = false;  // hdr_ holds the current frame's header
  Frame cur_;                // the payload being received
  static constexpr size_t kReadBuffer = 64 * 1024;
};

// A handle given out for a logical connection.
class ConnHandle : public ferrow::Conn {
 public:
  explicit ConnHandle(std::shared_ptr<LogicalConn> c) : c_(std::move(c)) {}
  ~ConnHandle() override { Close(); }

  Result<size_t> Read(void* buf, size_t n) override {
    LogicalConn& c = *c_;
    if (auto m = c.mux.lock()) HB_CHECK(m->Await(c, -1, -1));
    std::unique_lock l(c.mu);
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
    return got;
  }

  Result<bool> WaitReadable(int wake_fd, int done_fd) override {
    auto m = c_->mux.lock();
    if (!m) return true;
    return m->Await(*c_, wake_fd, done_fd);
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

  void ShutdownRead() override { c_->End(&LogicalConn::read_shut); }
  void Shutdown() override { Close(); }
  void Close() override {
    if (!c_) return;
    if (auto m = c_->mux.lock()) {
      m->CloseConn(c_);
    } else {
      c_->End(&LogicalConn::closed);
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
      int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (efd < 0) return Fail(faultset::Wrap(Error::Errno(errno), "eventfd"));
      c = std::make_shared<LogicalConn>(id, weak_from_this(), efd);
      conns_.emplace(id, c);
      if (closed_) c->End(&LogicalConn::mux_done);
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
  c->End(&LogicalConn::closed);
}

void MuxImpl::NudgeLocked() {
  Waiter* next = yield_for_;
  if (!next) {
    for (Waiter* w : waiters_) {
      if (!w->passive) {
        next = w;
        break;
      }
    }
  }
  if (next) next->conn->Wake();
}

void MuxImpl::ReleaseLocked() {
  role_held_ = false;
  holder_ = nullptr;
  if (yield_asked_) {
    uint64_t n;
    (void)!::read(yield_fd_, &n, sizeof n);
    yield_asked_ = false;
  }
  NudgeLocked();
  yield_for_ = nullptr;
  if (closed_) close_cv_.notify_all();
}

Result<bool> MuxImpl::Await(LogicalConn& c, int fd1, int fd2) {
  Waiter w{&c};
  // Leaves the list of waiting readers on every way out.
  struct Leave {
    MuxImpl* m;
    Waiter* w;
    ~Leave() {
      std::lock_guard l(m->role_mu_);
      m->UnregisterLocked(w);
    }
  } leave{this, &w};
  while (true) {
    {
      std::lock_guard l(c.mu);
      if (c.HasInputLocked()) return true;
    }
    bool take = false;
    {
      std::lock_guard l(role_mu_);
      if (can_share_ && unblocked_ && !closed_ && !role_held_ && !w.passive) {
        UnregisterLocked(&w);
        role_held_ = true;
        holder_ = &c;
        ++activity_;
        take = true;
      } else {
        if (!w.registered) {
          waiters_.push_back(&w);
          w.registered = true;
        }
        if (can_share_ && unblocked_ && role_held_ && holder_ != &c && !w.passive && !yield_asked_) {
          yield_asked_ = true;
          yield_for_ = &w;
          uint64_t one = 1;
          (void)!::write(yield_fd_, &one, sizeof one);
        }
      }
    }
    if (take) {
      PumpEnd end = Pump(&c, fd1, fd2);
      {
        std::lock_guard l(role_mu_);
        ReleaseLocked();
      }
      if (end == PumpEnd::kWoken) return false;
      if (end == PumpEnd::kYield) w.passive = true;
      continue;
    }
    // Sleep until bytes come, the role is free for us, or fd1/fd2.
    {
      std::lock_guard l(c.mu);
      if (c.HasInputLocked()) return true;
      ++c.sleepers;
    }
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {c.ready, POLLIN, 0};
    if (fd1 >= 0) p[n++] = {fd1, POLLIN, 0};
    if (fd2 >= 0) p[n++] = {fd2, POLLIN, 0};
    int r;
    do {
      r = ::poll(p, n, -1);
    } while (r < 0 && errno == EINTR);
    int poll_errno = errno;
    {
      std::lock_guard l(c.mu);
      --c.sleepers;
    }
    if (r < 0) return Fail(faultset::Wrap(Error::Errno(poll_errno), "poll"));
    if (p[0].revents) c.Drain();
    bool woken = false;
    for (nfds_t i = 1; i < n; ++i) woken |= p[i].revents != 0;
    if (woken) {
      std::lock_guard l(c.mu);
      return c.HasInputLocked();
    }
  }
}

PumpEnd MuxImpl::Pump(LogicalConn* self, int fd1, int fd2) {
  const int tfd = trunk_->Fd();
  if (tfd < 0) {
    // The reader thread over a trunk without a descriptor: blocking reads.
    while (!closed_) {
      if (Error e = ReadTrunk(nullptr)) Finish(std::move(e));
    }
    return PumpEnd::kEnded;
  }
  while (true) {
    if (self) {
      std::lock_guard l(self->mu);
      if (self->HasInputLocked()) return PumpEnd::kInput;
    } else if (closed_) {
      return PumpEnd::kEnded;
    }
    pollfd p[5];
    nfds_t n = 0;
    p[n++] = {tfd, POLLIN, 0};
    p[n++] = {yield_fd_, POLLIN, 0};
    if (self) p[n++] = {self->ready, POLLIN, 0};
    nfds_t extra = n;
    if (fd1 >= 0) p[n++] = {fd1, POLLIN, 0};
    if (fd2 >= 0) p[n++] = {fd2, POLLIN, 0};
    int r = ::poll(p, n, -1);
    if (r < 0) {
      if (errno != EINTR) Finish(faultset::Wrap(Error::Errno(errno), "poll"));
      continue;
    }
    if (self && p[2].revents) self->Drain();
    if (p[0].revents) {
      if (Error e = ReadTrunk(self)) Finish(std::move(e));
    }
    if (self) {
      std::lock_guard l(self->mu);
      if (self->HasInputLocked()) return PumpEnd::kInput;
    } else if (closed_) {
      return PumpEnd::kEnded;
    }
    if (p[1].revents) return PumpEnd::kYield;
    for (nfds_t i = extra; i < n; ++i) {
      if (p[i].revents) return PumpEnd::kWoken;
    }
  }
}

Error MuxImpl::ReadTrunk(LogicalConn* self) {
  // A failure before the first byte of a header or payload, or any failure
  // once we closed the trunk ourselves, is end-of-stream.
  auto classify = [&](Error e) -> Error {
    bool none = in_payload_ ? cur_.off == 0 : hdr_have_ == 0;
    if (closed_) return ferrow::ErrEOF();
    if (none && (faultset::Is(e, ferrow::ErrEOF()) || faultset::Is(ferrow::FilterCloseErr(e), ferrow::ErrClosed()) ||
                 faultset::Is(e, ferrow::ErrServerClosed()))) {
      return ferrow::ErrEOF();
    }
    if (faultset::Is(e, ferrow::ErrEOF())) e = ferrow::ErrUnexpectedEOF();
    return faultset::Wrap(std::move(e), in_payload_ ? "failed to read payload from trunk" : "failed to read header from trunk");
  };
  // A large remainder of a payload goes straight into it.
  const bool direct = in_payload_ && cur_.len - cur_.off >= kReadBuffer;
  char* dst = direct ? cur_.data.get() + cur_.off : rbuf_.get();
  size_t cap = direct ? cur_.len - cur_.off : kReadBuffer;
  size_t got;
  if (int fd = trunk_->Fd(); fd >= 0) {
    ssize_t r;
    do {
      r = ::recv(fd, dst, cap, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error();
      return classify(faultset::Wrap(Error::Errno(errno), "read"));
    }
    got = static_cast<size_t>(r);
  } else {
    auto r = trunk_->Read(dst, cap);
    if (!r) return classify(r.error());
    got = *r;
  }
  if (got == 0) return classify(ferrow::ErrEOF());
  if (direct) {
    cur_.off += got;
    if (cur_.off < cur_.len) return Error();
    in_payload_ = false;
    Frame f = std::move(cur_);
    f.off = 0;
    return Deliver(GetU32(hdr_), std::move(f), self);
  }
  rpos_ = 0;
  rlen_ = got;
  return Parse(self);
}

Error MuxImpl::Parse(LogicalConn* self) {
  while (rpos_ < rlen_) {
    if (!in_payload_) {
      size_t k = std::min(kHeaderSize - hdr_have_, rlen_ - rpos_);
      std::memcpy(hdr_ + hdr_have_, rbuf_.get() + rpos_, k);
      hdr_have_ += k;
      rpos_ += k;
      if (hdr_have_ < kHeaderSize) break;
      hdr_have_ = 0;
      ConnID id = GetU32(hdr_);
      uint32_t len = GetU32(hdr_ + 4);
      if (len > kMaxPayload) return faultset::Errorf("conn {}: frame payload {} bytes, maximum is {}", id, len, kMaxPayload);
      if (len == 0) continue;  // an empty frame carries no bytes of the stream
      cur_.data = std::make_unique_for_overwrite<char[]>(len);
      cur_.len = len;
      cur_.off = 0;
      in_payload_ = true;
    }
    size_t k = std::min(cur_.len - cur_.off, rlen_ - rpos_);
    std::memcpy(cur_.data.get() + cur_.off, rbuf_.get() + rpos_, k);
    cur_.off += k;
    rpos_ += k;
    if (cur_.off < cur_.len) break;
    in_payload_ = false;
    Frame f = std::move(cur_);
    f.off = 0;
    if (Error e = Deliver(GetU32(hdr_), std::move(f), self)) return e;
  }
  return Error();
}

Error MuxImpl::Deliver(ConnID id, Frame f, LogicalConn* self) {
  std::shared_ptr<LogicalConn> c;
  {
    std::shared_lock l(conn_lock_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return Error();  // not open here: dropped
    c = it->second;
  }
  bool wake;
  {
    std::lock_guard l(c->mu);
    if (c->closed) return Error();
    if (c->queue.size() >= kQueueLength) return faultset::Errorf("failed to queue payload for reading");
    c->queue.push_back(std::move(f));
    // Only sleeping readers are woken: the holder (`self`) sees its own
    // bytes when its read of the trunk returns.
    wake = c->sleepers > 0;
  }
  if (wake) c->Wake();
  return Error();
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

void MuxImpl::ReadLoop() {
  reader_id_ = std::this_thread::get_id();
  std::unique_lock l(role_mu_);
  bg_cv_.wait(l, [&] { return unblocked_ || closed_; });
  uint64_t seen = activity_;
  bool stepped_aside = false;
  // Logical readers read for themselves: look again after a while, and
  // after longer and longer whiles as long as they keep doing so (each
  // of their turns reads whatever came for the others meanwhile).
  auto grace = kGrace;
  while (!closed_) {
    if (can_share_ && (role_held_ || activity_ != seen || stepped_aside)) {
      stepped_aside = false;
      seen = activity_;
      bg_cv_.wait_for(l, grace);
      grace = std::min(grace * 2, kMaxGrace);
      continue;
    }
    grace = kGrace;
    role_held_ = true;
    holder_ = nullptr;
    l.unlock();
    PumpEnd end = Pump(nullptr, -1, -1);
    l.lock();
    ReleaseLocked();
    stepped_aside = end == PumpEnd::kYield;
    seen = activity_;
  }
  l.unlock();
  Finish(ferrow::ErrEOF());
}

}  // namespace

std::shared_ptr<Mux> Mux::New(std::unique_ptr<ferrow::Conn> trunk, Options opts) {
  // Without it only the reader thread reads the trunk.
  int yield_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto m = std::make_shared<MuxImpl>(std::move(trunk), yield_fd);
  m->StartReader(opts.blocked_read);
  return m;
}

}  // namespace hullbay::plexa::multiplex
