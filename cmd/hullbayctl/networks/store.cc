// The network store: configuration lists in hullbayctl's own directory,
// the default network written on first use, and the lock around changes.
#include "cmd/hullbayctl/networks/store.h"

#include "cmd/hullbayctl/container_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "core/containers/containers.h"
#include "pkg/atomicfile/atomicfile.h"
#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sys/fs.h"

namespace hullbay::hullbayctl::networks {

namespace netstoreimpl {

using ordered_json = nlohmann::ordered_json;

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// Podman's default subnets: never ours, whether podman has them now or not.
const char* const kPodmanSubnets[] = {"10.88.0.0/16", "10.89.0.0/16"};
const char* const kPodmanBridge = "cni-podman0";

bool linkExists(const std::string& name) { return std::filesystem::exists("/sys/class/net/" + name); }

// What no new network may overlap: the host's routes, podman's defaults
// and the other networks of ours.
std::vector<netutil::Subnet> takenSubnets(const std::vector<Network>& nets) {
  // The routes cover networks made by others; the lists add those of ours whose bridge is not up
  // and so has no route yet.
  std::vector<netutil::Subnet> taken = netutil::HostRoutes();
  for (const char* p : kPodmanSubnets) taken.push_back(*netutil::ParseSubnet(p));
  for (const auto& n : nets) {
    if (auto s = netutil::ParseSubnet(n.subnet)) taken.push_back(*s);
  }
  return taken;
}

// The first of prefix0, prefix1, ... that no list names and no link has.
std::string freeBridge(const std::vector<Network>& nets, const std::string& prefix) {
  // Both checks count: a list's bridge may have no link yet, and a link may belong to something
  // else. With hullbay0 in a list and a link hullbay1, the answer is hullbay2. After 10000 tries
  // it is "", which CreateNetwork turns into an error.
  for (int i = 0; i < 10000; ++i) {
    std::string name = prefix + std::to_string(i);
    bool used = linkExists(name);
    for (const auto& n : nets) used = used || n.bridge == name;
    if (!used) return name;
  }
  return "";
}

Result<void> validateBridge(const std::string& b) {
  // Linux keeps an interface name in 16 bytes including the closing NUL, hence 15.
  if (b.empty() || b.size() > 15 || b == "." || b == ".." ||
      !std::all_of(b.begin(), b.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      })) {
    return Fail(InvalidArg("invalid interface name " + JSONQuote(b) + ": at most 15 letters, digits, '-', '_' or '.'"));
  }
  return Ok();
}

}  // namespace netstoreimpl

using namespace netstoreimpl;

Error InvalidArg(std::string text) { return Error::New(std::move(text), faultset::Kind::kInvalidArgument); }

Settings Settings::FromEnv() {
  Settings s;
  s.config_dir = envOr("HULLBAYCTL_NETWORK_DIR", "/etc/hullbayctl/networks");
  s.state_dir = envOr("HULLBAYCTL_NETWORK_STATE_DIR", "/var/lib/hullbayctl/networks");
  s.netns_dir = envOr("HULLBAYCTL_NETNS_DIR", "/run/hullbayctl/netns");
  s.default_bridge = envOr("HULLBAYCTL_DEFAULT_BRIDGE", "");
  s.default_subnet = envOr("HULLBAYCTL_DEFAULT_SUBNET", "");
  return s;
}

namespace netstoreimpl {
// How many Locks this process holds (main thread only).
int lock_depth = 0;
}  // namespace netstoreimpl

// Nested Locks count down too, but have no descriptor to close. The one that opened the file must
// go last: closing it drops the flock even while nested Locks are alive.
Plan::Lock::~Lock() {
  --netstoreimpl::lock_depth;
  if (fd >= 0) ::close(fd);  // releases the flock
}

