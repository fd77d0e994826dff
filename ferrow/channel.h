// The ferrow frame layer: a 10-byte header (length, stream id, type, flags;
// big-endian) followed by the payload, at most 4 MiB.
//
// One Channel per connection. Recv is called by the connection's single
// reader; Send by one writer at a time (callers serialise). Payloads are
// received into pooled buffers that go back to the process-wide pool when
// the Buffer is destroyed, so a payload that is decoded and dropped costs no
// allocation in the steady state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "ferrow/conn.h"

namespace hullbay::ferrow {

inline constexpr uint32_t kMaxMessageSize = 4 << 20;
inline constexpr size_t kHeaderSize = 10;

enum MessageType : uint8_t {
  kMessageTypeRequest = 1,
  kMessageTypeResponse = 2,
  kMessageTypeData = 3,
};
// "request", "response", "data", or "unknown".
std::string_view MessageTypeName(uint8_t t);

enum Flags : uint8_t {
  kFlagRemoteClosed = 0x01,
  kFlagRemoteOpen = 0x02,
  kFlagNoData = 0x04,
};

struct MessageHeader {
  uint32_t length = 0;
  uint32_t stream_id = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
};

// A payload buffer from the process-wide pool; returns there when destroyed.
class Buffer {
 public:
  Buffer() = default;
  // Inline: most buffers on a call's path are empty ones moved from.
  ~Buffer() {
    if (s_) Release();
  }
  Buffer(Buffer&& o) noexcept : s_(o.s_), len_(o.len_) {
    o.s_ = nullptr;
    o.len_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      if (s_) Release();
      s_ = o.s_;
      len_ = o.len_;
      o.s_ = nullptr;
      o.len_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A buffer with room for n bytes (size() == n).
  static Buffer Get(size_t n);
  char* data() { return s_ ? s_->data() : nullptr; }
  const char* data() const { return s_ ? s_->data() : nullptr; }
  size_t size() const { return len_; }
  std::string_view view() const { return {data(), len_}; }
  // Hands the buffer back now.
  void Release();

 private:
  std::string* s_ = nullptr;
  size_t len_ = 0;
};

// The status error of a frame over the limit: code 8, "message length %v
// exceed maximum message size of %v". Carries OversizedMessage as a payload.
struct OversizedMessage {
  uint64_t rejected_length = 0;
  uint64_t maximum_length = kMaxMessageSize;
};
Error OversizedMessageErr(uint64_t length);

class Channel {
 public:
  explicit Channel(Conn* conn) : conn_(conn) {}
  Channel(const Channel&) = delete;

  // Reads one frame into *h and *payload. An oversized frame is skipped and
  // returns its status error with *h filled; the channel stays usable. Other
  // errors: ErrEOF() between frames, ErrUnexpectedEOF() inside a header,
  // "failed reading message: %w", "failed to discard after receiving
  // oversized message: %w", or the connection's read error.
  Error Recv(MessageHeader* h, Buffer* payload);

  // Writes one frame (header and payload in one gathered write). Payloads
  // over the limit are refused with OversizedMessageErr and nothing is
  // written.
  Result<void> Send(uint32_t stream_id, uint8_t type, uint8_t flags, std::string_view payload);
  // Whether received bytes wait in the read buffer (a reader that polls the
  // connection must not wait while they do).
  bool HasBuffered() const { return rpos_ < rlen_; }
  // Whether more received bytes are ready now: buffered here, or waiting in
  // the socket (connections with a descriptor). Bytes that reached the socket
  // after a read that emptied it are not seen.
  bool MoreReady() const;
  // Sends one frame whose payload follows kHeaderSize bytes of room at
  // `frame`: the header is written there and the frame leaves in one piece.
  Result<void> SendInPlace(uint32_t stream_id, uint8_t type, uint8_t flags, char* frame, size_t payload_len);
  // The same with the payload given in two pieces (an encoded envelope
  // prefix and the bytes it wraps), so the bytes are not copied.
  Result<void> Send2(uint32_t stream_id, uint8_t type, uint8_t flags, std::string_view prefix,
                     std::string_view payload);

 private:
  // Fills exactly n bytes; ErrEOF when nothing at all could be read and
  // eof_ok, ErrUnexpectedEOF on a partial read.
  Error ReadFull(char* dst, size_t n, bool eof_ok);

  Conn* conn_;
  char rbuf_[4096];
  size_t rpos_ = 0;
  size_t rlen_ = 0;
  bool drained_ = false;  // the last read into rbuf_ took less than it could
};

}  // namespace hullbay::ferrow
