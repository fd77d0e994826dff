/*
 * Tests the parts of the command line that need no running daemon: rendering of hook templates,
 * and the merging of command-line flags into a configuration. Both are checked for results and for
 * exact error texts.
 */
#include "cmd/hullbay/command/command.h"

#include <gtest/gtest.h>

#include "cmd/hullbay/command/internal.h"
#include "cmd/hullbay/server/config/toml_codec.h"

namespace hullbay::command {
namespace {

TEST(HookTemplate, Render) {
  HookState s;
  s.id = "c1";
  s.status = "created";
  s.pid = 42;
  s.bundle = "/b";
  s.rootfs = "/b/rootfs";
  s.annotations = {{"k", "v"}};
  struct Case {
    std::string in;
    std::string want;
  };
  // An annotation that is not set renders as empty text, and text without braces passes unchanged.
  std::vector<Case> ok = {
      {"{{rootfs}}", "/b/rootfs"},
      {"pid={{ pid }} id={{id}} {{status}}", "pid=42 id=c1 created"},
      {"{{annotation \"k\"}}|{{annotation `missing`}}|", "v||"},
      {"PATH=/usr/bin", "PATH=/usr/bin"},
      {"{{bundle}}/x", "/b/x"},
  };
  for (const auto& c : ok) {
    auto r = RenderHookTemplate(c.in, s);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // In turn: an unknown name, a missing end, a missing argument, an argument too many and an
  // unclosed string.
  for (const char* bad : {"{{nope}}", "{{rootfs", "{{annotation}}", "{{id \"x\"}}", "{{annotation \"k}}"}) {
    EXPECT_FALSE(RenderHookTemplate(bad, s)) << bad;
  }
  EXPECT_EQ(RenderHookTemplate("{{nope}}", s).error().Text(), "template: oci-hook:1: function \"nope\" not defined");
}

TEST(ApplyFlags, Address) {
  Options o;
  o.address = "/tmp/x.sock";
  config::Config c;
  ASSERT_TRUE(ApplyFlags(o, &c));
  EXPECT_EQ(c.ReadString({"io.hullbay.server.v1.grpc", "address"}), "/tmp/x.sock");
  // The second address is derived from the first by adding ".ferrow".
  EXPECT_EQ(c.ReadString({"io.hullbay.server.v1.ferrow", "address"}), "/tmp/x.sock.ferrow");

  // An address already configured for this server wins over the derived one.
  config::Config with;
  with.Plugins().SetString({"io.hullbay.server.v1.ferrow", "address"}, "/f.sock");
  ASSERT_TRUE(ApplyFlags(o, &with));
  EXPECT_EQ(with.ReadString({"io.hullbay.server.v1.ferrow", "address"}), "/f.sock");

  config::Config bad;
  // Puts a string where the plug-in's table is expected.
  bad.PluginsRaw().table.insert_or_assign("io.hullbay.server.v1.grpc", "text");
  auto r = ApplyFlags(o, &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "grpc plugin has invalid configuration: invalid argument");
}

TEST(ApplyFlags, LevelAndPaths) {
  Options o;
  o.log_level = "bogus";
  config::Config c;
  EXPECT_FALSE(ApplyFlags(o, &c));
  // The level is cleared so that the call gets as far as the format check.
  o.log_level = "";
  o.root = "rel/root";
  c.debug.format = "xml";
  EXPECT_EQ(ApplyFlags(o, &c).error().Text(), "unknown log format: xml");
  c.debug.format = "";
  ASSERT_TRUE(ApplyFlags(o, &c));
  // The relative root must have become an absolute path.
  EXPECT_EQ(c.root[0], '/');
}

}  // namespace
}  // namespace hullbay::command
