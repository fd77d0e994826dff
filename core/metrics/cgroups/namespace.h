// A metric namespace: a name prefix ("container") and constant labels under
// which collectors compute their samples when the metrics endpoint is
// scraped. Registered in a metrics::Registry it is one family slot whose
// writer asks every collector added to it for samples and writes them
// grouped by metric name.
//
//   auto ns = std::make_shared<Namespace>("container");
//   ns->Add(collector);                          // collector->Collect at scrape
//   HB_TRY(metrics::Default().Register(AsRegistryCollector(ns)));
//
// Thread-safety: every method may be called from any thread; collectors are
// called without any lock of the namespace held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/metrics/metrics.h"

namespace hullbay::cgroupmetrics {

// The description of one metric: its full name, help, type and labels.
struct Desc {
  std::string fq_name;  // "<namespace>_<name>_<unit>"
  std::string help;
  metrics::Type type = metrics::Type::kGauge;
  std::vector<std::string> variable_labels;
  std::vector<std::pair<std::string, std::string>> const_labels;  // sorted by name
};

struct Sample {
  std::shared_ptr<const Desc> desc;
  std::vector<std::string> label_values;  // one per variable label
  double value = 0;
};

// Where collectors send samples during a scrape; safe from many threads.
class SampleQueue {
 public:
  void Send(Sample s);
  std::vector<Sample> Take();

 private:
  std::mutex mu_;
  std::vector<Sample> samples_;  // guarded by mu_
};

class NamespaceCollector {
 public:
  virtual ~NamespaceCollector() = default;
  virtual void Describe(std::vector<std::shared_ptr<const Desc>>* out) = 0;
  virtual void Collect(SampleQueue& queue) = 0;
};

class Namespace {
 public:
  explicit Namespace(std::string name, std::map<std::string, std::string> const_labels = {});

  const std::string& Name() const { return name_; }
  // The same namespace with these labels added as constant labels (a given
  // label replaces a same-named one); it has no collectors of its own.
  std::shared_ptr<Namespace> WithConstLabels(const std::map<std::string, std::string>& labels) const;
  // "<namespace>_<name>_<unit>", or without "_<unit>" when unit is empty.
  std::shared_ptr<const Desc> NewDesc(const std::string& name, const std::string& help, const std::string& unit,
                                      metrics::Type type, std::vector<std::string> variable_labels) const;

  // The namespace does not own its collectors (each holds the namespace, so
  // owning them would keep both alive for ever): a collector is collected
  // from while whoever made it keeps it, and dropped once it is gone.
  void Add(const std::shared_ptr<NamespaceCollector>& c);
  // Collects from every collector and writes the text exposition: families
  // in name order, each with its HELP and TYPE lines, only families with
  // samples.
  std::string Write() const;

 private:
  const std::string name_;                                   // constant after construction
  const std::map<std::string, std::string> const_labels_;    // constant after construction
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<NamespaceCollector>> collectors_;  // guarded by mu_
};

// The registry family (named after the namespace) that writes ns->Write().
std::shared_ptr<metrics::Collector> AsRegistryCollector(std::shared_ptr<const Namespace> ns);

// Writes samples as Prometheus text, grouped by metric name in name order.
std::string WriteSamples(std::vector<Sample> samples);

}  // namespace hullbay::cgroupmetrics
