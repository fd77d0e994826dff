// Refers to the descriptor table of metrics.proto, so that a program linking
// the object library cgroups_cgroup2_stats_linked keeps the generated file
// (and "io.hullbay.cgroups.v2.Metrics" is found by its full name, as an Any
// type URL needs) even when it never names the message itself.
#include <google/protobuf/generated_message_reflection.h>

extern const ::google::protobuf::internal::DescriptorTable descriptor_table_cgroups_2fcgroup2_2fstats_2fmetrics_2eproto;

namespace hullbay::cgroups::cgroup2 {
extern const void* const kStatsSchema;
[[gnu::used]] const void* const kStatsSchema = &descriptor_table_cgroups_2fcgroup2_2fstats_2fmetrics_2eproto;
}  // namespace hullbay::cgroups::cgroup2
