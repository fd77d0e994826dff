/*
 * Records spans and hands them to exporters. A provider's State is shared by its tracers and their
 * spans: a tracer asks the sampler, builds a recording or non-recording span and announces
 * recorded ones through OnStart; End freezes the data and passes one immutable snapshot to the
 * processors. A processor exports at once on the ending thread, or queues for a background thread
 * that sends batches. Processors are called with neither the State lock nor the span lock held.
 */
#include "pkg/tracing/sdk.h"

#include <atomic>

namespace hullbay::tracing {

// mu guards only the processors pointer. New fills in the other fields before the State is shared,
// and the code here does not write them again, so they are read without the lock; shut_down is
// atomic because it changes later.
struct RecordingTracerProvider::State {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> processors =
      std::make_shared<const std::vector<std::shared_ptr<SpanProcessor>>>();
  Sampler sampler;
  std::shared_ptr<const std::vector<KeyValue>> resource;
  size_t max_attributes = 128;
  size_t max_events = 128;
  std::atomic<bool> shut_down{false};

  std::shared_ptr<const std::vector<std::shared_ptr<SpanProcessor>>> Processors() {
    std::lock_guard<std::mutex> l(mu);
    return processors;
  }
};

namespace {

using State = RecordingTracerProvider::State;

// mu_ guards data_ and ended_. Once ended_ is set the setters return without change, so the span
// keeps matching its exported snapshot.
class RecordingSpan : public SpanInterface {
 public:
  RecordingSpan(SpanData data, std::shared_ptr<State> state, std::shared_ptr<TracerProvider> provider)
      : data_(std::move(data)), state_(std::move(state)), provider_(std::move(provider)) {}
  ~RecordingSpan() override = default;

  SpanContext GetSpanContext() const override { return data_.span_context; }  // immutable part
  bool IsRecording() const override {
    std::lock_guard<std::mutex> l(mu_);
    return !ended_;
  }
  void SetName(std::string name) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!ended_) data_.name = std::move(name);
  }
  void SetAttributes(std::vector<KeyValue> attrs) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    for (auto& kv : attrs) SetLocked(std::move(kv));
  }
  void AddEvent(std::string name, std::span<const EventOption> opts) override {
    EventConfig cfg;
    // Options are caller code, so they run before AddEventInternal takes mu_; one that touches
    // this span would otherwise lock it twice.
    for (const auto& o : opts) o(cfg);
    AddEventInternal(std::move(name), std::move(cfg));
  }
  void RecordError(const Error& err, std::span<const EventOption> opts) override {
    if (!err) return;
    EventConfig cfg;
    cfg.attributes.push_back({"exception.type", AttributeValue("hullbay.Error")});
    cfg.attributes.push_back({"exception.message", AttributeValue(err.Text())});
    for (const auto& o : opts) o(cfg);
    AddEventInternal("exception", std::move(cfg));
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard<std::mutex> l(mu_);
    // kOk is final, kUnset is ignored, and an error can be replaced by a later error or by kOk.
    if (ended_ || code == StatusCode::kUnset || data_.status == StatusCode::kOk) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::string(description) : std::string();
  }
  void End(std::optional<Timestamp> end) override {
    std::shared_ptr<const SpanData> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_time = end ? *end : Timestamp::Now();
      // Copied under the lock so that processors share data no later call can alter. OnEnd runs
      // after the lock is released, so a processor may call back into the span.
      done = std::make_shared<const SpanData>(data_);
    }
    // The list is held for the whole walk: a processor may add another,
    // which replaces the provider's list.
    auto processors = state_->Processors();
    for (const auto& p : *processors) p->OnEnd(done);
  }
  std::shared_ptr<TracerProvider> GetTracerProvider() const override { return provider_; }

  // The span's data as it was at start (for OnStart).
  const SpanData& InitialData() const { return data_; }

 private:
  // The caller must hold mu_. A known key is overwritten even when the span is full; only a new
  // key counts as dropped, so with a limit of 128 the 129th distinct key is lost.
  void SetLocked(KeyValue kv) {
    for (auto& existing : data_.attributes) {
      if (existing.key == kv.key) {
        existing.value = std::move(kv.value);
        return;
      }
    }
    if (data_.attributes.size() >= state_->max_attributes) {
      ++data_.dropped_attributes;
      return;
    }
    data_.attributes.push_back(std::move(kv));
  }
  void AddEventInternal(std::string name, EventConfig cfg) {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    // Handled apart because the erase below needs a non-empty vector.
    if (state_->max_events == 0) {
      ++data_.dropped_events;
      return;
    }
    if (data_.events.size() >= state_->max_events) {
      // Keep the most recent events.
      data_.events.erase(data_.events.begin());
      ++data_.dropped_events;
    }
    data_.events.push_back(
        Event{std::move(name), cfg.timestamp ? *cfg.timestamp : Timestamp::Now(), std::move(cfg.attributes)});
  }

  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
  std::shared_ptr<State> state_;
  std::shared_ptr<TracerProvider> provider_;
};