// An flock belongs to the open file, not to the process, so a second open here would wait for our
// own lock until the time-out; a nested call therefore only raises the count. On failure nothing
// is held and the count is unchanged.
Result<std::unique_ptr<Plan::Lock>> TakeLock(const Settings& s) {
  if (netstoreimpl::lock_depth > 0) {
    ++netstoreimpl::lock_depth;
    return std::make_unique<Plan::Lock>();
  }
  HB_CHECK(sys::MkdirAll(s.state_dir, 0700));
  const std::string path = s.state_dir + "/lock";
  // O_CLOEXEC keeps the descriptor out of programs started while the lock is held; a child that
  // inherited it would keep the flock after our close.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  // Held by another hullbayctl for the length of some plug-in calls at
  // most, each bounded by its time-out: a wait past that is a fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // A blocking flock has no time-out, so the lock is polled every 5 ms until the deadline.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return Fail(Error::New("timed out waiting for the networks' lock " + path));
    return Fail(Error::PathError("flock", path, e));
  }
  auto l = std::make_unique<Plan::Lock>();
  l->fd = fd;
  ++netstoreimpl::lock_depth;
  return l;
}

// A list need not come from ConfigListJSON, so fields that are missing keep their defaults. Text
// that is not JSON does not throw in parse: it gives a value that is no object, and the result
// then holds only conf.
Network Describe(cni::NetworkConfigList conf) {
  Network n;
  auto j = ordered_json::parse(conf.bytes, nullptr, false);
  if (j.is_object() && j.contains("plugins") && j["plugins"].is_array()) {
    for (const auto& p : j["plugins"]) {
      if (!p.is_object()) continue;
      const std::string type = p.value("type", "");
      if (type == "dnsname") n.dns = true;
      if (type != "bridge") continue;
      n.bridge = p.value("bridge", "cni0");
      bool masq = p.value("ipMasq", false);
      bool default_route = false;
      if (p.contains("ipam") && p["ipam"].is_object()) {
        const auto& ipam = p["ipam"];
        if (ipam.contains("routes") && ipam["routes"].is_array()) {
          for (const auto& r : ipam["routes"]) {
            if (r.is_object() && r.value("dst", "") == "0.0.0.0/0") default_route = true;
          }
        }
        // host-local takes ranges as a list of range sets, each a list of ranges; only the first
        // range of the first set is read. The shorter form has the subnet directly under ipam.
        if (ipam.contains("ranges") && ipam["ranges"].is_array() && !ipam["ranges"].empty() &&
            ipam["ranges"][0].is_array() && !ipam["ranges"][0].empty() && ipam["ranges"][0][0].is_object()) {
          n.subnet = ipam["ranges"][0][0].value("subnet", "");
          n.gateway = ipam["ranges"][0][0].value("gateway", "");
        } else if (ipam.contains("subnet")) {
          n.subnet = ipam.value("subnet", "");
          n.gateway = ipam.value("gateway", "");
        }
      }
      // Either way out, masquerading or a default route, makes the network not internal.
      // ConfigListJSON gives an internal one neither, so the flag survives the trip through the
      // file.
      n.internal = !masq && !default_route;
    }
  }
  n.conf = std::move(conf);
  return n;
}

Result<std::vector<Network>> LoadNetworks(const Settings& s) {
  auto lists = HB_TRY(cni::LoadConfigDir(s.config_dir));
  std::vector<Network> out;
  for (auto& l : lists) out.push_back(Describe(std::move(l)));
  return out;
}

// With make_default this may write: the first lookup of the default network creates its list.
// Neither this nor CreateNetwork takes the lock, so a caller that may create must hold it, or two
// processes could pick the same subnet.
Result<Network> FindNetwork(const Settings& s, const std::string& name, bool make_default) {
  auto nets = HB_TRY(LoadNetworks(s));
  for (auto& n : nets) {
    if (n.conf.name == name) return n;
  }
  if (make_default && name == kDefaultNetwork) {
    CreateRequest req;
    req.name = kDefaultNetwork;
    req.subnet = s.default_subnet;
    req.bridge = s.default_bridge;
    req.dns = false;  // as podman's default network: names only on networks people make
    return CreateNetwork(s, req);
  }
  return Fail(Error::New("network " + name + " not found", faultset::Kind::kNotFound));
}

// The name becomes a file name in config_dir and an item of the comma-separated networks label, so
// '/' and ',' must stay out.
Result<void> ValidateName(const std::string& name) {
  const bool ok = !name.empty() && name.size() <= 64 && std::isalnum(static_cast<unsigned char>(name[0])) &&
                  name.find("..") == std::string::npos &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                  });
  if (!ok) {
    return Fail(InvalidArg("invalid network name " + JSONQuote(name.substr(0, 100)) +
                        ": want letters, digits, '_', '.' or '-', starting with a letter or digit"));
  }
  return Ok();
}

