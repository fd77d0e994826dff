/*
 * Wraps each event in an envelope and sends it on the caller's thread; a send that fails is left
 * to a single worker thread. Publish calls Forward, and on failure Schedule puts the item among
 * the timers. From there ProcessQueue moves it to the queue, sends it and schedules it again if
 * that fails too. The timers, the queue, the stop flag and the count of running sends share mu_,
 * which is not held during a send. Close shuts the connection, while the destructor ends the
 * worker.
 */
#include "pkg/shim/publisher.h"

#include <system_error>

#include <google/protobuf/any.pb.h>

#include "anykind/anykind.h"
#include "log/log.h"
#include "pkg/dialer/dialer.h"
#include "pkg/ferrowutil/client.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/timestamp/timestamp.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "api/types/timestamp.h"

namespace hullbay::shim {

namespace fev = services::events::ferrow::v1;

// The count needs no lock: Publish does not touch the item after scheduling it, and from then on
// only the worker does.
struct RemoteEventsPublisher::Item {
  fev::ForwardRequest req;
  Context ctx;
  int count = 0;
};

PublisherOpt WithPublishFERROWOpts(std::vector<ferrow::ClientOpt> opts) {
  return [opts = std::move(opts)](std::vector<ferrow::ClientOpt>& out) {
    out.insert(out.end(), opts.begin(), opts.end());
  };
}

std::shared_ptr<RemoteEventsPublisher> RemoteEventsPublisher::New(const std::string& address,
                                                                  std::vector<PublisherOpt> opts) {
  std::vector<ferrow::ClientOpt> ferrow_opts;
  for (auto& o : opts) o(ferrow_opts);
  // May run long after New has returned, so it holds copies of the address and options. The five
  // seconds bound the dial only.
  auto connector = [address, ferrow_opts]() -> Result<std::shared_ptr<ferrow::Client>> {
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
    auto fd = dialer::ContextDialer(ctx, address);
    cancel();
    if (!fd) return Fail(faultset::Wrap(fd.error(), "failed to connect"));
    return ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()), ferrow_opts);
  };
  return std::shared_ptr<RemoteEventsPublisher>(
      new RemoteEventsPublisher(std::make_unique<ferrowutil::Client>(std::move(connector))));
}

RemoteEventsPublisher::RemoteEventsPublisher(std::unique_ptr<ferrowutil::Client> client)
    : client_(std::move(client)) {
  auto [ctx, cancel] = Context().WithCancel();
  done_ = ctx;
  close_ = cancel;
}

