// The runner with Debian's real plug-ins (bridge, host-local, firewall,
// tuning, portmap) on a bridge and a subnet of the test's own, into a
// network namespace the test made; needs root. Every test removes its
// bridge, its iptables rules and chains, its namespace and its address
// leases, also when it fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>

#include "internal/randutil/randutil.h"
#include "pkg/cni/cni.h"
#include "pkg/netns/netns.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/testutil/subnets.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cni {
namespace {

constexpr const char* kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string Out(const std::vector<std::string>& args, const std::string& input = "") {
  process::Cmd cmd;
  cmd.args = args;
  cmd.env = {std::string("PATH=") + kPath};
  if (!input.empty()) cmd.stdin_ = process::Stdio::Data(input);
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(30));
  context::ScopedCancel sc(cancel);
  auto r = process::Run(ctx, cmd);
  if (!r) {
    const auto* ee = faultset::As<process::ExitError>(r.error());
    ADD_FAILURE() << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.error().Text() << " "
                  << (ee ? ee->stderr_data : "");
    return "";
  }
  return r->stdout_data;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// IPv4 prefixes of the host's routes and addresses, as (address, length).
std::vector<std::pair<uint32_t, int>> HostPrefixes() {
  std::vector<std::pair<uint32_t, int>> out;
  std::string text = Out({"ip", "-o", "-4", "route", "show", "table", "all"}) + Out({"ip", "-o", "-4", "addr", "show"});
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    std::string addr = word, len = "32";
    if (auto slash = word.find('/'); slash != std::string::npos) {
      addr = word.substr(0, slash);
      len = word.substr(slash + 1);
    }
    in_addr a;
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) continue;
    out.emplace_back(ntohl(a.s_addr), std::atoi(len.c_str()));
  }
  return out;
}

bool Overlaps(uint32_t a, int alen, uint32_t b, int blen) {
  int len = std::min(alen, blen);
  uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return (a & mask) == (b & mask);
}

// One line of iptables-save, with its table.
struct Rule {
  std::string table, line;
  bool operator<(const Rule& o) const { return std::tie(table, line) < std::tie(o.table, o.line); }
};

std::vector<Rule> IptablesSave() {
  std::vector<Rule> out;
  for (const char* table : {"nat", "filter"}) {
    std::istringstream in(Out({"iptables-save", "-t", table}));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line[0] == '*' || line == "COMMIT") continue;
      out.push_back({table, line});
    }
  }
  return out;
}

// Chains the plug-ins share between all networks (and with podman): they
// stay, empty of our rules.
bool SharedChain(const std::string& c) {
  return c.rfind("CNI-HOSTPORT-", 0) == 0 || c == "CNI-FORWARD" || c == "CNI-ADMIN";
}

std::string ChainOf(const std::string& line) {  // "-A CHAIN ..." or ":CHAIN ..."
  size_t start = line.rfind("-A ", 0) == 0 ? 3 : (line[0] == ':' ? 1 : std::string::npos);
  if (start == std::string::npos) return "";
  return line.substr(start, line.find(' ', start) - start);
}

