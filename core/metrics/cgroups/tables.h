// The two fixed metric tables of the task collector: 67 rows over the cgroup
// v1 statistics message and 48 rows over the cgroup v2 one, in collector
// order. Every row is a gauge; a row yields nothing when the part of the
// message it reads is absent.
#pragma once

#include <vector>

#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "core/metrics/cgroups/collector.h"

namespace hullbay::cgroupmetrics {

namespace v1stats = ::io::hullbay::cgroups::v1;
namespace v2stats = ::io::hullbay::cgroups::v2;

const std::vector<Metric<v1stats::Metrics>>& V1Table();
const std::vector<Metric<v2stats::Metrics>>& V2Table();

using V1Collector = Collector<v1stats::Metrics>;
using V2Collector = Collector<v2stats::Metrics>;

}  // namespace hullbay::cgroupmetrics
