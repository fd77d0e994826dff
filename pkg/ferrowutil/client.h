// Client: a ferrow client to the daemon that connects on first use and is
// replaced when a call finds its connection closed.
//
// Thread-safety: every method may be called from any thread. mu_ is held
// only while the current client is read, replaced (including the connect of
// the replacement) or closed, never during a call, so calls share one
// connection in parallel.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "faultset/error.h"
#include "ferrow/client.h"

namespace hullbay::services::events::ferrow::v1 {
class FERROWEventsService;
}  // namespace hullbay::services::events::ferrow::v1

namespace hullbay::ferrowutil {

using Connector = std::function<Result<std::shared_ptr<ferrow::Client>>()>;

class Client {
 public:
  explicit Client(Connector connector) : connector_(std::move(connector)) {}
  ~Client();

  // The current ferrow client, connecting first when there is none (also
  // after Close).
  Result<std::shared_ptr<ferrow::Client>> Current();
  // A ferrow events client on the current connection.
  Result<std::unique_ptr<services::events::ferrow::v1::FERROWEventsService>> EventsService();
  // Closes the current connection and connects anew. Errors: "unable to
  // reconnect to hullbay, no connector available", "client is closed", the
  // connector's error (the old, closed client then stays).
  Result<void> Reconnect();
  Result<void> Close();
  // Closes the current connection (its receive thread ends); the next call
  // connects again. For a quiet process, with no call in flight.
  void Release();

 private:
  std::mutex mu_;
  Connector connector_;                     // constant after construction
  std::shared_ptr<ferrow::Client> client_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

}  // namespace hullbay::ferrowutil
