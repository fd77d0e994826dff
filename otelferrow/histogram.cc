/*
 * Keeps one running point per distinct attribute set: Record turns the attributes into a map key
 * and updates that key's point, and Snapshot copies the points out. Bounds stay fixed once
 * construction has sorted them, so the bucket search needs no lock.
 */
#include "otelferrow/histogram.h"

#include <algorithm>

namespace hullbay::otelferrow {

Int64Histogram::Int64Histogram(std::string name, std::string unit, std::string description,
                               std::vector<int64_t> bounds)
    : name_(std::move(name)), unit_(std::move(unit)), description_(std::move(description)),
      bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
}

std::vector<int64_t> Int64Histogram::DefaultBounds() {
  return {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
}

void Int64Histogram::Record(const Context&, int64_t value, std::vector<tracing::KeyValue> attributes) {
  std::sort(attributes.begin(), attributes.end(),
            [](const tracing::KeyValue& a, const tracing::KeyValue& b) { return a.key < b.key; });
  std::string key;
  for (const auto& kv : attributes) {
    key += kv.key;
    key.push_back('=');
    key += kv.value.Emit();
    key.push_back('\x1f');
  }
  // The first bound not below value wins, so bounds are inclusive: with the defaults, 5 lands in
  // bucket 1, 6 in bucket 2 and 10001 in the overflow bucket 15.
  size_t bucket = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  std::lock_guard l(mu_);
  auto [it, inserted] = points_.try_emplace(key);
  Point& p = it->second;
  if (inserted) {
    p.attributes = std::move(attributes);
    p.counts.assign(bounds_.size() + 1, 0);
    // Without this seed a first value of 7 would leave min at its default 0.
    p.min = p.max = value;
  }
  p.count++;
  p.sum += value;
  p.min = std::min(p.min, value);
  p.max = std::max(p.max, value);
  p.counts[bucket]++;
}

std::vector<Int64Histogram::Point> Int64Histogram::Snapshot() const {
  std::lock_guard l(mu_);
  std::vector<Point> out;
  for (const auto& [k, p] : points_) out.push_back(p);
  return out;
}

}  // namespace hullbay::otelferrow
