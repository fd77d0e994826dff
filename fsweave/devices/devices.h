// Device numbers in the Linux encoding.
//
// major = bits 8..19 of the raw number with bits 32..63 above them;
// minor = bits 0..7 with bits 20..43 above them. Mkdev is the inverse and
// takes the full 32-bit major and minor.
//
// Thread-safety: pure functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <utility>

namespace hullbay::fsweave::devices {

constexpr uint64_t Major(uint64_t dev) { return ((dev >> 8) & 0xfff) | ((dev >> 32) & 0xfffff000); }
constexpr uint64_t Minor(uint64_t dev) { return (dev & 0xff) | ((dev >> 12) & 0xffffff00); }
constexpr uint64_t Mkdev(uint64_t major, uint64_t minor) {
  return ((major & 0xfff) << 8) | ((major & 0xfffff000) << 32) | (minor & 0xff) | ((minor & 0xffffff00) << 12);
}

// The major and minor of a file's raw device number (st_rdev).
inline std::pair<uint64_t, uint64_t> DeviceInfo(const struct stat& st) {
  return {Major(st.st_rdev), Minor(st.st_rdev)};
}

}  // namespace hullbay::fsweave::devices
