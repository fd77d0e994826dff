// MergeResult: the plug-ins' answers to one creation, update or stop event
// folded into one outcome, with the owner of every container field they
// set.
//
//   MergeResult r = MergeResult::ForCreate(&work_request);   // base records filled in
//   for (each plug-in answer) HB_CHECK(r.Apply(&answer, "10-logger"));
//   r.Adjust();  r.Updates();  r.Owners();
//
// A creation merges every adjustment into the request's container as it
// goes, so each plug-in sees what the ones before it did; an update writes
// the merged resources of the container under update back into the
// request's linux_resources. The request given must outlive the result and
// is the caller's working copy: the merge changes it in place. The owners
// record is made on the request's arena, when it has one.
//
// Two plug-ins setting the same field (or the same key of a keyed field)
// fail with "plugins %q and %q both tried to set %s"; a removal mark ("-"
// before a key, destination, path or name) asks for an entry's removal.
// Records taken from an answer are copied: the answer stays the caller's.
//
// Thread-safety: none; one event, one thread. The finished records may be
// read from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "faultset/error.h"
#include "plexa/pkg/api/api.h"

namespace google::protobuf {
class Arena;
class Message;
}

namespace hullbay::plexa::adaptation {

namespace v1 = ::plexa::pkg::api::v1alpha1;

class MergeResult {
 public:
  // A creation event; fills the absent parts of the request's container.
  static MergeResult ForCreate(v1::CreateContainerRequest* req);
  // An update event; the request's linux_resources, with its memory and
  // CPU records, is made when absent.
  static MergeResult ForUpdate(v1::UpdateContainerRequest* req);
  // A stop event: no request.
  static MergeResult ForStop();

  MergeResult(MergeResult&&) = default;
  MergeResult& operator=(MergeResult&&) = default;

  // Folds in one plug-in's answer, a Create-, Update- or
  // StopContainerResponse (null: nothing to do). Evictions are not
  // merged. Any other record fails with "cannot apply response of invalid
  // type %s" and its full name.
  Result<void> Apply(const google::protobuf::Message* answer, std::string_view plugin);
  // From now on a creation's merge leaves the lists, maps, arguments and
  // hooks of the request's container as they are, as no plug-in will see
  // them again (the last plug-in's answer); the adjustment, the updates and
  // the owners come out the same.
  void LeaveContainer() { leave_ctr_ = true; }
  // One adjustment (creation only; null: nothing) and one list of updates.
  Result<void> Adjust(const v1::ContainerAdjustment* adj, std::string_view plugin);
  Result<void> Update(const google::protobuf::RepeatedPtrField<v1::ContainerUpdate>& updates,
                      std::string_view plugin);

  // The merged adjustment (creation).
  const v1::ContainerAdjustment& Adjustment() const { return reply_adjust_; }
  // Hands the merged adjustment over to `out` without copying it (a swap:
  // both live outside any arena); Adjustment() is then what `out` held.
  void TakeAdjustment(v1::ContainerAdjustment* out) { out->Swap(&reply_adjust_); }
  // The merged updates of containers other than the one under update, in
  // the order plug-ins first named them.
  std::vector<v1::ContainerUpdate> Updates() const;
  // The merged update of one container, or null when none was asked for.
  const v1::ContainerUpdate* UpdateOf(const std::string& container_id) const;
  const v1::OwningPlugins& Owners() const { return *owners_; }

 private:
  // The owners live on `arena` (null: on the heap, owned here).
  explicit MergeResult(google::protobuf::Arena* arena);
  // The container an adjustment applies to.
  v1::Container* Ctr() { return create_->mutable_container(); }
  // Whether the merge writes the lists and maps of the container.
  bool Seen() const { return !leave_ctr_; }
  const std::string& Id() const { return create_->container().id(); }
  bool UnderUpdate(const std::string& id) const { return update_ != nullptr && update_->container().id() == id; }

  Result<void> AdjustAnnotations(const v1::ContainerAdjustment& a, std::string_view p);
  Result<void> AdjustMounts(const v1::ContainerAdjustment& a, std::string_view p);
  Result<void> AdjustEnv(const v1::ContainerAdjustment& a, std::string_view p);
  Result<void> AdjustArgs(const v1::ContainerAdjustment& a, std::string_view p);
  Result<void> AdjustHooks(const v1::ContainerAdjustment& a, std::string_view p);
  Result<void> AdjustDevices(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustResources(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustSingles(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustNamespaces(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustSysctl(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustNetDevices(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustScheduler(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustRdt(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustMemoryPolicy(const v1::LinuxContainerAdjustment& l, std::string_view p);
  Result<void> AdjustRlimits(const v1::ContainerAdjustment& a, std::string_view p);
  Result<void> AdjustCDIDevices(const v1::ContainerAdjustment& a, std::string_view p);

  Result<v1::ContainerUpdate*> GetContainerUpdate(const v1::ContainerUpdate& u, std::string_view plugin);
  Result<void> UpdateResources(v1::ContainerUpdate* merged, const v1::ContainerUpdate& u, std::string_view plugin);

  v1::CreateContainerRequest* create_ = nullptr;  // creation: the working request
  v1::UpdateContainerRequest* update_ = nullptr;  // update: the working request
  v1::ContainerAdjustment reply_adjust_;
  // Merged updates by container ID, and the IDs of the reply list in order.
  std::unordered_map<std::string, std::unique_ptr<v1::ContainerUpdate>> updates_;
  std::vector<std::string> reply_order_;
  // On the working request's arena, which outlives the result, or in
  // owned_owners_.
  v1::OwningPlugins* owners_ = nullptr;
  bool leave_ctr_ = false;
  std::unique_ptr<v1::OwningPlugins> owned_owners_;
};

// Splits "NAME=value" at the first "=": ("NAME", "value"); without "=" the
// whole text is the name.
std::pair<std::string, std::string> SplitEnvVar(std::string_view s);

}  // namespace hullbay::plexa::adaptation
