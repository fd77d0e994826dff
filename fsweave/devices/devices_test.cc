/*
 * Checks the device number encoding against the C library's makedev and against a real device
 * node.
 */
#include "fsweave/devices/devices.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace hullbay::fsweave::devices {
namespace {

TEST(Devices, EncodingMatchesTheKernel) {
  // The pairs straddle the field splits: 4096:256 has no low bits in either half and encodes as
  // 0x100000100000.
  struct Case {
    uint64_t major, minor;
  } cases[] = {{0, 0}, {1, 3}, {8, 1}, {259, 7}, {4095, 255}, {4096, 256}, {0xfffff, 0xfffff}, {0xffffffff, 0xffffffff}};
  for (const auto& c : cases) {
    uint64_t dev = Mkdev(c.major, c.minor);
    EXPECT_EQ(dev, static_cast<uint64_t>(makedev(c.major, c.minor))) << c.major << ":" << c.minor;
    EXPECT_EQ(Major(dev), c.major);
    EXPECT_EQ(Minor(dev), c.minor);
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_EQ(DeviceInfo(st), (std::pair<uint64_t, uint64_t>{1, 3}));
}

}  // namespace
}  // namespace hullbay::fsweave::devices