std::string TargetOf(const std::string& line) {
  auto j = line.find(" -j ");
  if (j == std::string::npos) return "";
  return line.substr(j + 4, line.find(' ', j + 4) - (j + 4));
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* p : {"bridge", "host-local", "portmap", "firewall", "tuning"}) {
      if (!Exists(std::string("/usr/lib/cni/") + p)) GTEST_SKIP() << "no CNI plug-in " << p;
    }
    static const char kHex[] = "0123456789abcdef";
    bridge_ = "hbt";
    for (int i = 0; i < 8; ++i) bridge_ += kHex[randutil::Intn(16)];
    net_name_ = bridge_;
    auto taken = HostPrefixes();
    for (int tries = 0; tries < 1000 && subnet_.empty(); ++tries) {
      int b = 200 + randutil::Intn(55), c = randutil::Intn(256);
      uint32_t s = (10u << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8);
      if (std::any_of(taken.begin(), taken.end(), [&](const auto& p) { return Overlaps(s, 24, p.first, p.second); })) continue;
      subnet_hold_ = testutil::ReserveSubnets(s, 1);  // another test's, not yet a route
      if (subnet_hold_.empty()) continue;
      prefix_ = "10." + std::to_string(b) + "." + std::to_string(c) + ".";
      subnet_ = prefix_ + "0/24";
    }
    ASSERT_FALSE(subnet_.empty()) << "no free 10.2xx.y.0/24";
    opts_.cache_dir = dir_.File("cache");
    auto ns = netns::Create(dir_.File("ns"), "c1");
    HB_ASSERT_OK(ns);
    ns_ = *ns;
  }

  void TearDown() override {
    if (bridge_.empty()) return;
    // Whatever the test left: namespaces (their veths go with them), our
    // rules and chains, the bridge, the namespace directory's mount.
    for (const auto& p : {ns_, dir_.File("ns/c2")}) (void)netns::Remove(p);
    RemoveOurRules();
    if (Exists("/sys/class/net/" + bridge_)) Out({"ip", "link", "del", bridge_});
    while (::umount2(dir_.File("ns").c_str(), MNT_DETACH) == 0) {
    }
  }

  NetworkConfigList Net(const std::string& extra_plugins = R"(,{"type":"firewall"},{"type":"tuning"},
      {"type":"portmap","capabilities":{"portMappings":true}})") {
    std::string json = R"({"cniVersion":"1.0.0","name":")" + net_name_ + R"(","plugins":[
      {"type":"bridge","bridge":")" + bridge_ + R"(","isGateway":true,"ipMasq":true,"hairpinMode":true,
       "ipam":{"type":"host-local","dataDir":")" + dir_.File("ipam") + R"(","routes":[{"dst":"0.0.0.0/0"}],
               "ranges":[[{"subnet":")" + subnet_ + R"("}]]}})" + extra_plugins + "]}";
    auto n = ParseConfigList(json, "");
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    return n ? *n : NetworkConfigList{};
  }

  RuntimeConf Rt(const std::string& id, const std::string& ns) {
    RuntimeConf rt;
    rt.container_id = id;
    rt.netns_path = ns;
    return rt;
  }

  // Lines of iptables that are ours: they name our network, subnet or a
  // chain made for one of our attachments.
  std::vector<Rule> Ours(const std::vector<Rule>& rules) {
    for (const auto& r : rules) {
      bool mine = r.line.find(net_name_) != std::string::npos || r.line.find(prefix_) != std::string::npos;
      std::string t = TargetOf(r.line);
      if (mine && t.rfind("CNI-", 0) == 0 && !SharedChain(t)) chains_.insert(t);
    }
    std::vector<Rule> out;
    for (const auto& r : rules) {
      bool mine = r.line.find(net_name_) != std::string::npos || r.line.find(prefix_) != std::string::npos ||
                  chains_.count(ChainOf(r.line)) || chains_.count(TargetOf(r.line));
      if (mine) out.push_back(r);
    }
    return out;
  }

  void RemoveOurRules() {
    auto ours = Ours(IptablesSave());
    if (ours.empty()) return;
    std::map<std::string, std::string> script;
    for (const auto& r : ours) {
      if (r.line.rfind("-A ", 0) == 0 && !chains_.count(ChainOf(r.line))) script[r.table] += "-D " + r.line.substr(3) + "\n";
    }
    for (const auto& r : ours) {
      if (r.line[0] == ':') script[r.table] += "-F " + ChainOf(r.line) + "\n-X " + ChainOf(r.line) + "\n";
    }
    for (const auto& [table, s] : script) Out({"iptables-restore", "-w", "5", "--noflush"}, "*" + table + "\n" + s + "COMMIT\n");
  }

  std::vector<std::string> Leases() {
    std::vector<std::string> out;
    std::string dir = dir_.File("ipam/" + net_name_);
    if (!Exists(dir)) return out;
    std::istringstream in(Out({"ls", dir}));
    std::string n;
    while (in >> n) {
      if (n.rfind(prefix_, 0) == 0) out.push_back(n);
    }
    return out;
  }

  testutil::TempDir dir_{"cni-plugins"};
  std::string bridge_, net_name_, subnet_, prefix_, ns_;
  std::vector<sys::UniqueFd> subnet_hold_;
  std::set<std::string> chains_;
  Options opts_;
};

