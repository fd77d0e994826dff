// The pieces every generated service stub is made of, for the gRPC side of
// the API and its in-process twin: call options, the service descriptor and
// its handlers, the server's interceptor chain, raw and typed streams, and
// the client connection that stubs call through.
//
// No gRPC header is included here: generated service headers include this
// file and stay light. The gRPC server and channel live in server.h and
// client.h (their .cc files are the only users of gRPC headers).
//
// Streams end with ferrow::ErrEOF() on every transport, so callers test one
// sentinel whatever lies behind a client interface.
//
// Thread-safety: descriptors are immutable; a stream is used by one sending
// and one receiving thread at a time; connections serve any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class ClientContext;
}

namespace hullbay::grpcstub {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// "EOF": the end of a stream (the same value as ferrow::ErrEOF()).
const Error& ErrEOF();

// A call option changes the gRPC client context of one call; options reach
// the connection unchanged and in order.
using CallOption = std::function<void(grpc::ClientContext*)>;
using CallOptions = std::vector<CallOption>;

// ---- Server side ----------------------------------------------------------

struct UnaryServerInfo {
  const void* server = nullptr;  // the implementation
  std::string_view full_method;  // "/hullbay.services.diff.v1.Diff/Apply"
};
using UnaryHandler = std::function<Result<MessagePtr>(const Context&, const google::protobuf::Message&)>;
using UnaryServerInterceptor = std::function<Result<MessagePtr>(
    const Context&, const google::protobuf::Message&, const UnaryServerInfo&, const UnaryHandler&)>;

// The server side of one streaming call, as the transport gives it.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const Context& context() const = 0;
  virtual Result<void> SendMsg(const google::protobuf::Message& m) = 0;
  // The next client message; ErrEOF() once the client closed its side.
  virtual Result<void> RecvMsg(google::protobuf::Message* m) = 0;
  // Header metadata: Set merges into what the first message sends; Send
  // sends it at once.
  virtual Result<void> SetHeader(const context::MD& md) = 0;
  virtual Result<void> SendHeader(const context::MD& md) = 0;
  virtual void SetTrailer(const context::MD& md) = 0;
  // Ends the call at once, as if the client had cancelled it: a send or
  // receive in progress on another thread fails, and so do later ones. For
  // a daemon component that gives up a stream while a receive of its own is
  // still waiting. Safe from any thread; wrappers forward it.
  virtual void Cancel() {}
};

struct StreamServerInfo {
  std::string_view full_method;
  bool client_streams = false;
  bool server_streams = false;
};
using StreamHandler = std::function<Result<void>(ServerStream&)>;
using StreamServerInterceptor =
    std::function<Result<void>(ServerStream&, const StreamServerInfo&, const StreamHandler&)>;

// Fills a request message from the received bytes.
using Decoder = std::function<Result<void>(google::protobuf::Message*)>;

// Generated per method. `impl` is the registered implementation, `icpt` the
// server's (chained) interceptor or nullptr.
using MethodHandler = Result<MessagePtr> (*)(void* impl, const Context& ctx, const Decoder& dec,
                                             const UnaryServerInterceptor* icpt);
using StreamMethodHandler = Result<void> (*)(void* impl, ServerStream& stream);

struct MethodDesc {
  const char* name;
  MethodHandler handler;
};
struct StreamDesc {
  const char* name;
  StreamMethodHandler handler;
  bool server_streams;
  bool client_streams;
};
// One per service, built once: what a server needs to register it.
struct ServiceDesc {
  const char* service_name;           // "hullbay.services.diff.v1.Diff"
  std::vector<MethodDesc> methods;    // unary methods, in schema order
  std::vector<StreamDesc> streams;    // streaming methods, in schema order
  const char* metadata;               // "services/diff/v1/diff.proto"
};

// Where generated Register<Service>Server functions put a service.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Registering one service name twice is a programming error (abort).
  virtual void RegisterService(const ServiceDesc* desc, std::shared_ptr<void> impl) = 0;
};

