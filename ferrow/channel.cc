#include "ferrow/channel.h"

#include <sys/ioctl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/errors.h"

namespace hullbay::ferrow {
namespace {

// Keeps up to kPoolBytes of buffers for reuse; big buffers are not kept
// long-term so one large message does not pin memory.
constexpr size_t kPoolBytes = 8 << 20;
constexpr size_t kKeepBelow = 1 << 20;

struct Pool {
  std::mutex mu;
  std::vector<std::string*> free;
  size_t bytes = 0;
};
Pool& pool() {
  static Pool* p = new Pool();  // lives as long as the process
  return *p;
}

// One buffer per thread stays out of the pool: a thread that reads a frame
// and drops it again reuses the same buffer without taking the pool's lock.
struct ThreadSlot {
  std::string* s = nullptr;
  ~ThreadSlot() { delete s; }
};
thread_local ThreadSlot slot;

std::string* Take(size_t n) {
  std::string* s = nullptr;
  if (slot.s && slot.s->capacity() >= n) {
    s = slot.s;
    slot.s = nullptr;
  } else {
    auto& p = pool();
    std::lock_guard l(p.mu);
    if (!p.free.empty()) {
      s = p.free.back();
      p.free.pop_back();
      p.bytes -= s->capacity();
    }
  }
  if (s && s->capacity() < n) {
    delete s;  // too small: dropped, a new one of exactly n bytes is made
    s = nullptr;
  }
  if (!s) s = new std::string();
  s->resize(n);
  return s;
}

void Give(std::string* s) {
  if (s->capacity() <= kKeepBelow) {
    if (!slot.s) {
      slot.s = s;
      return;
    }
    auto& p = pool();
    std::lock_guard l(p.mu);
    if (p.bytes + s->capacity() <= kPoolBytes) {
      p.bytes += s->capacity();
      p.free.push_back(s);
      return;
    }
  }
  delete s;
}

inline uint32_t Be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}
inline void PutBe32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

std::string_view MessageTypeName(uint8_t t) {
  switch (t) {
    case kMessageTypeRequest: return "request";
    case kMessageTypeResponse: return "response";
    case kMessageTypeData: return "data";
    default: return "unknown";
  }
}

bool Channel::MoreReady() const {
  if (HasBuffered()) return true;
  // A read that did not fill the buffer took all the socket held then: ask
  // the socket only when the last read may have left bytes behind.
  if (drained_) return false;
  int fd = conn_->Fd();
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

Buffer Buffer::Get(size_t n) {
  Buffer b;
  b.s_ = Take(n);
  b.len_ = n;
  return b;
}
void Buffer::Release() {
  if (s_) Give(s_);
  s_ = nullptr;
  len_ = 0;
}

Error OversizedMessageErr(uint64_t length) {
  std::string msg = fmt::format("message length {} exceed maximum message size of {}", length, kMaxMessageSize);
  // The text is the status error's own; the status and the lengths are both
  // reachable (errgrpc::FromError, faultset::As<OversizedMessage>).
  Error st = errgrpc::StatusError(errgrpc::kResourceExhausted, msg);
  Error lengths = Error::WithPayload<OversizedMessage>(msg, OversizedMessage{length, kMaxMessageSize});
  return faultset::CollapsedError(st, {lengths});
}

Error Channel::ReadFull(char* dst, size_t n, bool eof_ok) {
  size_t got = 0;
  while (got < n) {
    if (rpos_ < rlen_) {
      size_t k = std::min(n - got, rlen_ - rpos_);
      std::memcpy(dst + got, rbuf_ + rpos_, k);
      rpos_ += k;
      got += k;
      continue;
    }
    Result<size_t> r;
    if (n - got >= sizeof rbuf_) {
      // Large remainder: straight into the destination.
      r = conn_->Read(dst + got, n - got);
      if (r && *r > 0) {
        drained_ = false;
        got += *r;
        continue;
      }
    } else {
      r = conn_->Read(rbuf_, sizeof rbuf_);
      if (r && *r > 0) {
        rpos_ = 0;
        rlen_ = *r;
        drained_ = rlen_ < sizeof rbuf_;
        continue;
      }
    }
    if (!r) return r.error();
    return (got == 0 && eof_ok) ? ErrEOF() : ErrUnexpectedEOF();
  }
  return Error();
}

Error Channel::Recv(MessageHeader* h, Buffer* payload) {
  char hdr_copy[kHeaderSize];
  const char* hdr = hdr_copy;
  if (rpos_ == rlen_) {
    // Nothing buffered: one read, as ReadFull would make it.
    auto r = conn_->Read(rbuf_, sizeof rbuf_);
    if (!r) return r.error();
    if (*r == 0) return ErrEOF();
    rpos_ = 0;
    rlen_ = *r;
    drained_ = rlen_ < sizeof rbuf_;
  }
  if (rlen_ - rpos_ >= kHeaderSize) {
    // The whole header is buffered: read in place.
    hdr = rbuf_ + rpos_;
    rpos_ += kHeaderSize;
  } else if (Error e = ReadFull(hdr_copy, kHeaderSize, true)) {
    return e;
  }
  h->length = Be32(hdr);
  h->stream_id = Be32(hdr + 4);
  h->type = static_cast<uint8_t>(hdr[8]);
  h->flags = static_cast<uint8_t>(hdr[9]);
  if (h->length > kMaxMessageSize) {
    // Skip it in pieces, without holding it in memory.
    char sink[4096];
    size_t left = h->length;
    while (left > 0) {
      size_t k = std::min(left, sizeof sink);
      if (Error e = ReadFull(sink, k, false)) {
        return faultset::Wrap(e, "failed to discard after receiving oversized message");
      }
      left -= k;
    }
    return errgrpc::StatusError(
        errgrpc::kResourceExhausted,
        fmt::format("message length {} exceed maximum message size of {}", h->length, kMaxMessageSize));
  }
  if (h->length == 0) {
    *payload = Buffer();
    return Error();
  }
  Buffer b = Buffer::Get(h->length);
  if (rlen_ - rpos_ >= h->length) {
    // The whole payload is buffered (a small frame, the common case).
    std::memcpy(b.data(), rbuf_ + rpos_, h->length);
    rpos_ += h->length;
  } else if (Error e = ReadFull(b.data(), h->length, false)) {
    return faultset::Wrap(e, "failed reading message");
  }
  *payload = std::move(b);
  return Error();
}

Result<void> Channel::Send(uint32_t stream_id, uint8_t type, uint8_t flags, std::string_view payload) {
  if (payload.size() > kMaxMessageSize) return Fail(OversizedMessageErr(payload.size()));
  char hdr[kHeaderSize];
  PutBe32(hdr, static_cast<uint32_t>(payload.size()));
  PutBe32(hdr + 4, stream_id);
  hdr[8] = static_cast<char>(type);
  hdr[9] = static_cast<char>(flags);
  iovec v[2] = {{hdr, kHeaderSize}, {const_cast<char*>(payload.data()), payload.size()}};
  return conn_->WriteAll(std::span<iovec>(v, payload.empty() ? 1 : 2));
}

Result<void> Channel::SendInPlace(uint32_t stream_id, uint8_t type, uint8_t flags, char* frame,
                                  size_t payload_len) {
  if (payload_len > kMaxMessageSize) return Fail(OversizedMessageErr(payload_len));
  PutBe32(frame, static_cast<uint32_t>(payload_len));
  PutBe32(frame + 4, stream_id);
  frame[8] = static_cast<char>(type);
  frame[9] = static_cast<char>(flags);
  iovec v{frame, kHeaderSize + payload_len};
  return conn_->WriteAll(std::span<iovec>(&v, 1));
}

Result<void> Channel::Send2(uint32_t stream_id, uint8_t type, uint8_t flags, std::string_view prefix,
                           std::string_view payload) {
  size_t total = prefix.size() + payload.size();
  if (total > kMaxMessageSize) return Fail(OversizedMessageErr(total));
  char hdr[kHeaderSize];
  PutBe32(hdr, static_cast<uint32_t>(total));
  PutBe32(hdr + 4, stream_id);
  hdr[8] = static_cast<char>(type);
  hdr[9] = static_cast<char>(flags);
  iovec v[3] = {{hdr, kHeaderSize},
                {const_cast<char*>(prefix.data()), prefix.size()},
                {const_cast<char*>(payload.data()), payload.size()}};
  return conn_->WriteAll(std::span<iovec>(v, 3));
}

}  // namespace hullbay::ferrow