RemoteEventsPublisher::~RemoteEventsPublisher() {
  {
    // Set under mu_, so the worker cannot miss it between its check and its wait. The join comes
    // after the unlock because the worker needs mu_ to leave; retries still waiting are dropped.
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Makes one attempt, or two: when the connection turns out to be closed, it reconnects and sends
// once more. Each send has its own five seconds, and Done lowers sending_ on every way out.
Result<void> RemoteEventsPublisher::Forward(const Context& ctx, const Item& item) {
  if (forward_hook_) return forward_hook_(ctx, item.req.envelope().topic());
  {
    std::lock_guard l(mu_);
    ++sending_;
  }
  struct Done {
    RemoteEventsPublisher* p;
    ~Done() {
      std::lock_guard l(p->mu_);
      --p->sending_;
    }
  } done{this};
  auto send = [&]() -> Result<void> {
    auto events = HB_TRY(client_->EventsService());
    auto [cctx, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
    auto r = events->Forward(cctx, item.req);
    cancel();
    if (!r) return Fail(r.error());
    return Ok();
  };
  auto r = send();
  if (r) return Ok();
  // Only the closed error itself, not wrapped, means the daemon went away.
  if (!r.error().SameAs(ferrow::ErrClosed())) return r;
  HB_CHECK(client_->Reconnect());
  return send();
}

Result<void> RemoteEventsPublisher::Publish(const Context& ctx, const std::string& topic,
                                            const google::protobuf::Message& event) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  auto item = std::make_shared<Item>();
  auto* env = item->req.mutable_envelope();
  HB_CHECK(anykind::MarshalAnyToProto(event, env->mutable_event()));
  types::ToProto(timestamp::Timestamp::Now(), env->mutable_timestamp());
  env->set_namespace_(ns);
  env->set_topic(topic);
  item->ctx = ctx;
  // The caller gets the first attempt's error even though the event will be retried, so publishing
  // it again could deliver it twice.
  auto r = Forward(ctx, *item);
  if (!r) Schedule(item);
  return r;
}

void RemoteEventsPublisher::Schedule(std::shared_ptr<Item> item) {
  // The pause grows with the failures: a count of 0 gives one unit, a count of 4 gives five.
  int c = item->count++;
  auto at = std::chrono::steady_clock::now() + retry_unit_ * (c + 1);
  {
    std::lock_guard l(mu_);
    if (!worker_.joinable() && !stop_) {
      // The first retry starts the queue's thread: a shim whose sends all
      // go through never has it.
      try {
        worker_ = std::thread([this] { ProcessQueue(); });
      } catch (const std::system_error& e) {
        log::G(item->ctx)
            .WithField("topic", item->req.envelope().topic())
            .Errorf("no thread for the retries of events: dropped: {}", e.what());
        return;
      }
    }
    timers_.push(Due{at, std::move(item)});
  }
  // The new retry may be due before the one the worker is sleeping on.
  cv_.notify_all();
}

void RemoteEventsPublisher::ReleaseIdle() {
  // Held through Release, so no Forward can raise sending_ between the check and the release.
  std::lock_guard l(mu_);
  if (sending_ > 0 || !timers_.empty() || requeue_head_ != requeue_.size()) return;
  client_->Release();
}

RemoteEventsPublisher::QueueStats RemoteEventsPublisher::StatsForTest() {
  std::lock_guard l(mu_);
  return QueueStats{timers_.size(), requeue_.size() - requeue_head_};
}

void RemoteEventsPublisher::ProcessQueue() {
  std::unique_lock l(mu_);
  while (true) {
    if (stop_) return;
    // Retries whose pause is over join the queue while it has room; the
    // others wait among the timers, in the order their pauses ended.
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.top().at <= now && requeue_.size() - requeue_head_ < kMaxQueued) {
      requeue_.push_back(timers_.top());
      timers_.pop();
    }
    if (requeue_head_ == requeue_.size()) {
      if (timers_.empty()) {
        cv_.wait(l);
      } else {
        // A copy: the top may change while we wait.
        const auto at = timers_.top().at;
        cv_.wait_until(l, at);
      }
      continue;
    }
    auto item = std::move(requeue_[requeue_head_++].item);
    if (requeue_head_ == requeue_.size()) {
      requeue_.clear();
      requeue_head_ = 0;
    } else if (requeue_head_ >= kMaxQueued) {
      // Taken slots are dropped now and then, so they never outnumber the
      // queue's bound.
      requeue_.erase(requeue_.begin(), requeue_.begin() + static_cast<std::ptrdiff_t>(requeue_head_));
      requeue_head_ = 0;
    }
    // Forward and Schedule lock mu_ themselves, and it is not recursive.
    l.unlock();
    // Six means that Publish's attempt and five from here have failed and the sixth pause is over.
    if (item->count >= 6) {
      log::G(item->ctx).Errorf("evicting {} from queue because of retry count", item->req.envelope().topic());
    } else if (auto r = Forward(item->ctx, *item); !r) {
      log::G(item->ctx).WithError(r.error()).Error("forward event");
      Schedule(item);
    }
    l.lock();
  }
}

Result<void> RemoteEventsPublisher::Close() {
  auto r = client_->Close();
  // Done fires even when closing the client failed, and a second Close does not cancel again.
  std::call_once(closer_, [&] { close_(); });
  return r;
}

}  // namespace hullbay::shim
