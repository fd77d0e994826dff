// Conversion of plexa records into OCI runtime-spec records (pkg/oci), and
// the comparisons, hook helpers and deep copies that work beside it.
//
// Every conversion builds new records and lists; an OCI field a conversion
// does not name stays unset. Enum values convert to their schema names
// (IOPRIO_CLASS_RT, SCHED_FIFO, MPOL_BIND, ...), which are the OCI texts;
// IOPRIO_CLASS_NONE and SCHED_NONE, and any number outside an enum, give
// the empty text. Absent (null) input: each function says what it gives;
// functions taking a reference need a present record.
//
// pkg/oci has no record of the Linux memory policy; OCIMemoryPolicy below
// stands for it (JSON "memoryPolicy": {"mode", "nodes", "flags"}).
//
// Thread-safety: pure functions over records nobody changes meanwhile
// (Append changes its receiver).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/oci/spec.h"
#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api {

struct OCIMemoryPolicy {
  std::string mode;
  std::string nodes;
  std::vector<std::string> flags;
  bool operator==(const OCIMemoryPolicy&) const = default;
};

// An entry of linux.devices (absent: an empty record). fileMode, uid and
// gid are set only from present wrappers.
oci::LinuxDevice ToOCI(const v1alpha1::LinuxDevice* d);
// The access letters of a cgroup rule admitting the device: "rwm" for type
// "b" exactly, "rw" for any other type.
std::string AccessString(const v1alpha1::LinuxDevice& d);
// "key=value", nothing escaped (a marked key keeps its mark).
std::string ToOCI(const v1alpha1::KeyValue& kv);
// timeout set only from a present wrapper (seconds).
oci::Hook ToOCI(const v1alpha1::Hook& h);
// The mount with all its options. When `propagation` is given, each option
// that is exactly "rprivate", "rshared" or "rslave" is written into it as
// the list is walked (so it ends with the last one; untouched when none).
oci::Mount ToOCI(const v1alpha1::Mount& m, std::string* propagation = nullptr);
// A value of linux.netDevices (absent: an empty name).
oci::LinuxNetDevice ToOCI(const v1alpha1::LinuxNetDevice* d);
std::string ToOCI(v1alpha1::IOPrioClass c);
std::string ToOCI(v1alpha1::LinuxSchedulerPolicy p);
std::string ToOCI(v1alpha1::LinuxSchedulerFlag f);
std::string ToOCI(v1alpha1::MpolMode m);
std::string ToOCI(v1alpha1::MpolFlag f);
// process.ioPriority (absent: nullopt; present: always a record).
std::optional<oci::LinuxIOPriority> ToOCI(const v1alpha1::LinuxIOPriority* p);
// process.scheduler (absent, or policy SCHED_NONE: nullopt).
std::optional<oci::Scheduler> ToOCI(const v1alpha1::LinuxScheduler* s);
// linux.memoryPolicy (absent: nullopt; mode 0 is "MPOL_DEFAULT").
std::optional<OCIMemoryPolicy> ToOCI(const v1alpha1::LinuxMemoryPolicy* p);
// linux.resources (absent: nullopt). memory and cpu are always present;
// pids.limit is set only from a limit of 0 or more; blockio_class and
// rdt_class are not converted. oci::LinuxPids cannot leave its limit out,
// so a negative limit gives a pids record whose limit stays 0, which is
// also what runc reads as "no pids limit set".
std::optional<oci::LinuxResources> ToOCI(const v1alpha1::LinuxResources* r);

// Same destination, type and source, and the same options in any order
// (compared as sorted copies). False against an absent mount.
bool Cmp(const v1alpha1::Mount& a, const v1alpha1::Mount* b);
// Same major and minor numbers; nothing else counts. False against an
// absent device.
bool Cmp(const v1alpha1::LinuxDevice& a, const v1alpha1::LinuxDevice* b);

// Appends the other's hooks of each hook point after the receiver's, in
// order, and returns the receiver. C++ lists own their elements, so the
// appended hooks are copies of the other's.
v1alpha1::Hooks* Append(v1alpha1::Hooks* h, const v1alpha1::Hooks* other);
// The record when one of its six lists holds a hook, else nullptr.
const v1alpha1::Hooks* Hooks(const v1alpha1::Hooks* h);
v1alpha1::Hooks* Hooks(v1alpha1::Hooks* h);

// Deep copies (absent: nullptr). Copy of LinuxResources drops an empty
// unified map and unknown fields; Copy of LinuxRdt never carries `remove`.
std::unique_ptr<v1alpha1::LinuxResources> Copy(const v1alpha1::LinuxResources* r);
std::unique_ptr<v1alpha1::LinuxRdt> Copy(const v1alpha1::LinuxRdt* r);

}  // namespace hullbay::plexa::api
