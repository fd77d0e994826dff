// A small metrics registry with Prometheus text exposition (format 0.0.4).
//
// Metric families are created once, registered with a Registry (usually the
// process-wide Default()), and updated from any thread:
//
//   static auto* requests = metrics::Default().MustRegister(
//       metrics::NewCounterVec("hullbay_requests_total", "Requests served.", {"method"}));
//   requests->WithLabelValues({"Get"}).Inc();
//
// Gather() writes every registered family in name order, each series in
// label order. Counters, gauges and histograms keep their values in atomics;
// the label-to-series maps take a mutex only when a series is first made, and
// a series reference stays valid for the life of its family.
//
// Thread-safety: everything here is safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::metrics {

// Default histogram buckets, in seconds.
const std::vector<double>& DefBuckets();

class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};
};

class Gauge {
 public:
  void Set(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> buckets);
  void Observe(double v);
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bucket, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& Buckets() const { return buckets_; }

 private:
  std::vector<double> buckets_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // buckets_.size() + 1
  std::atomic<uint64_t> sum_bits_{0};
  std::atomic<uint64_t> count_{0};
};

// One registered family: a name, help text and a type; writes itself.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  virtual void Write(std::string* out) const = 0;
};

enum class Type { kCounter, kGauge, kHistogram, kUntyped };

// A family of series of one type, keyed by label values.
template <typename M>
class Vec : public Collector {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> labels, Type type,
      std::function<std::unique_ptr<M>()> make);
  const std::string& Name() const override { return name_; }
  void Write(std::string* out) const override;
  // The series of these label values (as many as label names), made on
  // first use.
  M& WithLabelValues(const std::vector<std::string>& values);
  const std::vector<std::string>& LabelNames() const { return labels_; }

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  Type type_;
  std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels = {});
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels = {});
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                              std::vector<double> buckets = DefBuckets());

// A family whose samples are computed at gather time.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
std::shared_ptr<Collector> NewFuncCollector(std::string name, std::string help, Type type,
                                            std::function<std::vector<Sample>()> fn);

// The standard process series: CPU time, resident and virtual memory, open
// and maximum file descriptors, start time.
std::vector<std::shared_ptr<Collector>> ProcessCollectors();

class Registry {
 public:
  // Fails when a family of the same name is registered.
  Result<void> Register(std::shared_ptr<Collector> c);
  // Registers or aborts (for families made at program start).
  template <typename C>
  C* MustRegister(std::shared_ptr<C> c) {
    C* raw = c.get();
    if (auto r = Register(std::move(c)); !r) Abort(r.error());
    return raw;
  }
  void Unregister(const std::string& name);
  std::string Gather() const;

 private:
  [[noreturn]] static void Abort(const Error& e);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> families_;
};

// The process-wide registry; holds the process series from the start.
Registry& Default();

// Text-format helpers.
std::string FormatValue(double v);
std::string EscapeLabelValue(const std::string& v);

// The content type of Gather()'s output.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace hullbay::metrics