// Chains interceptors: the first given runs outermost. Empty gives nullptr.
UnaryServerInterceptor ChainUnary(std::vector<UnaryServerInterceptor> chain);
StreamServerInterceptor ChainStream(std::vector<StreamServerInterceptor> chain);

// The error of a unary method that the implementation left alone: status
// code 12 and "method <name> not implemented".
Error Unimplemented(std::string_view method);

// ---- Client side ----------------------------------------------------------

// The client side of one streaming call.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual const Context& context() const = 0;
  virtual Result<void> SendMsg(const google::protobuf::Message& m) = 0;
  // The next server message; ErrEOF() when the server ended the call with OK,
  // its status error otherwise.
  virtual Result<void> RecvMsg(google::protobuf::Message* m) = 0;
  virtual Result<void> CloseSend() = 0;
  // Waits for the server's header metadata.
  virtual Result<context::MD> Header() = 0;
  // The trailer, once RecvMsg has returned an error.
  virtual context::MD Trailer() = 0;
};

// A client connection: anything that offers the unary invoke and stream
// opening (a gRPC channel, the in-process connection).
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  virtual Result<void> Invoke(const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                              google::protobuf::Message* resp, const CallOptions& opts) = 0;
  virtual Result<std::unique_ptr<ClientStream>> NewStream(const Context& ctx, const StreamDesc& desc,
                                                          std::string_view method, const CallOptions& opts) = 0;
};

// ---- Helpers the generated stubs use ---------------------------------------

// Server-streaming call: opens the stream, sends req, closes the send side.
Result<std::unique_ptr<ClientStream>> OpenServerStream(ClientConn& conn, const Context& ctx,
                                                       const StreamDesc& desc, std::string_view method,
                                                       const google::protobuf::Message& req,
                                                       const CallOptions& opts);

// A unary handler's common part: decode into `req`, then call `call` directly
// or through the interceptor.
Result<MessagePtr> HandleUnary(void* impl, const Context& ctx, const Decoder& dec,
                               const UnaryServerInterceptor* icpt, std::string_view full_method,
                               MessagePtr req, const UnaryHandler& call);

// Typed views over raw streams; generated stream types derive from these.
template <typename Send, typename Recv>
class TypedClientStream {
 public:
  explicit TypedClientStream(std::unique_ptr<ClientStream> s) : s_(std::move(s)) {}
  Result<Recv> Recv_() {
    Recv m;
    HB_CHECK(s_->RecvMsg(&m));
    return m;
  }
  Result<void> Send_(const Send& m) { return s_->SendMsg(m); }
  Result<void> CloseSend() { return s_->CloseSend(); }
  const Context& context() const { return s_->context(); }
  Result<context::MD> Header() { return s_->Header(); }
  context::MD Trailer() { return s_->Trailer(); }
  Result<void> SendMsg(const google::protobuf::Message& m) { return s_->SendMsg(m); }
  Result<void> RecvMsg(google::protobuf::Message* m) { return s_->RecvMsg(m); }
  ClientStream& raw() { return *s_; }

 private:
  std::unique_ptr<ClientStream> s_;
};

template <typename Send, typename Recv>
class TypedServerStream {
 public:
  explicit TypedServerStream(ServerStream& s) : s_(s) {}
  Result<void> Send_(const Send& m) { return s_.SendMsg(m); }
  Result<Recv> Recv_() {
    Recv m;
    HB_CHECK(s_.RecvMsg(&m));
    return m;
  }
  const Context& context() const { return s_.context(); }
  Result<void> SetHeader(const context::MD& md) { return s_.SetHeader(md); }
  Result<void> SendHeader(const context::MD& md) { return s_.SendHeader(md); }
  void SetTrailer(const context::MD& md) { s_.SetTrailer(md); }
  void Cancel() { s_.Cancel(); }
  Result<void> SendMsg(const google::protobuf::Message& m) { return s_.SendMsg(m); }
  Result<void> RecvMsg(google::protobuf::Message* m) { return s_.RecvMsg(m); }
  ServerStream& raw() { return s_; }

 private:
  ServerStream& s_;
};

}  // namespace hullbay::grpcstub
