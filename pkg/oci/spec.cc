/*
 * Converts the OCI runtime configuration and the runtime feature report between C++ records and
 * JSON. Records are described by VisitFields lists, which json_codec runs with an Encoder to write
 * members or a Decoder to read them, recursing into nested records, lists and maps. Marshal and
 * Unmarshal wrap this for text and turn exceptions into Error values, while to_json and from_json
 * hook it into nlohmann-json and let exceptions through. A member absent from its list is neither
 * written nor read, with no diagnostic. The lists must not modify their record, since Encode casts
 * away the caller's const.
 */
#include "pkg/oci/spec.h"

#include "pkg/oci/json_codec.h"
#include "pkg/oci/spec_json.h"

namespace hullbay::oci {

namespace json_codec {
// A free-form value is carried as its text.
template <>
struct Custom<RawJSON> {
  // Empty text becomes a JSON null, which IsEmpty takes as nothing to write, so the member is left
  // out. Other text is parsed, so that it is embedded as a value and not as a quoted string; text
  // that does not parse fails the whole encoding. The specialisation has to come before the first
  // coding of a RawJSON, or the type would be taken for a record with a field list.
  static Json Encode(const RawJSON& v) { return v.text.empty() ? Json() : jsontext::Parse<Json>(v.text); }
  // Keeps a dump of the parsed value, not the source characters, so spacing can differ from the
  // document. Decoder skips null members before this runs; the null case serves a RawJSON decoded
  // directly or as an element of a list or map.
  static void Decode(const Json& j, RawJSON& v) { v.text = j.is_null() ? std::string() : jsontext::Dump(j); }
};
}  // namespace json_codec

namespace {
using json_codec::kAlways;
}  // namespace

// Field lists in the order of the specification. `v` is an Encoder or a
// Decoder (pkg/oci/json_codec.h).

template <class V> void VisitFields(V& v, Box& x) {
  // kAlways keeps a zero in the text: a height and width of 0 give {"height":0,"width":0}.
  // Decoding ignores the option, so a missing key is no error even here.
  v("height", x.height, kAlways);
  v("width", x.width, kAlways);
}
template <class V> void VisitFields(V& v, User& x) {
  // ID 0 is root, a meaningful value, so both IDs are spelled out even when zero.
  v("uid", x.uid, kAlways);
  v("gid", x.gid, kAlways);
  v("umask", x.umask);
  v("additionalGids", x.additional_gids);
  v("username", x.username);
}
template <class V> void VisitFields(V& v, LinuxCapabilities& x) {
  v("bounding", x.bounding);
  v("effective", x.effective);
  v("inheritable", x.inheritable);
  v("permitted", x.permitted);
  v("ambient", x.ambient);
}
template <class V> void VisitFields(V& v, POSIXRlimit& x) {
  // A limit of 0 is a real setting (a core size of 0 turns core dumps off), so it must not
  // disappear as empty.
  v("type", x.type, kAlways);
  v("hard", x.hard, kAlways);
  v("soft", x.soft, kAlways);
}
// A plain member can go without kAlways only if its initial value is the empty one. One that
// started at 5 and was set to 0 would be left out, and a fresh record would read it back as 5.
template <class V> void VisitFields(V& v, Scheduler& x) {
  v("policy", x.policy, kAlways);
  v("nice", x.nice);
  v("priority", x.priority);
  v("flags", x.flags);
  v("runtime", x.runtime);
  v("deadline", x.deadline);
  v("period", x.period);
}
template <class V> void VisitFields(V& v, LinuxIOPriority& x) {
  // class is a C++ keyword, hence the underscore in the member; the quoted key alone decides what
  // the JSON says.
  v("class", x.class_, kAlways);
  v("priority", x.priority, kAlways);
}
template <class V> void VisitFields(V& v, CPUAffinity& x) {
  v("initial", x.initial);
  v("final", x.final_);
}
template <class V> void VisitFields(V& v, Process& x) {
  v("terminal", x.terminal);
  v("consoleSize", x.console_size);
  v("user", x.user, kAlways);
  v("args", x.args);
  v("commandLine", x.command_line);
  v("env", x.env);
  v("cwd", x.cwd, kAlways);
  v("capabilities", x.capabilities);
  v("rlimits", x.rlimits);
  v("noNewPrivileges", x.no_new_privileges);
  v("apparmorProfile", x.apparmor_profile);
  v("oomScoreAdj", x.oom_score_adj);
  v("scheduler", x.scheduler);
  v("selinuxLabel", x.selinux_label);
  v("ioPriority", x.io_priority);
  v("execCPUAffinity", x.exec_cpu_affinity);
}
template <class V> void VisitFields(V& v, Root& x) {
  v("path", x.path, kAlways);
  v("readonly", x.readonly);
}
template <class V> void VisitFields(V& v, LinuxIDMapping& x) {
  // Mappings commonly start at container ID 0, as in
  // {"containerID":0,"hostID":100000,"size":65536}, so zeros are kept.
  v("containerID", x.container_id, kAlways);
  v("hostID", x.host_id, kAlways);
  v("size", x.size, kAlways);
}
template <class V> void VisitFields(V& v, Mount& x) {
  v("destination", x.destination, kAlways);
  v("type", x.type);
  v("source", x.source);
  v("options", x.options);
  // A list that is set but empty is left out here, where the default option would write [].
  // Decoding [] still gives a set, empty list, so that distinction reaches the reader of a
  // document but is lost when the mount is encoded again.
  v("uidMappings", x.uid_mappings, json_codec::kOmitEmptyContents);
  v("gidMappings", x.gid_mappings, json_codec::kOmitEmptyContents);
}
template <class V> void VisitFields(V& v, Hook& x) {
  v("path", x.path, kAlways);
  v("args", x.args);
  v("env", x.env);
  v("timeout", x.timeout);
}
template <class V> void VisitFields(V& v, Hooks& x) {
  v("prestart", x.prestart);
  v("createRuntime", x.create_runtime);
  v("createContainer", x.create_container);
  v("startContainer", x.start_container);
  v("poststart", x.poststart);
  v("poststop", x.poststop);
}
template <class V> void VisitFields(V& v, LinuxDeviceCgroup& x) {
  // Written even when false, so that a deny rule is explicit in the text.
  v("allow", x.allow, kAlways);
  v("type", x.type);
  v("major", x.major);
  v("minor", x.minor);
  v("access", x.access);
}
// What counts as empty depends on the member's declared type: a plain 0 or false is dropped, while
// a std::optional holding 0 or false is written. Changing a member from one to the other therefore
// changes the JSON.
template <class V> void VisitFields(V& v, LinuxMemory& x) {
  v("limit", x.limit);
  v("reservation", x.reservation);
  v("swap", x.swap);
  v("kernel", x.kernel);
  v("kernelTCP", x.kernel_tcp);
  v("swappiness", x.swappiness);
  v("disableOOMKiller", x.disable_oom_killer);
  v("useHierarchy", x.use_hierarchy);
  v("checkBeforeUpdate", x.check_before_update);
}
template <class V> void VisitFields(V& v, LinuxCPU& x) {
  v("shares", x.shares);
  v("quota", x.quota);
  v("burst", x.burst);
  v("period", x.period);
  v("realtimeRuntime", x.realtime_runtime);
  v("realtimePeriod", x.realtime_period);
  v("cpus", x.cpus);
  v("mems", x.mems);
  v("idle", x.idle);
}
// A limit of 0 stays visible as {"limit":0}.
template <class V> void VisitFields(V& v, LinuxPids& x) { v("limit", x.limit, kAlways); }
template <class V> void VisitFields(V& v, LinuxWeightDevice& x) {
  v("major", x.major, kAlways);
  v("minor", x.minor, kAlways);
  v("weight", x.weight);
  v("leafWeight", x.leaf_weight);
}
template <class V> void VisitFields(V& v, LinuxThrottleDevice& x) {
  v("major", x.major, kAlways);
  v("minor", x.minor, kAlways);
  v("rate", x.rate, kAlways);
}
// Integers are checked against the member's type. For an unsigned 16-bit member, 70000 exceeds
// 65535 and decoding stops with "json: cannot unmarshal number 70000 into value of type uint16"; a
// fraction such as 1.5 is refused as well.
template <class V> void VisitFields(V& v, LinuxBlockIO& x) {
  v("weight", x.weight);
  v("leafWeight", x.leaf_weight);
  v("weightDevice", x.weight_device);
  v("throttleReadBpsDevice", x.throttle_read_bps_device);
  v("throttleWriteBpsDevice", x.throttle_write_bps_device);
  v("throttleReadIOPSDevice", x.throttle_read_iops_device);
  v("throttleWriteIOPSDevice", x.throttle_write_iops_device);
}
template <class V> void VisitFields(V& v, LinuxHugepageLimit& x) {
  v("pageSize", x.page_size, kAlways);
  v("limit", x.limit, kAlways);
}
template <class V> void VisitFields(V& v, LinuxInterfacePriority& x) {
  v("name", x.name, kAlways);
  v("priority", x.priority, kAlways);
}
template <class V> void VisitFields(V& v, LinuxNetwork& x) {
  v("classID", x.class_id);
  v("priorities", x.priorities);
}
template <class V> void VisitFields(V& v, LinuxRdma& x) {
  v("hcaHandles", x.hca_handles);
  v("hcaObjects", x.hca_objects);
}
template <class V> void VisitFields(V& v, LinuxResources& x) {
  v("devices", x.devices);
  v("memory", x.memory);
  v("cpu", x.cpu);
  v("pids", x.pids);
  v("blockIO", x.block_io);
  v("hugepageLimits", x.hugepage_limits);
  v("network", x.network);
  v("rdma", x.rdma);
  v("unified", x.unified);
}
template <class V> void VisitFields(V& v, LinuxNamespace& x) {
  v("type", x.type, kAlways);
  v("path", x.path);
}
template <class V> void VisitFields(V& v, LinuxDevice& x) {
  v("path", x.path, kAlways);
  v("type", x.type, kAlways);
  v("major", x.major, kAlways);
  v("minor", x.minor, kAlways);
  // Written as a decimal number like other integers: octal 0666 appears as 438.
  v("fileMode", x.file_mode);
  v("uid", x.uid);
  v("gid", x.gid);
}
template <class V> void VisitFields(V& v, LinuxSeccompArg& x) {
  v("index", x.index, kAlways);
  // Comparing an argument with 0 is an ordinary rule, so the operand is kept when zero.
  v("value", x.value, kAlways);
  v("valueTwo", x.value_two);
  v("op", x.op, kAlways);
}
template <class V> void VisitFields(V& v, LinuxSyscall& x) {
  // With kAlways an empty list is written as [] instead of being left out.
  v("names", x.names, kAlways);
  v("action", x.action, kAlways);
  v("errnoRet", x.errno_ret);
  v("args", x.args);
}
template <class V> void VisitFields(V& v, LinuxSeccomp& x) {
  v("defaultAction", x.default_action, kAlways);
  v("defaultErrnoRet", x.default_errno_ret);
  v("architectures", x.architectures);
  v("flags", x.flags);
  v("listenerPath", x.listener_path);
  v("listenerMetadata", x.listener_metadata);
  v("syscalls", x.syscalls);
}
template <class V> void VisitFields(V& v, LinuxIntelRdt& x) {
  v("closID", x.clos_id);
  v("l3CacheSchema", x.l3_cache_schema);
  v("memBwSchema", x.mem_bw_schema);
  v("schemata", x.schemata);
  v("enableCMT", x.enable_cmt);
  v("enableMBM", x.enable_mbm);
  v("enableMonitoring", x.enable_monitoring);
}
template <class V> void VisitFields(V& v, LinuxPersonality& x) {
  v("domain", x.domain, kAlways);
  v("flags", x.flags);
}
template <class V> void VisitFields(V& v, LinuxTimeOffset& x) {
  v("secs", x.secs);
  v("nanosecs", x.nanosecs);
}
// A blank name gives {}. The rule for leaving things out applies to members of records, so a list
// or map holding such a device still writes its entry.
template <class V> void VisitFields(V& v, LinuxNetDevice& x) { v("name", x.name); }
template <class V> void VisitFields(V& v, Linux& x) {
  v("uidMappings", x.uid_mappings);
  v("gidMappings", x.gid_mappings);
  v("sysctl", x.sysctl);
  v("resources", x.resources);
  v("cgroupsPath", x.cgroups_path);
  v("namespaces", x.namespaces);
  v("devices", x.devices);
  v("seccomp", x.seccomp);
  v("rootfsPropagation", x.rootfs_propagation);
  v("maskedPaths", x.masked_paths);
  v("readonlyPaths", x.readonly_paths);
  v("mountLabel", x.mount_label);
  v("intelRdt", x.intel_rdt);
  v("personality", x.personality);
  v("timeOffsets", x.time_offsets);
  v("netDevices", x.net_devices);
}
template <class V> void VisitFields(V& v, SolarisCappedCPU& x) { v("ncpus", x.ncpus); }
template <class V> void VisitFields(V& v, SolarisCappedMemory& x) {
  v("physical", x.physical);
  v("swap", x.swap);
}
template <class V> void VisitFields(V& v, SolarisAnet& x) {
  v("linkname", x.linkname);
  v("lowerLink", x.lower_link);
  v("allowedAddress", x.allowed_address);
  v("configureAllowedAddress", x.configure_allowed_address);
  v("defrouter", x.defrouter);
  v("linkProtection", x.link_protection);
  v("macAddress", x.mac_address);
}
template <class V> void VisitFields(V& v, Solaris& x) {
  v("milestone", x.milestone);
  v("limitpriv", x.limitpriv);
  v("maxShmMemory", x.max_shm_memory);
  v("anet", x.anet);
  v("cappedCPU", x.capped_cpu);
  v("cappedMemory", x.capped_memory);
}
template <class V> void VisitFields(V& v, WindowsDevice& x) {
  v("id", x.id, kAlways);
  v("idType", x.id_type, kAlways);
}
template <class V> void VisitFields(V& v, WindowsMemoryResources& x) { v("limit", x.limit); }
template <class V> void VisitFields(V& v, WindowsCPUGroupAffinity& x) {
  v("mask", x.mask, kAlways);
  // Processor group 0 is the first group, not a missing value.
  v("group", x.group, kAlways);
}
template <class V> void VisitFields(V& v, WindowsCPUResources& x) {
  v("count", x.count);
  v("shares", x.shares);
  v("maximum", x.maximum);
  v("affinity", x.affinity);
}
template <class V> void VisitFields(V& v, WindowsStorageResources& x) {
  v("iops", x.iops);
  v("bps", x.bps);
  v("sandboxSize", x.sandbox_size);
}
template <class V> void VisitFields(V& v, WindowsResources& x) {
  v("memory", x.memory);
  v("cpu", x.cpu);
  v("storage", x.storage);
}
template <class V> void VisitFields(V& v, WindowsNetwork& x) {
  v("endpointList", x.endpoint_list);
  v("allowUnqualifiedDNSQuery", x.allow_unqualified_dns_query);
  // Written with this capitalisation. A document that says "dnsSearchList" is read too, through
  // the case-insensitive fallback, unless the exact key is also there and wins.
  v("DNSSearchList", x.dns_search_list);
  v("networkSharedContainerName", x.network_shared_container_name);
  v("networkNamespace", x.network_namespace);
}
template <class V> void VisitFields(V& v, WindowsHyperV& x) { v("utilityVMPath", x.utility_vm_path); }
template <class V> void VisitFields(V& v, Windows& x) {
  // Appears as [] when there are no layers.
  v("layerFolders", x.layer_folders, kAlways);
  v("devices", x.devices);
  v("resources", x.resources);
  v("credentialSpec", x.credential_spec);
  v("servicing", x.servicing);
  v("ignoreFlushesDuringBoot", x.ignore_flushes_during_boot);
  v("hyperv", x.hyperv);
  v("network", x.network);
}
template <class V> void VisitFields(V& v, VMHypervisor& x) {
  v("path", x.path, kAlways);
  v("parameters", x.parameters);
}
template <class V> void VisitFields(V& v, VMKernel& x) {
  v("path", x.path, kAlways);
  v("parameters", x.parameters);
  v("initrd", x.initrd);
}
template <class V> void VisitFields(V& v, VMImage& x) {
  v("path", x.path, kAlways);
  v("format", x.format, kAlways);
}
// A record has no empty state: held as a plain member it is written even when blank, for example
// {"path":"","format":""} for the image. Only a std::optional around it lets the key be left out.
template <class V> void VisitFields(V& v, VM& x) {
  v("hypervisor", x.hypervisor);
  v("kernel", x.kernel);
  v("image", x.image);
}
template <class V> void VisitFields(V& v, ZOSNamespace& x) {
  v("type", x.type, kAlways);
  v("path", x.path);
}
template <class V> void VisitFields(V& v, ZOS& x) { v("namespaces", x.namespaces); }
// This order is the order of keys in the ordered output, and also the order in which members are
// decoded, whatever order the document uses.
template <class V> void VisitFields(V& v, Spec& x) {
  v("ociVersion", x.oci_version, kAlways);
  v("process", x.process);
  v("root", x.root);
  v("hostname", x.hostname);
  v("domainname", x.domainname);
  v("mounts", x.mounts);
  v("hooks", x.hooks);
  v("annotations", x.annotations);
  // GCC and Clang predefine linux as 1 in their GNU language modes on Linux; the member name works
  // only while that macro is not in force.
  v("linux", x.linux);
  v("solaris", x.solaris);
  v("windows", x.windows);
  v("vm", x.vm);
  v("zos", x.zos);
}

namespace features {
// These overloads have to stay in namespace features: argument-dependent lookup searches the
// namespace of the record's class, not the one around it, and the coders would not find them in
// hullbay::oci.
template <class V> void VisitFields(V& v, Cgroup& x) {
  v("v1", x.v1);
  v("v2", x.v2);
  v("systemd", x.systemd);
  v("systemdUser", x.systemd_user);
  v("rdma", x.rdma);
}
template <class V> void VisitFields(V& v, Seccomp& x) {
  v("enabled", x.enabled);
  v("actions", x.actions);
  v("operators", x.operators);
  v("archs", x.archs);
  v("knownFlags", x.known_flags);
  v("supportedFlags", x.supported_flags);
}
template <class V> void VisitFields(V& v, Enabled& x) { v("enabled", x.enabled); }
template <class V> void VisitFields(V& v, MountExtensions& x) { v("idmap", x.idmap); }
// Within this namespace Linux means features::Linux, a different type from the Linux of the
// configuration above, with its own keys.
template <class V> void VisitFields(V& v, Linux& x) {
  v("namespaces", x.namespaces);
  v("capabilities", x.capabilities);
  v("cgroup", x.cgroup);
  v("seccomp", x.seccomp);
  v("apparmor", x.apparmor);
  v("selinux", x.selinux);
  v("intelRdt", x.intel_rdt);
  v("mountExtensions", x.mount_extensions);
  v("netDevices", x.net_devices);
}
// An optional list that is set but empty is written as [], which lets a reader tell "none" from
// "not reported"; a plain empty list is dropped.
template <class V> void VisitFields(V& v, Features& x) {
  v("ociVersionMin", x.oci_version_min);
  v("ociVersionMax", x.oci_version_max);
  v("hooks", x.hooks);
  v("mountOptions", x.mount_options);
  v("linux", x.linux);
  v("annotations", x.annotations);
  v("potentiallyUnsafeConfigAnnotations", x.potentially_unsafe_config_annotations);
}
}  // namespace features

// A user-declared destructor stops the compiler from generating moves. Unless the class declares
// them itself, a move turns into a copy, which can throw, and the first assertion below fails.
Spec::~Spec() = default;
// Moving a Spec still never throws, as with the implicit members.
static_assert(std::is_nothrow_move_constructible_v<Spec> && std::is_nothrow_move_assignable_v<Spec>);
// Declaring moves deletes the implicit copy constructor, so copying has to be declared as well;
// the second half of this check holds that.
static_assert(std::is_nothrow_default_constructible_v<Spec> && std::is_copy_constructible_v<Spec>);

// A fragment marshalled alone, such as a Process, uses the same field list as inside a Spec, so
// both have the same form.
Result<std::string> Marshal(const Spec& v) { return json_codec::MarshalText(v); }
Result<std::string> Marshal(const Process& v) { return json_codec::MarshalText(v); }
Result<std::string> Marshal(const LinuxResources& v) { return json_codec::MarshalText(v); }
Result<std::string> Marshal(const WindowsResources& v) { return json_codec::MarshalText(v); }
Result<std::string> Marshal(const features::Features& v) { return json_codec::MarshalText(v); }
// Decodes into the existing object, which v must point to. Missing and null keys leave members as
// they were, lists are replaced, and maps are merged: {"a":"1"} decoded over with {"b":"2"} holds
// both. A document that is just null succeeds and changes nothing. After an error, members listed
// before the failing one may already be overwritten, so pass a fresh object if a mixture would
// matter.
Result<void> Unmarshal(std::string_view json, Spec* v) { return json_codec::UnmarshalText(json, v); }
Result<void> Unmarshal(std::string_view json, Process* v) { return json_codec::UnmarshalText(json, v); }
Result<void> Unmarshal(std::string_view json, LinuxResources* v) { return json_codec::UnmarshalText(json, v); }
Result<void> Unmarshal(std::string_view json, WindowsResources* v) { return json_codec::UnmarshalText(json, v); }
Result<void> Unmarshal(std::string_view json, features::Features* v) { return json_codec::UnmarshalText(json, v); }

void to_json(nlohmann::ordered_json& j, const Spec& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::ordered_json& j, const Process& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::ordered_json& j, const LinuxResources& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::ordered_json& j, const WindowsResources& v) { j = json_codec::Encode(v); }
// nlohmann::json sorts its keys, so the specification's order is lost on this path; use the
// ordered overload where the order of the text matters.
void to_json(nlohmann::json& j, const Spec& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::json& j, const Process& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::json& j, const LinuxResources& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::json& j, const WindowsResources& v) { j = json_codec::Encode(v); }
// Unlike Unmarshal, a null is refused here: the record coder demands an object and throws
// DecodeError.
void from_json(const nlohmann::ordered_json& j, Spec& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::ordered_json& j, Process& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::ordered_json& j, LinuxResources& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::ordered_json& j, WindowsResources& v) { json_codec::Decode(j, v); }
// The coders work on ordered JSON, so the whole tree is copied first. Members are looked up by
// key, so the sorted order does no harm, though a RawJSON keeps its keys in that order.
void from_json(const nlohmann::json& j, Spec& v) { json_codec::Decode(json_codec::Json(j), v); }
void from_json(const nlohmann::json& j, Process& v) { json_codec::Decode(json_codec::Json(j), v); }
void from_json(const nlohmann::json& j, LinuxResources& v) { json_codec::Decode(json_codec::Json(j), v); }
void from_json(const nlohmann::json& j, WindowsResources& v) { json_codec::Decode(json_codec::Json(j), v); }

namespace features {
// nlohmann-json also finds these by argument-dependent lookup, so they belong beside Features.
void to_json(nlohmann::ordered_json& j, const Features& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::json& j, const Features& v) { j = json_codec::Encode(v); }
void from_json(const nlohmann::ordered_json& j, Features& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::json& j, Features& v) { json_codec::Decode(json_codec::Json(j), v); }
}  // namespace features

}  // namespace hullbay::oci
