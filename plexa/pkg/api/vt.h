// The fast proto3 codec of the plexa messages, generated per message and
// per field by our protoc plug-in (<build>/plexa/pkg/api/api.vt.pb.h):
//
//   size_t SizeVT(const M*);                    // exact encoded size
//   Result<std::string> MarshalVT(const M*);
//   Result<size_t> MarshalToVT(const M*, std::span<uint8_t>);            // fills the front
//   Result<size_t> MarshalToSizedBufferVT(const M*, std::span<uint8_t>); // fills the back
//   Result<void> UnmarshalVT(M*, std::span<const uint8_t>);              // merges
//
// A null pointer is the absent message: it sizes to 0 and encodes to an
// empty string (C++ has no separate "no bytes" value). Encoding writes the
// known fields in field order, map entries in the container's order, then
// the unknown fields; strings are taken as they are (no UTF-8 test). A
// buffer with less room than the encoding fails with "proto: buffer too
// small" (MarshalToVT checks once, MarshalToSizedBufferVT every write) and
// nothing is written outside it. Decoding merges into the message, keeps
// unknown fields (see vt_runtime.h for their canonical form) and fails with
// the protocol's texts; the shared errors are vt::ErrIntOverflow(),
// vt::ErrInvalidLength(), vt::ErrUnexpectedEndOfGroup() and "unexpected
// EOF" (vt::ErrUnexpectedEOF()), compared with faultset::Is. After an error
// the message holds what was decoded so far.
//
// Thread-safety: encoding only reads the message; one thread decodes into a
// message at a time.
#pragma once

#include "plexa/pkg/api/api.h"
#include "plexa/pkg/api/vt_runtime.h"
// Generated from plexa/pkg/api/api.proto into <build>/plexa/pkg/api/.
#include "plexa/pkg/api/api.vt.pb.h"

namespace hullbay::plexa::api {

using v1alpha1::MarshalToSizedBufferVT;
using v1alpha1::MarshalToVT;
using v1alpha1::MarshalVT;
using v1alpha1::SizeVT;
using v1alpha1::UnmarshalVT;

}  // namespace hullbay::plexa::api
