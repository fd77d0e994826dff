/*
 * Checks the text helpers against literal expectations, and the helpers that ask the system
 * against the machine the tests run on. The subnet, /etc file and rule-line cases compare whole
 * outputs, so a change of order or spacing fails them. The port case holds a real listening
 * socket, and the process case starts a real /bin/sleep. Routes differ from host to host, so only
 * their properties are checked.
 */
#include "pkg/netutil/netutil.h"

#include "pkg/process/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hullbay::netutil {
namespace {

TEST(Subnet, Parse) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"10.90.0.0/16", "10.90.0.0/16"}, {"0.0.0.0/0", "0.0.0.0/0"},  {"192.168.7.0/24", "192.168.7.0/24"},
      {"10.0.0.0/33", nullptr},         {"10.0.0.1/24", nullptr},    {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},           {"10.0.0.0/-1", nullptr},    {"10.0.0/8", nullptr},
      {"abc/8", nullptr},               {"10.0.0.0/8x", nullptr},    {"fd00::/64", nullptr},
  };
  for (const auto& c : cases) {
    auto s = ParseSubnet(c.text);
    if (c.want) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().Text();
      EXPECT_EQ(s->String(), c.want);
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_TRUE(faultset::IsInvalidArgument(s.error())) << c.text;
      EXPECT_NE(s.error().Text().find(c.text), std::string::npos) << s.error().Text();
    }
  }
}

TEST(Subnet, OverlapAndFreeChoice) {
  auto a = *ParseSubnet("10.88.0.0/16"), b = *ParseSubnet("10.88.4.0/24"), c = *ParseSubnet("10.89.0.0/16");
  EXPECT_TRUE(a.Overlaps(b));
  EXPECT_TRUE(b.Overlaps(a));
  EXPECT_FALSE(a.Overlaps(c));
  // A /0 has mask 0, so it overlaps every other subnet.
  EXPECT_TRUE(ParseSubnet("0.0.0.0/0")->Overlaps(c));
  // Podman's subnets and a host route in the way: the next /16 beyond them.
  std::vector<Subnet> taken{a, c, *ParseSubnet("10.90.3.0/24")};
  auto got = FirstFreeSubnet(*ParseSubnet("10.88.0.0/16"), *ParseSubnet("10.99.0.0/16"), 16, taken);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->String(), "10.91.0.0/16");
  auto none = FirstFreeSubnet(*ParseSubnet("10.88.0.0/16"), *ParseSubnet("10.89.0.0/16"), 16, taken);
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
}

TEST(Subnet, HostRoutesHoldTheLoopbackFreeRoutes) {
  // Whatever the host has, no default route is among them and each is a
  // network (no host bits).
  for (const auto& r : HostRoutes()) {
    EXPECT_GT(r.prefix, 0);
    // Contains compares a masked address with base, so a host bit left in base would make it false
    // for every address.
    EXPECT_EQ(r.base & ~r.Mask(), 0u) << r.String();
  }
}

TEST(Ports, BoundAndFree) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zero initialisation, so the kernel picks a free one and no fixed
  // number can collide.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // On Linux a listening TCP socket refuses a second bind even when both sockets set SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  // Overwrites the address with the one really bound; only now is the port known.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(PortBound("127.0.0.1", port, "tcp"));
  // Held on one address, the port cannot be published on every address.
  EXPECT_TRUE(PortBound("", port, "tcp"));
  ::close(fd);
  EXPECT_FALSE(PortBound("127.0.0.1", port, "tcp"));
  auto free = FreePort("127.0.0.1", "udp");
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0);
  // Holds only if FreePort has closed its own socket before returning.
  EXPECT_FALSE(PortBound("127.0.0.1", *free, "udp"));
}

