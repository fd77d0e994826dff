// What a ferrow service registers: unary methods and streams, the
// interceptor types, and the conversion of a handler's error into a status.
//
// A unary Method gets the call's context and an Unmarshaler that decodes the
// request into a message of the handler's choice; it returns the response
// message or nullptr (no response: the call fails with "ferrow: marshal
// called with nil"). Generated code (protoc-gen-hullbay) builds these, and
// beside each a DirectUnary: the same method as one plain function from the
// request's bytes to the answer's, which the server calls when no
// interceptor is configured (an interceptor needs the Method form).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/context/context.h"

namespace google::protobuf {
class Message;
class MessageLite;
}

namespace hullbay::ferrow {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Decodes the call's request into m. Errors are status errors of code 13.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<void> operator()(google::protobuf::Message* m) const = 0;
};

using Method = std::function<Result<MessagePtr>(const Context&, const Unmarshaler&)>;

// The server side of a streaming call, for its handler.
class StreamServer {
 public:
  virtual ~StreamServer() = default;
  // The next message from the client; ErrEOF() once the client has ended its
  // side and everything queued was taken; the context's error when the call
  // ends first.
  virtual Result<void> RecvMsg(google::protobuf::Message* m) = 0;
  // Sends one message (nullptr: a data frame without data). "ferrow: closed"
  // once the connection has ended.
  virtual Result<void> SendMsg(const google::protobuf::Message* m) = 0;
  virtual const Context& context() const = 0;
};

using StreamHandler = std::function<Result<MessagePtr>(const Context&, StreamServer&)>;

struct Stream {
  StreamHandler handler;
  bool streaming_client = false;
  bool streaming_server = false;
};

// A unary method's direct form: decodes `request`, runs the handler and
// appends the encoded answer to *answer, with no type-erased layer and no
// answer on the heap (ServeUnary below does the work). It answers exactly
// as the method's Method form does: the handler's error, or the status
// errors of code 13 for a request that does not decode and an answer that
// does not encode.
struct DirectUnary {
  Result<void> (*call)(void* impl, const Context& ctx, std::string_view request, std::string* answer) = nullptr;
  std::shared_ptr<void> impl;  // the service implementation the call is given
};

struct ServiceDesc {
  std::map<std::string, Method, std::less<>> methods;
  std::map<std::string, Stream, std::less<>> streams;
  // Optional direct forms of unary methods, by the names used in `methods`
  // (a name missing there is ignored).
  std::map<std::string, DirectUnary, std::less<>> direct;
};

struct UnaryServerInfo {
  std::string_view full_method;
};
struct StreamServerInfo {
  std::string_view full_method;
  bool streaming_client = false;
  bool streaming_server = false;
};

using UnaryServerInterceptor =
    std::function<Result<MessagePtr>(const Context&, const Unmarshaler&, const UnaryServerInfo&, const Method&)>;

// The status error of a request whose payload does not decode (code 13,
// "ferrow: error unmarshalling payload: ...").
Error UnmarshalPayloadError();
// The status error of an answer that does not encode (code 13,
// "ferrow: error marshaling payload: failed to marshal <type>").
Error MarshalPayloadError(const google::protobuf::Message& m);
// Appends m's encoding to *out: AppendToString's checks, then the bytes
// written straight into the string's new room (not zeroed first). False,
// with *out unchanged, when m cannot be encoded.
bool AppendEncoded(const google::protobuf::MessageLite& m, std::string* out);

namespace detail {
// The request message of type Req a thread decodes small requests into,
// kept from call to call so that its fields keep their room: a steady stream
// of calls then allocates nothing to decode. A nested call on the same
// thread (busy) decodes into a message of its own.
template <typename Req>
struct RequestSlot {
  Req msg;
  bool busy = false;
};
// Requests up to this size are decoded into the thread's slot, so that what
// the slot keeps stays small.
inline constexpr size_t kReusedRequestBytes = 4096;
}  // namespace detail

// The body of a DirectUnary made by generated code: decodes the request
// into a Req, calls handler(req) (which returns Result<Resp>), and appends
// the encoded Resp to *answer.
template <typename Req, typename Handler>
Result<void> ServeUnary(std::string_view request, std::string* answer, Handler&& handler) {
  // Made at a thread's first call of the method: every thread's block of
  // thread-local storage holds only the pointer (a process links many
  // methods, and each new thread's block is zeroed in full).
  thread_local std::unique_ptr<detail::RequestSlot<Req>> slot;
  std::optional<Req> own;
  Req* req;
  bool* busy = nullptr;
  if (request.size() <= detail::kReusedRequestBytes) {
    if (!slot) slot = std::make_unique<detail::RequestSlot<Req>>();
    if (!slot->busy) busy = &slot->busy;
  }
  if (busy) {
    req = &slot->msg;
    *busy = true;
  } else {
    req = &own.emplace();
  }
  struct Free {
    bool* busy;
    ~Free() {
      if (busy) *busy = false;
    }
  } free{busy};
  if (!req->ParseFromArray(request.data(), static_cast<int>(request.size()))) return Fail(UnmarshalPayloadError());
  auto r = handler(static_cast<const Req&>(*req));
  if (!r) return Fail(std::move(r).error());
  if (!AppendEncoded(*r, answer)) return Fail(MarshalPayloadError(*r));
  return Ok();
}

// "/" + service + "/" + method, path-cleaned.
std::string FullMethod(std::string_view service, std::string_view method);

// The status a handler's error is answered with: a status error's own status;
// for an error wrapping one, its code and details with the whole text; else
// the code of ConvertCode and the error's text.
errgrpc::Status StatusFromError(const Error& err);
// The code of an error that carries no status: end-of-file 11; closed pipe,
// unexpected EOF 9; context canceled 1; deadline 4; EEXIST/ENOTEMPTY 6;
// ENOENT 5; EACCES/EPERM 7; otherwise 2.
int32_t ConvertCode(const Error& err);

}  // namespace hullbay::ferrow
