// Client: drives one ferrow connection from the calling side.
//
//   auto conn = HB_TRY(ferrow::DialUnix("/run/hullbay/s.sock"));
//   auto client = ferrow::Client::New(std::move(conn));
//   StateResponse resp;
//   HB_CHECK(client->Call(ctx, "hullbay.task.v3.Task", "State", &req, &resp));
//   client->Close();
//
// Any number of calls may run at once over the connection; each gets a fresh
// odd stream id. One reader at a time reads frames and hands each to its
// call: the client's receive thread, except that a unary call that is alone
// in flight reads its own answer (it waits on the connection, through
// Conn::WaitReadable, together with the call's context), which spares a
// thread hand-off per call.
// A call that begins alone takes the reading before its request leaves and
// keeps it until its answer comes, so it needs no record in the table of
// calls at all; calls that begin meanwhile get their frames from it.
// Every way in which the connection ends fails the calls in flight, and later
// calls, with ErrClosed() ("ferrow: closed").
//
// Unary calls carry the context's ferrow metadata and its deadline (as
// timeout_nano) and pass through the client's interceptor; streams carry
// neither and pass through no interceptor.
//
// Thread-safety: all methods may be called from any thread. A ClientStream
// is for one sender and one receiver at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "faultset/error.h"
#include "ferrow/channel.h"
#include "ferrow/conn.h"
#include "ferrow/errors.h"
#include "ferrow/request.pb.h"
#include "pkg/context/context.h"

namespace hullbay::ferrow {

using Request = ::ferrow::Request;
using Response = ::ferrow::Response;

struct UnaryClientInfo {
  std::string_view full_method;
};
using Invoker = std::function<Result<void>(const Context&, Request*, Response*)>;
using UnaryClientInterceptor =
    std::function<Result<void>(const Context&, Request*, Response*, const UnaryClientInfo&, const Invoker&)>;

struct StreamDesc {
  bool streaming_client = false;
  bool streaming_server = false;
};

class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // Only for client-streaming methods. nullptr sends an empty message.
  virtual Result<void> SendMsg(const google::protobuf::Message* m) = 0;
  // Ends the client's side (client-streaming methods only).
  virtual Result<void> CloseSend() = 0;
  // Fills m with the next message; ErrEOF() at the end of the stream.
  virtual Result<void> RecvMsg(google::protobuf::Message* m) = 0;
};

class Client;
using ClientOpt = std::function<void(Client&)>;
// Runs once on the receive thread after every call has failed at the end.
ClientOpt WithOnClose(std::function<void()> fn);
// The last one given wins; there is no chaining.
ClientOpt WithUnaryClientInterceptor(UnaryClientInterceptor i);

namespace detail {
struct ClientStreamState;
struct StreamMessage;
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the receive thread. Cannot fail.
  static std::shared_ptr<Client> New(std::unique_ptr<Conn> conn, std::vector<ClientOpt> opts = {});
  ~Client();
  Client(const Client&) = delete;

  // One unary call. req may be nullptr (empty payload).
  Result<void> Call(const Context& ctx, std::string_view service, std::string_view method,
                    const google::protobuf::Message* req, google::protobuf::Message* resp);

  Result<std::unique_ptr<ClientStream>> NewStream(const Context& ctx, const StreamDesc& desc,
                                                  std::string_view service, std::string_view method,
                                                  const google::protobuf::Message* req);

  // Closes the connection; the receive thread then fails every call in
  // flight with "ferrow: closed" and runs the on-close hook. Does not wait.
  void Close();
  // Waits until the on-close hook has run, or the context's end.
  Result<void> UserOnCloseWait(const Context& ctx);

 private:
  friend ClientOpt WithOnClose(std::function<void()> fn);
  friend ClientOpt WithUnaryClientInterceptor(UnaryClientInterceptor i);
  friend class ClientStreamImpl;
  Client(std::unique_ptr<Conn> conn);