TEST(EtcFiles, Hosts) {
  HostsEntries e;
  e.hostname = "abc123";
  e.name = "web";
  e.addresses = {"10.90.0.5"};
  e.host_gateway = "10.90.0.1";
  e.extra = {{"db", "10.1.2.3"}, {"v6", "fd00::1"}};
  // Extra entries come before the container's own line, which has the host name first and the
  // other name after it.
  EXPECT_EQ(HostsFile(e),
            "127.0.0.1\tlocalhost localhost.localdomain localhost4 localhost4.localdomain4\n"
            "::1\tlocalhost localhost.localdomain localhost6 localhost6.localdomain6\n"
            "10.1.2.3\tdb\n"
            "fd00::1\tv6\n"
            "10.90.0.5\tabc123 web\n"
            "10.90.0.1\thost.containers.internal\n");
}

TEST(EtcFiles, ResolvConf) {
  const std::string host =
      "# a comment\nnameserver 127.0.0.53\nnameserver 192.0.2.53 # upstream\nnameserver ::1\n"
      "search old.example\nsearch corp.example lab.example\noptions edns0\n";
  ResolvConfInput in;
  in.host = host;
  // The last search line wins, the text after # is dropped, and both loopback servers go.
  EXPECT_EQ(ResolvConf(in), "search corp.example lab.example\nnameserver 192.0.2.53\noptions edns0\n");
  in.servers = {"198.51.100.1"};
  in.search = {"x.example"};
  in.options = {"ndots:2", "timeout:1"};
  in.first_servers = {"10.90.0.1"};
  in.first_search = {"dns.hullbay"};
  EXPECT_EQ(ResolvConf(in),
            "search dns.hullbay x.example\nnameserver 10.90.0.1\nnameserver 198.51.100.1\noptions ndots:2 timeout:1\n");
  // Only loopback servers on the host: none at all (not one the container
  // cannot reach).
  EXPECT_EQ(ResolvConf({.host = "nameserver 127.0.0.1\n"}), "");
}

TEST(EtcFiles, AddHost) {
  auto ok = ParseAddHost("db:10.1.2.3");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first, "db");
  EXPECT_EQ(ok->second, "10.1.2.3");
  auto v6 = ParseAddHost("v6:fd00::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->second, "fd00::1");
  // In order: no colon, an empty name, no address, a space in the name, five octets.
  for (const char* bad : {"db", ":10.1.2.3", "db:not-an-ip", "d b:10.1.2.3", "db:10.1.2.3.4"}) {
    auto r = ParseAddHost(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Rules, SplitRuleLine) {
  // Escaped quotes stay as plain quotes inside a single argument.
  auto a = SplitRuleLine(R"(-A POSTROUTING -s 10.9.0.2/32 -m comment --comment "name: \"hullbay\" id: \"abc\"" -j CNI-1f)");
  EXPECT_EQ(a, (std::vector<std::string>{"-A", "POSTROUTING", "-s", "10.9.0.2/32", "-m", "comment", "--comment",
                                         "name: \"hullbay\" id: \"abc\"", "-j", "CNI-1f"}));
  EXPECT_EQ(SplitRuleLine("  -A  X  "), (std::vector<std::string>{"-A", "X"}));
  // Quotes with nothing between them still make an argument, unlike a run of spaces.
  EXPECT_EQ(SplitRuleLine(R"(-A X --comment "")"), (std::vector<std::string>{"-A", "X", "--comment", ""}));
}

TEST(Processes, KillProcessesWithEnv) {
  process::Cmd cmd;
  cmd.args = {"/bin/sleep", "30"};
  // The test's own process ID in the value keeps a concurrent run from matching this child.
  const std::string mark = "HULLBAY_NETUTIL_TEST=" + std::to_string(::getpid());
  cmd.env = {mark};
  auto p = process::Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().Text();
  // Spared by its name, then killed.
  EXPECT_EQ(KillProcessesWithEnv(mark, {"sleep"}, std::chrono::seconds(5)), 0);
  EXPECT_EQ(KillProcessesWithEnv(mark, {"dnsmasq"}, std::chrono::seconds(5)), 1);
  (void)(*p)->Wait(Context());  // killed: reaped
  EXPECT_EQ(KillProcessesWithEnv(mark, {}, std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace hullbay::netutil
