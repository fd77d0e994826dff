// Removes the C library macros that share their names with enum values of
// the plexa schema, so that the generated code and its users compile.
//
// <sched.h>, which every protobuf header pulls in, defines SCHED_OTHER to
// SCHED_DEADLINE; <linux/sched.h>, <linux/mempolicy.h> and <numaif.h>
// define SCHED_FLAG_*, MPOL_* and MPOL_F_* names. This header includes
// <sched.h> first (its include guard then keeps the macros from coming
// back) and undefines every such name. A file that includes one of the
// other headers after the plexa headers gets the macros back and must then
// write the schema's values through their enum (v1alpha1::SCHED_FIFO
// remains fine as long as SCHED_FIFO is no macro at that point).
//
// It also undefines `linux`, which GNU dialects predefine and which names a
// field of several records (pkg/oci/spec.h does the same).
#pragma once

#include <sched.h>

#undef linux

#undef SCHED_NONE
#undef SCHED_OTHER
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_ISO
#undef SCHED_IDLE
#undef SCHED_DEADLINE

#undef SCHED_FLAG_RESET_ON_FORK
#undef SCHED_FLAG_RECLAIM
#undef SCHED_FLAG_DL_OVERRUN
#undef SCHED_FLAG_KEEP_POLICY
#undef SCHED_FLAG_KEEP_PARAMS
#undef SCHED_FLAG_UTIL_CLAMP_MIN
#undef SCHED_FLAG_UTIL_CLAMP_MAX

#undef MPOL_DEFAULT
#undef MPOL_PREFERRED
#undef MPOL_BIND
#undef MPOL_INTERLEAVE
#undef MPOL_LOCAL
#undef MPOL_PREFERRED_MANY
#undef MPOL_WEIGHTED_INTERLEAVE
#undef MPOL_F_STATIC_NODES
#undef MPOL_F_RELATIVE_NODES
#undef MPOL_F_NUMA_BALANCING

#undef IOPRIO_CLASS_NONE
#undef IOPRIO_CLASS_RT
#undef IOPRIO_CLASS_BE
#undef IOPRIO_CLASS_IDLE
