// A container's way onto its networks: the plan made before its record,
// the namespace and the plug-ins' ADD before its task, and all of it undone
// again (see networks.h for the order and why).
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/networks/store.h"
#include "core/content/helpers.h"
#include "pkg/atomicfile/atomicfile.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/netns/netns.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/fs.h"

namespace hullbay::hullbayctl::networks {

namespace netattachimpl {

using ordered_json = nlohmann::ordered_json;

// A word of resolv.conf: no blanks, no line breaks, no comment signs.
Result<void> checkWord(const std::string& flag, const std::string& w) {
  // A blank would split the word in two, a line break would start a new directive, and "#" or ";"
  // would turn the rest into a comment. NUL has its own search because the character list is a C
  // string, which ends at its first NUL. The error quotes at most 100 bytes of the word.
  if (w.empty() || w.size() > 255 || w.find_first_of(" \t\r\n#;") != std::string::npos ||
      w.find('\0') != std::string::npos) {
    return Fail(InvalidArg("invalid " + flag + " " + JSONQuote(w.substr(0, 100))));
  }
  return Ok();
}

// The image's exposed ports ("80/tcp", "53/udp", "8000").
Result<std::vector<Port>> exposedPorts(const Context& ctx, client::Image& img) {
  auto desc = HB_TRY(img.Config(ctx));
  auto store = HB_TRY(img.ContentStore());
  auto bytes = HB_TRY(content::ReadBlob(ctx, *store, desc));
  // Exceptions are off, so a configuration that is not JSON gives a discarded value. It fails
  // is_object() below and counts as exposing nothing.
  auto j = ordered_json::parse(bytes, nullptr, false);
  std::vector<Port> out;
  if (!j.is_object() || !j.contains("config") || !j["config"].is_object()) return out;
  const auto& cfg = j["config"];
  if (!cfg.contains("ExposedPorts") || !cfg["ExposedPorts"].is_object()) return out;
  for (const auto& [key, _] : cfg["ExposedPorts"].items()) {
    // Keys go through the parser of -p, which can give several ports for one key. One key it
    // refuses fails the whole call, not just that port.
    auto p = ParsePublish(key);
    if (!p) return Fail(faultset::Wrap(p.error(), "the image's exposed port"));
    out.insert(out.end(), p->begin(), p->end());
  }
  return out;
}

bool sameHostPort(const Port& a, const Port& b) {
  return a.host_port == b.host_port && a.protocol == b.protocol &&
         (a.host_ip.empty() || b.host_ip.empty() || a.host_ip == b.host_ip);
}

std::string portName(const Port& p) {
  return std::to_string(p.host_port) + "/" + p.protocol + (p.host_ip.empty() ? "" : " on " + p.host_ip);
}

// A SpecOpt: the network namespace at `path`, and the /etc files of `dir`.
client::SpecOpt withNetwork(std::string path, std::string dir) {
  // Both strings are captured by value, because the option runs after Prepare has returned. It
  // only writes the paths into the spec; the namespace and the files behind them are made later,
  // by Attach.
  return [path, dir](const Context&, client::Client&, containers::Container&, oci::Spec& s) -> Result<void> {
    if (!s.linux) s.linux = oci::Linux{};
    bool found = false;
    // An entry of type "network" that is already in the spec is pointed at the path instead of
    // adding a second one: runc refuses a spec that lists a namespace type twice.
    for (auto& n : s.linux->namespaces) {
      if (n.type == "network") {
        n.path = path;
        found = true;
      }
    }
    if (!found) s.linux->namespaces.push_back(oci::LinuxNamespace{"network", path});
    for (const char* f : {"hosts", "resolv.conf", "hostname"}) {
      const std::string dst = std::string("/etc/") + f;
      // Mounts already on the same destination are taken out first, so that the spec holds one
      // mount for each of the three files, the one added here.
      std::erase_if(s.mounts, [&](const oci::Mount& m) { return m.destination == dst; });
      oci::Mount m;
      m.destination = dst;
      m.type = "bind";
      m.source = dir + "/" + f;
      m.options = {"rbind", "rw"};
      s.mounts.push_back(std::move(m));
    }
    return Ok();
  };
}

struct EtcInput {
  std::vector<std::string> add_hosts, dns, search, options;
};

// These settings must outlast the command line: the files are written at attach time, which may be
// in a later run that has only the record. The keys must stay the same as those readEtcLabel looks
// up.
std::string etcLabel(const NetFlags& f) {
  ordered_json j = {{"add_hosts", f.add_hosts}, {"dns", f.dns}, {"dns_search", f.dns_search}, {"dns_options", f.dns_options}};
  return j.dump();
}

// Never fails: a missing label, text that is not JSON, a list of the wrong type or an entry that
// is not a string counts as not given. add_hosts comes back unchecked, since writeEtcFiles parses
// each entry and drops those that do not parse.
EtcInput readEtcLabel(const std::map<std::string, std::string>& labels) {
  EtcInput in;
  auto it = labels.find(kEtcLabel);
  if (it == labels.end()) return in;
  auto j = ordered_json::parse(it->second, nullptr, false);
  if (!j.is_object()) return in;
  auto list = [&](const char* k, std::vector<std::string>& out) {
    if (!j.contains(k) || !j[k].is_array()) return;
    for (const auto& v : j[k]) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  };
  list("add_hosts", in.add_hosts);
  list("dns", in.dns);
  list("dns_search", in.search);
  list("dns_options", in.options);
  // A label is anyone's to change: what goes into the files is checked
  // again as the flags were.
  std::erase_if(in.dns, [](const std::string& d) { return !netutil::IsIP(d); });
  std::erase_if(in.search, [](const std::string& w) { return !checkWord("--dns-search", w); });
  std::erase_if(in.options, [](const std::string& w) { return !checkWord("--dns-option", w); });
  return in;
}

Result<void> writeFile(const std::string& path, const std::string& data) {
  auto f = HB_TRY(atomicfile::New(path, 0644, atomicfile::Durability::kProcessCrash));
  HB_CHECK(f->WriteAll(data));
  // Close's result is part of the write: a failure there has to reach the caller like one of
  // WriteAll.
  return f->Close();
}

// Brings the namespace's loopback device up (runc leaves a namespace it is
// given as it is).
Result<void> loopbackUp(const std::string& path) {
  return netns::RunIn(path, []() -> Result<void> {
    // A socket belongs to the network namespace it was opened in, and the ioctls act on that
    // namespace's devices. It must therefore be opened inside RunIn; one opened before would
    // change the host's "lo".
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::SyscallError("socket", errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first and IFF_UP is added to them, because SIOCSIFFLAGS sets the whole
    // word and would otherwise clear the others.
    int rc = ::ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) return Fail(Error::SyscallError("ioctl SIOCSIFFLAGS lo", e));
    return Ok();
  });
}

void removeFile(const std::string& path) {
  // With the error_code form a file that is already gone, or cannot be removed, neither throws nor
  // stops the caller.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The index is the network's place in the list networksOf returns: for "web,db", web is eth0 and
// db is eth1. ADD, DEL and the lookup of cached results must all count the same way, so the
// label's order must not change while a container is attached.
std::string ifname(size_t i) { return "eth" + std::to_string(i); }

cni::RuntimeConf runtimeConf(const std::string& ns, const containers::Container& rec, const std::string& path, size_t i,
                             bool with_ports) {
  // Attach and Detach both build their configuration here, so that a DEL names the same container
  // ID, interface and ports as the ADD it undoes.
  cni::RuntimeConf rt;
  rt.container_id = AttachmentID(ns, rec.ID);
  rt.netns_path = path;
  rt.ifname = ifname(i);
  // The name-resolution plug-in takes the container's name from here.
  rt.args = {{"IgnoreUnknown", "1"}, {"K8S_POD_NAMESPACE", ns}, {"K8S_POD_NAME", ContainerName(rec)}};
  // Callers set this for the first network only (i == 0). The host ports are thus mapped once, to
  // the address on eth0, however many networks there are.
  if (with_ports) {
    if (auto it = rec.Labels.find(kPortsLabel); it != rec.Labels.end()) {
      for (const auto& p : ParsePortsLabel(it->second)) {
        rt.port_mappings.push_back(cni::PortMapping{p.host_port, p.container_port, p.protocol, p.host_ip});
      }
    }
  }
  return rt;
}

std::string hostnameOf(const containers::Container& rec) {
  // The spec's own hostname wins. Without a spec, or with one that does not parse or names none,
  // the first 12 characters of the ID serve; a shorter ID is used whole.
  oci::Spec spec;
  if (rec.Spec && oci::Unmarshal(rec.Spec->value, &spec) && !spec.hostname.empty()) return spec.hostname;
  return rec.ID.substr(0, 12);
}

std::string addressOnly(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

Result<void> writeEtcFiles(const Settings& s, const std::string& ns, const containers::Container& rec,
                           const std::vector<std::pair<Network, cni::AttachResult>>& results) {
  // Needs the results of all the ADDs, since the addresses and gateways are known only then;
  // Attach calls it last, the lock still held.
  const std::string dir = EtcDir(s, AttachmentID(ns, rec.ID));
  HB_CHECK(sys::MkdirAll(dir, 0755));
  const EtcInput in = readEtcLabel(rec.Labels);
  netutil::HostsEntries h;
  h.hostname = hostnameOf(rec);
  h.name = ContainerName(rec);
  netutil::ResolvConfInput r;
  r.host = netutil::HostResolvConf();
  r.servers = in.dns;
  r.search = in.search;
  r.options = in.options;
  for (const auto& a : in.add_hosts) {
    if (auto e = netutil::ParseAddHost(a)) h.extra.push_back(*e);
  }
  for (const auto& [net, res] : results) {
    for (const auto& ip : res.ips) {
      // The container's side only (the bridge plug-in lists the host's too).
      h.addresses.push_back(addressOnly(ip.address));
      if (h.host_gateway.empty() && !ip.gateway.empty()) h.host_gateway = ip.gateway;
      if (net.dns && !ip.gateway.empty()) r.first_servers.push_back(ip.gateway);
    }
    if (net.dns) r.first_search.push_back(kDNSDomain);
  }
  HB_CHECK(writeFile(dir + "/hosts", netutil::HostsFile(h)));
  HB_CHECK(writeFile(dir + "/resolv.conf", netutil::ResolvConf(r)));
  HB_CHECK(writeFile(dir + "/hostname", h.hostname + "\n"));
  return Ok();
}

// The networks the record's label names; a name that no network could
// have (the label is anyone's to set) is left out.
std::vector<std::string> networksOf(const containers::Container& rec) {
  // Detach makes a directory path out of each name, so names are checked here, where this file
  // reads the label. An absent label gives an empty list, which the callers take as "nothing to
  // attach".
  auto it = rec.Labels.find(kNetworksLabel);
  std::vector<std::string> out = it == rec.Labels.end() ? std::vector<std::string>{} : SplitList(it->second);
  std::erase_if(out, [](const std::string& n) { return !ValidateName(n); });
  return out;
}

}  // namespace netattachimpl

using namespace netattachimpl;

void AddNetworkFlags(CLI::App* cmd, NetFlags& f) {
  cmd->add_option("--net,--network", f.network,
                  "Network: bridge (the default network \"hullbay\"), none (loopback only), host, or a network's name");
  // Without allow_extra_args(false) an option that fills a vector takes all the words that follow,
  // so "-p 80:80 IMAGE" would swallow the image. Repeating the flag still adds values.
  cmd->add_option("-p,--publish", f.publish, "Publish a port: [IP:][HOSTPORT:]CONTAINERPORT[/tcp|udp], ranges too")
      ->allow_extra_args(false);
  cmd->add_flag("-P,--publish-all", f.publish_all, "Publish the image's exposed ports on free host ports");
  cmd->add_option("--add-host", f.add_hosts, "Add NAME:IP to the container's /etc/hosts")->allow_extra_args(false);
  cmd->add_option("--dns", f.dns, "A name server of the container's /etc/resolv.conf")->allow_extra_args(false);
  cmd->add_option("--dns-search", f.dns_search, "A search domain of the container's /etc/resolv.conf")
      ->allow_extra_args(false);
  cmd->add_option("--dns-option", f.dns_options, "An option of the container's /etc/resolv.conf")
      ->allow_extra_args(false);
}

Plan::Plan() = default;
Plan::~Plan() = default;
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
// Until the lock is dropped, nobody else who takes it can pick the ports chosen in Prepare, which
// others can see only once a record carries the labels. It therefore belongs after the record is
// written, and before Attach or Detach, which take the lock themselves.
void Plan::Release() { lock.reset(); }

// Looks at the flags alone, without the daemon, the lock or the stored networks, so it can run
// before any work is done. Prepare runs it again for callers that did not.
Result<void> CheckFlags(const NetFlags& f) {
  std::string mode = f.network.empty() || f.network == "bridge" ? std::string(kDefaultNetwork) : f.network;
  const bool ours = mode != "none" && mode != "host";
  if (!ours && (!f.publish.empty() || f.publish_all)) {
    return Fail(InvalidArg("-p/--publish cannot be used with --network " + mode + ": the container has no network of its own to publish"));
  }
  if (ours) {
    // The value may be a list such as "web,db". "none" and "host" have their special meaning only
    // as the whole value; within a list they are checked as network names.
    for (const auto& name : SplitList(mode)) HB_CHECK(ValidateName(name));
  }
  // Only whether the entry parses matters here. The text itself goes into the label and is parsed
  // again when the hosts file is written.
  for (const auto& a : f.add_hosts) HB_TRY(netutil::ParseAddHost(a));
  for (const auto& d : f.dns) {
    if (!netutil::IsIP(d)) return Fail(InvalidArg("invalid --dns " + JSONQuote(d.substr(0, 100)) + ": not an IP address"));
  }
  for (const auto& d : f.dns_search) HB_CHECK(checkWord("--dns-search", d));
  for (const auto& d : f.dns_options) HB_CHECK(checkWord("--dns-option", d));
  for (const auto& p : f.publish) HB_TRY(ParsePublish(p));
  return Ok();
}

Result<Plan> Prepare(Env& env, client::Client& c, const NetFlags& f, const std::string& id,
                     const std::shared_ptr<client::Image>& img) {
  const Context& ctx = env.Ctx();
  Plan plan;
  HB_CHECK(CheckFlags(f));
  std::string mode = f.network.empty() || f.network == "bridge" ? std::string(kDefaultNetwork) : f.network;
  if (mode == "host") {
    // No label is set for host mode, nor for none below, so HasNetworks is false for such a record
    // and Attach, EnsureAttached and Detach leave it alone.
    plan.spec.push_back(client::WithHostNetwork());
    return plan;
  }
  if (mode == "none") return plan;

  std::vector<Port> ports;
  for (const auto& p : f.publish) {
    auto got = HB_TRY(ParsePublish(p));
    ports.insert(ports.end(), got.begin(), got.end());
  }
  // Ports that -p already maps are left out; the others get host port 0, which the loop below
  // replaces. With "-p 8080:80 -P" and an image exposing 80/tcp and 443/tcp, the list is 8080 to
  // 80 and 0 to 443.
  if (f.publish_all && img) {
    for (auto p : HB_TRY(exposedPorts(ctx, *img))) {
      bool mapped = false;
      for (const auto& q : ports) mapped = mapped || (q.container_port == p.container_port && q.protocol == p.protocol);
      if (!mapped) ports.push_back(Port{"", 0, p.container_port, p.protocol});
    }
  }

  const Settings s = Settings::FromEnv();
  // Taken before the networks and the used ports are read, and handed to the caller inside the
  // plan. Were it dropped on return, two runs could choose the same host port.
  plan.lock = HB_TRY(TakeLock(s));
  std::vector<std::string> names = SplitList(mode);
  // Looked up only so that an unknown network fails now, before there is a record; Attach looks
  // each one up again.
  for (const auto& n : names) HB_TRY(FindNetwork(s, n, true));

  // Ports: not another container's, not bound on the host, and not twice.
  std::vector<std::pair<Port, std::string>> taken;
  if (!ports.empty()) {
    for (const auto& u : HB_TRY(ContainersOnNetworks(ctx, c))) {
      for (const auto& p : u.ports) taken.emplace_back(p, u.name);
    }
  }
  std::vector<Port> chosen;
  for (auto p : ports) {
    if (p.host_port == 0) {
      // FreePort knows what is free on the host, not what records or this command line have
      // claimed, so its answer is compared with both. p.host_port stays 0 until a candidate
      // passes, which is what ends the loop; after 64 clashes the command gives up.
      for (int tries = 0; tries < 64 && p.host_port == 0; ++tries) {
        int port = HB_TRY(netutil::FreePort(p.host_ip, p.protocol == "udp" ? "udp" : "tcp"));
        Port cand = p;
        cand.host_port = port;
        bool clash = false;
        for (const auto& [t, _] : taken) clash = clash || sameHostPort(t, cand);
        for (const auto& t : chosen) clash = clash || sameHostPort(t, cand);
        if (!clash) p.host_port = port;
      }
      if (p.host_port == 0) return Fail(Error::New("no free host port for container port " + std::to_string(p.container_port)));
    } else {
      for (const auto& [t, owner] : taken) {
        if (sameHostPort(t, p)) {
          return Fail(Error::New("host port " + portName(p) + " is already published by container " + owner,
                                 faultset::Kind::kAlreadyExists));
        }
      }
      for (const auto& t : chosen) {
        if (sameHostPort(t, p)) return Fail(InvalidArg("host port " + portName(p) + " is published twice"));
      }
      if (netutil::PortBound(p.host_ip, p.host_port, p.protocol == "udp" ? "udp" : "tcp")) {
        return Fail(Error::New("host port " + portName(p) + " is in use on the host", faultset::Kind::kAlreadyExists));
      }
    }
    chosen.push_back(p);
  }

  const std::string ns = namespaces::Namespace(ctx).first;
  const std::string att = AttachmentID(ns, id);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  // From here on the record's labels are the only account of the plan. The ports are stored with
  // the host ports chosen above, so a later attach maps the same ones.
  plan.labels[kNetworksLabel] = joined;
  if (!chosen.empty()) plan.labels[kPortsLabel] = FormatPorts(chosen);
  if (!f.add_hosts.empty() || !f.dns.empty() || !f.dns_search.empty() || !f.dns_options.empty()) {
    plan.labels[kEtcLabel] = etcLabel(f);
  }
  plan.spec.push_back(withNetwork(NetnsPath(s, att), EtcDir(s, att)));
  return plan;
}

bool HasNetworks(const containers::Container& rec) { return !networksOf(rec).empty(); }

Result<void> Attach(const Context& ctx, const containers::Container& rec) {
  if (!HasNetworks(rec)) return Ok();
  const Settings s = Settings::FromEnv();
  const std::string ns = namespaces::Namespace(ctx).first;
  const std::string att = AttachmentID(ns, rec.ID);
  // The work sits in a lambda so that its lock is released on return. Detach below takes the same
  // lock, and must not find it still held by this call.
  auto attach = [&]() -> Result<void> {
    HB_CHECK(sys::MkdirAll(s.netns_dir, 0755));
    auto path = netns::Create(s.netns_dir, att);
    if (!path) return Fail(path.error());
    HB_CHECK(loopbackUp(*path));
    auto lock = HB_TRY(TakeLock(s));
    cni::Runner runner(RunnerOptions(s));
    std::vector<std::pair<Network, cni::AttachResult>> results;
    auto names = networksOf(rec);
    for (size_t i = 0; i < names.size(); ++i) {
      auto net = HB_TRY(FindNetwork(s, names[i], false));
      auto res = runner.Add(ctx, net.conf, runtimeConf(ns, rec, *path, i, i == 0));
      if (!res) return Fail(res.error());
      results.emplace_back(std::move(net), std::move(*res));
    }
    return writeEtcFiles(s, ns, rec, results);
  };
  auto done = attach();
  if (!done) {
    // The attach may have failed because the context was cancelled; the clean-up has to run all
    // the same. The caller gets the attach's error, not the clean-up's.
    auto ctx2 = ctx.WithoutCancel();
    (void)Detach(ctx2, rec);
    return Fail(done.error());
  }
  return Ok();
}

Result<void> EnsureAttached(const Context& ctx, const containers::Container& rec) {
  if (!HasNetworks(rec)) return Ok();
  const Settings s = Settings::FromEnv();
  const std::string ns = namespaces::Namespace(ctx).first;
  const std::string att = AttachmentID(ns, rec.ID);
  // Attached means all of it: a live namespace, the hosts file, and a cached ADD result for each
  // network under its interface name. If web has a result and db has none, everything is undone
  // and made anew, not only db.
  if (netns::IsNetns(NetnsPath(s, att)) && std::filesystem::exists(EtcDir(s, att) + "/hosts")) {
    cni::Runner runner(RunnerOptions(s));
    auto names = networksOf(rec);
    bool all = true;
    for (size_t i = 0; i < names.size() && all; ++i) {
      auto c = runner.Cached(names[i], att, ifname(i));
      all = c && c->has_value();
    }
    if (all) return Ok();
  }
  // Gone (a reboot) or never made (create): what is left of it first.
  HB_CHECK(Detach(ctx, rec));
  return Attach(ctx, rec);
}

Result<void> Detach(const Context& ctx, const containers::Container& rec) {
  auto names = networksOf(rec);
  if (names.empty()) return Ok();
  const Settings s = Settings::FromEnv();
  const std::string ns = namespaces::Namespace(ctx).first;
  const std::string att = AttachmentID(ns, rec.ID);
  const std::string path = NetnsPath(s, att);
  // Held to the end. A DEL frees addresses that the sweep of rules further down may still go by;
  // an Attach given one of them in between would lose its new rules.
  auto lock = HB_TRY(TakeLock(s));
  cni::Runner runner(RunnerOptions(s));
  Error first;
  // A failing step does not stop the ones after it: as much as possible is removed, and the first
  // error is the one returned.
  auto note = [&](Result<void> r) {
    if (!r && !first) first = r.error();
  };
  // The addresses the container holds, before the DEL frees them: rules
  // a DEL without the ADD's result cannot find name them.
  std::vector<std::string> ips;
  for (const auto& n : names) {
    std::error_code ec;
    // Each file here is named after an address and begins with the ID of the attachment that holds
    // it. With the error_code form a missing directory simply gives no entries.
    for (const auto& e : std::filesystem::directory_iterator(s.IpamDir() + "/" + n, ec)) {
      auto text = sys::ReadFile(e.path().string());
      if (text && text->starts_with(att)) ips.push_back(e.path().filename().string());
    }
  }
  std::vector<cni::CachedAttachment> cached;
  if (auto all = runner.ListCached()) cached = std::move(*all);
  // An ADD that did not finish (its hullbayctl was killed): its plug-ins
  // may still run, and end first, or they would add what the DEL below
  // has just removed (the name server a plug-in starts for the network
  // stays); and what they made is not in a result that DEL is given.
  bool unfinished = false;
  for (const auto& a : cached) unfinished = unfinished || (a.container_id == att && !a.result);
  const int orphans =
      unfinished ? netutil::KillProcessesWithEnv("CNI_CONTAINERID=" + att, {"dnsmasq"}, std::chrono::seconds(10)) : 0;
  // Removing rules by address is kept for when an ADD was cut short or, set further down, when a
  // DEL failed. Otherwise the rules that name the attachment are enough.
  bool by_address = unfinished || orphans > 0;
  // The namespace goes first: its devices go with it at once, without
  // waiting (deleting a veth waits for the kernel's grace periods, the
  // slowest part of a bridge DEL). The bridge plug-in's DEL then finds no
  // interface and leaves its masquerading rules, which name the
  // attachment: they are swept up below, as after any DEL that could not
  // see the interface.
  note(netns::Remove(path));
  // Last network first, the reverse of Attach: for two networks i is 1, then 0. Testing before the
  // decrement takes effect keeps the unsigned index from wrapping, and an index of 0 still runs.
  for (size_t i = names.size(); i-- > 0;) {
    auto net = FindNetwork(s, names[i], false);
    if (net) {
      auto del = runner.Del(ctx, net->conf, runtimeConf(ns, rec, path, i, i == 0));
      // A plug-in that is missing never made anything to remove.
      if (!del && !faultset::IsNotFound(del.error())) {
        note(del);
        by_address = true;
      }
      continue;
    }
    // The network's list is gone: what the cache kept of the attachment.
    for (const auto& a : cached) {
      if (a.network == names[i] && a.container_id == att) note(runner.DelCached(ctx, a));
    }
  }
  // The bridge plug-in's chain of each attachment goes by its name too: a
  // plug-in killed after making it and before its first rule leaves it
  // empty, with no rule that names the attachment to find it by.
  std::vector<std::string> chains;
  for (const auto& n : names) chains.push_back(netutil::MasqueradeChain(n, att));
  if (auto swept = netutil::RemoveRules(ctx, att, by_address ? ips : std::vector<std::string>{}, chains); !swept) {
    note(Fail(swept.error()));
  }
  // A cache entry whose write was cut short by a kill.
  {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s.CacheDir(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".") && n.find(att) != std::string::npos) removeFile(e.path().string());
    }
  }
  // Comes after the DELs, and runs even when one of them failed.
  note(sys::RemoveAll(EtcDir(s, att)));
  if (first) return Fail(faultset::Wrapf(first, "removing the network of container {}", rec.ID));
  return Ok();
}

// Reads the labels and the cached ADD results only; no plug-in is run and no lock is taken. A
// record without networks gives an empty object.
JsonObject Inspect(const Context& ctx, const containers::Container& rec) {
  JsonObject out;
  auto names = networksOf(rec);
  if (names.empty()) return out;
  const Settings s = Settings::FromEnv();
  const std::string ns = namespaces::Namespace(ctx).first;
  const std::string att = AttachmentID(ns, rec.ID);
  cni::Runner runner(RunnerOptions(s));
  JsonObject nets;
  bool first = true;
  for (size_t i = 0; i < names.size(); ++i) {
    JsonObject n;
    std::string ip, gw, mac;
    int prefix = 0;
    // Without a cached result, as before the first attach, the network is still listed, with empty
    // strings and a prefix length of 0.
    if (auto c = runner.Cached(names[i], att, ifname(i)); c && c->has_value()) {
      const auto& res = **c;
      for (const auto& a : res.ips) {
        ip = addressOnly(a.address);
        if (size_t sl = a.address.find('/'); sl != std::string::npos) prefix = std::atoi(a.address.c_str() + sl + 1);
        gw = a.gateway;
        // The index comes from the plug-in's result and may point at no interface, so it is
        // checked before use; the MAC address then stays empty.
        if (a.interface >= 0 && static_cast<size_t>(a.interface) < res.interfaces.size()) mac = res.interfaces[a.interface].mac;
        break;
      }
    }
    n.Set("IPAddress", ip).Set("IPPrefixLen", prefix).Set("Gateway", gw).Set("MacAddress", mac);
    nets.SetObject(names[i], n);
    // The first network's values are repeated at the top level, beside the entry under "Networks".
    if (first) {
      out.Set("IPAddress", ip).Set("IPPrefixLen", prefix).Set("Gateway", gw).Set("MacAddress", mac);
      first = false;
    }
  }
  JsonObject ports;
  std::map<std::string, std::vector<Port>> by;
  // The map sorts its keys as text, "443/tcp" before "80/tcp", so the label's order is kept apart.
  // 8080 to 80, 8443 to 443 and 9090 to 80 come out as "80/tcp" with 8080 and 9090, then "443/tcp"
  // with 8443.
  std::vector<std::string> order;
  if (auto it = rec.Labels.find(kPortsLabel); it != rec.Labels.end()) {
    for (const auto& p : ParsePortsLabel(it->second)) {
      const std::string key = std::to_string(p.container_port) + "/" + p.protocol;
      if (!by.count(key)) order.push_back(key);
      by[key].push_back(p);
    }
  }
  for (const auto& key : order) {
    ordered_json arr = ordered_json::array();
    for (const auto& p : by[key]) {
      arr.push_back({{"HostIp", p.host_ip.empty() ? "0.0.0.0" : p.host_ip}, {"HostPort", std::to_string(p.host_port)}});
    }
    ports.SetRaw(key, arr.dump());
  }
  out.SetObject("Ports", ports).Set("SandboxKey", NetnsPath(s, att)).SetObject("Networks", nets);
  return out;
}

}  // namespace hullbay::hullbayctl::networks
