// Byte streams over message streams, with window flow control.
//
// The receiving side grants windows of kWindowGrant bytes (WindowUpdate
// messages); the sending side sends Data messages of at most
// kDataChunkLimit bytes and never more in total than it was granted.
//
//   SendStream(ctx, reader, stream);              // client import: two tasks
//   auto r = ReceiveStream(ctx, stream);          // the other end, a reader
//   auto w = WriteByteStream(ctx, stream);        // daemon export: a writer
//
// How a byte stream ends:
//   - the sender closes its stream after the last byte: the receiving
//     reader sees a normal end of data;
//   - a sender that stops because of an error first sends one Any holding a
//     google.rpc.Status with that error: the receiving reader fails with it
//     (a plain close cannot tell a whole stream from a cut one);
//   - a stream whose call is cancelled while the receiver's own context is
//     still alive fails the reader with "stream ended before end of data".
//
// The writer of WriteByteStream reads window updates itself, only while it
// waits for window: no receive is outstanding on its stream when it is
// closed, which the daemon's streaming service needs to end the call.
//
// Tasks run on threads of their own. A client that must know when they are
// over (its reader or writer is borrowed by them) puts a Tasks in the
// context it hands to the objects' MarshalAny and waits for it.
//
// Thread-safety: a reader or writer made here serves one thread at a time;
// Tasks may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/streaming/streaming.h"
#include "core/transfer/transfer.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::transferstreaming {

inline constexpr size_t kDataChunkLimit = 32768;
inline constexpr int32_t kWindowGrant = 65536;
// Received payloads that may wait for the reader of ReceiveStream: the
// network keeps moving while the reader is busy with what it took (a file
// write, say). The receiver grants no window while they wait, so what it
// holds stays bounded (a payload is at most the window a sender was given).
inline constexpr size_t kReceiveBufferChunks = 32;

// "%s-%d-%s": the prefix, the nanosecond within the current second and 4
// URL-safe base64 characters of 3 random bytes.
std::string GenerateID(const std::string& prefix);

// The tasks that transfer objects started on a client.
class Tasks {
 public:
  Tasks();
  ~Tasks();
  // Runs fn on a thread of its own.
  void Go(std::function<void()> fn);
  // Until every task started so far has returned.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

Context WithTasks(const Context& ctx, std::shared_ptr<Tasks> tasks);
// Runs fn on a thread of its own, counted by the context's Tasks if any.
void Go(const Context& ctx, std::function<void()> fn);

// Sends everything `reader` yields on `stream` and closes it (after a
// status when the reader fails). Returns at once; the reader must outlive
// the tasks (see Tasks).
void SendStream(const Context& ctx, ioutil::Reader& reader, std::shared_ptr<streaming::Stream> stream);

// The reading end of ReceiveStream.
class ByteStreamReader : public transfer::ReadCloser {
 public:
  // Reads that would wait past `t` fail with the deadline-exceeded kind
  // instead (what arrived before is still read): for a reader that wants
  // only what a well-behaved sender sends at once, like an archive's tail.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;
};

// The bytes that arrive on `stream`. Up to kReceiveBufferChunks payloads
// wait for the reader. One task receives and sends the window updates (a
// few bytes into a socket buffer with room: cheaper than a hand-over to
// another thread per grant). Closing the reader makes the receiving task
// close the stream at its next delivery. When the context ends, the reader
// fails with the context's error and the stream is closed at once, also
// while the task waits for a sender that sends nothing: a stream never
// holds a transfer, or a thread, past its context.
std::shared_ptr<ByteStreamReader> ReceiveStream(const Context& ctx, std::shared_ptr<streaming::Stream> stream);

// A writer over `stream`. Write stops with ErrShortWrite() (and the count
// written) when the context ends, or when the receiver has gone, while it
// waits for window. The end of the context closes the stream, which also
// ends a send that waits for a receiver that reads nothing.
class ByteStreamWriter : public transfer::WriteCloser {
 public:
  // Sends `err` as a status, then closes; a null error just closes.
  virtual Result<void> CloseWithError(const Error& err) = 0;
};
std::unique_ptr<ByteStreamWriter> WriteByteStream(const Context& ctx, std::shared_ptr<streaming::Stream> stream);

// The Any holding google.rpc.Status for err.
anykind::Any StatusAny(const Error& err);

}  // namespace hullbay::transferstreaming
