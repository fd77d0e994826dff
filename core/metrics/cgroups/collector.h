// The task metric collector: turns the cgroup statistics of registered tasks
// into samples each time the metrics endpoint is scraped. One template
// serves cgroup v1 and v2: it is parameterised by the statistics message the
// shims report (M) and by a fixed table of rows over that message.
//
//   auto c = Collector<v1stats::Metrics>::New(ns, &V1Table());   // ns may be null
//   c->Add(task, {{"runtime", "io.hullbay.runc.v2"}});
//   c->Remove(task);
//
// Collect asks every task for Stats at once on a bounded set of workers
// (kMaxParallelStats): each query is bounded by the time-out
// "io.hullbay.timeout.metrics.shimstats", so a scrape costs about one
// time-out however many shims hang, as long as no more than
// kMaxParallelStats of them hang; beyond that each further batch of hanging
// shims adds one more time-out.
//
// Thread-safety: every method may be called from any thread. The task map is
// guarded by a writer-preferring readers-writer lock; a task removed while a
// scrape runs is still collected by that scrape.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "anykind/anykind.h"
#include "core/metrics/cgroups/namespace.h"
#include "core/metrics/metrics.h"
#include "core/runtime/runtime.h"
#include "faultset/error.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sync/rwlock.h"
#include "pkg/timeout/timeout.h"

namespace hullbay::cgroupmetrics {

// The most tasks whose statistics one scrape queries at the same time.
inline constexpr size_t kMaxParallelStats = 32;

struct Value {
  double v = 0;
  std::vector<std::string> l;  // the row's extra label values, in order
};

template <typename M>
struct Metric {
  std::string name;
  std::string help;
  std::string unit;
  metrics::Type vt = metrics::Type::kGauge;
  std::vector<std::string> labels;  // beyond "container_id" and "namespace"
  std::function<std::vector<Value>(const M&)> get_values;
};

template <typename M>
class Collector final : public NamespaceCollector, public std::enable_shared_from_this<Collector<M>> {
 public:
  // With a null namespace every operation does nothing. Otherwise the
  // collector adds itself to the namespace.
  static std::shared_ptr<Collector> New(std::shared_ptr<Namespace> ns, const std::vector<Metric<M>>* table) {
    auto c = std::shared_ptr<Collector>(new Collector(ns, table));
    if (ns) ns->Add(c);
    return c;
  }

  // The first registration of a task wins; empty labels give no constant
  // labels. Never fails.
  Result<void> Add(const std::shared_ptr<runtime::Task>& task, const std::map<std::string, std::string>& labels) {
    if (!ns_) return Ok();
    std::string key = Key(*task);
    {
      std::shared_lock l(mu_);
      if (tasks_.count(key)) return Ok();
    }
    Entry e{task, labels.empty() ? nullptr : ns_->WithConstLabels(labels)};
    std::unique_lock l(mu_);
    tasks_.emplace(key, std::move(e));
    return Ok();
  }

  void Remove(const runtime::Task& task) {
    if (!ns_) return;
    std::unique_lock l(mu_);
    tasks_.erase(Key(task));
  }

  void RemoveAll() {
    if (!ns_) return;
    std::unique_lock l(mu_);
    tasks_.clear();
  }

  void Describe(std::vector<std::shared_ptr<const Desc>>* out) override {
    if (!ns_) return;
    for (const auto& m : *table_) out->push_back(MakeDesc(*ns_, m));
  }

  void Collect(SampleQueue& queue) override {
    if (!ns_) return;
    std::vector<Entry> entries;
    {
      std::shared_lock l(mu_);
      for (const auto& [k, e] : tasks_) entries.push_back(e);
    }
    if (entries.empty()) return;
    std::atomic<size_t> next{0};
    size_t workers = std::min(entries.size(), kMaxParallelStats);
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        for (size_t j = next++; j < entries.size(); j = next++) CollectOne(entries[j], queue);
      });
    }
  }

 private:
  struct Entry {
    std::shared_ptr<runtime::Task> task;
    std::shared_ptr<Namespace> ns;  // carries the task's constant labels; null without labels
  };

  Collector(std::shared_ptr<Namespace> ns, const std::vector<Metric<M>>* table) : ns_(std::move(ns)), table_(table) {}

  static std::string Key(const runtime::Task& t) { return t.ID() + "-" + t.Namespace(); }

  static std::shared_ptr<const Desc> MakeDesc(const Namespace& ns, const Metric<M>& m) {
    std::vector<std::string> labels{"container_id", "namespace"};
    labels.insert(labels.end(), m.labels.begin(), m.labels.end());
    return ns.NewDesc(m.name, m.help, m.unit, m.vt, std::move(labels));
  }

  void CollectOne(const Entry& e, SampleQueue& queue) {
    const auto& task = *e.task;
    Context ctx = namespaces::WithNamespace(Context::Background(), task.Namespace());
    Result<anykind::Any> stats;
    {
      auto [tctx, cancel] = timeout::WithContext(ctx, metrics::kShimStatsTimeout);
      stats = e.task->Stats(tctx);
      cancel();
    }
    if (!stats) {
      log::G(ctx).WithError(stats.error()).Errorf("stat task {}", task.ID());
      return;
    }
    M msg;
    if (auto r = anykind::UnmarshalTo(*stats, &msg); !r) {
      log::G(ctx).WithError(r.error()).Errorf("unmarshal stats for {}", task.ID());
      return;
    }
    const Namespace& ns = e.ns ? *e.ns : *ns_;
    for (const auto& m : *table_) {
      auto values = m.get_values(msg);
      if (values.empty()) continue;
      auto desc = MakeDesc(ns, m);
      for (auto& v : values) {
        std::vector<std::string> lv{task.ID(), task.Namespace()};
        lv.insert(lv.end(), v.l.begin(), v.l.end());
        queue.Send(Sample{desc, std::move(lv), v.v});
      }
    }
  }

  const std::shared_ptr<Namespace> ns_;         // constant after construction; null when metrics are off
  const std::vector<Metric<M>>* const table_;   // constant after construction
  sync::RWLock mu_;
  std::map<std::string, Entry> tasks_;  // guarded by mu_
};

}  // namespace hullbay::cgroupmetrics
