/*
 * Copies mount and activation records into their protobuf messages and back, one field at a time
 * and in list order. CopyMount and FillActiveMount write into a message the caller has just
 * created, so a container can hand out its new element and have it filled in place. The activation
 * conversions are built on the mount ones in both directions. Optional parts are read only when
 * the message has them, and no value is checked or changed on the way.
 */
#include "core/mount/mount_proto.h"

#include "api/types/timestamp.h"

namespace hullbay::mount {

std::vector<hullbay::types::Mount> ToProto(const std::vector<Mount>& mounts) {
  std::vector<hullbay::types::Mount> out;
  out.reserve(mounts.size());
  for (const Mount& m : mounts) {
    hullbay::types::Mount& p = out.emplace_back();
    p.set_type(m.Type);
    p.set_source(m.Source);
    p.set_target(m.Target);
    for (const std::string& o : m.Options) p.add_options(o);
  }
  return out;
}

Mount FromProto(const hullbay::types::Mount& message) {
  return Mount{message.type(), message.source(), message.target(),
               std::vector<std::string>(message.options().begin(), message.options().end())};
}

std::vector<Mount> FromProto(const google::protobuf::RepeatedPtrField<hullbay::types::Mount>& messages) {
  std::vector<Mount> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(FromProto(m));
  return out;
}

std::vector<Mount> FromProto(const std::vector<const hullbay::types::Mount*>& messages) {
  std::vector<Mount> out;
  out.reserve(messages.size());
  // A null still takes a slot, so index i of the result matches index i of the input.
  for (const auto* m : messages) out.push_back(m ? FromProto(*m) : Mount{});
  return out;
}

namespace {

// Options are appended, not replaced, so p must start without any; each caller passes a message it
// has just made.
void CopyMount(const Mount& m, hullbay::types::Mount* p) {
  p->set_type(m.Type);
  p->set_source(m.Source);
  p->set_target(m.Target);
  for (const std::string& o : m.Options) p->add_options(o);
}

void FillActiveMount(const ActiveMount& a, hullbay::types::ActiveMount* p) {
  CopyMount(a.Mount, p->mutable_mount());
  // Without a mount time the field stays unset, which lets ActiveMountFrom tell "no time" from
  // time zero.
  if (a.MountedAt) types::ToProto(*a.MountedAt, p->mutable_mounted_at());
  p->set_mount_point(a.MountPoint);
  p->mutable_data()->insert(a.MountData.begin(), a.MountData.end());
}

ActiveMount ActiveMountFrom(const hullbay::types::ActiveMount& p) {
  ActiveMount a;
  if (p.has_mount()) a.Mount = FromProto(p.mount());
  if (p.has_mounted_at()) a.MountedAt = types::FromProto(p.mounted_at());
  a.MountPoint = p.mount_point();
  a.MountData.insert(p.data().begin(), p.data().end());
  return a;
}

}  // namespace

std::vector<hullbay::types::ActiveMount> ActiveMountToProto(const std::vector<ActiveMount>& mounts) {
  // Sized up front so that FillActiveMount can write to each element by index.
  std::vector<hullbay::types::ActiveMount> out(mounts.size());
  for (size_t i = 0; i < mounts.size(); ++i) FillActiveMount(mounts[i], &out[i]);
  return out;
}

std::vector<ActiveMount> ActiveMountFromProto(
    const google::protobuf::RepeatedPtrField<hullbay::types::ActiveMount>& messages) {
  std::vector<ActiveMount> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ActiveMountFrom(m));
  return out;
}

hullbay::types::ActivationInfo ActivationInfoToProto(const ActivationInfo& info) {
  hullbay::types::ActivationInfo p;
  p.set_name(info.Name);
  for (const auto& a : info.Active) FillActiveMount(a, p.add_active());
  for (const auto& m : info.System) CopyMount(m, p.add_system());
  p.mutable_labels()->insert(info.Labels.begin(), info.Labels.end());
  return p;
}

ActivationInfo ActivationInfoFromProto(const hullbay::types::ActivationInfo* message) {
  ActivationInfo info;
  // The lines below dereference message, so null has to leave here with the default record.
  if (message == nullptr) return info;
  info.Name = message->name();
  info.Active = ActiveMountFromProto(message->active());
  info.System = FromProto(message->system());
  info.Labels.insert(message->labels().begin(), message->labels().end());
  return info;
}

}  // namespace hullbay::mount