  Result<void> Dispatch(const Context& ctx, Request* req, Response* resp);
  // `room`, when given, is kHeaderSize bytes right before the payload, where
  // the frame's header is written.
  // A unary call also counts as wanting its answer until EndUnary. A unary
  // call given `lone` (0 on entry) that begins alone (nobody reads, no other
  // unary call in flight) takes the reading role before its request leaves
  // and has no record at all: the result is then null and *lone its stream
  // id, for LoneWait.
  Result<std::shared_ptr<detail::ClientStreamState>> CreateStream(uint8_t flags, std::string_view payload,
                                                                  size_t queue, char* room = nullptr,
                                                                  bool unary = false, uint32_t* lone = nullptr);
  // Removes a unary call's record (kept for the next call when nobody else
  // holds it) and counts it as answered.
  void EndUnary(uint32_t id);
  // The same with mu_ held, by a caller that holds `held` references to the
  // record.
  void EndUnaryLocked(uint32_t id, long held);
  Result<void> SendData(uint32_t id, uint8_t flags, std::string_view payload);
  // Sends a unary call's encoded Request (after kHeaderSize bytes of room
  // in *framed) and waits for its Response frame.
  Result<Buffer> RoundTrip(const Context& ctx, std::string* framed);
  void RemoveStream(uint32_t id);
  void RemoveStreamLocked(uint32_t id);
  void ReceiveLoop();
  // Reads one frame and hands it to its stream. Only the holder of the
  // reading role calls it. A null result with *woken set means the wait was
  // interrupted (by `wake_fd` or `done_fd`) before a frame arrived.
  // A frame for stream `mine` (0: none) is handed back in *own instead of
  // queued.
  Error ReadOne(int wake_fd, int done_fd, bool* woken, uint32_t mine, detail::StreamMessage* own);
  // The wait of a unary call that began alone (see CreateStream): it keeps
  // the reading role until its answer is read, so its answer can only come
  // to itself, and frames of other calls that arrive meanwhile go to theirs.
  Result<Buffer> LoneWait(const Context& ctx, uint32_t id);
  // With mu_ held: the lone call gives the reading role up and is over.
  void EndLoneLocked();
  // Hands a frame to its stream. A frame for a stream that has ended is
  // dropped; one for a stream that was never opened is the peer's protocol
  // violation, returned (the connection then ends).
  Error Deliver(MessageHeader h, Buffer b, Error frame_err);
  // With mu_ held: gives the reading role to a waiting caller, or back to the
  // receive thread.
  void PassRoleLocked();
  // Waits for the next frame of a stream; a unary caller (may_read) reads
  // the connection itself when nobody else is reading. With `ended` given,
  // a unary call that read its own answer is ended on the way out (*ended
  // is then set).
  Result<detail::StreamMessage> WaitFrame(detail::ClientStreamState& s, const Context& ctx, bool may_read,
                                          bool* ended);

  std::unique_ptr<Conn> conn_;
  Channel channel_;
  std::mutex send_mu_;
  uint32_t next_stream_id_ = 1;  // guarded by mu_
  bool ids_wrapped_ = false;      // guarded by mu_: next_stream_id_ went past 2^32
  Context ctx_;
  context::CancelFunc cancel_;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  std::function<void()> user_close_;
  std::mutex close_wait_mu_;
  std::condition_variable close_wait_cv_;
  bool user_closed_ = false;

  // Reading the connection: one holder of the reading role at a time. A
  // unary call alone in flight reads its own answer (and delivers whatever
  // else arrives meanwhile); with several in flight, with streams only, and
  // while idle, the receive thread reads.
  std::mutex mu_;  // guards everything below and every stream's queue
  std::unordered_map<uint32_t, std::shared_ptr<detail::ClientStreamState>> streams_;
  bool reading_ = false;     // someone holds the reading role
  bool rt_reading_ = false;  // ... and it is the receive thread
  int wanting_ = 0;          // unary calls waiting for their answer
  std::vector<detail::ClientStreamState*> candidates_;  // those blocked, able to read
  bool dead_ = false;        // reading failed for good
  uint64_t calls_begun_ = 0;  // unary calls begun so far
  bool rt_parked_ = false;    // the receive thread waits to be woken
  // A finished unary call's record with its table entry, for the next one.
  decltype(streams_)::node_type spare_;
  Error loop_err_;
  std::condition_variable rt_cv_;
  int wake_fd_ = -1;  // eventfd: asks the receive thread to give the role up
  bool can_poll_ = false;
  UnaryClientInterceptor interceptor_;  // none: calls go the direct way
};

}  // namespace hullbay::ferrow
