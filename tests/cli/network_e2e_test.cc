// Container networks as people use them: ports published on 127.0.0.1 and
// read with curl from the host, containers reaching each other, the /etc
// files, the network verbs, and the clean-up after --rm, rm -f and a
// hullbayctl killed in the middle of its set-up. Every network here is the
// suite's own (cli_env.h): its bridge and subnet were chosen for it, and
// the tests reach containers only through 127.0.0.1 or from inside the
// containers' namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/digest/digest.h"
#include "pkg/netutil/netutil.h"
#include "tests/cli/cli_env.h"
#include "tests/registry/registry_env.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shell line that serves "hello from NAME" on port 80 with busybox's
// httpd, in the foreground.
std::vector<std::string> serve(const std::string& name) {
  return {"sh", "-c",
          "mkdir -p /www && echo hello from " + name + " > /www/index.html && exec httpd -f -p 80 -h /www"};
}

// A shell line that GETs / from host:80 with nc, a few times until it
// answers.
std::string fetch(const std::string& host) {
  return "for i in $(seq 50); do out=$(printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 2 " + host +
         " 80) && [ -n \"$out\" ] && echo \"$out\" && exit 0; sleep 0.2; done; exit 1";
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class CliNetwork : public CliTest {
 protected:
  static int FreePort() {
    auto p = netutil::FreePort("127.0.0.1", "tcp");
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : 0;
  }

  // GET / on 127.0.0.1:port from the host; the body, "" when nothing
  // answered within `limit`.
  static std::string Get(int port, std::chrono::milliseconds limit = 20s) {
    std::string body;
    Eventually(
        [&] {
          auto r = registrytest::RunTool(
              {"curl", "-s", "-f", "-m", "3", "http://127.0.0.1:" + std::to_string(port) + "/"});
          if (r) body = *r;
          return r.has_value();
        },
        limit);
    return body;
  }

  // The inspect document of a container.
  nlohmann::json Inspect(const std::string& id) {
    auto r = Run({"inspect", id});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array() || j.empty()) return nlohmann::json::object();
    return j[0];
  }
  std::string AddressOf(const std::string& id) {
    auto j = Inspect(id);
    if (!j.contains("NetworkSettings") || !j["NetworkSettings"].contains("IPAddress")) return "";
    return j["NetworkSettings"]["IPAddress"].get<std::string>();
  }

  std::string RunDetached(std::vector<std::string> args) {
    std::vector<std::string> all{"run", "-d"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = Run(all);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string id = r.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  // What networks leave behind, each line one thing; empty when nothing.
  // `subnet_prefix` ("10.161.7.") finds the iptables lines of the
  // network's addresses; `port` the lines of a published port.
  // Waits (10 s at most) for the kernel's removal of the namespaces'
  // devices, which goes on after the namespace file is gone, then tells.
  static std::vector<std::string> Leftovers(const std::string& bridge, const std::string& network,
                                            const std::string& subnet_prefix, int port) {
    std::vector<std::string> left;
    Eventually(
        [&] {
          left = LeftoversNow(bridge, network, subnet_prefix, port);
          return left.empty();
        },
        10s);
    return left;
  }
  static std::vector<std::string> LeftoversNow(const std::string& bridge, const std::string& network,
                                               const std::string& subnet_prefix, int port) {
    std::vector<std::string> out;
    for (const auto& v : entries("/sys/class/net/" + bridge + "/brif")) out.push_back("veth on the bridge: " + v);
    for (const auto& f : entries(NetworkStateDir() + "/ipam/" + network)) {
      if (f != "lock" && !f.starts_with("last_reserved_ip")) out.push_back("address lease: " + f);
    }
    for (const auto& f : entries(NetnsDir())) out.push_back("namespace file: " + f);
    for (const auto& f : entries(NetworkStateDir() + "/cache")) out.push_back("cached result: " + f);
    for (const auto& f : entries(NetworkStateDir() + "/containers")) out.push_back("etc files: " + f);
    for (const char* table : {"nat", "filter"}) {
      auto rules = registrytest::RunTool({"iptables-save", "-t", table});
      if (!rules) {
        out.push_back(std::string("iptables-save failed: ") + rules.error().Text());
        continue;
      }
      std::istringstream in(*rules);
      std::string line;
      const std::string dport = "--dport " + std::to_string(port), dports = "--dports " + std::to_string(port);
      while (std::getline(in, line)) {
        if (line.find(subnet_prefix) != std::string::npos ||
            (port > 0 && (line.find(dport + " ") != std::string::npos || line.ends_with(dport) ||
                          line.find(dports + " ") != std::string::npos))) {
          out.push_back(std::string(table) + " rule: " + line);
        }
      }
    }
    return out;
  }
  static std::string DefaultPrefix() {
    std::string s = DefaultSubnet();
    return s.substr(0, s.rfind('.') + 1);
  }
  std::vector<std::string> DefaultLeftovers(int port) {
    return Leftovers(DefaultBridge(), "hullbay", DefaultPrefix(), port);
  }

  // A /24 of the test's own beside the suite's default one, and a bridge.
  static std::pair<std::string, std::string> OwnSubnet(int n, int prefix = 24) {
    auto base = *netutil::ParseSubnet(DefaultSubnet());
    netutil::Subnet s{base.base + static_cast<uint32_t>(n) * 256, prefix};
    return {s.String(), DefaultBridge().substr(0, 9) + "n" + std::to_string(n)};
  }
  // `network create` of a network of the test's own; its bridge goes with
  // `network rm` (or the prune after the test).
  std::string CreateNetwork(const std::string& name, int n, std::vector<std::string> extra = {}, int prefix = 24) {
    auto [subnet, bridge] = OwnSubnet(n, prefix);
    std::vector<std::string> args{"network", "create", "--subnet", subnet, "--interface-name", bridge};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(name);
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return bridge;
  }
  // The bridge plug-in's masquerading chains (nat) of the containers
  // `ids` (full IDs) on `network` that are still there.
  std::vector<std::string> ChainsLeft(const std::string& network, const std::vector<std::string>& ids) {
    std::vector<std::string> left;
    auto rules = registrytest::RunTool({"iptables-save", "-t", "nat"});
    if (!rules) return {"iptables-save failed: " + rules.error().Text()};
    for (const auto& id : ids) {
      const std::string chain = netutil::MasqueradeChain(network, digest::SHA256Hex(ns_ + "/" + id));
      if (rules->find(":" + chain + " ") != std::string::npos) left.push_back(chain + " of " + id);
    }
    return left;
  }
  std::vector<std::string> PsAll(bool full = false) {
    auto r = full ? Run({"ps", "-a", "-q", "--no-trunc"}) : Run({"ps", "-a", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    std::string id;
    while (in >> id) ids.push_back(id);
    return ids;
  }
};

TEST_F(CliNetwork, PublishedPortAnswersOnTheHost) {
  PullImage();
  const int port = FreePort();
  auto s = serve("web");
  RunDetached({"--name", "web", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0], s[1], s[2]});
  EXPECT_EQ(Get(port), "hello from web\n");

  auto p = Run({"port", "web"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "80/tcp -> 127.0.0.1:" + std::to_string(port) + "\n");
  auto one = Run({"port", "web", "80"});
  EXPECT_EQ(one.out, "127.0.0.1:" + std::to_string(port) + "\n");
  auto ps = Run({"ps"});
  EXPECT_NE(ps.out.find("PORTS"), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("127.0.0.1:" + std::to_string(port) + "->80/tcp"), std::string::npos) << ps.out;

  auto j = Inspect("web");
  const auto& ns = j["NetworkSettings"];
  const std::string ip = ns.value("IPAddress", "");
  EXPECT_TRUE(ip.starts_with(DefaultPrefix())) << ns.dump();
  EXPECT_EQ(ns.value("Gateway", ""), DefaultPrefix() + "1");
  EXPECT_EQ(ns["Ports"]["80/tcp"][0]["HostPort"], std::to_string(port)) << ns.dump();
  // The bridge plug-in's masquerading chain is where the sweep after a
  // killed plug-in looks for it.
  const std::string id = j.value("Id", "");
  EXPECT_EQ(ChainsLeft("hullbay", {id}).size(), 1u) << id;
  EXPECT_TRUE(ns["Networks"].contains("hullbay")) << ns.dump();

  // The default network's list was written on first use with the suite's
  // bridge and subnet.
  auto ls = Run({"network", "ls"});
  EXPECT_NE(ls.out.find(DefaultSubnet()), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(DefaultBridge()), std::string::npos) << ls.out;

  auto rm = Run({"rm", "-f", "web"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(DefaultLeftovers(port), std::vector<std::string>{});
  EXPECT_FALSE(netutil::PortBound("127.0.0.1", port, "tcp"));
}

// -P: the image's exposed ports, each on a free host port.
TEST_F(CliNetwork, PublishAllTakesTheImagesExposedPorts) {
  auto layout = registrytest::ImageLayout();
  ASSERT_TRUE(layout) << layout.error().Text();
  const std::string web = RegistryAddr() + "/library/web:1";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"umoci", "config", "--image", *layout + ":v1", "--tag", "web", "--config.exposedports",
                                 "80/tcp", "--config.exposedports", "53/udp"},
        {"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false", "oci:" + *layout + ":web",
         "docker://" + web}}) {
    auto r = registrytest::RunTool(args);
    ASSERT_TRUE(r) << r.error().Text();
  }
  ASSERT_EQ(Run({"pull", "-q", web}).status, 0);
  auto s = serve("all");
  RunDetached({"--name", "all", "-P", web, s[0], s[1], s[2]});
  auto p = Run({"port", "all"});
  ASSERT_EQ(p.status, 0) << p.err;
  // "80/tcp -> 0.0.0.0:N\n53/udp -> 0.0.0.0:M\n", in the image's order.
  int tcp = 0, udp = 0;
  std::istringstream in(p.out);
  std::string key, arrow, host;
  while (in >> key >> arrow >> host) {
    int port = std::atoi(host.substr(host.rfind(':') + 1).c_str());
    EXPECT_TRUE(host.starts_with("0.0.0.0:")) << p.out;
    (key == "80/tcp" ? tcp : key == "53/udp" ? udp : port) = port;
  }
  EXPECT_GT(tcp, 0) << p.out;
  EXPECT_GT(udp, 0) << p.out;
  // Published on every address, it answers on 127.0.0.1 too.
  EXPECT_EQ(Get(tcp), "hello from all\n");
  ASSERT_EQ(Run({"rm", "-f", "all"}).status, 0);
  EXPECT_EQ(DefaultLeftovers(tcp), std::vector<std::string>{});
}

TEST_F(CliNetwork, ContainersReachEachOtherByAddressAndOnCreatedNetworksByName) {
  PullImage();
  auto s = serve("one");
  const std::string one = RunDetached({"--name", "one", Image(), s[0], s[1], s[2]});
  const std::string ip = AddressOf("one");
  ASSERT_FALSE(ip.empty());
  // busybox's own tools: its wget resolves through the C library, which
  // has no name-service modules in this image.
  auto r = Run({"run", "--rm", Image(), "sh", "-c", fetch(ip)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello from one\n"), std::string::npos) << r.out;

  // On a network of one's own, by name (the name server of the network).
  CreateNetwork("names", 1);
  auto s2 = serve("two");
  RunDetached({"--name", "two", "--network", "names", Image(), s2[0], s2[1], s2[2]});
  auto byname = Run({"run", "--rm", "--network", "names", Image(), "sh", "-c",
                     "ip=$(nslookup two | awk '/^Address: / {a=$2} END {print a}'); " + fetch("$ip")});
  EXPECT_EQ(byname.status, 0) << byname.err;
  EXPECT_NE(byname.out.find("hello from two\n"), std::string::npos) << byname.out;
  auto resolv = Run({"run", "--rm", "--network", "names", Image(), "cat", "/etc/resolv.conf"});
  EXPECT_NE(resolv.out.find("search dns.hullbay"), std::string::npos) << resolv.out;
  EXPECT_NE(resolv.out.find("nameserver " + OwnSubnet(1).first.substr(0, OwnSubnet(1).first.rfind('.')) + ".1"),
            std::string::npos)
      << resolv.out;
}

TEST_F(CliNetwork, NoneHasLoopbackOnly) {
  PullImage();
  auto r = Run({"run", "--rm", "--network", "none", Image(), "sh", "-c", "ls /sys/class/net; wc -l < /proc/net/route"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "lo\n1\n");  // the header line alone: no route
  // On the default network: loopback and its own device, a default route.
  auto b = Run({"run", "--rm", Image(), "sh", "-c", "ls /sys/class/net; ip route"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("eth0\nlo\n"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("default via " + DefaultPrefix() + "1"), std::string::npos) << b.out;
  // Loopback is up in a namespace of ours.
  auto lo = Run({"run", "--rm", Image(), "sh", "-c", "ip -o link show lo | grep -q LOWER_UP && echo up"});
  EXPECT_EQ(lo.out, "up\n") << lo.err;
}

TEST_F(CliNetwork, EtcFiles) {
  PullImage();
  auto r = Run({"run", "--rm", "--name", "files", "--hostname", "box", "--add-host", "db:10.1.2.3", "--add-host",
                "v6:fd00::1", "--dns", "192.0.2.53", "--dns-search", "corp.example", "--dns-option", "ndots:2", Image(),
                "sh", "-c", "cat /etc/hosts; echo ---; cat /etc/resolv.conf; echo ---; cat /etc/hostname; hostname"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string gw = DefaultPrefix() + "1";
  auto parts = r.out;
  EXPECT_NE(parts.find("127.0.0.1\tlocalhost"), std::string::npos) << parts;
  EXPECT_NE(parts.find("::1\tlocalhost"), std::string::npos) << parts;
  EXPECT_NE(parts.find("10.1.2.3\tdb\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("fd00::1\tv6\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("\tbox files\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find(DefaultPrefix()), std::string::npos) << parts;
  EXPECT_NE(parts.find(gw + "\thost.containers.internal\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("---\nsearch corp.example\nnameserver 192.0.2.53\noptions ndots:2\n---\nbox\nbox\n"),
            std::string::npos)
      << parts;
  // Without --dns: the host's name servers, none of them loopback.
  auto plain = Run({"run", "--rm", Image(), "cat", "/etc/resolv.conf"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("nameserver 127."), std::string::npos) << plain.out;
  const std::string host = netutil::ResolvConf({.host = netutil::HostResolvConf()});
  EXPECT_EQ(plain.out, host);
  // --net host keeps the host's files.
  auto h = Run({"run", "--rm", "--net", "host", Image(), "cat", "/etc/resolv.conf"});
  std::ifstream f("/etc/resolv.conf");
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(h.out, want.str());
}

// The figures of a clean-up: after each command nothing is left, and the
// addresses come round again (a /26 holds 61 containers: 200 cycles wrap
// three times, which a leaked lease would stop).
TEST_F(CliNetwork, TwoHundredRunRmCyclesLeaveNothing) {
  PullImage();
  const std::string bridge = CreateNetwork("cycles", 2, {"--disable-dns"}, 26);
  const std::string prefix = OwnSubnet(2).first.substr(0, OwnSubnet(2).first.rfind('.') + 1);
  const int port = FreePort();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = Run({"run", "--rm", "--network", "cycles", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), "sh",
                  "-c", "ip -o -4 addr show eth0 | awk '{print $4}'"});
    ASSERT_EQ(r.status, 0) << "cycle " << i << ": " << r.err;
    seen.insert(r.out);
  }
  EXPECT_LE(seen.size(), 61u);
  EXPECT_EQ(Leftovers(bridge, "cycles", prefix, port), std::vector<std::string>{});
  EXPECT_EQ(PsAll(), std::vector<std::string>{});
}

// hullbayctl run -d killed at 20 moments of its set-up: rm -f of what ps -a
// lists and network prune leave nothing.
TEST_F(CliNetwork, KilledRunLeavesNothingAfterRm) {
  PullImage();
  const int port = FreePort();
  // How long a whole run takes here, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  auto s = serve("k");
  auto first = Run({"run", "-d", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0], s[1], s[2]});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto whole = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(Run({"rm", "-f", first.out.substr(0, first.out.find('\n'))}).status, 0);
  for (int i = 0; i < 20; ++i) {
    auto p = Start({"run", "-d", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0], s[1], s[2]});
    std::this_thread::sleep_for(whole * i / 20);
    ::kill(p.pid, SIGKILL);
    p.Wait();
    const auto ids = PsAll(true);
    for (const auto& id : ids) {
      auto r = Run({"rm", "-f", id});
      EXPECT_EQ(r.status, 0) << "kill " << i << ": " << r.err;
    }
    auto pr = Run({"network", "prune"});
    EXPECT_EQ(pr.status, 0) << pr.err;
    EXPECT_EQ(DefaultLeftovers(port), std::vector<std::string>{}) << "killed after " << i << "/20 of a run";
    EXPECT_EQ(ChainsLeft("hullbay", ids), std::vector<std::string>{}) << "killed after " << i << "/20 of a run";
  }
  // A bridge plug-in killed after making its chain and before its first
  // rule: nothing in the chain names the container, and rm still removes it.
  {
    auto c = Run({"create", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0], s[1], s[2]});
    ASSERT_EQ(c.status, 0) << c.err;
    const auto ids = PsAll(true);
    ASSERT_EQ(ids.size(), 1u);
    const std::string chain = netutil::MasqueradeChain("hullbay", digest::SHA256Hex(ns_ + "/" + ids[0]));
    ASSERT_TRUE(registrytest::RunTool({"iptables", "-w", "-t", "nat", "-N", chain}));
    auto r = Run({"rm", "-f", ids[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ChainsLeft("hullbay", ids), std::vector<std::string>{});
    (void)registrytest::RunTool({"iptables", "-w", "-t", "nat", "-X", chain});
  }
  // The port is free again for a container.
  auto again = RunDetached({"-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0], s[1], s[2]});
  EXPECT_EQ(Get(port), "hello from k\n");
}

TEST_F(CliNetwork, PortsSurviveDaemonRestartAndRestartMonitor) {
  PullImage();
  const int port = FreePort();
  auto s = serve("kept");
  RunDetached({"--name", "kept", "--restart", "always", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0],
               s[1], s[2]});
  ASSERT_EQ(Get(port), "hello from kept\n");
  const std::string ip = AddressOf("kept");

  Daemon().Terminate();
  Daemon().Start();
  ASSERT_TRUE(Daemon().WaitReady()) << Daemon().LogText();
  EXPECT_EQ(Get(port), "hello from kept\n");

  // The restart monitor brings the killed task back in the same namespace.
  auto k = Run({"kill", "kept"});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_TRUE(Eventually(
      [&] {
        auto ps = Run({"ps"});
        return ps.out.find("kept") != std::string::npos && ps.out.find("Up") != std::string::npos;
      },
      30s));
  EXPECT_EQ(Get(port, 30s), "hello from kept\n");
  EXPECT_EQ(AddressOf("kept"), ip);

  auto rm = Run({"rm", "-f", "kept"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(DefaultLeftovers(port), std::vector<std::string>{});
}

TEST_F(CliNetwork, StartMakesAGoneNamespaceAgain) {
  PullImage();
  const int port = FreePort();
  auto s = serve("back");
  auto c = Run({"create", "--name", "back", "-p", "127.0.0.1:" + std::to_string(port) + ":80", Image(), s[0], s[1], s[2]});
  ASSERT_EQ(c.status, 0) << c.err;
  // create makes the record alone; start the namespace and the rest.
  EXPECT_EQ(entries(NetnsDir()), std::vector<std::string>{});
  ASSERT_EQ(Run({"start", "back"}).status, 0);
  EXPECT_EQ(Get(port), "hello from back\n");
  // As after a reboot: the task and the namespace gone, the cache kept.
  ASSERT_EQ(Run({"stop", "-t", "0", "back"}).status, 0);
  for (const auto& f : entries(NetnsDir())) {
    ASSERT_EQ(::umount2((NetnsDir() + "/" + f).c_str(), MNT_DETACH), 0);
    fs::remove(NetnsDir() + "/" + f);
  }
  auto st = Run({"start", "back"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(Get(port), "hello from back\n");
  auto rm = Run({"rm", "-f", "back"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.err, "");
  EXPECT_EQ(DefaultLeftovers(port), std::vector<std::string>{});
}

TEST_F(CliNetwork, NetworkVerbs) {
  PullImage();
  const std::string bridge = CreateNetwork("verbs", 3, {"--internal"});
  auto [subnet, _] = OwnSubnet(3);
  auto ls = Run({"network", "ls", "--format", "json"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  auto j = nlohmann::json::parse(ls.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << ls.out;
  bool found = false;
  for (const auto& n : j) {
    if (n["Name"] != "verbs") continue;
    found = true;
    EXPECT_EQ(n["Subnets"][0]["Subnet"], subnet);
    EXPECT_EQ(n["NetworkInterface"], bridge);
    EXPECT_EQ(n["Internal"], true);
    EXPECT_EQ(n["DNSEnabled"], true);
  }
  EXPECT_TRUE(found) << ls.out;
  // An internal network has no way out: no default route.
  auto route = Run({"run", "--rm", "--network", "verbs", Image(), "ip", "route"});
  EXPECT_EQ(route.out.find("default"), std::string::npos) << route.out;

  RunDetached({"--name", "user", "--network", "verbs", Image(), "sleep", "60"});
  auto in = Run({"network", "inspect", "verbs"});
  EXPECT_NE(in.out.find("\"user\""), std::string::npos) << in.out;
  auto refused = Run({"network", "rm", "verbs"});
  EXPECT_EQ(refused.status, 125);
  EXPECT_NE(refused.err.find("in use by container user"), std::string::npos) << refused.err;
  auto forced = Run({"network", "rm", "-f", "verbs"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(PsAll(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("/sys/class/net/" + bridge));
  EXPECT_EQ(Leftovers(bridge, "verbs", subnet.substr(0, subnet.rfind('.') + 1), 0), std::vector<std::string>{});
  auto gone = Run({"network", "inspect", "verbs"});
  EXPECT_EQ(gone.status, 125);

  CreateNetwork("unused", 4);
  auto pr = Run({"network", "prune"});
  EXPECT_EQ(pr.status, 0) << pr.err;
  EXPECT_EQ(pr.out, "unused\n");
}

TEST_F(CliNetwork, BadInput) {
  PullImage();
  // A port a process of the host holds.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string held_port = std::to_string(ntohs(a.sin_port));
  // A port another container publishes.
  const int taken = FreePort();
  RunDetached({"--name", "holder", "-p", "127.0.0.1:" + std::to_string(taken) + ":80", Image(), "sleep", "60"});
  // A network whose plug-in is missing, one whose list is corrupt, one whose
  // subnet holds one container.
  CreateNetwork("tiny", 5, {"--disable-dns"}, 30);
  RunDetached({"--network", "tiny", Image(), "sleep", "60"});
  {
    std::ofstream f(NetworkDir() + "/nosuch.conflist");
    f << R"({"cniVersion":"1.0.0","name":"nosuch","plugins":[{"type":"no-such-plugin"}]})";
  }
  CreateNetwork("other", 6);
  auto [other_subnet, _] = OwnSubnet(6);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "--rm", "-p", "70000:80", Image(), "true"}, "70000"},
      {{"run", "--rm", "-p", "abc", Image(), "true"}, "\"abc\""},
      {{"run", "--rm", "-p", "80", "--network", "none", Image(), "true"}, "--network none"},
      {{"run", "--rm", "-p", "80", "--network", "host", Image(), "true"}, "--network host"},
      {{"run", "--rm", "--network", "a/b", Image(), "true"}, "invalid network name"},
      {{"run", "--rm", "--network", "..", Image(), "true"}, "invalid network name"},
      {{"run", "--rm", "--dns", "not-an-address", Image(), "true"}, "not-an-address"},
      {{"run", "--rm", "--network", "nosuch", Image(), "true"}, "no-such-plugin"},
      {{"run", "--rm", "--network", "tiny", Image(), "true"}, "tiny"},
      {{"run", "--rm", "--network", "missing", Image(), "true"}, "network missing not found"},
      {{"run", "--rm", "-p", "127.0.0.1:" + held_port + ":80", Image(), "true"}, "host port " + held_port + "/tcp"},
      {{"run", "--rm", "-p", "127.0.0.1:" + std::to_string(taken) + ":80", Image(), "true"},
       "host port " + std::to_string(taken) + "/tcp on 127.0.0.1 is already published by container holder"},
      {{"run", "--rm", "-p", std::to_string(taken) + ":80", Image(), "true"},
       "host port " + std::to_string(taken) + "/tcp is already published"},
      {{"network", "create", "--subnet", "10.0.0.0/33", "x"}, "10.0.0.0/33"},
      {{"network", "create", "--subnet", other_subnet, "x"}, "overlaps network other"},
      {{"network", "create", "--subnet", "10.88.3.0/24", "x"}, "podman"},
      {{"network", "create", "a/b"}, "invalid network name"},
      {{"network", "create", "..x"}, "invalid network name"},
  };
  const auto before = PsAll();
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 125) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(PsAll().size(), before.size()) << ::testing::PrintToString(c.args);
  }
  // A corrupt list: every command that loads the directory names the file.
  {
    std::ofstream f(NetworkDir() + "/zz-corrupt.conflist");
    f << "{ not json";
  }
  auto corrupt = Run({"run", "--rm", Image(), "true"});
  EXPECT_EQ(corrupt.status, 125);
  EXPECT_NE(corrupt.err.find("zz-corrupt.conflist"), std::string::npos) << corrupt.err;
  fs::remove(NetworkDir() + "/zz-corrupt.conflist");
  fs::remove(NetworkDir() + "/nosuch.conflist");
  ::close(held);
  // Nothing of the refused ones is left: only the two containers' files.
  for (const auto& id : PsAll()) ASSERT_EQ(Run({"rm", "-f", id}).status, 0);
  EXPECT_EQ(DefaultLeftovers(taken), std::vector<std::string>{});
}

}  // namespace
}  // namespace hullbay::clitest
