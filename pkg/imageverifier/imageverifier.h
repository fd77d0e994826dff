// imageverifier: the judgement that decides whether an image may be pulled.
//
// The transfer service asks every image-verifier plug-in about each image it
// pulls; an error, or a judgement that is not OK, blocks the pull. An error
// means that no judgement could be reached at all; a rejection is a
// judgement with OK false and the verifier's reason.
//
// Thread-safety: implementations answer concurrent calls for different
// images independently.
#pragma once

#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::imageverifier {

struct Judgement {
  bool OK = false;
  std::string Reason;
};

class ImageVerifier {
 public:
  virtual ~ImageVerifier() = default;
  virtual Result<Judgement> VerifyImage(const Context& ctx, const std::string& name,
                                        const oci::Descriptor& desc) = 0;
};

}  // namespace hullbay::imageverifier
