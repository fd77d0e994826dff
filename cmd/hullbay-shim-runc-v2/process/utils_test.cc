#include <cstdlib>

#include <gtest/gtest.h>

#include "cmd/hullbay-shim-runc-v2/process/process.h"

namespace hullbay::runcshim::process {
namespace {

// runc's default root follows the daemon's state directory; the default
// daemon ("/run/hullbay") keeps the root every daemon had before.
TEST(DefaultRuncRoot, FollowsTheDaemonsStateDirectory) {
  struct Case {
    const char* state;  // nullptr: not in the environment
    std::string root;
  };
  const Case cases[] = {
      {nullptr, "/run/hullbay/runc"},
      {"", "/run/hullbay/runc"},
      {"relative/state", "/run/hullbay/runc"},
      {"/run/hullbay", "/run/hullbay/runc"},
      {"/run/hullbay/", "/run/hullbay/runc"},
      {"/var/lib/other//state", "/var/lib/other/state/runc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "(unset)");
    if (c.state) {
      ::setenv(kStateDirEnv, c.state, 1);
    } else {
      ::unsetenv(kStateDirEnv);
    }
    EXPECT_EQ(DefaultRuncRoot(), c.root);
    EXPECT_EQ(NewRunc("", "/b", "ns1", "", false)->root, c.root + "/ns1");
  }
  ::unsetenv(kStateDirEnv);
  EXPECT_EQ(NewRunc("/mine", "/b", "ns1", "", false)->root, "/mine/ns1");
}

}  // namespace
}  // namespace hullbay::runcshim::process
