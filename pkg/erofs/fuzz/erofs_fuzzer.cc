// libFuzzer entry for the EROFS image reader; built by scripts/fuzz-erofs.sh.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "pkg/erofs/fuzz/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hullbay::erofsimage::fuzzing::Exercise(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
