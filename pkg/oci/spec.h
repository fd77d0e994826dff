// OCI runtime-spec 1.x records: the bundle's config.json (Spec), the exec
// process object (Process), the resources runc updates (LinuxResources) and
// the runtime's features document (features::Features).
//
// Plain structs whose JSON follows the runtime specification exactly: the
// key names are the specification's, and a field is written the way the
// specification's reference types write it:
//   - a value field marked "always" is written even when empty;
//   - any other plain field is left out when empty (0, false, "", no
//     entries);
//   - std::optional fields are written whenever present, also with a zero
//     value (their absence means "not set", e.g. no memory limit);
//   - nested records held by value are always written.
// So decoding then encoding keeps every field the specification defines
// (the exec process and the update resources reach runc re-encoded).
// Keys are matched exactly first, then without regard to case; unknown keys
// and JSON nulls are ignored.
//
// The JSON coding lives behind the functions at the end, so this header
// stays free of the JSON library; pkg/oci/spec_json.h offers to_json /
// from_json for code that already works with nlohmann-json.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"

// GNU dialects predefine `linux` as a macro; the specification names a
// section so.
#ifdef linux
#undef linux
#endif

namespace hullbay::oci {

// The specification version these records implement.
inline constexpr std::string_view kVersion = "1.2.0";

// A JSON value kept as its text (a field of free form, e.g. a credential
// spec); empty means absent.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

struct Box {
  uint64_t height = 0;  // always
  uint64_t width = 0;   // always
  bool operator==(const Box&) const = default;
};

struct User {
  uint32_t uid = 0;  // always
  uint32_t gid = 0;  // always
  std::optional<uint32_t> umask;
  std::vector<uint32_t> additional_gids;  // "additionalGids"
  std::string username;
  bool operator==(const User&) const = default;
};

struct LinuxCapabilities {
  std::vector<std::string> bounding;
  std::vector<std::string> effective;
  std::vector<std::string> inheritable;
  std::vector<std::string> permitted;
  std::vector<std::string> ambient;
  bool operator==(const LinuxCapabilities&) const = default;
};

struct POSIXRlimit {
  std::string type;  // always
  uint64_t hard = 0;  // always
  uint64_t soft = 0;  // always
  bool operator==(const POSIXRlimit&) const = default;
};

struct Scheduler {
  std::string policy;  // always
  int32_t nice = 0;
  int32_t priority = 0;
  std::vector<std::string> flags;
  uint64_t runtime = 0;
  uint64_t deadline = 0;
  uint64_t period = 0;
  bool operator==(const Scheduler&) const = default;
};

struct LinuxIOPriority {
  std::string class_;  // "class", always
  int64_t priority = 0;  // always
  bool operator==(const LinuxIOPriority&) const = default;
};

struct CPUAffinity {
  std::string initial;
  std::string final_;  // "final"
  bool operator==(const CPUAffinity&) const = default;
};

struct Process {
  bool terminal = false;
  std::optional<Box> console_size;  // "consoleSize"
  User user;                        // always
  std::vector<std::string> args;
  std::string command_line;  // "commandLine"
  std::vector<std::string> env;
  std::string cwd;  // always
  std::optional<LinuxCapabilities> capabilities;
  std::vector<POSIXRlimit> rlimits;
  bool no_new_privileges = false;  // "noNewPrivileges"
  std::string apparmor_profile;    // "apparmorProfile"
  std::optional<int64_t> oom_score_adj;  // "oomScoreAdj"
  std::optional<Scheduler> scheduler;
  std::string selinux_label;  // "selinuxLabel"
  std::optional<LinuxIOPriority> io_priority;      // "ioPriority"
  std::optional<CPUAffinity> exec_cpu_affinity;     // "execCPUAffinity"
  bool operator==(const Process&) const = default;
};

struct Root {
  std::string path;  // always
  bool readonly = false;
  bool operator==(const Root&) const = default;
};

struct LinuxIDMapping {
  uint32_t container_id = 0;  // "containerID", always
  uint32_t host_id = 0;       // "hostID", always
  uint32_t size = 0;          // always
  bool operator==(const LinuxIDMapping&) const = default;
};

struct Mount {
  std::string destination;  // always
  std::string type;
  std::string source;
  std::vector<std::string> options;
  // Present when the document carries the list, even empty: such a mount
  // asks for ID mapping. An empty list is not written back.
  std::optional<std::vector<LinuxIDMapping>> uid_mappings;  // "uidMappings"
  std::optional<std::vector<LinuxIDMapping>> gid_mappings;  // "gidMappings"
  bool operator==(const Mount&) const = default;
};

struct Hook {
  std::string path;  // always
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<int64_t> timeout;
  bool operator==(const Hook&) const = default;
};

struct Hooks {
  std::vector<Hook> prestart;
  std::vector<Hook> create_runtime;    // "createRuntime"
  std::vector<Hook> create_container;  // "createContainer"
  std::vector<Hook> start_container;   // "startContainer"
  std::vector<Hook> poststart;
  std::vector<Hook> poststop;
  bool operator==(const Hooks&) const = default;
};

// --- Linux resources -------------------------------------------------------

struct LinuxDeviceCgroup {
  bool allow = false;  // always
  std::string type;
  std::optional<int64_t> major;
  std::optional<int64_t> minor;
  std::string access;
  bool operator==(const LinuxDeviceCgroup&) const = default;
};

struct LinuxMemory {
  std::optional<int64_t> limit;
  std::optional<int64_t> reservation;
  std::optional<int64_t> swap;
  std::optional<int64_t> kernel;
  std::optional<int64_t> kernel_tcp;  // "kernelTCP"
  std::optional<uint64_t> swappiness;
  std::optional<bool> disable_oom_killer;  // "disableOOMKiller"
  std::optional<bool> use_hierarchy;       // "useHierarchy"
  std::optional<bool> check_before_update;  // "checkBeforeUpdate"
  bool operator==(const LinuxMemory&) const = default;
};

struct LinuxCPU {
  std::optional<uint64_t> shares;
  std::optional<int64_t> quota;
  std::optional<uint64_t> burst;
  std::optional<uint64_t> period;
  std::optional<int64_t> realtime_runtime;  // "realtimeRuntime"
  std::optional<uint64_t> realtime_period;  // "realtimePeriod"
  std::string cpus;
  std::string mems;
  std::optional<int64_t> idle;
  bool operator==(const LinuxCPU&) const = default;
};

struct LinuxPids {
  int64_t limit = 0;  // always
  bool operator==(const LinuxPids&) const = default;
};

struct LinuxWeightDevice {
  int64_t major = 0;  // always
  int64_t minor = 0;  // always
  std::optional<uint16_t> weight;
  std::optional<uint16_t> leaf_weight;  // "leafWeight"
  bool operator==(const LinuxWeightDevice&) const = default;
};

struct LinuxThrottleDevice {
  int64_t major = 0;  // always
  int64_t minor = 0;  // always
  uint64_t rate = 0;  // always
  bool operator==(const LinuxThrottleDevice&) const = default;
};

struct LinuxBlockIO {
  std::optional<uint16_t> weight;
  std::optional<uint16_t> leaf_weight;                        // "leafWeight"
  std::vector<LinuxWeightDevice> weight_device;               // "weightDevice"
  std::vector<LinuxThrottleDevice> throttle_read_bps_device;   // "throttleReadBpsDevice"
  std::vector<LinuxThrottleDevice> throttle_write_bps_device;  // "throttleWriteBpsDevice"
  std::vector<LinuxThrottleDevice> throttle_read_iops_device;  // "throttleReadIOPSDevice"
  std::vector<LinuxThrottleDevice> throttle_write_iops_device; // "throttleWriteIOPSDevice"
  bool operator==(const LinuxBlockIO&) const = default;
};

struct LinuxHugepageLimit {
  std::string page_size;  // "pageSize", always
  uint64_t limit = 0;     // always
  bool operator==(const LinuxHugepageLimit&) const = default;
};

struct LinuxInterfacePriority {
  std::string name;   // always
  uint32_t priority = 0;  // always
  bool operator==(const LinuxInterfacePriority&) const = default;
};

struct LinuxNetwork {
  std::optional<uint32_t> class_id;  // "classID"
  std::vector<LinuxInterfacePriority> priorities;
  bool operator==(const LinuxNetwork&) const = default;
};

struct LinuxRdma {
  std::optional<uint32_t> hca_handles;  // "hcaHandles"
  std::optional<uint32_t> hca_objects;  // "hcaObjects"
  bool operator==(const LinuxRdma&) const = default;
};

struct LinuxResources {
  std::vector<LinuxDeviceCgroup> devices;
  std::optional<LinuxMemory> memory;
  std::optional<LinuxCPU> cpu;
  std::optional<LinuxPids> pids;
  std::optional<LinuxBlockIO> block_io;  // "blockIO"
  std::vector<LinuxHugepageLimit> hugepage_limits;  // "hugepageLimits"
  std::optional<LinuxNetwork> network;
  std::map<std::string, LinuxRdma> rdma;
  std::map<std::string, std::string> unified;
  bool operator==(const LinuxResources&) const = default;
};

// --- Linux -----------------------------------------------------------------

struct LinuxNamespace {
  std::string type;  // always
  std::string path;
  bool operator==(const LinuxNamespace&) const = default;
};

struct LinuxDevice {
  std::string path;   // always
  std::string type;   // always
  int64_t major = 0;  // always
  int64_t minor = 0;  // always
  std::optional<uint32_t> file_mode;  // "fileMode"
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  bool operator==(const LinuxDevice&) const = default;
};

struct LinuxSeccompArg {
  uint64_t index = 0;  // always
  uint64_t value = 0;  // always
  uint64_t value_two = 0;  // "valueTwo"
  std::string op;  // always
  bool operator==(const LinuxSeccompArg&) const = default;
};

struct LinuxSyscall {
  std::vector<std::string> names;  // always
  std::string action;              // always
  std::optional<uint64_t> errno_ret;  // "errnoRet"
  std::vector<LinuxSeccompArg> args;
  bool operator==(const LinuxSyscall&) const = default;
};

struct LinuxSeccomp {
  std::string default_action;  // "defaultAction", always
  std::optional<uint64_t> default_errno_ret;  // "defaultErrnoRet"
  std::vector<std::string> architectures;
  std::vector<std::string> flags;
  std::string listener_path;      // "listenerPath"
  std::string listener_metadata;  // "listenerMetadata"
  std::vector<LinuxSyscall> syscalls;
  bool operator==(const LinuxSeccomp&) const = default;
};

struct LinuxIntelRdt {
  std::string clos_id;          // "closID"
  std::string l3_cache_schema;  // "l3CacheSchema"
  std::string mem_bw_schema;    // "memBwSchema"
  std::vector<std::string> schemata;
  bool enable_cmt = false;         // "enableCMT"
  bool enable_mbm = false;         // "enableMBM"
  bool enable_monitoring = false;  // "enableMonitoring"
  bool operator==(const LinuxIntelRdt&) const = default;
};

struct LinuxPersonality {
  std::string domain;  // always
  std::vector<std::string> flags;
  bool operator==(const LinuxPersonality&) const = default;
};

struct LinuxTimeOffset {
  int64_t secs = 0;
  uint32_t nanosecs = 0;
  bool operator==(const LinuxTimeOffset&) const = default;
};

struct LinuxNetDevice {
  std::string name;
  bool operator==(const LinuxNetDevice&) const = default;
};

struct Linux {
  std::vector<LinuxIDMapping> uid_mappings;  // "uidMappings"
  std::vector<LinuxIDMapping> gid_mappings;  // "gidMappings"
  std::map<std::string, std::string> sysctl;
  std::optional<LinuxResources> resources;
  std::string cgroups_path;  // "cgroupsPath"
  std::vector<LinuxNamespace> namespaces;
  std::vector<LinuxDevice> devices;
  std::optional<LinuxSeccomp> seccomp;
  std::string rootfs_propagation;  // "rootfsPropagation"
  std::vector<std::string> masked_paths;    // "maskedPaths"
  std::vector<std::string> readonly_paths;  // "readonlyPaths"
  std::string mount_label;                  // "mountLabel"
  std::optional<LinuxIntelRdt> intel_rdt;   // "intelRdt"
  std::optional<LinuxPersonality> personality;
  std::map<std::string, LinuxTimeOffset> time_offsets;  // "timeOffsets"
  std::map<std::string, LinuxNetDevice> net_devices;    // "netDevices"
  bool operator==(const Linux&) const = default;
};

// --- other platforms -------------------------------------------------------

struct SolarisCappedCPU {
  std::string ncpus;
  bool operator==(const SolarisCappedCPU&) const = default;
};
struct SolarisCappedMemory {
  std::string physical;
  std::string swap;
  bool operator==(const SolarisCappedMemory&) const = default;
};
struct SolarisAnet {
  std::string linkname;
  std::string lower_link;                 // "lowerLink"
  std::string allowed_address;            // "allowedAddress"
  std::string configure_allowed_address;  // "configureAllowedAddress"
  std::string defrouter;
  std::string link_protection;  // "linkProtection"
  std::string mac_address;      // "macAddress"
  bool operator==(const SolarisAnet&) const = default;
};
struct Solaris {
  std::string milestone;
  std::string limitpriv;
  std::string max_shm_memory;  // "maxShmMemory"
  std::vector<SolarisAnet> anet;
  std::optional<SolarisCappedCPU> capped_cpu;        // "cappedCPU"
  std::optional<SolarisCappedMemory> capped_memory;  // "cappedMemory"
  bool operator==(const Solaris&) const = default;
};

struct WindowsDevice {
  std::string id;       // always
  std::string id_type;  // "idType", always
  bool operator==(const WindowsDevice&) const = default;
};
struct WindowsMemoryResources {
  std::optional<uint64_t> limit;
  bool operator==(const WindowsMemoryResources&) const = default;
};
struct WindowsCPUGroupAffinity {
  uint64_t mask = 0;   // always
  uint32_t group = 0;  // always
  bool operator==(const WindowsCPUGroupAffinity&) const = default;
};
struct WindowsCPUResources {
  std::optional<uint64_t> count;
  std::optional<uint16_t> shares;
  std::optional<uint16_t> maximum;
  std::vector<WindowsCPUGroupAffinity> affinity;
  bool operator==(const WindowsCPUResources&) const = default;
};
struct WindowsStorageResources {
  std::optional<uint64_t> iops;
  std::optional<uint64_t> bps;
  std::optional<uint64_t> sandbox_size;  // "sandboxSize"
  bool operator==(const WindowsStorageResources&) const = default;
};
struct WindowsResources {
  std::optional<WindowsMemoryResources> memory;
  std::optional<WindowsCPUResources> cpu;
  std::optional<WindowsStorageResources> storage;
  bool operator==(const WindowsResources&) const = default;
};
struct WindowsNetwork {
  std::vector<std::string> endpoint_list;  // "endpointList"
  bool allow_unqualified_dns_query = false;  // "allowUnqualifiedDNSQuery"
  std::vector<std::string> dns_search_list;  // "DNSSearchList"
  std::string network_shared_container_name;  // "networkSharedContainerName"
  std::string network_namespace;              // "networkNamespace"
  bool operator==(const WindowsNetwork&) const = default;
};
struct WindowsHyperV {
  std::string utility_vm_path;  // "utilityVMPath"
  bool operator==(const WindowsHyperV&) const = default;
};
struct Windows {
  std::vector<std::string> layer_folders;  // "layerFolders", always
  std::vector<WindowsDevice> devices;
  std::optional<WindowsResources> resources;
  RawJSON credential_spec;  // "credentialSpec"
  bool servicing = false;
  bool ignore_flushes_during_boot = false;  // "ignoreFlushesDuringBoot"
  std::optional<WindowsHyperV> hyperv;
  std::optional<WindowsNetwork> network;
  bool operator==(const Windows&) const = default;
};

struct VMHypervisor {
  std::string path;  // always
  std::vector<std::string> parameters;
  bool operator==(const VMHypervisor&) const = default;
};
struct VMKernel {
  std::string path;  // always
  std::vector<std::string> parameters;
  std::string initrd;
  bool operator==(const VMKernel&) const = default;
};
struct VMImage {
  std::string path;    // always
  std::string format;  // always
  bool operator==(const VMImage&) const = default;
};
struct VM {
  VMHypervisor hypervisor;
  VMKernel kernel;
  VMImage image;
  bool operator==(const VM&) const = default;
};

struct ZOSNamespace {
  std::string type;  // always
  std::string path;
  bool operator==(const ZOSNamespace&) const = default;
};
struct ZOS {
  std::vector<ZOSNamespace> namespaces;
  bool operator==(const ZOS&) const = default;
};

// --- the bundle configuration ---------------------------------------------

struct Spec {
  // The destructor is defined once in spec.cc: inline, every unit that
  // drops a Spec compiled the teardown of all of its members. Declaring it
  // takes the implicit copies and moves away, so they are defaulted here.
  Spec() = default;
  Spec(const Spec&) = default;
  Spec(Spec&&) = default;
  Spec& operator=(const Spec&) = default;
  Spec& operator=(Spec&&) = default;
  ~Spec();

