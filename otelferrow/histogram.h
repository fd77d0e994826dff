// A small 64-bit integer histogram, recorded per attribute set, for RPC
// durations. Buckets are explicit upper bounds (inclusive); a value above the
// last bound falls into the overflow bucket.
//
// Thread-safety: Record and Snapshot may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/tracing/span.h"

namespace hullbay::otelferrow {

class Int64Histogram {
 public:
  struct Point {
    std::vector<tracing::KeyValue> attributes;
    uint64_t count = 0;
    int64_t sum = 0;
    int64_t min = 0;
    int64_t max = 0;
    // counts[i] for values <= bounds[i]; the last entry counts the rest.
    std::vector<uint64_t> counts;
  };

  Int64Histogram(std::string name, std::string unit, std::string description,
                 std::vector<int64_t> bounds = DefaultBounds());

  // The bounds OpenTelemetry uses by default for explicit-bucket histograms.
  static std::vector<int64_t> DefaultBounds();

  void Record(const Context& ctx, int64_t value, std::vector<tracing::KeyValue> attributes);
  std::vector<Point> Snapshot() const;

  const std::string& Name() const { return name_; }
  const std::string& Unit() const { return unit_; }
  const std::string& Description() const { return description_; }
  const std::vector<int64_t>& Bounds() const { return bounds_; }

 private:
  std::string name_, unit_, description_;
  std::vector<int64_t> bounds_;
  mutable std::mutex mu_;
  // Keyed by the attributes' text, sorted by key.
  std::map<std::string, Point> points_;
};

}  // namespace hullbay::otelferrow
