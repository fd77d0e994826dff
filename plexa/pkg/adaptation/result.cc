/*
 * Merges the answers of plug-ins to one create, update or stop request into a single result, and
 * has the plug-in claim in owners_ the values it sets. A factory first prepares the records to
 * write into, then Apply takes one answer at a time. Adjustments go to the reply and, for many
 * fields, also into the container of the create request; updates gather in one record per
 * container and, for the container being updated, also flow back into the request. The order of
 * Apply calls matters, because each answer lands on what earlier ones left. A failed claim ends
 * its step at once, and nothing merged before it is rolled back.
 */
#include "plexa/pkg/adaptation/result.h"

#include <algorithm>
#include <map>

#include <google/protobuf/arena.h>

#include "fmt/format.h"
#include "pkg/gofmt/gofmt.h"
#include "plexa/pkg/api/oci.h"
#include "plexa/pkg/api/optional.h"
#include "plexa/pkg/api/owners.h"

namespace hullbay::plexa::adaptation {

namespace api = ::hullbay::plexa::api;
using google::protobuf::Map;
using google::protobuf::RepeatedPtrField;

// Splits at the first '=' only, so a value may hold more of them: "OPTS=a=b" gives {"OPTS",
// "a=b"}. Text without '=' is all key, so "HOME" and "HOME=" give the same pair.
std::pair<std::string, std::string> SplitEnvVar(std::string_view s) {
  auto eq = s.find('=');
  if (eq == std::string_view::npos) return {std::string(s), std::string()};
  return {std::string(s.substr(0, eq)), std::string(s.substr(eq + 1))};
}

namespace {

// Empty memory and CPU records, hugepage list and unified map: protobuf
// lists and maps always exist, so only the two records need making.
void BaseResources(v1::LinuxResources* r) {
  // The mutable accessors create the record, so has_memory() and has_cpu() hold from here on;
  // AdjustResources tests them on the reply.
  r->mutable_memory();
  r->mutable_cpu();
}

// Removes every element of `list` for which `drop` holds, keeping order.
// In place: kept elements move forward by pointer swaps, nothing is copied
// or allocated, and a list that keeps everything is left as it is. `drop`
// sees every element once, in order.
template <typename T, typename Pred>
void Filter(RepeatedPtrField<T>* list, Pred drop) {
  // `out` counts the kept elements and is the next place to fill. Dropping b from [a, b, c, d]: c
  // swaps with b, then d swaps with b, giving [a, c, d, b] with out = 3, and the one element left
  // at the tail is deleted. Swaps touch only places already judged, so `drop` never meets an
  // element twice.
  const int n = list->size();
  int out = 0;
  for (int i = 0; i < n; ++i) {
    if (drop(list->Get(i))) continue;
    if (out != i) list->SwapElements(out, i);
    ++out;
  }
  if (out < n) list->DeleteSubrange(out, n - out);
}

// A key without its removal mark, and whether it had one; a view of `text`.
std::pair<std::string_view, bool> Unmarked(std::string_view text) {
  // Takes off one mark only: "-foo" gives ("foo", true), "--foo" gives ("-foo", true). Empty text
  // counts as unmarked, and the check comes first because front() needs a character.
  if (!text.empty() && text.front() == '-') return {text.substr(1), true};
  return {text, false};
}

// A sorted list of keys without repeats, for lookups with Has.
void SortUnique(std::vector<std::string_view>* keys) {
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
}
// `sorted` must come from SortUnique: a binary search over an unsorted list gives no dependable
// answer.
bool Has(const std::vector<std::string_view>& sorted, std::string_view k) {
  return std::binary_search(sorted.begin(), sorted.end(), k);
}

// Keyed maps (annotations, sysctl, network devices). `clear` and `claim`
// bind the owners, the container ID and the plug-in. `ctr` null: the
// container is left as it is.
template <typename V, typename Claim, typename Clear>
Result<void> MergeKeyedMap(const Map<std::string, V>& in, Map<std::string, V>* ctr, Map<std::string, V>* reply,
                           Claim claim, Clear clear) {
  if (in.empty()) return Ok();
  // Views of the answer's keys, which stay put meanwhile.
  std::vector<std::string_view> removed;
  // Sorted by key, so that the merge walks the answer the same way every
  // time.
  std::vector<std::pair<std::string_view, const V*>> adds;
  adds.reserve(in.size());
  for (const auto& [k, v] : in) {
    auto [key, marked] = Unmarked(k);
    if (marked) {
      removed.push_back(key);
    } else {
      adds.emplace_back(key, &v);
    }
  }
  SortUnique(&removed);
  std::sort(adds.begin(), adds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Removals that an addition of the same key took care of.
  std::vector<bool> done(removed.size());
  // An addition whose key is also marked is a replacement. With "-color" and "color" = "red" in
  // one answer, the owner is cleared, the container's old value goes, and the reply gets both the
  // mark "-color" and "color" = "red".
  for (const auto& [k, v] : adds) {
    std::string key(k);
    auto r = std::lower_bound(removed.begin(), removed.end(), k);
    if (r != removed.end() && *r == k) {
      // Must come before the claim below: the claim has to meet the ownership as the removal left
      // it, and clearing afterwards would undo the claim just made.
      clear(k);
      if (ctr != nullptr) ctr->erase(key);
      (*reply)[api::MarkForRemoval(k)] = V();
      done[r - removed.begin()] = true;
    }
    HB_CHECK(claim(k));
    if (ctr != nullptr) (*ctr)[key] = *v;
    (*reply)[std::move(key)] = *v;
  }
  for (size_t i = 0; i < removed.size(); ++i) {
    // A removal without an addition of the same key goes to the reply as its mark with an empty
    // value, and no claim is made for it.
    if (!done[i]) (*reply)[api::MarkForRemoval(removed[i])] = V();
  }
  return Ok();
}

// Keyed lists of records (mounts, devices): the key of an entry is
// key(entry), possibly marked. `ctr` null: the container is left as it is.
template <typename T, typename Key, typename Claim, typename Clear>
Result<void> MergeKeyedList(const RepeatedPtrField<T>& in, RepeatedPtrField<T>* ctr, RepeatedPtrField<T>* reply,
                            bool removals_to_reply, Key key, Claim claim, Clear clear) {
  if (in.empty()) return Ok();
  // Removal marks by key, the last one of a key counting; views of the
  // answer's keys, which stay put meanwhile.
  std::vector<std::pair<std::string_view, const T*>> removed;
  std::vector<const T*> adds;
  std::vector<std::string_view> replaced;
  adds.reserve(in.size());
  replaced.reserve(in.size());
  for (const T& e : in) {
    auto [k, marked] = Unmarked(key(e));
    if (marked) {
      removed.emplace_back(k, &e);
    } else {
      adds.push_back(&e);
      replaced.push_back(k);
    }
  }
  // Must be a stable sort: the loop below keeps the last mark of a run of equal keys, which is the
  // last one in the answer only while equal keys stay in answer order. Marks for /a, /b, /a sort
  // to /a, /a, /b, and the second /a is kept.
  std::stable_sort(removed.begin(), removed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  {
    // Keeps the last mark of each key.
    size_t out = 0;
    for (size_t i = 0; i < removed.size(); ++i) {
      if (i + 1 < removed.size() && removed[i + 1].first == removed[i].first) continue;
      removed[out++] = removed[i];
    }
    removed.resize(out);
  }
  SortUnique(&replaced);
  auto is_removed = [&](std::string_view k) {
    auto it = std::lower_bound(removed.begin(), removed.end(), k,
                               [](const auto& a, std::string_view b) { return a.first < b; });
    return it != removed.end() && it->first == k;
  };
  // Runs before the additions are appended, so a removal strikes what earlier answers put into the
  // reply and not what this answer adds. A mark already in the reply, such as "-/data", differs
  // from the key "/data" and stays.
  if (!removed.empty()) {
    Filter(reply, [&](const T& e) {
      if (!is_removed(key(e))) return false;
      clear(key(e));
      return true;
    });
  }
  if (ctr != nullptr) {
    // Here a key that is merely added again loses its old entry too, so the container ends up
    // without the old one beside the new. The reply above drops only marked keys; an unmarked
    // addition of a key that is already there is left to the claim to accept or refuse.
    Filter(ctr, [&](const T& e) {
      std::string_view k = key(e);
      return Has(replaced, k) || (!removed.empty() && is_removed(k));
    });
  }
  for (const T* e : adds) {
    HB_CHECK(claim(key(*e)));
    *reply->Add() = *e;
  }
  if (removals_to_reply) {
    for (const auto& [k, e] : removed) {
      // A mark is passed on only when the answer adds nothing under its key. "-/data" together
      // with "/data" leaves just the new /data entry in the reply, while "-/data" alone leaves the
      // mark.
      if (!Has(replaced, k)) *reply->Add() = *e;
    }
  }
  if (ctr != nullptr) {
    for (const T* e : adds) *ctr->Add() = *e;
  }
  return Ok();
}

// Memory and CPU values of `in` into `a` and, when given, `b`, each under
// its claim.
Result<void> MergeMemory(v1::OwningPlugins* o, const std::string& id, std::string_view p, const v1::LinuxMemory& in,
                         v1::LinuxMemory* a, v1::LinuxMemory* b) {
// Tests presence, not value, so an explicit 0 or false is merged like any other value. The claim
// comes first: when it is refused, the function returns with this field untouched in both targets.
// The macro expects the names o, id, p, in, a and b in the function that uses it, and serves
// MergeCPU as well.
#define HB_MERGE_VALUE(field, Claim)                                    \
  if (in.has_##field()) {                                               \
    HB_CHECK(api::Claim(o, id, p));                                     \
    *a->mutable_##field() = in.field();                                 \
    if (b != nullptr) *b->mutable_##field() = in.field();               \
  }
  HB_MERGE_VALUE(limit, ClaimMemLimit)
  HB_MERGE_VALUE(reservation, ClaimMemReservation)
  HB_MERGE_VALUE(swap, ClaimMemSwapLimit)
  HB_MERGE_VALUE(kernel, ClaimMemKernelLimit)
  HB_MERGE_VALUE(kernel_tcp, ClaimMemTCPLimit)
  HB_MERGE_VALUE(swappiness, ClaimMemSwappiness)
  HB_MERGE_VALUE(disable_oom_killer, ClaimMemDisableOomKiller)
  HB_MERGE_VALUE(use_hierarchy, ClaimMemUseHierarchy)
  return Ok();
}

Result<void> MergeCPU(v1::OwningPlugins* o, const std::string& id, std::string_view p, const v1::LinuxCPU& in,
                      v1::LinuxCPU* a, v1::LinuxCPU* b) {
  HB_MERGE_VALUE(shares, ClaimCPUShares)
  HB_MERGE_VALUE(quota, ClaimCPUQuota)
  HB_MERGE_VALUE(period, ClaimCPUPeriod)
  HB_MERGE_VALUE(realtime_runtime, ClaimCPURealtimeRuntime)
  HB_MERGE_VALUE(realtime_period, ClaimCPURealtimePeriod)
#undef HB_MERGE_VALUE
  if (!in.cpus().empty()) {
    // cpus and mems are plain strings tested for emptiness, so an empty one means "not asked for"
    // and an answer cannot use it to blank an earlier setting.
    HB_CHECK(api::ClaimCPUSetCPUs(o, id, p));
    a->set_cpus(in.cpus());
    if (b != nullptr) b->set_cpus(in.cpus());
  }
  if (!in.mems().empty()) {
    HB_CHECK(api::ClaimCPUSetMems(o, id, p));
    a->set_mems(in.mems());
    if (b != nullptr) b->set_mems(in.mems());
  }
  return Ok();
}

// Hugepage limits of `in` into `a` and, when given, `b`.
Result<void> MergeHugepages(v1::OwningPlugins* o, const std::string& id, std::string_view p,
                            const v1::LinuxResources& in, v1::LinuxResources* a, v1::LinuxResources* b) {
  for (const auto& h : in.hugepage_limits()) {
    // Claimed by page size, so limits for two different sizes are two separate claims. Limits are
    // appended to the lists, not looked up and overwritten.
    HB_CHECK(api::ClaimHugepageLimit(o, id, h.page_size(), p));
    *a->add_hugepage_limits() = h;
    if (b != nullptr) *b->add_hugepage_limits() = h;
  }
  return Ok();
}

// The unified settings, the block I/O and RDT classes and the pids limit.
Result<void> MergeResourceTail(v1::OwningPlugins* o, const std::string& id, std::string_view p,
                               const v1::LinuxResources& in, v1::LinuxResources* a, v1::LinuxResources* b) {
  if (!in.unified().empty()) {
    // Ordered walk, as for the other maps.
    std::map<std::string, std::string> unified(in.unified().begin(), in.unified().end());
    for (const auto& [k, v] : unified) {
      HB_CHECK(api::ClaimCgroupsUnified(o, id, k, p));
      (*a->mutable_unified())[k] = v;
      if (b != nullptr) (*b->mutable_unified())[k] = v;
    }
  }
  if (in.has_blockio_class()) {
    // The class is tested by presence, so one that is set to an empty string is still claimed and
    // copied.
    HB_CHECK(api::ClaimBlockioClass(o, id, p));
    *a->mutable_blockio_class() = in.blockio_class();
    if (b != nullptr) *b->mutable_blockio_class() = in.blockio_class();
  }
  if (in.has_rdt_class()) {
    HB_CHECK(api::ClaimRdtClass(o, id, p));
    *a->mutable_rdt_class() = in.rdt_class();
    if (b != nullptr) *b->mutable_rdt_class() = in.rdt_class();
  }
  if (in.has_pids()) {
    HB_CHECK(api::ClaimPidsLimit(o, id, p));
    a->mutable_pids()->set_limit(in.pids().limit());
    if (b != nullptr) b->mutable_pids()->set_limit(in.pids().limit());
  }
  return Ok();
}

}  // namespace

// On an arena the ownership record lives exactly as long as the request's arena and must not be
// deleted here. Without one, owned_owners_ holds it and owners_ is just a view of it.
MergeResult::MergeResult(google::protobuf::Arena* arena) {
  if (arena != nullptr) {
    owners_ = google::protobuf::Arena::CreateMessage<v1::OwningPlugins>(arena);
  } else {
    owned_owners_ = std::make_unique<v1::OwningPlugins>();
    // Points at the heap object and not into this MergeResult, so it stays valid when the
    // unique_ptr moves along with the result.
    owners_ = owned_owners_.get();
  }
}

// Keeps a plain pointer to `req` and changes its container in place, so the request must outlive
// the result. Hooks, memory and CPU records are made up front on both sides, the container's and
// the reply's, for the steps of Adjust to write into.
MergeResult MergeResult::ForCreate(v1::CreateContainerRequest* req) {
  MergeResult r(req->GetArena());
  r.create_ = req;
  v1::Container* c = req->mutable_container();
  c->mutable_hooks();
  v1::LinuxContainer* l = c->mutable_linux();
  BaseResources(l->mutable_resources());
  r.reply_adjust_.mutable_hooks();
  BaseResources(r.reply_adjust_.mutable_linux()->mutable_resources());
  return r;
}

// The request's own resources are kept and only completed with empty records: UpdateResources
// starts from them when a plug-in updates the container this request is about. `req` must outlive
// the result.
MergeResult MergeResult::ForUpdate(v1::UpdateContainerRequest* req) {
  MergeResult r(req->GetArena());
  r.update_ = req;
  BaseResources(req->mutable_linux_resources());
  return r;
}

// There is no request to write back into and no arena to borrow, so the ownership record goes on
// the heap.
MergeResult MergeResult::ForStop() { return MergeResult(nullptr); }

// `plugin` is the name under which every claim of this answer is made. A null answer is accepted
// and changes nothing.
Result<void> MergeResult::Apply(const google::protobuf::Message* answer, std::string_view plugin) {
  if (answer == nullptr) return Ok();
  if (const auto* c = dynamic_cast<const v1::CreateContainerResponse*>(answer)) {
    // The adjustment goes first; when it fails, none of the updates in the same answer are looked
    // at.
    HB_CHECK(Adjust(c->has_adjust() ? &c->adjust() : nullptr, plugin));
    return Update(c->update(), plugin);
  }
  if (const auto* u = dynamic_cast<const v1::UpdateContainerResponse*>(answer)) return Update(u->update(), plugin);
  if (const auto* s = dynamic_cast<const v1::StopContainerResponse*>(answer)) return Update(s->update(), plugin);
  return Fail(faultset::Errorf("cannot apply response of invalid type {}", answer->GetDescriptor()->full_name()));
}

Result<void> MergeResult::Adjust(const v1::ContainerAdjustment* adj, std::string_view p) {
  if (adj == nullptr) return Ok();
  const v1::ContainerAdjustment& a = *adj;
  // Each step claims and writes on its own, so a conflict in a later step, say in the arguments,
  // leaves annotations, mounts and environment of this answer already merged.
  HB_CHECK(AdjustAnnotations(a, p));
  HB_CHECK(AdjustMounts(a, p));
  HB_CHECK(AdjustEnv(a, p));
  HB_CHECK(AdjustArgs(a, p));
  HB_CHECK(AdjustHooks(a, p));
  if (a.has_linux()) {
    const v1::LinuxContainerAdjustment& l = a.linux();
    HB_CHECK(AdjustDevices(l, p));
    HB_CHECK(AdjustResources(l, p));
    HB_CHECK(AdjustSingles(l, p));  // cgroups path, OOM score, I/O priority, seccomp policy
    HB_CHECK(AdjustNamespaces(l, p));
    HB_CHECK(AdjustSysctl(l, p));
    HB_CHECK(AdjustNetDevices(l, p));
    HB_CHECK(AdjustScheduler(l, p));
    HB_CHECK(AdjustRdt(l, p));
    HB_CHECK(AdjustMemoryPolicy(l, p));
  }
  // Resource limits and CDI devices sit outside the Linux part of the adjustment and are merged
  // even when that part is missing.
  HB_CHECK(AdjustRlimits(a, p));
  return AdjustCDIDevices(a, p);
}

Result<void> MergeResult::AdjustAnnotations(const v1::ContainerAdjustment& a, std::string_view p) {
  const std::string& id = Id();
  // A null container map tells the helper to write to the reply only. That is the case when Seen()
  // is false; the other keyed steps use the same switch.
  return MergeKeyedMap(
      a.annotations(), Seen() ? Ctr()->mutable_annotations() : nullptr, reply_adjust_.mutable_annotations(),
      [&](std::string_view k) { return api::ClaimAnnotation(owners_, id, k, p); },
      [&](std::string_view k) { api::ClearAnnotation(owners_, id, k, p); });
}

Result<void> MergeResult::AdjustSysctl(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  const std::string& id = Id();
  return MergeKeyedMap(
      l.sysctl(), Seen() ? Ctr()->mutable_linux()->mutable_sysctl() : nullptr,
      reply_adjust_.mutable_linux()->mutable_sysctl(),
      [&](std::string_view k) { return api::ClaimSysctl(owners_, id, k, p); },
      [&](std::string_view k) { api::ClearSysctl(owners_, id, k, p); });
}

Result<void> MergeResult::AdjustNetDevices(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  const std::string& id = Id();
  return MergeKeyedMap(
      l.net_devices(), Seen() ? Ctr()->mutable_linux()->mutable_net_devices() : nullptr,
      reply_adjust_.mutable_linux()->mutable_net_devices(),
      [&](std::string_view k) { return api::ClaimLinuxNetDevice(owners_, id, k, p); },
      [&](std::string_view k) { api::ClearLinuxNetDevice(owners_, id, k, p); });
}

Result<void> MergeResult::AdjustMounts(const v1::ContainerAdjustment& a, std::string_view p) {
  const std::string& id = Id();
  // Mounts are keyed by destination, so two mounts of different sources on one path compete for
  // one claim. The `true` sends unmatched removal marks on in the reply.
  return MergeKeyedList(
      a.mounts(), Seen() ? Ctr()->mutable_mounts() : nullptr, reply_adjust_.mutable_mounts(), true,
      [](const v1::Mount& m) -> const std::string& { return m.destination(); },
      [&](std::string_view k) { return api::ClaimMount(owners_, id, k, p); },
      [&](std::string_view k) { api::ClearMount(owners_, id, k, p); });
}

Result<void> MergeResult::AdjustDevices(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  const std::string& id = Id();
  // Devices are keyed by path. The `false` keeps removal marks out of the reply: a removal takes
  // effect on the entries gathered there and, when Seen() holds, on the container's list.
  return MergeKeyedList(
      l.devices(), Seen() ? Ctr()->mutable_linux()->mutable_devices() : nullptr,
      reply_adjust_.mutable_linux()->mutable_devices(), false,
      [](const v1::LinuxDevice& d) -> const std::string& { return d.path(); },
      [&](std::string_view k) { return api::ClaimDevice(owners_, id, k, p); },
      [&](std::string_view k) { api::ClearDevice(owners_, id, k, p); });
}

Result<void> MergeResult::AdjustEnv(const v1::ContainerAdjustment& a, std::string_view p) {
  if (a.env().empty()) return Ok();
  const std::string& id = Id();
  // Views of the answer's keys, which stay put meanwhile.
  std::vector<std::string_view> removed, replaced;
  std::vector<const v1::KeyValue*> adds;
  adds.reserve(a.env_size());
  replaced.reserve(a.env_size());
  // The variables arrive as a list, not a map, so a key can occur more than once; SortUnique below
  // folds the repeats in the two lookup lists, while `adds` keeps every entry in answer order.
  for (const v1::KeyValue& kv : a.env()) {
    auto [k, marked] = Unmarked(kv.key());
    if (marked) {
      removed.push_back(k);
    } else {
      adds.push_back(&kv);
      replaced.push_back(k);
    }
  }
  SortUnique(&removed);
  SortUnique(&replaced);
  if (!removed.empty()) {
    // Withdraws variables that earlier answers put into the reply, and their owners with them,
    // before this answer's own claims are made.
    Filter(reply_adjust_.mutable_env(), [&](const v1::KeyValue& kv) {
      if (!Has(removed, kv.key())) return false;
      api::ClearEnv(owners_, id, kv.key(), p);
      return true;
    });
  }
  if (Seen()) {
    Filter(Ctr()->mutable_env(), [&](const std::string& s) {
      // The container holds "KEY=VALUE" strings, so only the part before the first '=' is
      // compared. Without '=' find gives npos and substr keeps the whole string, so a bare "DEBUG"
      // still matches the key DEBUG.
      std::string_view k = std::string_view(s).substr(0, s.find('='));
      return Has(replaced, k) || Has(removed, k);
    });
  }
  for (const v1::KeyValue* kv : adds) {
    HB_CHECK(api::ClaimEnv(owners_, id, kv->key(), p));
    *reply_adjust_.add_env() = *kv;
  }
  // A separate loop, so that the container gets no new variable until every claim above has
  // succeeded. The reply keeps key and value apart; here "A" and "b" are joined to "A=b".
  if (Seen()) {
    for (const v1::KeyValue* kv : adds) {
      std::string* e = Ctr()->add_env();
      e->reserve(kv->key().size() + 1 + kv->value().size());
      e->append(kv->key()).append(1, '=').append(kv->value());
    }
  }
  return Ok();
}

Result<void> MergeResult::AdjustArgs(const v1::ContainerAdjustment& a, std::string_view p) {
  if (a.args().empty()) return Ok();
  const std::string& id = Id();
  auto first = a.args().begin();
  // An empty first argument is a marker for taking over arguments that already have an owner: the
  // ownership is cleared and the marker skipped. {"", "sh", "-c"} therefore yields {"sh", "-c"},
  // while {"sh", "-c"} goes straight to the claim.
  if (a.args(0).empty()) {
    api::ClearArgs(owners_, id, p);
    ++first;
  }
  HB_CHECK(api::ClaimArgs(owners_, id, p));
  // Assign replaces the whole list; arguments are never combined across answers.
  reply_adjust_.mutable_args()->Assign(first, a.args().end());
  if (Seen()) Ctr()->mutable_args()->Assign(first, a.args().end());
  return Ok();
}

Result<void> MergeResult::AdjustHooks(const v1::ContainerAdjustment& a, std::string_view p) {
  if (!a.has_hooks() || api::Hooks(&a.hooks()) == nullptr) return Ok();
  // Hooks add up: those of each answer are appended to what earlier answers gave, instead of
  // replacing it.
  api::Append(reply_adjust_.mutable_hooks(), &a.hooks());
  if (Seen()) api::Append(Ctr()->mutable_hooks(), &a.hooks());
  return api::ClaimHooks(owners_, Id(), p);
}

Result<void> MergeResult::AdjustResources(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  if (!l.has_resources()) return Ok();
  const v1::LinuxResources& in = l.resources();
  const std::string& id = Id();
  v1::LinuxResources* c = Ctr()->mutable_linux()->mutable_resources();
  v1::LinuxResources* r = reply_adjust_.mutable_linux()->mutable_resources();
  // The container takes the first target and the reply the second. ForCreate has made the reply's
  // memory and CPU records; if one is missing, null makes the helper fill the container only.
  HB_CHECK(MergeMemory(owners_, id, p, in.memory(), c->mutable_memory(), r->has_memory() ? r->mutable_memory() : nullptr));
  HB_CHECK(MergeCPU(owners_, id, p, in.cpu(), c->mutable_cpu(), r->has_cpu() ? r->mutable_cpu() : nullptr));
  HB_CHECK(MergeHugepages(owners_, id, p, in, c, r));
  // Device cgroup rules are appended without a claim.
  for (const auto& d : in.devices()) {
    *c->add_devices() = d;
    *r->add_devices() = d;
  }
  return MergeResourceTail(owners_, id, p, in, c, r);
}

Result<void> MergeResult::AdjustSingles(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  const std::string& id = Id();
  v1::LinuxContainer* c = Ctr()->mutable_linux();
  v1::LinuxContainerAdjustment* r = reply_adjust_.mutable_linux();
  // The path counts as unset when empty, while the other three are tested by presence, so an OOM
  // score of 0 is a real request and is applied. Each value is claimed before it is written to
  // either side.
  if (!l.cgroups_path().empty()) {
    HB_CHECK(api::ClaimCgroupsPath(owners_, id, p));
    r->set_cgroups_path(l.cgroups_path());
    c->set_cgroups_path(l.cgroups_path());
  }
  if (l.has_oom_score_adj()) {
    HB_CHECK(api::ClaimOomScoreAdj(owners_, id, p));
    *r->mutable_oom_score_adj() = l.oom_score_adj();
    *c->mutable_oom_score_adj() = l.oom_score_adj();
  }
  if (l.has_io_priority()) {
    HB_CHECK(api::ClaimIOPriority(owners_, id, p));
    *r->mutable_io_priority() = l.io_priority();
    *c->mutable_io_priority() = l.io_priority();
  }
  if (l.has_seccomp_policy()) {
    HB_CHECK(api::ClaimSeccompPolicy(owners_, id, p));
    *r->mutable_seccomp_policy() = l.seccomp_policy();
    *c->mutable_seccomp_policy() = l.seccomp_policy();
  }
  return Ok();
}

Result<void> MergeResult::AdjustNamespaces(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  if (l.namespaces().empty()) return Ok();
  const std::string& id = Id();
  v1::LinuxContainer* c = Ctr()->mutable_linux();
  // Indexes the container's namespaces by type, so an entry of the answer replaces the one of its
  // type. With {network, pid} in the container and "-pid" and "ipc" in the answer, the container
  // ends with {ipc, network}, and the reply gets both entries as they came, mark included.
  std::map<std::string, v1::LinuxNamespace> by_type;
  for (const auto& ns : c->namespaces()) by_type[ns.type()] = ns;
  for (const auto& ns : l.namespaces()) {
    auto [t, marked] = api::IsMarkedForRemoval(ns.type());
    // The claim uses the type without its mark, so removing a namespace takes ownership just as
    // setting it does.
    HB_CHECK(api::ClaimNamespace(owners_, id, t, p));
    if (marked) {
      by_type.erase(t);
    } else {
      by_type[t] = ns;
    }
    *reply_adjust_.mutable_linux()->add_namespaces() = ns;
  }
  // Safe to clear now because by_type holds copies. The list is rebuilt in order of type, not in
  // the order it had.
  c->clear_namespaces();
  for (auto& [t, ns] : by_type) *c->add_namespaces() = std::move(ns);
  return Ok();
}

Result<void> MergeResult::AdjustScheduler(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  if (!l.has_scheduler()) return Ok();
  HB_CHECK(api::ClaimLinuxScheduler(owners_, Id(), p));
  *reply_adjust_.mutable_linux()->mutable_scheduler() = l.scheduler();
  *Ctr()->mutable_linux()->mutable_scheduler() = l.scheduler();
  return Ok();
}

Result<void> MergeResult::AdjustRdt(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  v1::LinuxContainerAdjustment* r = reply_adjust_.mutable_linux();
  v1::LinuxRdt* out = r->mutable_rdt();
  if (!l.has_rdt()) return Ok();
  const v1::LinuxRdt& in = l.rdt();
  const std::string& id = Id();
  // A removal wipes the owners and everything gathered in the reply so far, then leaves only the
  // flag. It must precede the fields below, which belong to the same answer and would otherwise be
  // wiped as well.
  if (in.remove()) {
    api::ClearRdt(owners_, id, p);
    out->Clear();
    out->set_remove(true);
  }
  if (in.has_clos_id()) {
    HB_CHECK(api::ClaimRdtClosID(owners_, id, p));
    *out->mutable_clos_id() = in.clos_id();
    // A value set after a removal takes the flag back, as in the two blocks below. An answer with
    // remove and a class ID ends as that class ID alone with remove false; an answer with remove
    // only keeps the flag.
    out->set_remove(false);
  }
  if (in.has_schemata()) {
    HB_CHECK(api::ClaimRdtSchemata(owners_, id, p));
    *out->mutable_schemata() = in.schemata();
    out->set_remove(false);
  }
  if (in.has_enable_monitoring()) {
    HB_CHECK(api::ClaimRdtEnableMonitoring(owners_, id, p));
    *out->mutable_enable_monitoring() = in.enable_monitoring();
    out->set_remove(false);
  }
  return Ok();
}

Result<void> MergeResult::AdjustMemoryPolicy(const v1::LinuxContainerAdjustment& l, std::string_view p) {
  if (!l.has_memory_policy()) return Ok();
  // The policy goes to the reply alone; the container in the request is not changed.
  HB_CHECK(api::ClaimMemoryPolicy(owners_, Id(), p));
  *reply_adjust_.mutable_linux()->mutable_memory_policy() = l.memory_policy();
  return Ok();
}

Result<void> MergeResult::AdjustRlimits(const v1::ContainerAdjustment& a, std::string_view p) {
  for (const auto& rl : a.rlimits()) {
    // Claimed by limit type, one at a time: when the third is refused, the first two are already
    // in the container and the reply.
    HB_CHECK(api::ClaimRlimit(owners_, Id(), rl.type(), p));
    *Ctr()->add_rlimits() = rl;
    *reply_adjust_.add_rlimits() = rl;
  }
  return Ok();
}

Result<void> MergeResult::AdjustCDIDevices(const v1::ContainerAdjustment& a, std::string_view p) {
  for (const auto& d : a.cdi_devices()) {
    // Claimed by device name and added to the reply only; the container in the request does not
    // show them.
    HB_CHECK(api::ClaimCdiDevice(owners_, Id(), d.name(), p));
    *reply_adjust_.add_cdi_devices() = d;
  }
  return Ok();
}

Result<void> MergeResult::Update(const RepeatedPtrField<v1::ContainerUpdate>& updates, std::string_view plugin) {
  for (const v1::ContainerUpdate& u : updates) {
    // An update that cannot be accepted at all, such as one of the container being created, fails
    // here even if it says to ignore failures.
    v1::ContainerUpdate* merged = HB_TRY(GetContainerUpdate(u, plugin));
    // A refused claim is passed over when this update allows it, and the loop goes on to the next.
    // The merged record then keeps its earlier resources, since UpdateResources writes them back
    // only after full success.
    if (auto r = UpdateResources(merged, u, plugin); !r && !u.ignore_failure()) return r;
  }
  return Ok();
}

Result<v1::ContainerUpdate*> MergeResult::GetContainerUpdate(const v1::ContainerUpdate& u, std::string_view plugin) {
  const std::string& id = u.container_id();
  // A container still being created is changed through the adjustment, not through an update, so
  // such an update is refused.
  if (create_ != nullptr && id == Id()) {
    return Fail(faultset::Errorf("plugin {} asked update of {} during creation", gofmt::Quote(plugin),
                                 gofmt::Quote(id)));
  }
  if (auto it = updates_.find(id); it != updates_.end()) {
    v1::ContainerUpdate* m = it->second.get();
    // Failure may be ignored only if every update of this container allows it: true and then false
    // gives false, and a later true does not bring it back.
    m->set_ignore_failure(m->ignore_failure() && u.ignore_failure());
    return m;
  }
  auto m = std::make_unique<v1::ContainerUpdate>();
  m->set_container_id(id);
  m->set_ignore_failure(u.ignore_failure());
  BaseResources(m->mutable_linux()->mutable_resources());
  v1::ContainerUpdate* out = m.get();
  updates_.emplace(id, std::move(m));
  // Fixes the order of Updates() by first mention. The container that the request itself updates
  // is left out of the list; its record is reached through UpdateOf.
  if (!UnderUpdate(id)) reply_order_.push_back(id);
  return out;
}

Result<void> MergeResult::UpdateResources(v1::ContainerUpdate* merged, const v1::ContainerUpdate& u,
                                          std::string_view plugin) {
  if (!u.has_linux() || !u.linux().has_resources()) return Ok();
  const std::string& id = u.container_id();
  const bool own = UnderUpdate(id);
  // Works on a copy, so a claim refused halfway leaves both the merged record and the request as
  // they were. For the request's own container the copy starts from the request: if that has a
  // memory limit and CPU shares of 512, and the plug-in asks for shares of 1024, the result is the
  // same limit with 1024.
  std::unique_ptr<v1::LinuxResources> res =
      api::Copy(own ? &update_->linux_resources() : &merged->linux().resources());
  if (!res) res = std::make_unique<v1::LinuxResources>();
  const v1::LinuxResources& in = u.linux().resources();
  HB_CHECK(MergeMemory(owners_, id, plugin, in.memory(), res->mutable_memory(), nullptr));
  HB_CHECK(MergeCPU(owners_, id, plugin, in.cpu(), res->mutable_cpu(), nullptr));
  // Device cgroup rules of an update are not merged.
  HB_CHECK(MergeHugepages(owners_, id, plugin, in, res.get(), nullptr));
  HB_CHECK(MergeResourceTail(owners_, id, plugin, in, res.get(), nullptr));
  *merged->mutable_linux()->mutable_resources() = *res;
  // Written back so that the next answer for this container starts from this result and not from
  // the original request.
  if (own) *update_->mutable_linux_resources() = *res;
  return Ok();
}

std::vector<v1::ContainerUpdate> MergeResult::Updates() const {
  std::vector<v1::ContainerUpdate> out;
  out.reserve(reply_order_.size());
  // at() finds every ID, because GetContainerUpdate stores the record before it notes the ID. The
  // results are copies, so the caller may change them freely.
  for (const std::string& id : reply_order_) out.push_back(*updates_.at(id));
  return out;
}

// Returns null when no answer touched the container. The record stays owned by this result, so the
// pointer must not outlive it, and later Apply calls may still change what it shows.
const v1::ContainerUpdate* MergeResult::UpdateOf(const std::string& container_id) const {
  auto it = updates_.find(container_id);
  return it == updates_.end() ? nullptr : it->second.get();
}

}  // namespace hullbay::plexa::adaptation
