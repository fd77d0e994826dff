// The shim's events: Publisher, the interface the task service and the OOM
// watchers publish through, and RemoteEventsPublisher, which forwards each
// event to the daemon's ferrow events service.
//
// A send that fails is retried in the background: up to five more attempts
// after pauses of 1, 2, 3, 4 and 5 seconds, then the event is dropped after
// 6 more seconds with an error log. The retries live as timers on one queue
// thread (never a thread per retry), started by the first retry, and are
// sent one after another. A retry
// whose pause is over joins a queue of at most 2048 events; while that is
// full, it waits among the timers for room.
//
// Thread-safety: Publish may be called from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "ferrow/client.h"
#include "pkg/context/context.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace hullbay::ferrowutil {
class Client;
}  // namespace hullbay::ferrowutil

namespace hullbay::shim {

class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<void> Close() = 0;
  // Sends event (a protobuf message) under topic, in the context's namespace.
  virtual Result<void> Publish(const Context& ctx, const std::string& topic,
                               const google::protobuf::Message& event) = 0;
};

// Options applied to every ferrow connection the publisher makes.
using PublisherOpt = std::function<void(std::vector<ferrow::ClientOpt>&)>;
PublisherOpt WithPublishFERROWOpts(std::vector<ferrow::ClientOpt> opts);

class RemoteEventsPublisher final : public Publisher {
 public:
  // No connection is made until the first Publish.
  static std::shared_ptr<RemoteEventsPublisher> New(const std::string& address, std::vector<PublisherOpt> opts = {});
  ~RemoteEventsPublisher() override;

  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& event) override;
  // Closes the connection; waiting retries then fail and run out. Idempotent.
  Result<void> Close() override;
  // Closes the connection to the daemon when no event is being sent or
  // waits for a retry (a quiet shim keeps no connection and no thread for
  // it); the next event connects again.
  void ReleaseIdle();
  // Ends (its Done fires) once Close has run.
  const Context& Done() const { return done_; }

  // How long the retry pauses last per attempt (1 s per step in production);
  // tests shorten it.
  void SetRetryUnitForTest(std::chrono::milliseconds unit) { retry_unit_ = unit; }
  // Replaces the send to the daemon (given the context and the topic) for
  // the publisher's life; set before the first Publish.
  using ForwardHook = std::function<Result<void>(const Context& ctx, const std::string& topic)>;
  void SetForwardForTest(ForwardHook hook) { forward_hook_ = std::move(hook); }
  // The events waiting for a retry: still in their pause (or for room in
  // the queue), and in the queue to be sent.
  struct QueueStats {
    size_t waiting = 0;
    size_t queued = 0;
  };
  QueueStats StatsForTest();

  // The most events queued for their next attempt.
  static constexpr size_t kMaxQueued = 2048;

 private:
  struct Item;
  explicit RemoteEventsPublisher(std::unique_ptr<ferrowutil::Client> client);
  Result<void> Forward(const Context& ctx, const Item& item);
  void Schedule(std::shared_ptr<Item> item);
  void ProcessQueue();

  std::unique_ptr<ferrowutil::Client> client_;  // constant after construction
  Context done_;
  context::CancelFunc close_;
  std::once_flag closer_;
  std::chrono::milliseconds retry_unit_{1000};

  struct Due {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<Item> item;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  // Retries in their pause, by the time it ends.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers_;  // guarded by mu_
  // Retries whose pause is over, in order, from requeue_head_ on; at most
  // kMaxQueued of them.
  std::vector<Due> requeue_;  // guarded by mu_
  size_t requeue_head_ = 0;   // guarded by mu_
  bool stop_ = false;         // guarded by mu_
  int sending_ = 0;           // Forward calls running; guarded by mu_
  ForwardHook forward_hook_;  // constant after the first Publish
  std::thread worker_;        // started by the first retry, under mu_
};

}  // namespace hullbay::shim
