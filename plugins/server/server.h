// What the daemon's server plug-ins share: the listeners the servers accept on,
// the serve routine, and a small HTTP/1.1 server for the metrics and debug
// endpoints.
//
// Listeners are ours: a local listener creates its unix socket with mode
// 0660 and the configured owner before it starts listening, so nobody can
// connect to a socket with looser rights.
//
// Thread-safety: a listener's Accept runs on one thread; Shutdown may be
// called from any thread and wakes it. HttpServer serves each connection on
// its own thread; Close may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/server/service.h"
#include "faultset/error.h"
#include "ferrow/conn.h"
#include "pkg/context/context.h"
#include "pkg/sys/fd.h"

namespace hullbay::server {

class SocketListener : public ferrow::Listener {
 public:
  ~SocketListener() override;
  // A unix socket at `path`: its directory is created (0770, uid:gid) when
  // missing, a stale file is replaced, the socket gets mode 0660 and owner
  // uid:gid before it listens.
  static Result<std::unique_ptr<SocketListener>> Local(const std::string& path, int64_t uid, int64_t gid);
  // A TCP socket: "host:port" (port 0 picks a free one).
  static Result<std::unique_ptr<SocketListener>> TCP(const std::string& address);

  // A connected descriptor (blocking, close-on-exec), or an error once shut
  // down.
  Result<int> AcceptFd();
  Result<std::unique_ptr<ferrow::Conn>> Accept() override;
  void Shutdown() override;
  std::string Addr() const override { return addr_; }
  int Port() const { return port_; }
  bool IsShutdown() const;

 private:
  SocketListener(sys::UniqueFd fd, sys::UniqueFd wake, std::string addr, std::string path, int port);
  // Makes the wake-up eventfd, then the listener: a failure is an error,
  // never a listener whose Shutdown cannot wake Accept.
  static Result<std::unique_ptr<SocketListener>> Make(sys::UniqueFd fd, std::string addr, std::string path,
                                                      int port);
  // All constant after construction.
  sys::UniqueFd fd_;
  sys::UniqueFd wake_;  // readable once Shutdown was called
  std::string addr_;
  std::string path_;  // unix socket file, removed at destruction
  int port_ = 0;
};

// The error of accepting on a listener that was shut down.
const Error& ErrListenerClosed();

// Runs `serve` on its own thread. When it returns an error other than a
// closed listener or server, the process ends with the fatal log
// "serve failure".
void Serve(const Context& ctx, const std::string& address, std::function<Result<void>()> serve);

// A small HTTP/1.1 server: GET routes, one request per connection. A request
// head larger than kMaxHttpHead is answered 431; one that does not arrive
// within kHttpHeadTimeout is dropped; at most kMaxHttpConns connections are
// served at once.
inline constexpr size_t kMaxHttpHead = 64 * 1024;
inline constexpr std::chrono::seconds kHttpHeadTimeout{300};
inline constexpr int kMaxHttpConns = 128;

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
using HttpHandler = std::function<HttpResponse(const std::string& path, const std::string& query)>;

class HttpServer {
 public:
  // `routes` maps exact paths, or prefixes ending in "/", to handlers.
  explicit HttpServer(std::map<std::string, HttpHandler> routes);
  ~HttpServer();
  // Accepts until Close; returns ErrListenerClosed() then.
  Result<void> Serve(SocketListener& l);
  // Stops accepting, ends every connection being served (also those still
  // waiting for their request head) and waits for their threads.
  void Close();
  // The connections being served now.
  int Serving() const;

 private:
  void Handle(int fd);
  std::map<std::string, HttpHandler> routes_;  // constant after construction
  mutable std::mutex mu_;
  SocketListener* listener_ = nullptr;
  std::condition_variable cv_;
  std::set<int> conns_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace hullbay::server
