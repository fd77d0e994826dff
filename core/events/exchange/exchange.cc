/*
 * Fans each envelope out to the queues of the listed subscriptions. Publish encodes its message
 * and goes through PublishAny, which builds the envelope; Forward takes a finished one; both ways
 * end in Broadcast. Broadcast holds the exchange's lock and takes each sink's own lock inside it,
 * while readers wait on the sink's lock alone. The list and the subscription share ownership of a
 * sink, but the subscription also calls back into the exchange when destroyed, so the exchange
 * must outlive it.
 */
#include "core/events/exchange/exchange.h"

#include <condition_variable>
#include <deque>

#include <google/protobuf/message.h>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::exchange {

// The queue of one subscription. mu guards queue, closed and end; filter is set before the sink is
// listed and not changed afterwards, so Write reads it without the lock.
struct Exchange::Sink {
  filters::FilterPtr filter;  // null: every envelope
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const events::Envelope>> queue;
  bool closed = false;
  Error end;

  // False once closed, so the exchange drops it.
  bool Write(const std::shared_ptr<const events::Envelope>& e) {
    // A rejected envelope still returns true, because false would make Broadcast drop the
    // subscription.
    if (filter) {
      events::EnvelopeAdaptor a(*e);
      if (!filter->Match(a)) return true;
    }
    std::lock_guard l(mu);
    if (closed) return false;
    queue.push_back(e);
    cv.notify_one();
    return true;
  }
  // The first close decides the outcome; later calls, such as the one from the subscription's
  // destructor, leave end as it is.
  void Close(Error err) {
    std::lock_guard l(mu);
    if (closed) return;
    closed = true;
    end = std::move(err);
    queue.clear();
    cv.notify_all();
  }
};

namespace {

class SubscriptionImpl : public events::Subscription {
 public:
  SubscriptionImpl(Exchange* x, std::shared_ptr<Exchange::Sink> sink, std::function<void(const Exchange::Sink*)> remove)
      : sink_(std::move(sink)), remove_(std::move(remove)) {}
  // The context callback is released first, then the sink is closed, then it is taken off the
  // exchange's list. remove_ is null for a subscription whose filters did not parse, since its
  // sink was never listed.
  ~SubscriptionImpl() override {
    reg_.Reset();
    sink_->Close(sink_->end);
    if (remove_) remove_(sink_.get());
  }
  void Watch(const Context& ctx) {
    // The callback holds the sink itself and not this object, so it does not depend on the
    // subscription's lifetime.
    auto sink = sink_;
    reg_ = ctx.OnDone([sink, ctx] {
      Error err = ctx.Err();
      // Cancellation is the normal end; a deadline is reported.
      sink->Close(faultset::Is(err, faultset::ErrCanceled()) ? Error() : err);
    });
  }
  std::shared_ptr<const events::Envelope> Next() override {
    std::unique_lock l(sink_->mu);
    sink_->cv.wait(l, [&] { return sink_->closed || !sink_->queue.empty(); });
    if (sink_->closed) return nullptr;
    auto e = std::move(sink_->queue.front());
    sink_->queue.pop_front();
    return e;
  }
  Error End() const override {
    std::lock_guard l(sink_->mu);
    return sink_->end;
  }

 private:
  std::shared_ptr<Exchange::Sink> sink_;
  std::function<void(const Exchange::Sink*)> remove_;
  context::DoneRegistration reg_;
};

void LogOutcome(const Context& ctx, const events::Envelope& e, const Result<void>& r, const char* ok_msg,
                const char* err_msg) {
  auto entry = log::G(ctx).WithField("topic", e.topic).WithField("ns", e.ns)
                   .WithField("type", e.event ? e.event->type_url : std::string());
  if (!r) {
    entry.WithError(r.error()).Error(err_msg);
  } else {
    entry.Trace(ok_msg);
  }
}

}  // namespace

Exchange::Exchange() = default;
Exchange::~Exchange() = default;

// One lock spans the whole pass, so two broadcasts cannot interleave and the queues agree on the
// order. Filters run under it too, so a slow one holds up other publishers. Having no subscribers
// counts as success.
Result<void> Exchange::Broadcast(std::shared_ptr<const events::Envelope> e) {
  std::lock_guard l(mu_);
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    if (!(*it)->Write(e)) {
      it = sinks_.erase(it);
    } else {
      ++it;
    }
  }
  return Ok();
}

void Exchange::Remove(const Sink* s) {
  std::lock_guard l(mu_);
  sinks_.remove_if([s](const std::shared_ptr<Sink>& x) { return x.get() == s; });
}

// A sink closed by its context is still counted until its subscription is destroyed or a Write to
// it returns false.
size_t Exchange::Subscribers() const {
  std::lock_guard l(mu_);
  return sinks_.size();
}

Result<void> Exchange::Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& event) {
  auto ns = namespaces::NamespaceRequired(ctx);
  if (!ns) return Fail(faultset::Wrap(ns.error(), "failed publishing event"));
  // Checked here so that a bad topic is reported before the event is encoded; PublishAny checks
  // again because it can be called directly.
  if (auto r = events::ValidateTopic(topic); !r) {
    return Fail(faultset::Wrapf(r.error(), "envelope topic {}", gofmt::Quote(topic)));
  }
  auto any = HB_TRY(anykind::MarshalAny(event));
  return PublishAny(ctx, topic, std::move(any));
}

Result<void> Exchange::PublishAny(const Context& ctx, const std::string& topic, std::optional<anykind::Any> event) {
  auto ns = namespaces::NamespaceRequired(ctx);
  if (!ns) return Fail(faultset::Wrap(ns.error(), "failed publishing event"));
  if (auto r = events::ValidateTopic(topic); !r) {
    return Fail(faultset::Wrapf(r.error(), "envelope topic {}", gofmt::Quote(topic)));
  }
  auto e = std::make_shared<events::Envelope>();
  e->timestamp = timestamp::Timestamp::Now();
  e->ns = *ns;
  e->topic = topic;
  e->event = std::move(event);
  auto r = Broadcast(e);
  LogOutcome(ctx, *e, r, "event published", "error publishing event");
  return r;
}

// The envelope keeps its own namespace and timestamp; the namespace in ctx is not consulted. The
// pointer must not be null.
Result<void> Exchange::Forward(const Context& ctx, std::shared_ptr<const events::Envelope> envelope) {
  HB_CHECK(events::ValidateEnvelope(*envelope));
  auto r = Broadcast(envelope);
  LogOutcome(ctx, *envelope, r, "event forwarded", "error forwarding event");
  return r;
}

std::unique_ptr<events::Subscription> Exchange::Subscribe(const Context& ctx, const std::vector<std::string>& filters) {
  auto sink = std::make_shared<Sink>();
  if (!filters.empty()) {
    auto f = filters::ParseAll(std::span<const std::string>(filters));
    if (!f) {
      // Subscribe has no error result, so a parse failure comes back as a subscription that has
      // already ended, with the cause in End().
      sink->Close(faultset::Wrap(f.error(), "failed parsing subscription filters"));
      return std::make_unique<SubscriptionImpl>(this, sink, nullptr);
    }
    sink->filter = *f;
  }
  {
    std::lock_guard l(mu_);
    sinks_.push_back(sink);
  }
  auto sub = std::make_unique<SubscriptionImpl>(this, sink, [this](const Sink* s) { Remove(s); });
  sub->Watch(ctx);
  return sub;
}


}  // namespace hullbay::exchange
