// The exchange: the daemon's one event bus. Components publish events under
// topics; the exchange wraps each in an envelope and appends it to the queue
// of every open subscription whose filters accept it.
//
// Delivery: envelopes are handed out under one lock, so every subscription
// sees them in the same order; each subscription's queue is unbounded, so a
// slow reader delays nobody (its own queue grows instead) and no envelope is
// dropped while the subscription is open. Filters are tested before queueing.
// A subscription ends when its context ends; what is still queued is then
// discarded.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "core/events/events.h"
#include "plugin/plugin.h"

namespace hullbay::exchange {

class Exchange : public events::Publisher,
                 public events::Forwarder,
                 public events::Subscriber,
                 public plugin::Instance {
 public:
  Exchange();
  ~Exchange() override;

  Result<void> Publish(const Context& ctx, const std::string& topic,
                       const google::protobuf::Message& event) override;
  Result<void> PublishAny(const Context& ctx, const std::string& topic,
                          std::optional<anykind::Any> event) override;
  Result<void> Forward(const Context& ctx, std::shared_ptr<const events::Envelope> envelope) override;
  std::unique_ptr<events::Subscription> Subscribe(const Context& ctx,
                                                  const std::vector<std::string>& filters) override;

  // Open subscriptions (tests).
  size_t Subscribers() const;

  struct Sink;

 private:
  Result<void> Broadcast(std::shared_ptr<const events::Envelope> e);
  void Remove(const Sink* s);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Sink>> sinks_;
};

}  // namespace hullbay::exchange
