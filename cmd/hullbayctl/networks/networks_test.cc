/*
 * Checks the parts of the network code that need no plug-in run: the -p parser with its label and
 * `ps` forms, the name rules, and the creation of networks. The port tests send each accepted
 * mapping through the label and back. The store test points Settings at a temporary directory,
 * takes the lock, lets the default network be written on first use and builds on it: later cases
 * reuse the subnet and bridge of the networks made before them, so their order matters. It reads
 * the host's real routes and links, so the chosen subnets and bridge names are checked by their
 * properties, not by value.
 */
#include <gtest/gtest.h>

#include "cmd/hullbayctl/networks/networks.h"
#include "cmd/hullbayctl/networks/store.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::hullbayctl::networks {
namespace {

TEST(Publish, Forms) {
  // An entry without ports in `want` must fail as InvalidArgument with `err` somewhere in its
  // text; the others leave `err` unused.
  struct Case {
    std::string text;
    std::vector<Port> want;  // empty: refused
    std::string err = "";
  } cases[] = {
      {"80", {{"", 0, 80, "tcp"}}},
      {"8080:80", {{"", 8080, 80, "tcp"}}},
      {"127.0.0.1:8080:80", {{"127.0.0.1", 8080, 80, "tcp"}}},
      {"127.0.0.1::80/udp", {{"127.0.0.1", 0, 80, "udp"}}},
      {"0.0.0.0:53:53/udp", {{"", 53, 53, "udp"}}},
      {"[::1]:8080:80", {{"::1", 8080, 80, "tcp"}}},
      {"8000-8002:80-82", {{"", 8000, 80, "tcp"}, {"", 8001, 81, "tcp"}, {"", 8002, 82, "tcp"}}},
      {"90-91", {{"", 0, 90, "tcp"}, {"", 0, 91, "tcp"}}},
      {"70000:80", {}, "out of range"},
      {"80:0", {}, "out of range"},
      {"abc", {}, "\"abc\" is not a port number"},
      {"80/icmp", {}, "unknown protocol"},
      {"8000-8002:80", {}, "differ in length"},
      {"82-80", {}, "ends before it starts"},
      {"1.2.3:80:80", {}, "not an IP address"},
      {"a:b:c:d", {}, "want [IP:]"},
      {"", {}, "not a port number"},
  };
  for (const auto& c : cases) {
    auto got = ParsePublish(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(faultset::IsInvalidArgument(got.error())) << c.text;
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << c.text << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    // The label keeps them as they are, once their host ports are chosen.
    for (auto& p : *got) p.host_port = p.host_port ? p.host_port : 40000 + p.container_port;
    // A host port of 0 would not survive the label, since the parser refuses an explicit 0; so
    // "80" goes in with host port 40080 here.
    EXPECT_EQ(ParsePortsLabel(FormatPorts(*got)), *got) << FormatPorts(*got);
  }
}

TEST(Publish, PsText) {
  std::map<std::string, std::string> labels{
      {kPortsLabel, FormatPorts({{"127.0.0.1", 8080, 80, "tcp"}, {"", 5353, 53, "udp"}, {"::1", 9000, 90, "tcp"}})}};
  // An IPv6 address needs its brackets, or its colons would run into the port's.
  EXPECT_EQ(PortsText(labels), "127.0.0.1:8080->80/tcp, 0.0.0.0:5353->53/udp, [::1]:9000->90/tcp");
  EXPECT_EQ(PortsText({}), "");
}

TEST(Store, Names) {
  for (const char* ok : {"hullbay", "net-1", "a.b_c", "9lives"}) EXPECT_TRUE(ValidateName(ok)) << ok;
  for (const char* bad : {"", "a/b", "..", "a..b", ".hidden", "-x", "sp ace", "x\n"}) {
    auto r = ValidateName(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(ValidateName(std::string(65, 'a')));
}

TEST(Store, CreateChoosesAndChecks) {
  testutil::TempDir dir("netstore");
  Settings s;
  s.config_dir = dir.File("conf");
  s.state_dir = dir.File("state");
  s.netns_dir = dir.File("ns");
  // Locals are destroyed in reverse order, so `again` goes before `lock`, which holds the
  // descriptor.
  auto lock = TakeLock(s);
  ASSERT_TRUE(lock) << lock.error().Text();
  // Taken again while held: the same lock, no deadlock.
  auto again = TakeLock(s);
  ASSERT_TRUE(again) << again.error().Text();

  // Nothing has been written to conf yet, so the lookup misses and CreateNetwork writes the list.
  auto def = FindNetwork(s, kDefaultNetwork, true);
  ASSERT_TRUE(def) << def.error().Text();
  auto sub = netutil::ParseSubnet(def->subnet);
  ASSERT_TRUE(sub) << def->subnet;
  EXPECT_EQ(sub->prefix, 16);
  for (const char* podman : {"10.88.0.0/16", "10.89.0.0/16"}) EXPECT_FALSE(sub->Overlaps(*netutil::ParseSubnet(podman)));
  for (const auto& r : netutil::HostRoutes()) EXPECT_FALSE(sub->Overlaps(r)) << r.String();
  EXPECT_TRUE(def->bridge.starts_with("hullbay")) << def->bridge;
  EXPECT_FALSE(def->dns);
  EXPECT_FALSE(def->internal);
  EXPECT_EQ(def->conf.plugin_types, (std::vector<std::string>{"bridge", "portmap", "firewall"}));
  EXPECT_EQ(def->conf.source_path, s.config_dir + "/hullbay.conflist");
  // Found again as written.
  auto found = FindNetwork(s, kDefaultNetwork, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->subnet, def->subnet);

  auto made = CreateNetwork(s, {.name = "inner", .subnet = "", .gateway = "", .bridge = "", .internal = true, .dns = true});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->internal);
  EXPECT_TRUE(made->dns);
  // No plug-in has run, so the default bridge has no link; only its entry in the list keeps the
  // name from being chosen twice.
  EXPECT_NE(made->bridge, def->bridge);
  EXPECT_FALSE(netutil::ParseSubnet(made->subnet)->Overlaps(*sub));
  EXPECT_EQ(made->conf.plugin_types.back(), "dnsname");

  struct Bad {
    CreateRequest req;
    std::string err;
  } bad[] = {
      {{.name = "inner"}, "already used"},
      {{.name = "x", .subnet = made->subnet}, "overlaps network inner"},
      {{.name = "x", .subnet = "10.88.1.0/24"}, "podman"},
      {{.name = "x", .subnet = "10.0.0.0/33"}, "10.0.0.0/33"},
      {{.name = "x", .subnet = "10.200.0.0/31"}, "too small"},
      {{.name = "x", .subnet = "10.200.0.0/24", .gateway = "10.201.0.1"}, "not a host address"},
      {{.name = "x", .subnet = "10.200.0.0/24", .gateway = "10.200.0.255"}, "not a host address"},
      {{.name = "x", .bridge = made->bridge}, "already used by network inner"},
      {{.name = "x", .bridge = "cni-podman0"}, "podman"},
      {{.name = "x", .bridge = "much-too-long-name"}, "invalid interface name"},
      {{.name = "a/b"}, "invalid network name"},
  };
  // Each request must be refused before a file is written, which is why the name x can serve again
  // and again.
  for (const auto& b : bad) {
    auto r = CreateNetwork(s, b.req);
    ASSERT_FALSE(r) << b.req.name << " " << b.req.subnet;
    EXPECT_NE(r.error().Text().find(b.err), std::string::npos) << r.error().Text();
  }
  auto missing = FindNetwork(s, "nope", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
}

}  // namespace
}  // namespace hullbay::hullbayctl::networks