class RecordingTracer : public Tracer {
 public:
  RecordingTracer(std::shared_ptr<TracerProvider> provider, std::shared_ptr<State> state,
                  InstrumentationScope scope)
      : provider_(std::move(provider)), state_(std::move(state)), scope_(std::move(scope)) {}

  std::pair<Context, SpanPtr> Start(const Context& parent, std::string name,
                                    std::span<const SpanStartOption> opts) override {
    SpanStartConfig cfg;
    for (const auto& o : opts) o(cfg);
    SpanContext psc;
    // new_root skips the lookup, so the context's current span has no influence on the ids, the
    // trace state or the sampler.
    if (!cfg.new_root) psc = SpanFromContext(parent)->GetSpanContext();
    SpanContext sc;
    sc.trace_id = psc.IsValid() ? psc.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    if (psc.IsValid()) sc.trace_state = psc.trace_state;
    // The shutdown flag is tested first, so the sampler is not called after Shutdown. The sampler
    // must run before name is moved into the span data.
    bool sampled = !state_->shut_down.load(std::memory_order_acquire) &&
                   state_->sampler(SamplingParams{psc, sc.trace_id, name, cfg.kind});
    sc.trace_flags = sampled ? kFlagsSampled : 0;
    if (!sampled) {
      // sc, with a fresh span id and cleared flags, still goes into the returned context, so
      // ParentBased can pass the decision on to children.
      SpanPtr span = NonRecordingSpan(sc, provider_);
      return {WithSpan(parent, span), span};
    }
    SpanData d;
    d.name = std::move(name);
    d.span_context = sc;
    if (psc.IsValid()) d.parent = psc;
    d.kind = cfg.kind;
    d.start_time = cfg.timestamp ? *cfg.timestamp : Timestamp::Now();
    d.links = std::move(cfg.links);
    d.scope = scope_;
    d.resource = state_->resource;
    // Follows the rules of SetLocked, without a lock as d is still local: a=1, b=2, a=3 ends as
    // a=3, b=2.
    for (auto& kv : cfg.attributes) {
      bool replaced = false;
      for (auto& e : d.attributes) {
        if (e.key == kv.key) {
          e.value = std::move(kv.value);
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
      if (d.attributes.size() >= state_->max_attributes) {
        ++d.dropped_attributes;
      } else {
        d.attributes.push_back(std::move(kv));
      }
    }
    auto span = std::make_shared<RecordingSpan>(std::move(d), state_, provider_);
    auto processors = state_->Processors();
    for (const auto& p : *processors) p->OnStart(parent, span->InitialData());
    return {WithSpan(parent, span), span};
  }

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::shared_ptr<State> state_;
  InstrumentationScope scope_;
};

// Exports on the thread that ends the span. mu_ is held during the export, so exports run one at a
// time and none starts after Shutdown has set stopped_.
class SimpleProcessor : public SpanProcessor {
 public:
  explicit SimpleProcessor(std::shared_ptr<SpanExporter> e) : exporter_(std::move(e)) {}
  void OnEnd(std::shared_ptr<const SpanData> span) override {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    (void)exporter_->ExportSpans(Context(), {std::move(span)});
  }
  Result<void> Shutdown(const Context& ctx) override {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    return exporter_->Shutdown(ctx);
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<SpanExporter> exporter_;
};

// Queues ended spans for one worker thread. mu_ guards the queue, the counters and the flags.
// Flushes use tickets: flush_requested_ counts the requests, and flushed_ is the highest one the
// worker has fully served.
class BatchProcessor : public SpanProcessor {
 public:
  BatchProcessor(std::shared_ptr<SpanExporter> e, BatchOptions o)
      : exporter_(std::move(e)), opts_(o) {
    // With a batch size of 0 the wait condition would always hold and no span would leave the
    // queue. This must precede the thread, since Run reads it.
    if (opts_.max_batch == 0) opts_.max_batch = 1;
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~BatchProcessor() override { (void)Shutdown(Context()); }

  void OnEnd(std::shared_ptr<const SpanData> span) override {
    std::lock_guard<std::mutex> l(mu_);
    // A full queue turns away the new span and keeps the older ones, so ending a span does not
    // wait for space.
    if (stopped_ || queue_.size() >= opts_.max_queue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    if (queue_.size() >= opts_.max_batch) cv_.notify_all();
  }

  Result<void> ForceFlush(const Context& ctx) override {
    std::unique_lock<std::mutex> l(mu_);
    // If the worker is busy with ticket 4, this caller gets 5 and waits for the following pass,
    // which covers what is queued by now.
    uint64_t want = ++flush_requested_;
    cv_.notify_all();
    while (flushed_ < want && !thread_done_) {
      // Nothing here ties cancellation to done_cv_, so the context is polled about every 20 ms.
      if (Error e = ctx.Err()) return Fail(e);
      done_cv_.wait_for(l, std::chrono::milliseconds(20));
    }
    return Ok();
  }

  Result<void> Shutdown(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return Ok();
      // Set under mu_ before the stop request, so the queue can no longer grow when the worker
      // makes its last pass.
      stopped_ = true;
    }
    thread_.request_stop();
    cv_.notify_all();
    // The join lets the last pass export what is queued before the exporter is shut down.
    if (thread_.joinable()) thread_.join();
    return exporter_->Shutdown(ctx);
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock<std::mutex> l(mu_);
    // The last flush request served. Kept across iterations rather than
    // re-read at the top of each, so that a flush asked for before this
    // thread first runs, or while it exports, is not missed.
    uint64_t flush_target = 0;
    while (true) {
      cv_.wait_for(l, opts_.interval, [&] {
        return st.stop_requested() || queue_.size() >= opts_.max_batch || flush_requested_ != flush_target;
      });
      // Read before the drain. A flush requested during an export, when the lock is free, differs
      // from this value and makes the next wait return at once.
      flush_target = flush_requested_;
      bool stopping = st.stop_requested();
      // Drain in batches; on a flush or stop drain everything queued.
      do {
        std::vector<std::shared_ptr<const SpanData>> batch;
        while (!queue_.empty() && batch.size() < opts_.max_batch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // Leaves only the inner loop, so a flush of an empty queue still reaches the update of
        // flushed_.
        if (batch.empty()) break;
        l.unlock();
        (void)exporter_->ExportSpans(Context(), batch);
        l.lock();
      } while (!queue_.empty());
      flushed_ = flush_target;
      done_cv_.notify_all();
      if (stopping) break;
    }
    // Releases callers whose flush came after the last pass.
    thread_done_ = true;
    done_cv_.notify_all();
  }

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<const SpanData>> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flushed_ = 0;
  uint64_t dropped_ = 0;
  bool stopped_ = false;
  bool thread_done_ = false;
  std::jthread thread_;  // last: started after the members it uses exist
};

}  // namespace

const AttributeValue* SpanData::Attr(std::string_view key) const {
  for (const auto& kv : attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) {
  return std::make_shared<SimpleProcessor>(std::move(exporter));
}

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                                     BatchOptions opts) {
  return std::make_shared<BatchProcessor>(std::move(exporter), opts);
}

Result<void> InMemoryExporter::ExportSpans(const Context&,
                                           const std::vector<std::shared_ptr<const SpanData>>& spans) {
  std::lock_guard<std::mutex> l(mu_);
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return Ok();
}

std::vector<std::shared_ptr<const SpanData>> InMemoryExporter::Spans() const {
  std::lock_guard<std::mutex> l(mu_);
  return spans_;
}

void InMemoryExporter::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  spans_.clear();
}

Sampler AlwaysSample() {
  return [](const SamplingParams&) { return true; };
}
Sampler NeverSample() {
  return [](const SamplingParams&) { return false; };
}
Sampler ParentBased(Sampler root) {
  return [root = std::move(root)](const SamplingParams& p) {
    // A valid parent decides alone, whether local or remote; root is asked only when there is
    // none.
    if (p.parent.IsValid()) return p.parent.IsSampled();
    return root(p);
  };
}

std::shared_ptr<RecordingTracerProvider> RecordingTracerProvider::New(ProviderOptions opts) {
  std::shared_ptr<RecordingTracerProvider> p(new RecordingTracerProvider());
  p->state_ = std::make_shared<State>();
  p->state_->processors =
      std::make_shared<const std::vector<std::shared_ptr<SpanProcessor>>>(std::move(opts.processors));
  p->state_->sampler = opts.sampler ? std::move(opts.sampler) : ParentBased(AlwaysSample());
  p->state_->resource = std::make_shared<const std::vector<KeyValue>>(std::move(opts.resource));
  p->state_->max_attributes = opts.max_attributes;
  p->state_->max_events = opts.max_events;
  return p;
}

std::shared_ptr<Tracer> RecordingTracerProvider::GetTracer(std::string_view name, std::string_view version) {
  // shared_from_this needs a provider already owned by a shared_ptr, as New returns. The tracer
  // and its recording spans then keep the provider alive.
  return std::make_shared<RecordingTracer>(shared_from_this(), state_,
                                           InstrumentationScope{std::string(name), std::string(version)});
}

void RecordingTracerProvider::AddProcessor(std::shared_ptr<SpanProcessor> p) {
  std::lock_guard<std::mutex> l(state_->mu);
  // Copies instead of appending in place: a span walking the old list goes on with it, and the
  // next call to Processors() sees the new one.
  auto next = std::make_shared<std::vector<std::shared_ptr<SpanProcessor>>>(*state_->processors);
  next->push_back(std::move(p));
  state_->processors = std::move(next);
}

Result<void> RecordingTracerProvider::ForceFlush(const Context& ctx) {
  std::vector<Error> errs;
  auto processors = state_->Processors();
  for (const auto& p : *processors) {
    // A failure is collected and the remaining processors are still flushed.
    if (auto r = p->ForceFlush(ctx); !r) errs.push_back(r.error());
  }
  if (Error e = faultset::Join(std::move(errs))) return Fail(e);
  return Ok();
}

Result<void> RecordingTracerProvider::Shutdown(const Context& ctx) {
  // exchange lets only the first call through; later ones return Ok at once. Setting the flag
  // before the flush means spans started from now on are not recorded.
  if (state_->shut_down.exchange(true)) return Ok();
  std::vector<Error> errs;
  auto processors = state_->Processors();
  for (const auto& p : *processors) {
    if (auto r = p->ForceFlush(ctx); !r) errs.push_back(r.error());
    if (auto r = p->Shutdown(ctx); !r) errs.push_back(r.error());
  }
  if (Error e = faultset::Join(std::move(errs))) return Fail(e);
  return Ok();
}

}  // namespace hullbay::tracing
