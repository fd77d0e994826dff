// Server: accepts ferrow connections on listeners and serves the services
// registered with it.
//
//   auto srv = HB_TRY(ferrow::Server::New({ferrow::WithServerHandshaker(ferrow::RequireSameUser())}));
//   RegisterFERROWTaskService(*srv, impl);            // generated
//   auto l = HB_TRY(ferrow::ListenUnix(path));
//   std::thread t([&] { (void)srv->Serve(ctx, std::move(l)); });
//   ...
//   (void)srv->Shutdown(ctx);                          // waits for answers in flight
//
// Each connection has one reader at a time. A unary call runs on the thread
// that read its request, which then goes on reading; should the call last
// past a tick (about a millisecond), the reading moves to a worker of a
// shared elastic pool so the connection's other calls are not held up. When
// more frames already wait, the reader keeps reading and the call goes to a
// worker; streaming calls always run on workers.
// Every call writes its own answer (frames are written whole, under the
// connection's send lock). Without an interceptor, a unary method registered
// by generated code runs in its direct form (see DirectUnary): request
// decoded, handler called and answer encoded in one plain call. A connection is idle when no call is in
// flight. Shutdown stops accepting, ends idle connections, and returns once
// every connection has ended: a request read while a connection was being
// shut down is still answered first. Close asks every connection to end as
// soon as it is idle and returns at once.
//
// Thread-safety: register services before Serve; Serve, Shutdown and Close
// may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "faultset/error.h"
#include "ferrow/conn.h"
#include "ferrow/handshake.h"
#include "ferrow/services.h"
#include "pkg/context/context.h"

namespace hullbay::ferrow {

struct ServerConfig {
  Handshaker handshaker;
  UnaryServerInterceptor interceptor;  // none: methods are called directly
};
using ServerOpt = std::function<Result<void>(ServerConfig&)>;
// "only one handshaker allowed per server" when given twice.
ServerOpt WithServerHandshaker(Handshaker h);
// "only one unchained interceptor allowed per server" when given twice.
ServerOpt WithUnaryServerInterceptor(UnaryServerInterceptor i);

namespace detail {
class ServerConn;
struct ServiceEntry;
// Lets the tables of services and methods be searched by a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(std::vector<ServerOpt> opts = {});
  ~Server();
  Server(const Server&) = delete;

  // Registration aborts on a name registered twice ("duplicate service %v
  // registered").
  void Register(const std::string& name, std::map<std::string, Method, std::less<>> methods);
  void RegisterService(const std::string& name, ServiceDesc desc);

  // Serves the listener until it fails or the server is closed
  // (ErrServerClosed()). The listener is released when Serve returns.
  Result<void> Serve(const Context& ctx, std::unique_ptr<Listener> l);
  Result<void> Shutdown(const Context& ctx);
  Result<void> Close();

 private:
  friend class detail::ServerConn;
  Server() = default;
  void RemoveConn(const std::shared_ptr<detail::ServerConn>& c);
  void NotifyIdle();

  ServerConfig config_;
  std::unordered_map<std::string, std::unique_ptr<detail::ServiceEntry>, detail::StringHash, std::equal_to<>>
      services_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Listener*> listeners_;
  std::set<std::shared_ptr<detail::ServerConn>> conns_;
  bool done_ = false;
  std::atomic<bool> closing_{false};  // a Shutdown waits for idle connections
};

}  // namespace hullbay::ferrow
