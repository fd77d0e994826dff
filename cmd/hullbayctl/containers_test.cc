// The container commands' small parsers.
#include "cmd/hullbayctl/containers.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace hullbay::hullbayctl {
namespace {

TEST(HullbayctlContainers, ParseSignal) {
  const std::pair<const char*, int> good[] = {
      {"KILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"term", SIGTERM}, {"9", 9}, {"HUP", SIGHUP},
      {"RTMIN+1", SIGRTMIN + 1}, {"sigusr1", SIGUSR1},
  };
  for (const auto& [text, want] : good) {
    auto s = ParseSignal(text);
    ASSERT_TRUE(s) << text << ": " << s.error().Text();
    EXPECT_EQ(*s, want) << text;
  }
  // podman's words for each.
  for (const char* bad : {"", "SIG", "NOPE", "0", "RTMIN+99", "-1"}) {
    auto s = ParseSignal(bad);
    EXPECT_FALSE(s) << bad;
    if (!s) {
      EXPECT_EQ(s.error().Text(), "invalid signal: " + std::string(bad));
    }
  }
  for (const char* big : {"65", "99999"}) {
    auto s = ParseSignal(big);
    EXPECT_FALSE(s) << big;
    if (!s) {
      EXPECT_EQ(s.error().Text(), "valid signals are 1 through 64");
    }
  }
}

TEST(HullbayctlContainers, StartFailureCode) {
  const std::pair<const char*, int> cases[] = {
      {"exec: \"nosuch\": executable file not found in $PATH", 127},
      {"exec: \"/no/such\": stat /no/such: no such file or directory", 127},
      {"exec: \"/bin\": permission denied", 126},
      {"exec format error", 126},
      {"failed to create shim task: connection refused", 125},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StartFailureCode(Error::New(text)), want) << text;
}

}  // namespace
}  // namespace hullbay::hullbayctl
