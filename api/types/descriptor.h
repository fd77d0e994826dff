// Conversions between the OCI content descriptor and its API message
// (media type, digest, size and annotations; the API form carries nothing
// else).
#pragma once

#include "pkg/oci/descriptor.h"
#include "types/descriptor.pb.h"

namespace hullbay::types {

void ToProto(const oci::Descriptor& d, Descriptor* out);
Descriptor ToProto(const oci::Descriptor& d);
oci::Descriptor FromProto(const Descriptor& d);

}  // namespace hullbay::types
