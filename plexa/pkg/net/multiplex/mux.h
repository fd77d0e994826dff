// Mux: several logical connections over one stream connection (the trunk).
//
// The engine and a plug-in process share one unix stream connection and
// both call and serve over it: the engine's ferrow client uses ConnID 1 (the
// plug-in service) and its ferrow server ConnID 2 (the runtime service). On
// the trunk every write becomes frames of
//
//   ConnID (4 bytes, big-endian) | payload length (4 bytes, big-endian) | payload
//
// of at most kMaxPayload bytes, which is exactly one whole ferrow frame, so a
// ferrow message of the largest size is never split. Frames of one write are
// never interleaved with frames of another. There is no frame that opens or
// closes a logical connection: frames for a ConnID this end has not opened
// are dropped.
//
// A logical connection is a byte stream (ferrow::Conn): a read takes the next
// received bytes in order, however the peer's writes were cut into frames.
// Its descriptor (Fd()) is an eventfd on which its readers sleep, not a
// socket: WaitReadable, not a poll of it, tells whether a read would block.
//
// Reading the trunk: a reader of a logical connection that would block
// reads the trunk itself when nobody else does, handing the frames of other
// connections to their queues, so that its own bytes reach it without a
// thread hand-off; a reader of another connection that finds the trunk taken
// asks the holder to step aside. The multiplexer's reader thread reads the
// trunk only while no logical connection's reader has done so for a short
// while. Per-connection queues hold kQueueLength frames; frames are never
// held back for a consumer, so a connection that lets its queue fill up
// closes the whole multiplexer. The first failure (or end-of-stream) is
// recorded as the multiplexer's error, returned by reads of every logical
// connection once the multiplexer is closed. A reader blocked in a logical
// connection keeps the multiplexer alive: close it.
//
//   auto mux = multiplex::Mux::New(std::move(trunk), {.blocked_read = true});
//   auto plugin = ferrow::Client::New(HB_TRY(mux->Dial(multiplex::kPluginServiceConn)));
//   srv->Serve(ctx, HB_TRY(mux->Listen(multiplex::kRuntimeServiceConn)));
//   mux->Unblock();
//   ...
//   mux->Close();
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "faultset/error.h"
#include "ferrow/conn.h"

namespace hullbay::plexa::multiplex {

using ConnID = uint32_t;

// The logical connections of the plexa protocol.
inline constexpr ConnID kPluginServiceConn = 1;
inline constexpr ConnID kRuntimeServiceConn = 2;

// The largest payload of one frame: 4 MiB of ferrow payload plus ferrow's
// 10-byte frame header.
inline constexpr uint32_t kMaxPayload = 4 * 1024 * 1024 + 10;
inline constexpr size_t kHeaderSize = 8;
// Frames a logical connection may hold unread.
inline constexpr size_t kQueueLength = 256;

struct Options {
  // Hold reading back until Unblock (so that every logical connection can be
  // opened before the first frame is taken).
  bool blocked_read = false;
};

class Mux {
 public:
  virtual ~Mux() = default;

  // Makes a multiplexer over `trunk` with its reader running.
  static std::shared_ptr<Mux> New(std::unique_ptr<ferrow::Conn> trunk, Options opts = {});

  // Closes every logical connection and the trunk. Idempotent; always
  // succeeds. Unless called from the reader thread itself, it also ends and
  // joins the reader (also when reading was never released).
  virtual void Close() = 0;
  // The logical connection `id`, made if needed, as a connection its holder
  // owns: closing it closes the logical connection. "ConnID %d is reserved"
  // for 0.
  virtual Result<std::unique_ptr<ferrow::Conn>> Open(ConnID id) = 0;
  // A dial function for `id` (for a ferrow client on the plug-in side).
  virtual std::function<Result<std::unique_ptr<ferrow::Conn>>()> Dialer(ConnID id) = 0;
  // Opens `id` and returns a listener that hands it out once.
  virtual Result<std::unique_ptr<ferrow::Listener>> Listen(ConnID id) = 0;
  // The underlying connection (for its descriptor); owned by the multiplexer.
  virtual ferrow::Conn* Trunk() = 0;
  // Releases reading; later calls do nothing.
  virtual void Unblock() = 0;
  // The multiplexer's error: the first failure recorded, or ferrow::ErrEOF()
  // when nothing failed. Asking decides end-of-stream if nothing was
  // recorded yet.
  virtual Error Err() = 0;
};

}  // namespace hullbay::plexa::multiplex