  std::string oci_version;  // "ociVersion", always
  std::optional<Process> process;
  std::optional<Root> root;
  std::string hostname;
  std::string domainname;
  std::vector<Mount> mounts;
  std::optional<Hooks> hooks;
  std::map<std::string, std::string> annotations;
  std::optional<Linux> linux;
  std::optional<Solaris> solaris;
  std::optional<Windows> windows;
  std::optional<VM> vm;
  std::optional<ZOS> zos;
  bool operator==(const Spec&) const = default;
};

// --- the features document ------------------------------------------------

namespace features {

struct Cgroup {
  std::optional<bool> v1;
  std::optional<bool> v2;
  std::optional<bool> systemd;
  std::optional<bool> systemd_user;  // "systemdUser"
  std::optional<bool> rdma;
  bool operator==(const Cgroup&) const = default;
};
struct Seccomp {
  std::optional<bool> enabled;
  std::vector<std::string> actions;
  std::vector<std::string> operators;
  std::vector<std::string> archs;
  std::vector<std::string> known_flags;      // "knownFlags"
  std::vector<std::string> supported_flags;  // "supportedFlags"
  bool operator==(const Seccomp&) const = default;
};
// Apparmor, Selinux, IntelRdt, IDMap and NetDevices carry only "enabled".
struct Enabled {
  std::optional<bool> enabled;
  bool operator==(const Enabled&) const = default;
};
struct MountExtensions {
  std::optional<Enabled> idmap;
  bool operator==(const MountExtensions&) const = default;
};
struct Linux {
  std::vector<std::string> namespaces;
  std::vector<std::string> capabilities;
  std::optional<Cgroup> cgroup;
  std::optional<Seccomp> seccomp;
  std::optional<Enabled> apparmor;
  std::optional<Enabled> selinux;
  std::optional<Enabled> intel_rdt;  // "intelRdt"
  std::optional<MountExtensions> mount_extensions;  // "mountExtensions"
  std::optional<Enabled> net_devices;  // "netDevices"
  bool operator==(const Linux&) const = default;
};
struct Features {
  std::string oci_version_min;  // "ociVersionMin"
  std::string oci_version_max;  // "ociVersionMax"
  std::vector<std::string> hooks;
  std::vector<std::string> mount_options;  // "mountOptions"
  std::optional<Linux> linux;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> potentially_unsafe_config_annotations;  // "potentiallyUnsafeConfigAnnotations"
  bool operator==(const Features&) const = default;
};

}  // namespace features

// JSON coding. Encoding writes keys in the specification's order (maps in
// key order) and never fails for these records; decoding fails with
// "json: ..." texts for malformed JSON or a value of the wrong JSON type.
Result<std::string> Marshal(const Spec& v);
Result<std::string> Marshal(const Process& v);
Result<std::string> Marshal(const LinuxResources& v);
Result<std::string> Marshal(const WindowsResources& v);
Result<std::string> Marshal(const features::Features& v);
Result<void> Unmarshal(std::string_view json, Spec* v);
Result<void> Unmarshal(std::string_view json, Process* v);
Result<void> Unmarshal(std::string_view json, LinuxResources* v);
Result<void> Unmarshal(std::string_view json, WindowsResources* v);
Result<void> Unmarshal(std::string_view json, features::Features* v);

}  // namespace hullbay::oci