// Expects bridge, subnet and gateway already filled in and checked, as CreateNetwork does; they go
// in as they are.
std::string ConfigListJSON(const Settings& s, const CreateRequest& req) {
  ordered_json ipam = {{"type", "host-local"}, {"dataDir", s.IpamDir()}};
  if (!req.internal) ipam["routes"] = ordered_json::array({{{"dst", "0.0.0.0/0"}}});
  ipam["ranges"] = ordered_json::array({ordered_json::array({{{"subnet", req.subnet}, {"gateway", req.gateway}}})});
  ordered_json bridge = {{"type", "bridge"},      {"bridge", req.bridge},        {"isGateway", true},
                         {"ipMasq", !req.internal}, {"hairpinMode", true}, {"ipam", ipam}};
  // The plug-ins' ADD runs in this order: bridge makes the interface, and the later ones work on
  // its result. A capability lets the caller pass values, such as the port mappings, at run time.
  ordered_json plugins = ordered_json::array({bridge,
                                              {{"type", "portmap"}, {"capabilities", {{"portMappings", true}}}},
                                              {{"type", "firewall"}}});
  if (req.dns) plugins.push_back({{"type", "dnsname"}, {"domainName", kDNSDomain}, {"capabilities", {{"aliases", true}}}});
  ordered_json list = {{"cniVersion", "1.0.0"}, {"name", req.name}, {"plugins", plugins}};
  return list.dump(2) + "\n";
}

// The checks come before the first change on disk, so a refused request leaves nothing behind. req
// is a copy because a missing bridge, subnet and gateway are filled in on the way to
// ConfigListJSON.
Result<Network> CreateNetwork(const Settings& s, CreateRequest req) {
  HB_CHECK(ValidateName(req.name));
  auto nets = HB_TRY(LoadNetworks(s));
  for (const auto& n : nets) {
    if (n.conf.name == req.name) {
      return Fail(Error::New("network name " + req.name + " is already used", faultset::Kind::kAlreadyExists));
    }
  }
  if (!req.bridge.empty()) {
    HB_CHECK(validateBridge(req.bridge));
    if (req.bridge == kPodmanBridge) return Fail(InvalidArg("interface name " + req.bridge + " is podman's"));
    for (const auto& n : nets) {
      if (n.bridge == req.bridge) {
        return Fail(InvalidArg("interface name " + req.bridge + " is already used by network " + n.conf.name));
      }
    }
  } else {
    req.bridge = freeBridge(nets, "hullbay");
    if (req.bridge.empty()) return Fail(Error::New("no free bridge name"));
  }
  netutil::Subnet subnet;
  if (!req.subnet.empty()) {
    subnet = HB_TRY(netutil::ParseSubnet(req.subnet));
    // A /30 has four addresses: network, gateway, one container and broadcast. A /31 has no room
    // for a container.
    if (subnet.prefix > 30) return Fail(InvalidArg("subnet " + req.subnet + " is too small: at most /30"));
    // Our own networks are compared before the host's routes, since a bridge that is up normally
    // has a route too; the error then names the network.
    for (const auto& n : nets) {
      auto other = netutil::ParseSubnet(n.subnet);
      if (other && other->Overlaps(subnet)) {
        return Fail(InvalidArg("subnet " + subnet.String() + " overlaps network " + n.conf.name + " (" + n.subnet + ")"));
      }
    }
    for (const char* p : kPodmanSubnets) {
      if (netutil::ParseSubnet(p)->Overlaps(subnet)) {
        return Fail(InvalidArg("subnet " + subnet.String() + " overlaps podman's default " + p));
      }
    }
    for (const auto& r : netutil::HostRoutes()) {
      if (r.Overlaps(subnet)) return Fail(InvalidArg("subnet " + subnet.String() + " overlaps the host's route to " + r.String()));
    }
  } else {
    // The default network a /16, as podman's; the others /24 each.
    const bool is_default = req.name == kDefaultNetwork;
    // The two pools cannot meet: 10.90 to 10.127 holds 38 candidate /16s and 10.128.0 to
    // 10.191.255 holds 16384 /24s, so a chosen /24 never takes the default network's space.
    auto taken = takenSubnets(nets);
    auto chosen = is_default ? netutil::FirstFreeSubnet(*netutil::ParseSubnet("10.90.0.0/16"),
                                                        *netutil::ParseSubnet("10.127.0.0/16"), 16, taken)
                             : netutil::FirstFreeSubnet(*netutil::ParseSubnet("10.128.0.0/24"),
                                                        *netutil::ParseSubnet("10.191.255.0/24"), 24, taken);
    if (!chosen) return Fail(faultset::Wrapf(chosen.error(), "network {}", req.name));
    subnet = *chosen;
  }
  req.subnet = subnet.String();
  if (req.gateway.empty()) {
    req.gateway = netutil::FormatIPv4(subnet.FirstHost());
  } else {
    auto gw = netutil::ParseIPv4(req.gateway);
    if (!gw) return Fail(InvalidArg("invalid --gateway " + JSONQuote(req.gateway) + ": not an IPv4 address"));
    const uint32_t bcast = subnet.base | ~subnet.Mask();
    if (!subnet.Contains(*gw) || *gw == subnet.base || *gw == bcast) {
      return Fail(InvalidArg("gateway " + req.gateway + " is not a host address of subnet " + subnet.String()));
    }
  }
  const std::string json = ConfigListJSON(s, req);
  // Parsed before it is written, so a list the parser refuses never reaches the directory.
  auto parsed = cni::ParseConfigList(json, "");
  if (!parsed) return Fail(parsed.error());
  HB_CHECK(sys::MkdirAll(s.config_dir, 0755));
  const std::string path = s.config_dir + "/" + req.name + ".conflist";
  auto f = HB_TRY(atomicfile::New(path, 0644));
  HB_CHECK(f->WriteAll(json));
  HB_CHECK(f->Close());
  parsed->source_path = path;
  return Describe(std::move(*parsed));
}

