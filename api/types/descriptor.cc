/*
 * Copies a content descriptor field by field into its API message and back, the digest travelling
 * as its string form.
 */
#include "api/types/descriptor.h"

namespace hullbay::types {

void ToProto(const oci::Descriptor& d, Descriptor* out) {
  out->set_media_type(d.MediaType);
  out->set_digest(d.Digest.String());
  out->set_size(d.Size);
  // Entries already in out stay unless d has the same key, as the map is not cleared.
  for (const auto& [k, v] : d.Annotations) (*out->mutable_annotations())[k] = v;
}

Descriptor ToProto(const oci::Descriptor& d) {
  Descriptor out;
  ToProto(d, &out);
  return out;
}

oci::Descriptor FromProto(const Descriptor& d) {
  oci::Descriptor out;
  out.MediaType = d.media_type();
  out.Digest = digest::Digest(d.digest());
  out.Size = d.size();
  for (const auto& [k, v] : d.annotations()) out.Annotations[k] = v;
  return out;
}

}  // namespace hullbay::types
