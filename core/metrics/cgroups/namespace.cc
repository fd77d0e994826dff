/*
 * Names metrics under a shared prefix and turns the samples of live collectors into Prometheus
 * text. A scrape enters through the adapter made by AsRegistryCollector, whose Write calls
 * Namespace::Write; that copies the collectors out under the lock, lets each fill one queue local
 * to the call, and passes the drained samples to WriteSamples. Each sample carries its own
 * description, so the formatting step needs nothing from the namespace.
 */
#include "core/metrics/cgroups/namespace.h"

#include <algorithm>

namespace hullbay::cgroupmetrics {

void SampleQueue::Send(Sample s) {
  std::lock_guard l(mu_);
  samples_.push_back(std::move(s));
}

// Leaves the queue empty, so samples sent later go to the next Take.
std::vector<Sample> SampleQueue::Take() {
  std::lock_guard l(mu_);
  return std::exchange(samples_, {});
}

Namespace::Namespace(std::string name, std::map<std::string, std::string> const_labels)
    : name_(std::move(name)), const_labels_(std::move(const_labels)) {}

std::shared_ptr<Namespace> Namespace::WithConstLabels(const std::map<std::string, std::string>& labels) const {
  auto merged = const_labels_;
  for (const auto& [k, v] : labels) merged[k] = v;
  return std::make_shared<Namespace>(name_, std::move(merged));
}

std::shared_ptr<const Desc> Namespace::NewDesc(const std::string& name, const std::string& help,
                                               const std::string& unit, metrics::Type type,
                                               std::vector<std::string> variable_labels) const {
  auto d = std::make_shared<Desc>();
  // "container" with name "pids" and unit "limit" gives container_pids_limit; an empty prefix adds
  // no leading underscore.
  d->fq_name = name_.empty() ? name : name_ + "_" + name;
  if (!unit.empty()) d->fq_name += "_" + unit;
  d->help = help;
  d->type = type;
  d->variable_labels = std::move(variable_labels);
  // Map iteration supplies the name order that Desc promises.
  d->const_labels.assign(const_labels_.begin(), const_labels_.end());
  return d;
}

void Namespace::Add(const std::shared_ptr<NamespaceCollector>& c) {
  std::lock_guard l(mu_);
  // Dead entries are removed only here; Write merely skips them.
  std::erase_if(collectors_, [](const auto& w) { return w.expired(); });
  collectors_.push_back(c);
}

std::string Namespace::Write() const {
  std::vector<std::shared_ptr<NamespaceCollector>> cs;
  {
    // The strong references taken here keep collectors alive through Collect, which runs after the
    // lock is released so that it may call Add without deadlock.
    std::lock_guard l(mu_);
    cs.reserve(collectors_.size());
    for (const auto& w : collectors_) {
      if (auto c = w.lock()) cs.push_back(std::move(c));
    }
  }
  SampleQueue q;
  for (const auto& c : cs) c->Collect(q);
  return WriteSamples(q.Take());
}

namespace {

const char* TypeText(metrics::Type t) {
  switch (t) {
    case metrics::Type::kCounter: return "counter";
    case metrics::Type::kGauge: return "gauge";
    case metrics::Type::kHistogram: return "histogram";
    default: return "untyped";
  }
}

// Quotes stay as they are, since HELP text is not quoted.
std::string EscapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class RegistryCollector final : public metrics::Collector {
 public:
  explicit RegistryCollector(std::shared_ptr<const Namespace> ns) : ns_(std::move(ns)), name_(ns_->Name()) {}
  const std::string& Name() const override { return name_; }
  void Write(std::string* out) const override { *out += ns_->Write(); }

 private:
  // Must stay declared before name_, whose initializer reads through it.
  std::shared_ptr<const Namespace> ns_;
  std::string name_;
};

}  // namespace

std::shared_ptr<metrics::Collector> AsRegistryCollector(std::shared_ptr<const Namespace> ns) {
  return std::make_shared<RegistryCollector>(std::move(ns));
}

std::string WriteSamples(std::vector<Sample> samples) {
  std::map<std::string, std::vector<const Sample*>> families;
  for (const auto& s : samples) families[s.desc->fq_name].push_back(&s);
  std::string out;
  for (const auto& [name, list] : families) {
    // A family exists only once a sample was added, so front() is valid; its first sample decides
    // HELP and TYPE.
    const Desc& d = *list.front()->desc;
    out += "# HELP " + name + " " + EscapeHelp(d.help) + "\n";
    out += "# TYPE " + name + " " + TypeText(d.type) + "\n";
    std::vector<std::pair<std::string, std::string>> lines;
    for (const Sample* s : list) {
      std::vector<std::pair<std::string, std::string>> labels = s->desc->const_labels;
      for (size_t i = 0; i < s->desc->variable_labels.size() && i < s->label_values.size(); ++i) {
        labels.emplace_back(s->desc->variable_labels[i], s->label_values[i]);
      }
      std::sort(labels.begin(), labels.end());
      std::string ls;
      for (const auto& [k, v] : labels) {
        ls += ls.empty() ? "{" : ",";
        ls += k + "=\"" + metrics::EscapeLabelValue(v) + "\"";
      }
      if (!ls.empty()) ls += "}";
      lines.emplace_back(ls, metrics::FormatValue(s->value));
    }
    // Makes the output independent of sending order. Labels compare as text, so cpu="10" precedes
    // cpu="2".
    std::sort(lines.begin(), lines.end());
    for (const auto& [ls, v] : lines) out += name + ls + " " + v + "\n";
  }
  return out;
}

}  // namespace hullbay::cgroupmetrics
