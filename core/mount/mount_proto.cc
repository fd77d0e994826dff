#include "core/mount/mount_proto.h"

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
  for (const auto* m : messages) out.push_back(m ? FromProto(*m) : Mount{});
  return out;
}

}  // namespace hullbay::mount
