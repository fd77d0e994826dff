// streaming: named message streams between a client and the daemon.
//
// A Stream carries Any values both ways. A client opens one with a
// StreamCreator (core/streaming/proxy) under an identifier; the daemon's
// stream manager keeps it by namespace and identifier, and daemon components
// find it again with a StreamGetter. Transfer objects whose data or
// callbacks cross the wire implement StreamMarshaler on the client side
// (create the streams, start their tasks, answer the API message naming
// them) and StreamUnmarshaler on the daemon side (decode the message, look
// the streams up).
//
//   auto s = HB_TRY(creator->Create(ctx, transferstreaming::GenerateID("progress")));
//   HB_CHECK(s->Send(HB_TRY(anykind::MarshalAny(msg))));
//   auto next = s->Recv();   // ErrEOF() once the peer closed its side
//
// Thread-safety: a Stream takes sends from any number of threads (they are
// serialised) and receives from one thread at a time; Close may be called
// from any thread, more than once. A daemon-side stream has at most one
// reader: of the handles a getter gives out, the first to claim it or to
// receive is the reader until it is closed; the others' claims and
// receives fail with the failed-precondition kind, naming the stream.
// Creators and getters serve any thread.
#pragma once

#include <memory>
#include <string>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::streaming {

// "EOF": the peer closed its sending side (the same value as the transports'
// end of stream, so callers test one sentinel whatever carries the stream).
const Error& ErrEOF();
// True for the end of a stream: ErrEOF() anywhere in the chain.
bool IsEOF(const Error& err);

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> Send(const anykind::Any& a) = 0;
  virtual Result<anykind::Any> Recv() = 0;
  virtual Result<void> Close() = 0;
  // Makes this handle the stream's one reader before its first Recv, so that
  // a second taker fails at once, with a clear error, instead of at its
  // first receive. Streams with a single user take every receive.
  virtual Result<void> ClaimReceive() { return Ok(); }
};

class StreamGetter {
 public:
  virtual ~StreamGetter() = default;
  virtual Result<std::shared_ptr<Stream>> Get(const Context& ctx, const std::string& id) = 0;
};

class StreamCreator {
 public:
  virtual ~StreamCreator() = default;
  virtual Result<std::shared_ptr<Stream>> Create(const Context& ctx, const std::string& id) = 0;
};

class StreamManager : public StreamGetter {
 public:
  // Keeps `s` under the context's namespace (and lease, when it carries
  // one). Already exists when the namespace holds the identifier.
  virtual Result<void> Register(const Context& ctx, const std::string& id, std::shared_ptr<Stream> s) = 0;
  // Forgets the stream registered under the identifier in the context's
  // namespace when it is `s` (the call behind it has ended); nothing is
  // closed and nothing else is touched.
  virtual void Unregister(const Context& ctx, const std::string& id, const Stream* s) = 0;
};

// Client side of a transfer object: opens the streams it needs through the
// creator, starts the tasks that serve them and answers its API message.
class StreamMarshaler {
 public:
  virtual ~StreamMarshaler() = default;
  virtual Result<anykind::Any> MarshalAny(const Context& ctx, StreamCreator& sc) = 0;
};

// Daemon side of a transfer object: fills a fresh object from its API
// message, looking up the streams it names.
class StreamUnmarshaler {
 public:
  virtual ~StreamUnmarshaler() = default;
  virtual Result<void> UnmarshalAny(const Context& ctx, StreamGetter& sg, const anykind::Any& a) = 0;
};

}  // namespace hullbay::streaming
