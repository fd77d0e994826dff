/*
 * Converts schema records into their OCI runtime counterparts, and also compares, joins and copies
 * schema records. Larger conversions are built from smaller ones: a scheduler or memory policy
 * turns its enums into text through Name and the tables behind it, and optional wrappers pass
 * through Opt so that absent and zero stay apart. Conversions return values of their own, and the
 * Copy functions return new records owned by the caller. Append changes its first argument in
 * place, and the Hooks filters hand back the pointer they were given.
 */
#include "plexa/pkg/api/oci.h"

#include <algorithm>
#include <map>

namespace hullbay::plexa::api {

namespace {

// The fixed number-to-name tables of the enums the conversions write,
// built once from the schema and only read afterwards.
const std::map<int, std::string>& Names(const google::protobuf::EnumDescriptor* e) {
  // The static is initialised once even if several threads arrive together. A descriptor that is
  // not in the list below makes at() throw, so a new enum conversion needs its descriptor added
  // there.
  static const auto* tables = [] {
    auto* t = new std::map<const google::protobuf::EnumDescriptor*, std::map<int, std::string>>();
    for (const auto* d : {v1alpha1::IOPrioClass_descriptor(), v1alpha1::LinuxSchedulerPolicy_descriptor(),
                          v1alpha1::LinuxSchedulerFlag_descriptor(), v1alpha1::MpolMode_descriptor(),
                          v1alpha1::MpolFlag_descriptor()}) {
      auto& m = (*t)[d];
      for (int i = 0; i < d->value_count(); ++i) m[d->value(i)->number()] = d->value(i)->name();
    }
    return t;
  }();
  return tables->at(e);
}

std::string Name(const google::protobuf::EnumDescriptor* e, int v) {
  const auto& names = Names(e);
  auto it = names.find(v);
  // An enum field can hold a number the schema does not name; that gives an empty text rather than
  // an error.
  return it == names.end() ? std::string() : it->second;
}

// W is a protobuf wrapper message. The caller may pass the getter's result even when the field is
// absent, since protobuf then returns a default instance. A present wrapper holding 0 gives an
// optional of 0, an absent one gives nullopt. The decay makes the optional hold a value, not a
// reference into the record.
template <typename W>
auto Opt(bool has, const W& w) -> std::optional<std::decay_t<decltype(w.value())>> {
  if (!has) return std::nullopt;
  return w.value();
}

}  // namespace

oci::LinuxDevice ToOCI(const v1alpha1::LinuxDevice* d) {
  oci::LinuxDevice out;
  if (d == nullptr) return out;
  out.path = d->path();
  out.type = d->type();
  out.major = d->major();
  out.minor = d->minor();
  out.file_mode = Opt(d->has_file_mode(), d->file_mode());
  out.uid = Opt(d->has_uid(), d->uid());
  out.gid = Opt(d->has_gid(), d->gid());
  return out;
}

// Block devices also get m, the mknod right of the device cgroup.
std::string AccessString(const v1alpha1::LinuxDevice& d) { return d.type() == "b" ? "rwm" : "rw"; }

std::string ToOCI(const v1alpha1::KeyValue& kv) { return kv.key() + "=" + kv.value(); }

oci::Hook ToOCI(const v1alpha1::Hook& h) {
  oci::Hook out;
  out.path = h.path();
  out.args.assign(h.args().begin(), h.args().end());
  out.env.assign(h.env().begin(), h.env().end());
  out.timeout = Opt(h.has_timeout(), h.timeout());
  return out;
}

// The last matching option wins: with rbind, rprivate, rshared the result is rshared. Without a
// match *propagation keeps its old value, so the caller must initialise it. The option also stays
// in the mount's own list.
oci::Mount ToOCI(const v1alpha1::Mount& m, std::string* propagation) {
  oci::Mount out;
  out.destination = m.destination();
  out.type = m.type();
  out.source = m.source();
  out.options.reserve(m.options_size());
  for (const auto& o : m.options()) {
    out.options.push_back(o);
    if (propagation != nullptr && (o == "rprivate" || o == "rshared" || o == "rslave")) *propagation = o;
  }
  return out;
}

oci::LinuxNetDevice ToOCI(const v1alpha1::LinuxNetDevice* d) {
  oci::LinuxNetDevice out;
  if (d != nullptr) out.name = d->name();
  return out;
}

std::string ToOCI(v1alpha1::IOPrioClass c) {
  // Caught before the table lookup, which would give the name IOPRIO_CLASS_NONE.
  if (c == v1alpha1::IOPRIO_CLASS_NONE) return "";
  return Name(v1alpha1::IOPrioClass_descriptor(), c);
}
std::string ToOCI(v1alpha1::LinuxSchedulerPolicy p) {
  if (p == v1alpha1::SCHED_NONE) return "";
  return Name(v1alpha1::LinuxSchedulerPolicy_descriptor(), p);
}
std::string ToOCI(v1alpha1::LinuxSchedulerFlag f) { return Name(v1alpha1::LinuxSchedulerFlag_descriptor(), f); }
std::string ToOCI(v1alpha1::MpolMode m) { return Name(v1alpha1::MpolMode_descriptor(), m); }
std::string ToOCI(v1alpha1::MpolFlag f) { return Name(v1alpha1::MpolFlag_descriptor(), f); }

// Unlike a scheduler with SCHED_NONE, a priority of class IOPRIO_CLASS_NONE still yields a record,
// with its priority number kept.
std::optional<oci::LinuxIOPriority> ToOCI(const v1alpha1::LinuxIOPriority* p) {
  if (p == nullptr) return std::nullopt;
  oci::LinuxIOPriority out;
  out.class_ = ToOCI(p->class_());
  out.priority = p->priority();
  return out;
}

std::optional<oci::Scheduler> ToOCI(const v1alpha1::LinuxScheduler* s) {
  if (s == nullptr || s->policy() == v1alpha1::SCHED_NONE) return std::nullopt;
  oci::Scheduler out;
  out.policy = ToOCI(s->policy());
  out.nice = s->nice();
  out.priority = s->priority();
  out.flags.reserve(s->flags_size());
  // Protobuf stores repeated enums as ints, hence the cast. An unnamed flag adds an empty entry,
  // so the result has as many flags as the input.
  for (int f : s->flags()) out.flags.push_back(ToOCI(static_cast<v1alpha1::LinuxSchedulerFlag>(f)));
  out.runtime = s->runtime();
  out.deadline = s->deadline();
  out.period = s->period();
  return out;
}

std::optional<OCIMemoryPolicy> ToOCI(const v1alpha1::LinuxMemoryPolicy* p) {
  if (p == nullptr) return std::nullopt;
  OCIMemoryPolicy out;
  out.mode = ToOCI(p->mode());
  out.nodes = p->nodes();
  out.flags.reserve(p->flags_size());
  for (int f : p->flags()) out.flags.push_back(ToOCI(static_cast<v1alpha1::MpolFlag>(f)));
  return out;
}

std::optional<oci::LinuxResources> ToOCI(const v1alpha1::LinuxResources* r) {
  if (r == nullptr) return std::nullopt;
  oci::LinuxResources out;
  // Memory and CPU are created even when the input has neither, so a caller holding a result can
  // dereference both; their optional fields then stay empty.
  out.memory.emplace();
  out.cpu.emplace();
  if (r->has_memory()) {
    const auto& m = r->memory();
    auto& o = *out.memory;
    o.limit = Opt(m.has_limit(), m.limit());
    o.reservation = Opt(m.has_reservation(), m.reservation());
    o.swap = Opt(m.has_swap(), m.swap());
    o.kernel = Opt(m.has_kernel(), m.kernel());
    o.kernel_tcp = Opt(m.has_kernel_tcp(), m.kernel_tcp());
    o.swappiness = Opt(m.has_swappiness(), m.swappiness());
    o.disable_oom_killer = Opt(m.has_disable_oom_killer(), m.disable_oom_killer());
    o.use_hierarchy = Opt(m.has_use_hierarchy(), m.use_hierarchy());
  }
  if (r->has_cpu()) {
    const auto& c = r->cpu();
    auto& o = *out.cpu;
    o.shares = Opt(c.has_shares(), c.shares());
    o.quota = Opt(c.has_quota(), c.quota());
    o.period = Opt(c.has_period(), c.period());
    o.realtime_runtime = Opt(c.has_realtime_runtime(), c.realtime_runtime());
    o.realtime_period = Opt(c.has_realtime_period(), c.realtime_period());
    // These are plain strings without presence, so an unset value is copied as empty text.
    o.cpus = c.cpus();
    o.mems = c.mems();
  }
  out.hugepage_limits.reserve(r->hugepage_limits_size());
  for (const auto& h : r->hugepage_limits()) out.hugepage_limits.push_back({h.page_size(), h.limit()});
  for (const auto& [k, v] : r->unified()) out.unified[k] = v;
  out.devices.reserve(r->devices_size());
  for (const auto& d : r->devices()) {
    oci::LinuxDeviceCgroup o;
    o.allow = d.allow();
    o.type = d.type();
    o.access = d.access();
    // Keeps a missing major number distinct from major 0.
    o.major = Opt(d.has_major(), d.major());
    o.minor = Opt(d.has_minor(), d.minor());
    out.devices.push_back(std::move(o));
  }
  if (r->has_pids()) {
    out.pids.emplace();
    // A negative limit gives the record without a limit; oci::LinuxPids
    // has no absent limit, so it keeps its default (see the header).
    if (r->pids().limit() >= 0) out.pids->limit = r->pids().limit();
  }
  return out;
}

// Option order does not matter, but repeats do: ro, ro, bind differs from ro, bind, bind. The
// options are copied because the sort must not reorder the records. A null b is never equal.
bool Cmp(const v1alpha1::Mount& a, const v1alpha1::Mount* b) {
  if (b == nullptr) return false;
  if (a.destination() != b->destination() || a.type() != b->type() || a.source() != b->source()) return false;
  if (a.options_size() != b->options_size()) return false;
  std::vector<std::string> x(a.options().begin(), a.options().end());
  std::vector<std::string> y(b->options().begin(), b->options().end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Only the numbers count: devices with the same 8:0 are equal even if path or type differ.
bool Cmp(const v1alpha1::LinuxDevice& a, const v1alpha1::LinuxDevice* b) {
  return b != nullptr && a.major() == b->major() && a.minor() == b->minor();
}

// The hooks of other go after those already in h, list by list, so h's run order is kept. Nothing
// is deduplicated: appending the same record twice doubles its hooks. h may be null only if other
// is.
v1alpha1::Hooks* Append(v1alpha1::Hooks* h, const v1alpha1::Hooks* other) {
  if (other == nullptr) return h;
  h->mutable_prestart()->MergeFrom(other->prestart());
  h->mutable_create_runtime()->MergeFrom(other->create_runtime());
  h->mutable_create_container()->MergeFrom(other->create_container());
  h->mutable_start_container()->MergeFrom(other->start_container());
  h->mutable_poststart()->MergeFrom(other->poststart());
  h->mutable_poststop()->MergeFrom(other->poststop());
  return h;
}

namespace {
bool AnyHook(const v1alpha1::Hooks& h) {
  return h.prestart_size() > 0 || h.create_runtime_size() > 0 || h.create_container_size() > 0 ||
         h.start_container_size() > 0 || h.poststart_size() > 0 || h.poststop_size() > 0;
}
}  // namespace

// Treats a record whose six lists are all empty like no record, so callers need only a null test.
// No copy is made; the result lives as long as the argument.
const v1alpha1::Hooks* Hooks(const v1alpha1::Hooks* h) { return h != nullptr && AnyHook(*h) ? h : nullptr; }
v1alpha1::Hooks* Hooks(v1alpha1::Hooks* h) { return h != nullptr && AnyHook(*h) ? h : nullptr; }

std::unique_ptr<v1alpha1::LinuxResources> Copy(const v1alpha1::LinuxResources* r) {
  if (r == nullptr) return nullptr;
  auto out = std::make_unique<v1alpha1::LinuxResources>();
  // The schema's fields, each copied whole (wrappers become new wrappers);
  // unknown fields are not carried.
  if (r->has_memory()) {
    *out->mutable_memory() = r->memory();
    out->mutable_memory()->DiscardUnknownFields();  // the wrappers' too
  }
  if (r->has_cpu()) {
    *out->mutable_cpu() = r->cpu();
    out->mutable_cpu()->DiscardUnknownFields();
  }
  // Copied field by field, so unknown fields never come along and need no discarding.
  for (const auto& h : r->hugepage_limits()) {
    auto* n = out->add_hugepage_limits();
    n->set_page_size(h.page_size());
    n->set_limit(h.limit());
  }
  // The has_ test matters: calling mutable_ for an absent wrapper would create it and turn "not
  // set" into "set to empty".
  if (r->has_blockio_class()) out->mutable_blockio_class()->set_value(r->blockio_class().value());
  if (r->has_rdt_class()) out->mutable_rdt_class()->set_value(r->rdt_class().value());
  for (const auto& [k, v] : r->unified()) (*out->mutable_unified())[k] = v;
  for (const auto& d : r->devices()) {
    auto* n = out->add_devices();
    n->set_allow(d.allow());
    n->set_type(d.type());
    n->set_access(d.access());
    if (d.has_major()) n->mutable_major()->set_value(d.major().value());
    if (d.has_minor()) n->mutable_minor()->set_value(d.minor().value());
  }
  // The limit is kept as it stands, negative values included: -1 stays -1 here, while ToOCI drops
  // it.
  if (r->has_pids()) out->mutable_pids()->set_limit(r->pids().limit());
  return out;
}

std::unique_ptr<v1alpha1::LinuxRdt> Copy(const v1alpha1::LinuxRdt* r) {
  if (r == nullptr) return nullptr;
  auto out = std::make_unique<v1alpha1::LinuxRdt>();
  if (r->has_clos_id()) out->mutable_clos_id()->set_value(r->clos_id().value());
  // mutable_schemata() creates the wrapper before the list is assigned, so a present but empty
  // list stays present in the copy.
  if (r->has_schemata()) *out->mutable_schemata()->mutable_value() = r->schemata().value();
  if (r->has_enable_monitoring()) out->mutable_enable_monitoring()->set_value(r->enable_monitoring().value());
  return out;
}

}  // namespace hullbay::plexa::api
