// What a ferrow service registers: unary methods and streams, the
// interceptor types, and the conversion of a handler's error into a status.
//
// A unary Method gets the call's context and an Unmarshaler that decodes the
// request into a message of the handler's choice; it returns the response
// message or nullptr (no response: the call fails with "ferrow: marshal
// called with nil"). Generated code (protoc-gen-hullbay) builds these.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/context/context.h"

namespace google::protobuf {
class Message;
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

struct ServiceDesc {
  std::map<std::string, Method, std::less<>> methods;
  std::map<std::string, Stream, std::less<>> streams;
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