// A listening socket made inside the namespace (it stays in it).
sys::UniqueFd ListenIn(const std::string& ns, int port) {
  int fd = -1;
  auto r = netns::RunIn(ns, [&]() -> Result<void> {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      return std::unexpected(Error::SyscallError("bind/listen", errno));
    }
    return {};
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return sys::UniqueFd(fd);
}

// Connects from the host to ip:port and reads what the listener inside
// sends on the accepted connection; "" on failure. Every wait is bounded.
std::string Exchange(int listener, const std::string& ip, int port) {
  sys::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return "";
  pollfd p[2] = {{listener, POLLIN, 0}, {c.Get(), POLLOUT, 0}};
  if (::poll(p, 2, 10000) <= 0 || !(p[0].revents & POLLIN)) return "";
  sys::UniqueFd s(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!s) return "";
  (void)!::write(s.Get(), "hello", 5);
  pollfd r{c.Get(), POLLIN, 0};
  if (::poll(&r, 1, 10000) <= 0) return "";
  char buf[16];
  ssize_t n = ::read(c.Get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int FreeLoopbackPort() {
  sys::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The IPv4 address of `ifname` seen from inside the namespace.
std::string AddressIn(const std::string& ns, const std::string& ifname) {
  std::string out;
  (void)netns::RunIn(ns, [&]() -> Result<void> {
    sys::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(s.Get(), SIOCGIFADDR, &ifr) == 0) {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
      out = ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    }
    return {};
  });
  return out;
}

std::string HostVeth(const AttachResult& r, const std::string& bridge) {
  for (const auto& i : r.interfaces) {
    if (i.sandbox.empty() && i.name != bridge) return i.name;
  }
  return "";
}

TEST_F(PluginsTest, AddConnectsTheNamespaceAndDelRemovesEverything) {
  Runner runner(opts_);
  auto net = Net();
  RuntimeConf rt = Rt("hbtc1", ns_);
  int port = FreeLoopbackPort();
  rt.port_mappings = {{port, 80, "tcp", "127.0.0.1"}};
  auto res = runner.Add(Context(), net, rt);
  HB_ASSERT_OK(res);
  ASSERT_EQ(res->ips.size(), 1u);
  std::string cidr = res->ips[0].address;
  ASSERT_EQ(cidr.rfind(prefix_, 0), 0u) << cidr;
  std::string ip = cidr.substr(0, cidr.find('/'));
  ASSERT_GE(res->ips[0].interface, 0);
  EXPECT_EQ(res->interfaces[res->ips[0].interface].name, "eth0");
  EXPECT_EQ(res->interfaces[res->ips[0].interface].sandbox, ns_);
  EXPECT_EQ(AddressIn(ns_, "eth0"), ip);
  std::string veth = HostVeth(*res, bridge_);
  ASSERT_FALSE(veth.empty());
  EXPECT_TRUE(Exists("/sys/class/net/" + veth));
  EXPECT_EQ(Leases(), std::vector<std::string>{ip});

  // The host reaches a listener inside, directly and through the port
  // published on 127.0.0.1.
  sys::UniqueFd l = ListenIn(ns_, 80);
  ASSERT_TRUE(l);
  EXPECT_EQ(Exchange(l.Get(), ip, 80), "hello") << "to " << ip << ":80";
  EXPECT_EQ(Exchange(l.Get(), "127.0.0.1", port), "hello") << "to 127.0.0.1:" << port;

  auto added = Ours(IptablesSave());
  EXPECT_FALSE(added.empty()) << "no iptables rule names the network";
  auto cached = runner.Cached(net_name_, "hbtc1", "eth0");
  HB_ASSERT_OK(cached);
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ((*cached)->ips[0].address, cidr);

  HB_ASSERT_OK(runner.Del(Context(), net, rt));
  EXPECT_FALSE(Exists("/sys/class/net/" + veth)) << veth;
  EXPECT_TRUE(Leases().empty());
  for (const auto& r : Ours(IptablesSave())) ADD_FAILURE() << "left in " << r.table << ": " << r.line;
  cached = runner.Cached(net_name_, "hbtc1", "eth0");
  HB_ASSERT_OK(cached);
  EXPECT_FALSE(cached->has_value());
  HB_EXPECT_OK(runner.Del(Context(), net, rt)) << "a second DEL is fine";
  // The address is free again: the next ADD may take it.
  auto again = runner.Add(Context(), net, rt);
  HB_ASSERT_OK(again);
  HB_ASSERT_OK(runner.Del(Context(), net, rt));
}

TEST_F(PluginsTest, DelAfterACrashUsesTheCacheAlone) {
  auto net = Net();
  RuntimeConf rt = Rt("hbtc2", ns_);
  rt.port_mappings = {{FreeLoopbackPort(), 80, "tcp", "127.0.0.1"}};
  std::string veth;
  {
    Runner first(opts_);
    auto res = first.Add(Context(), net, rt);
    HB_ASSERT_OK(res);
    veth = HostVeth(*res, bridge_);
  }
  EXPECT_FALSE(Ours(IptablesSave()).empty());
  // A new runner (the caller died) knows the attachment only from the
  // cache: no configuration file exists.
  Runner second(opts_);
  auto list = second.ListCached();
  HB_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].netns_path, ns_);
  HB_ASSERT_OK(second.DelCached(Context(), (*list)[0]));
  EXPECT_TRUE(Leases().empty());
  for (const auto& r : Ours(IptablesSave())) ADD_FAILURE() << "left in " << r.table << ": " << r.line;
  EXPECT_FALSE(Exists("/sys/class/net/" + veth)) << veth;
  list = second.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(PluginsTest, DelWithTheNamespaceGoneReleasesTheAddress) {
  // As after a reboot: the namespace is gone (and so, then, are the
  // iptables rules; bridge finds the addresses whose masquerading it
  // removes inside the namespace, so here TearDown removes them).
  Runner runner(opts_);
  auto net = Net();
  HB_ASSERT_OK(runner.Add(Context(), net, Rt("hbtc4", ns_)));
  HB_ASSERT_OK(netns::Remove(ns_));
  HB_ASSERT_OK(runner.Del(Context(), net, Rt("hbtc4", ns_)));
  EXPECT_TRUE(Leases().empty());
  auto list = runner.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(PluginsTest, AFailingPluginIsNamedAndTheChainUndone) {
  Runner runner(opts_);
  // tuning fails after bridge made the veth, took an address and added
  // its masquerading rules: all of that goes again.
  auto net = Net(R"(,{"type":"tuning","sysctl":{"net.ipv4.conf.eth0.hbt_no_such_knob":"1"}})");
  auto res = runner.Add(Context(), net, Rt("hbtc3", ns_));
  ASSERT_FALSE(res);
  const std::string& t = res.error().Text();
  EXPECT_EQ(t.rfind("network \"" + net_name_ + "\": plugin type=\"tuning\" failed (add): ", 0), 0u) << t;
  EXPECT_NE(t.find("hbt_no_such_knob"), std::string::npos) << t;
  EXPECT_NE(faultset::As<PluginError>(res.error()), nullptr);
  EXPECT_TRUE(Leases().empty());
  for (const auto& r : Ours(IptablesSave())) ADD_FAILURE() << "left in " << r.table << ": " << r.line;
  EXPECT_EQ(AddressIn(ns_, "eth0"), "") << "the container's interface is gone";
  auto list = runner.ListCached();
  HB_ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(PluginsTest, TwoNamespacesReachEachOther) {
  Runner runner(opts_);
  // Without portmap: its CHECK (1.1.1) looks for an IPv6 chain it never
  // made for an IPv4-only container, and fails.
  auto net = Net(R"(,{"type":"firewall"},{"type":"tuning"})");
  auto ns2 = netns::Create(dir_.File("ns"), "c2");
  HB_ASSERT_OK(ns2);
  auto a = runner.Add(Context(), net, Rt("hbta", ns_));
  HB_ASSERT_OK(a);
  auto b = runner.Add(Context(), net, Rt("hbtb", *ns2));
  HB_ASSERT_OK(b);
  std::string ip_b = b->ips[0].address.substr(0, b->ips[0].address.find('/'));
  EXPECT_NE(a->ips[0].address, b->ips[0].address);
  sys::UniqueFd l = ListenIn(*ns2, 8080);
  ASSERT_TRUE(l);
  // A connection made inside the first namespace, accepted in the second.
  std::string got;
  HB_ASSERT_OK(netns::RunIn(ns_, [&]() -> Result<void> {
    got = Exchange(l.Get(), ip_b, 8080);
    return {};
  }));
  EXPECT_EQ(got, "hello");
  HB_EXPECT_OK(runner.Check(Context(), net, Rt("hbta", ns_)));
  HB_EXPECT_OK(runner.Check(Context(), net, Rt("hbtb", *ns2)));
  HB_EXPECT_OK(runner.Del(Context(), net, Rt("hbta", ns_)));
  HB_EXPECT_OK(runner.Del(Context(), net, Rt("hbtb", *ns2)));
  EXPECT_TRUE(Leases().empty());
  for (const auto& r : Ours(IptablesSave())) ADD_FAILURE() << "left in " << r.table << ": " << r.line;
}

// Name resolution in a network: dnsname keeps the names of the network's
// containers in a hosts file that its dnsmasq serves on the bridge; DEL
// (with the CNI_ARGS of the ADD, from the cache) takes the name out again.
TEST_F(PluginsTest, DnsnameRecordsAndForgetsTheContainersName) {
  if (!Exists("/usr/lib/cni/dnsname") || !Exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "no dnsname plug-in or dnsmasq";
  std::string state = "/run/containers/cni/dnsname/" + net_name_;
  struct StopDnsmasq {
    std::string state;
    ~StopDnsmasq() {
      // The plug-in leaves its dnsmasq running: it is this test's.
      if (auto pid = sys::ReadFile(state + "/pidfile"); pid && !pid->empty()) ::kill(std::stoi(*pid), SIGTERM);
      (void)sys::RemoveAll(state);
    }
  } stop{state};
  Runner runner(opts_);
  auto net = Net(R"(,{"type":"dnsname","domainName":"dns.hbt","capabilities":{"aliases":true}})");
  RuntimeConf rt = Rt("hbtdns", ns_);
  rt.args = {{"K8S_POD_NAME", "web1"}};
  rt.capability_args_json = {{"aliases", R"({")" + net_name_ + R"(":["www1"]})"}};
  auto res = runner.Add(Context(), net, rt);
  HB_ASSERT_OK(res);
  std::string ip = res->ips[0].address.substr(0, res->ips[0].address.find('/'));
  auto hosts = sys::ReadFile(state + "/addnhosts");
  HB_ASSERT_OK(hosts);
  EXPECT_NE(hosts->find(ip), std::string::npos) << *hosts;
  EXPECT_NE(hosts->find("web1"), std::string::npos) << *hosts;
  EXPECT_NE(hosts->find("www1"), std::string::npos) << "the alias: " << *hosts;
  Runner after_crash(opts_);
  HB_ASSERT_OK(after_crash.Del(Context(), net, Rt("hbtdns", ns_)));
  hosts = sys::ReadFile(state + "/addnhosts");
  if (hosts) {
    EXPECT_EQ(hosts->find("web1"), std::string::npos) << *hosts;
  }
  EXPECT_TRUE(Leases().empty());
}

}  // namespace
}  // namespace hullbay::cni