// Goes through every namespace listed, not only the context's, because host ports are shared by
// all of them. One failed listing fails the whole call: a partial answer would make a port or
// network in use look free.
Result<std::vector<UserContainer>> ContainersOnNetworks(const Context& ctx, client::Client& c) {
  auto nsstore = HB_TRY(c.NamespaceService());
  auto store = HB_TRY(c.ContainerService());
  std::vector<UserContainer> out;
  for (const auto& ns : HB_TRY(nsstore->List(ctx))) {
    const Context nctx = namespaces::WithNamespace(ctx, ns);
    auto recs = store->List(nctx);
    if (!recs) return Fail(recs.error());
    for (const auto& r : *recs) {
      auto it = r.Labels.find(kNetworksLabel);
      if (it == r.Labels.end() || it->second.empty()) continue;
      UserContainer u{ns, r.ID, ContainerName(r), SplitList(it->second), {}};
      if (auto p = r.Labels.find(kPortsLabel); p != r.Labels.end()) u.ports = ParsePortsLabel(p->second);
      out.push_back(std::move(u));
    }
  }
  return out;
}

// The same pair gives the same result each time, so a container's files can be found again without
// a record of their names. The hash has 64 hex digits and no '/', fit for a file name, and the
// namespace in it keeps equal IDs of two namespaces apart.
std::string AttachmentID(const std::string& ns, const std::string& id) {
  return digest::SHA256Hex(ns + "/" + id);
}

std::string NetnsPath(const Settings& s, const std::string& attachment_id) { return s.netns_dir + "/" + attachment_id; }
std::string EtcDir(const Settings& s, const std::string& attachment_id) {
  return s.state_dir + "/containers/" + attachment_id;
}

// Empty items are dropped: "a,,b," gives a and b, and an empty text gives nothing. After a
// trailing separator start equals text.size(), which substr still accepts.
std::vector<std::string> SplitList(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t c = text.find(sep, start);
    std::string part = text.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (!part.empty()) out.push_back(part);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

cni::Options RunnerOptions(const Settings& s) {
  cni::Options o;
  o.cache_dir = s.CacheDir();
  return o;
}

}  // namespace hullbay::hullbayctl::networks
