/*
 * Exposes the build-time version macro as one string, built on the first call and shared by later
 * ones.
 */
#include "plexa/pkg/version/version.h"

namespace hullbay::plexa::version {

const std::string& GetFromBuildInfo() {
  static const std::string v = HB_PLEXA_LIBRARY_VERSION;
  return v;
}

}  // namespace hullbay::plexa::version
