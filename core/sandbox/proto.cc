/*
 * Copies a sandbox record field by field into its API message and back. Optional parts are written
 * only when set and read only when present, so a missing spec or missing runtime options stay
 * missing after a round trip.
 */
#include "core/sandbox/proto.h"

#include "api/types/timestamp.h"

namespace hullbay::sandbox {

hullbay::types::Sandbox ToProto(const Sandbox& s) {
  hullbay::types::Sandbox m;
  m.set_sandbox_id(s.ID);
  m.mutable_runtime()->set_name(s.Runtime.Name);
  if (s.Runtime.Options) anykind::MarshalProto(*s.Runtime.Options, m.mutable_runtime()->mutable_options());
  if (s.Spec) anykind::MarshalProto(*s.Spec, m.mutable_spec());
  m.mutable_labels()->insert(s.Labels.begin(), s.Labels.end());
  hullbay::types::ToProto(s.CreatedAt, m.mutable_created_at());
  hullbay::types::ToProto(s.UpdatedAt, m.mutable_updated_at());
  auto* ext = m.mutable_extensions();
  for (const auto& [k, v] : s.Extensions) anykind::MarshalProto(v, &(*ext)[k]);
  m.set_sandboxer(s.Sandboxer);
  return m;
}

// Takes a pointer so that callers can pass null for a message field that was not set.
Result<Sandbox> FromProto(const hullbay::types::Sandbox* msg) {
  if (msg == nullptr) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "sandbox can not be nil"));
  // Only presence is checked, not the name. ToProto creates the runtime part even for an empty
  // name, so its messages pass.
  if (!msg->has_runtime()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "sandbox runtime can not be nil"));
  }
  Sandbox s;
  s.ID = msg->sandbox_id();
  s.Labels.insert(msg->labels().begin(), msg->labels().end());
  s.Runtime.Name = msg->runtime().name();
  if (msg->runtime().has_options()) s.Runtime.Options = anykind::FromProto(msg->runtime().options());
  if (msg->has_spec()) s.Spec = anykind::FromProto(msg->spec());
  s.Sandboxer = msg->sandboxer();
  // An unset protobuf field reads as a default message, so absence is passed on as null.
  s.CreatedAt = hullbay::types::FromProto(msg->has_created_at() ? &msg->created_at() : nullptr);
  s.UpdatedAt = hullbay::types::FromProto(msg->has_updated_at() ? &msg->updated_at() : nullptr);
  for (const auto& [k, v] : msg->extensions()) s.Extensions[k] = anykind::FromProto(v);
  return s;
}

}  // namespace hullbay::sandbox
