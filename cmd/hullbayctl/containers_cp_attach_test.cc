// cp's reading of its arguments and attach's detach keys.
#include <gtest/gtest.h>

#include "cmd/hullbayctl/containers_attach.h"
#include "cmd/hullbayctl/containers_cp.h"

namespace hullbay::hullbayctl {
namespace {

// Each row is one argument with the three fields it must parse to. A leading "/" or "." wins over
// a colon, and a colon with no name before it splits nothing, so ":nocontainer" stays whole as a
// host path.
TEST(HullbayctlCp, ParseCopyLocation) {
  struct Case {
    const char* arg;
    bool stream;
    const char* container;
    const char* path;
  };
  const Case cases[] = {
      {"-", true, "", ""},
      {"web:/etc/hosts", false, "web", "/etc/hosts"},
      {"web:etc", false, "web", "etc"},  // relative to the container's root
      {"web:", false, "web", ""},
      {"web:/a:b", false, "web", "/a:b"},  // the first colon splits
      {"/abs/file:name", false, "", "/abs/file:name"},
      {"./file:name", false, "", "./file:name"},
      {"../up:x", false, "", "../up:x"},
      {"plain", false, "", "plain"},
      {":nocontainer", false, "", ":nocontainer"},
  };
  for (const auto& c : cases) {
    CopyLocation l = ParseCopyLocation(c.arg);
    EXPECT_EQ(l.stream, c.stream) << c.arg;
    EXPECT_EQ(l.container, c.container) << c.arg;
    EXPECT_EQ(l.path, c.path) << c.arg;
  }
}

// A control key becomes the low five bits of its character: "p" is 0x70, so ctrl-p is 0x10. The
// wanted values are std::string, so that ctrl-@, a single zero byte, differs from the empty
// sequence.
TEST(HullbayctlAttach, ParseDetachKeys) {
  const std::pair<const char*, std::string> good[] = {
      {"ctrl-p,ctrl-q", "\x10\x11"}, {"ctrl-a,x", "\x01x"}, {"", ""},
      {"ctrl-@", std::string(1, '\0')}, {"ctrl-[,ctrl-\\,ctrl-],ctrl-^,ctrl-_", "\x1b\x1c\x1d\x1e\x1f"},
      {"q", "q"},
  };
  for (const auto& [text, want] : good) {
    auto k = ParseDetachKeys(text);
    ASSERT_TRUE(k) << text << ": " << k.error().Text();
    EXPECT_EQ(*k, want) << text;
  }
  // An empty key beside a comma is refused, though an empty text as a whole is accepted above.
  for (const char* bad : {"ctrl-1", "ctrl-", "ctrl-pp", "ab", "ctrl-p,", ",x"}) {
    auto k = ParseDetachKeys(bad);
    EXPECT_FALSE(k) << bad;
    if (!k) {
      EXPECT_TRUE(k.error().Text().starts_with("invalid detach keys")) << k.error().Text();
    }
  }
}

}  // namespace
}  // namespace hullbay::hullbayctl
