/*
 * One mutex guards the connection slot and the closed flag, and Accept sleeps on a condition
 * variable until either lets it go on. Only the constructor fills the slot, so once it is empty,
 * or if it was null from the start, just Shutdown ends the wait.
 */
#include "plexa/pkg/net/listener.h"

#include <condition_variable>
#include <mutex>

#include "ferrow/errors.h"

namespace hullbay::plexa::net {
namespace {

class ConnListener : public ferrow::Listener {
 public:
  ConnListener(std::unique_ptr<ferrow::Conn> conn, std::string addr)
      : next_(std::move(conn)), addr_(std::move(addr)) {}

  Result<std::unique_ptr<ferrow::Conn>> Accept() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return next_ != nullptr || closed_; });
    if (closed_) return Fail(ferrow::ErrEOF());
    // The move leaves next_ null, which makes the next Accept wait.
    return std::move(next_);
  }

  void Shutdown() override {
    // Taken out under the lock but ended after its release, so Accept is not held up meanwhile.
    std::unique_ptr<ferrow::Conn> untaken;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      untaken = std::move(next_);
    }
    cv_.notify_all();
    if (untaken) {
      untaken->Shutdown();
      untaken->Close();
    }
  }

  std::string Addr() const override { return addr_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<ferrow::Conn> next_;  // guarded by mu_; null once taken
  bool closed_ = false;                 // guarded by mu_
  const std::string addr_;
};

}  // namespace

std::unique_ptr<ferrow::Listener> NewConnListener(std::unique_ptr<ferrow::Conn> conn, std::string addr) {
  return std::make_unique<ConnListener>(std::move(conn), std::move(addr));
}

}  // namespace hullbay::plexa::net
