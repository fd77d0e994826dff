// network create, ls, inspect, rm, prune; port.
#include <filesystem>
#include <iostream>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/networks/store.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/netns/netns.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"

namespace hullbay::hullbayctl::networks {

namespace netcommandsimpl {

using ordered_json = nlohmann::ordered_json;

// Where the name-resolution plug-in keeps each network's server.
constexpr char kDnsnameDir[] = "/run/containers/cni/dnsname";

// Runs a tool quietly; its failure is only reported.
Result<void> tool(const Context& ctx, std::vector<std::string> args) {
  process::Cmd cmd;
  cmd.args = std::move(args);
  // A fixed PATH that includes the sbin directories, so that finding ip and iptables does not
  // depend on the caller's environment.
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  auto out = process::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  return Ok();
}

// What a network leaves on the host beyond its containers: its bridge, the
// name server's rule and files. Only what is recognisably the network's.
Result<void> removeHostSide(const Context& ctx, const Settings& s, const Network& n) {
  // A list written by hand may name anything: its name becomes a path
  // below only when it is a name ours could have.
  const bool name_ok = static_cast<bool>(ValidateName(n.conf.name));
  // The kernel gives only bridge devices a "bridge" directory in sysfs. Another kind of device
  // with the same name is therefore left alone.
  if (!n.bridge.empty() && std::filesystem::exists("/sys/class/net/" + n.bridge + "/bridge")) {
    HB_CHECK(tool(ctx, {"ip", "link", "del", n.bridge}));
  }
  if (n.dns && !n.bridge.empty()) {
    // The plug-in lets its server's queries in and never takes the rule out.
    for (int i = 0; i < 16; ++i) {
      // Each -D takes out one matching rule and fails when none is left, which ends the loop: with
      // three copies, three runs succeed and the fourth stops it. The bound of 16 keeps it finite;
      // -w waits for others using iptables.
      if (!tool(ctx, {"iptables", "-w", "-D", "INPUT", "-i", n.bridge, "-p", "udp", "-m", "udp", "--dport", "53", "-j",
                      "ACCEPT"})) {
        break;
      }
    }
    const std::string dir = std::string(kDnsnameDir) + "/" + n.conf.name;
    // When the name is not acceptable nothing is read: an error stands in for the file, and the
    // test below then skips the removal.
    auto conf = name_ok ? sys::ReadFile(dir + "/dnsmasq.conf") : Result<std::string>(Fail(Error::New("")));
    // The directory goes only if its configuration names this bridge. The line breaks on both
    // sides make it a whole-line match, so "hullbay1" does not match "interface=hullbay10".
    if (conf && conf->find("\ninterface=" + n.bridge + "\n") != std::string::npos) (void)sys::RemoveAll(dir);
  }
  // Drops the address reservations, so that a later network of the same name starts without them.
  if (name_ok) (void)sys::RemoveAll(s.IpamDir() + "/" + n.conf.name);
  return Ok();
}

ordered_json describeJSON(const Network& n, const std::vector<UserContainer>& users) {
  ordered_json j;
  j["Name"] = n.conf.name;
  // A network that is not hullbay's own is described by the first plug-in of its list, or by an
  // empty string when the list has none.
  j["Driver"] = n.ours() ? "bridge" : (n.conf.plugin_types.empty() ? "" : n.conf.plugin_types[0]);
  j["NetworkInterface"] = n.bridge;
  j["Subnets"] = ordered_json::array();
  if (!n.subnet.empty()) j["Subnets"].push_back({{"Subnet", n.subnet}, {"Gateway", n.gateway}});
  j["Internal"] = n.internal;
  j["DNSEnabled"] = n.dns;
  j["Plugins"] = n.conf.plugin_types;
  j["ConfigFile"] = n.conf.source_path;
  ordered_json ctrs = ordered_json::object();
  // `users` may hold containers of other networks too; those on this one are picked out by name.
  // An empty list gives an empty "Containers" object, never a missing key.
  for (const auto& u : users) {
    for (const auto& name : u.networks) {
      if (name == n.conf.name) ctrs[u.id] = {{"Name", u.name}, {"Namespace", u.ns}};
    }
  }
  j["Containers"] = ctrs;
  return j;
}

// Returns copies, so the result does not depend on the lifetime of `all`. A container that names
// the network twice appears twice.
std::vector<UserContainer> usersOf(const std::vector<UserContainer>& all, const std::string& name) {
  std::vector<UserContainer> out;
  for (const auto& u : all) {
    for (const auto& n : u.networks) {
      if (n == name) out.push_back(u);
    }
  }
  return out;
}

struct CreateOptions {
  std::string subnet, gateway, bridge;
  bool internal = false, disable_dns = false;
  std::string name;
};

Result<int> create(Env& env, const CreateOptions& o) {
  const Settings s = Settings::FromEnv();
  HB_CHECK(ValidateName(o.name));
  // Covers both the choice of subnet and bridge and the writing of the list, so that two creates
  // at once cannot settle on the same ones.
  auto lock = HB_TRY(TakeLock(s));
  CreateRequest req{o.name, o.subnet, o.gateway, o.bridge, o.internal, !o.disable_dns};
  auto n = HB_TRY(CreateNetwork(s, req));
  std::cout << n.conf.name << std::endl;
  (void)env;
  return 0;
}

Result<int> ls(Env& env, const std::string& format, bool quiet) {
  if (!format.empty() && format != "json" && format != "table") {
    return Fail(Error::New("unknown --format " + format + ": want \"json\" or \"table\""));
  }
  const Settings s = Settings::FromEnv();
  auto nets = HB_TRY(LoadNetworks(s));
  // The default network may have no list yet. Tracking this lets the quiet and table outputs name
  // it anyway, ahead of the others.
  bool has_default = false;
  for (const auto& n : nets) has_default = has_default || n.conf.name == kDefaultNetwork;
  if (quiet) {
    if (!has_default) std::cout << kDefaultNetwork << '\n';
    for (const auto& n : nets) std::cout << n.conf.name << '\n';
    return 0;
  }
  if (format == "json") {
    std::vector<UserContainer> users;
    // The daemon is needed only for the containers. If it cannot be reached or the listing fails,
    // the networks are still printed, each with an empty "Containers".
    if (auto c = env.Client()) {
      if (auto u = ContainersOnNetworks(env.Ctx(), **c)) users = std::move(*u);
    }
    ordered_json arr = ordered_json::array();
    for (const auto& n : nets) arr.push_back(describeJSON(n, users));
    std::cout << arr.dump(2) << std::endl;
    return 0;
  }
  Table t({"NAME", "DRIVER", "SUBNET", "GATEWAY", "BRIDGE", "DNS"});
  // The default network is listed before its list is written on first use.
  if (!has_default) t.Add({kDefaultNetwork, "bridge", "(chosen on first use)", "", "", "false"});
  for (const auto& n : nets) {
    t.Add({n.conf.name, n.ours() ? "bridge" : (n.conf.plugin_types.empty() ? "" : n.conf.plugin_types[0]), n.subnet,
           n.gateway, n.bridge, n.dns ? "true" : "false"});
  }
  t.Print(std::cout);
  return 0;
}

Result<int> inspect(Env& env, const std::vector<std::string>& names) {
  const Settings s = Settings::FromEnv();
  std::vector<UserContainer> users;
  if (auto c = env.Client()) {
    if (auto u = ContainersOnNetworks(env.Ctx(), **c)) users = std::move(*u);
  }
  ordered_json arr = ordered_json::array();
  for (const auto& name : names) {
    // One unknown name fails the whole command before anything is printed, because the output is
    // written only after the loop.
    auto n = HB_TRY(FindNetwork(s, name, false));
    arr.push_back(describeJSON(n, users));
  }
  std::cout << arr.dump(2) << std::endl;
  return 0;
}

// Removes the network `n` (its users first when force), the lock held.
Result<void> removeNetwork(Env& env, client::Client& c, const Settings& s, const Network& n,
                           const std::vector<UserContainer>& all, bool force) {
  // The order matters: users first, then the list file, then the bridge and what else is on the
  // host. While the file is there a container's DEL can still find the network's configuration. A
  // failure at one step leaves the later ones undone.
  auto users = usersOf(all, n.conf.name);
  if (!users.empty() && !force) {
    return Fail(Error::New("network " + n.conf.name + " is in use by container " + users[0].name +
                               ": remove the container first, or the network with rm -f",
                           faultset::Kind::kFailedPrecondition));
  }
  for (const auto& u : users) {
    // A network is shared by all namespaces, so each container is loaded and removed in its own
    // and not in the caller's.
    const Context nctx = namespaces::WithNamespace(env.Ctx(), u.ns);
    auto ctr = c.LoadContainer(nctx, u.id);
    if (!ctr) {
      // Gone since the listing was made, or listed twice and removed a moment ago: either way
      // there is nothing left to do for it.
      if (faultset::IsNotFound(ctr.error())) continue;
      return Fail(ctr.error());
    }
    HB_CHECK(RemoveContainer(nctx, c, **ctr, true));
  }
  if (!n.conf.source_path.empty()) {
    std::error_code ec;
    // A file that is already missing is no error here: remove() then returns false and leaves ec
    // clear.
    std::filesystem::remove(n.conf.source_path, ec);
    if (ec) return Fail(Error::PathError("remove", n.conf.source_path, ec.value()));
  }
  return removeHostSide(env.Ctx(), s, n);
}

Result<int> rm(Env& env, const std::vector<std::string>& names, bool force) {
  const Settings s = Settings::FromEnv();
  auto c = HB_TRY(env.Client());
  Error first;
  for (const auto& name : names) {
    // One lambda call for each name, so the lock is taken and released per network, and the
    // networks and containers are read afresh under it.
    auto done = [&]() -> Result<void> {
      auto lock = HB_TRY(TakeLock(s));
      auto n = HB_TRY(FindNetwork(s, name, false));
      auto all = HB_TRY(ContainersOnNetworks(env.Ctx(), *c));
      return removeNetwork(env, *c, s, n, all, force);
    }();
    if (!done) {
      if (names.size() == 1) return Fail(done.error());
      // `first` holds the latest failure not yet printed. If a, b and c all fail, a's error is
      // printed when b fails and b's when c fails; c's is returned for the caller to report. Names
      // that succeed are printed as they go.
      if (first) std::cerr << "Error: " << first.Text() << std::endl;
      first = done.error();
      continue;
    }
    std::cout << name << std::endl;
  }
  if (first) return Fail(first);
  return 0;
}

// Every namespace's containers, as attachment IDs: what is not among them
// belongs to no container.
Result<std::set<std::string>> liveAttachments(const Context& ctx, client::Client& c) {
  auto nsstore = HB_TRY(c.NamespaceService());
  auto store = HB_TRY(c.ContainerService());
  std::set<std::string> out;
  for (const auto& ns : HB_TRY(nsstore->List(ctx))) {
    auto recs = store->List(namespaces::WithNamespace(ctx, ns));
    // One namespace that cannot be listed fails the whole call. With a partial set, prune would
    // take the running containers left out of it for leftovers and remove their networking.
    if (!recs) return Fail(recs.error());
    for (const auto& r : *recs) out.insert(AttachmentID(ns, r.ID));
  }
  return out;
}

Result<int> prune(Env& env) {
  const Settings s = Settings::FromEnv();
  auto c = HB_TRY(env.Client());
  // Taken before the containers are listed. Attach runs its ADDs under the same lock, so none of
  // them can add a cache entry between the listing and the sweep.
  auto lock = HB_TRY(TakeLock(s));
  // Leftovers of containers that are gone (a remove that was killed half-way).
  auto live = HB_TRY(liveAttachments(env.Ctx(), *c));
  cni::Runner runner(RunnerOptions(s));
  // The cached attachments come first, while their namespaces still exist. A DEL that fails is
  // only a warning, so one broken leftover does not keep the others from being removed.
  for (const auto& a : HB_TRY(runner.ListCached())) {
    if (live.count(a.container_id)) continue;
    if (auto d = runner.DelCached(env.Ctx(), a); !d) std::cerr << "Warning: " << d.error().Text() << std::endl;
  }
  std::error_code ec;
  // Cache entries whose write a kill cut short (named after their
  // attachment).
  for (const auto& e : std::filesystem::directory_iterator(s.CacheDir(), ec)) {
    const std::string name = e.path().filename().string();
    // Names without a leading dot are finished entries, which the loop above has dealt with.
    if (!name.starts_with(".")) continue;
    bool owned = false;
    // The ID is only a part of such a file's name, so it is searched for, not compared. A file
    // that carries a live container's ID is kept.
    for (const auto& a : live) owned = owned || name.find(a) != std::string::npos;
    if (!owned) std::filesystem::remove(e.path(), ec);
  }
  // Entries of both directories are named by attachment ID alone, so an exact lookup among the
  // live ones decides. They are removed differently: a namespace through netns::Remove, a
  // container's files as a plain tree.
  for (const auto& dir : {s.netns_dir, s.state_dir + "/containers"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (live.count(name)) continue;
      if (dir == s.netns_dir) {
        (void)netns::Remove(e.path().string());
      } else {
        (void)sys::RemoveAll(e.path().string());
      }
    }
  }
  auto all = HB_TRY(ContainersOnNetworks(env.Ctx(), *c));
  for (const auto& n : HB_TRY(LoadNetworks(s))) {
    // The default network stays even when nothing uses it. For the others the list of users is
    // empty at this point, so removeNetwork needs no force.
    if (n.conf.name == kDefaultNetwork || !usersOf(all, n.conf.name).empty()) continue;
    HB_CHECK(removeNetwork(env, *c, s, n, all, false));
    std::cout << n.conf.name << std::endl;
  }
  return 0;
}

Result<int> port(Env& env, const std::string& ref, const std::string& which) {
  auto c = HB_TRY(env.Client());
  auto ctr = HB_TRY(FindContainer(env, *c, ref));
  auto labels = HB_TRY(ctr->Labels(env.Ctx()));
  auto it = labels.find(kPortsLabel);
  // The answer comes from the label written at creation, so a stopped container's ports are
  // printed as well.
  std::vector<Port> ports = it == labels.end() ? std::vector<Port>{} : ParsePortsLabel(it->second);
  std::string want = which;
  // Keys carry the protocol, so "80" becomes "80/tcp"; "53/udp" is used as given.
  if (!want.empty() && want.find('/') == std::string::npos) want += "/tcp";
  bool any = false;
  for (const auto& p : ports) {
    const std::string key = std::to_string(p.container_port) + "/" + p.protocol;
    std::string host = (p.host_ip.empty() ? "0.0.0.0" : p.host_ip) + ":" + std::to_string(p.host_port);
    if (want.empty()) {
      std::cout << key << " -> " << host << '\n';
      any = true;
    } else if (key == want) {
      std::cout << host << '\n';
      any = true;
    }
  }
  // Asking for one port that is not published is an error. Without PORT, a container that
  // publishes nothing prints nothing and succeeds.
  if (!want.empty() && !any) return Fail(Error::New("no published port " + want + " on container " + ref));
  return 0;
}

}  // namespace netcommandsimpl

using namespace netcommandsimpl;

// Nothing runs during parsing: each callback only hands env an action to carry out later. `env` is
// captured by reference and must outlive `app`.
void AddNetworkCommands(CLI::App& app, Env& env) {
  auto* net = app.add_subcommand("network", "Manage networks: create, ls, inspect, rm, prune");
  net->require_subcommand(1);
  {
    // Parsing writes into these options after this function has returned, so they are on the heap
    // and the callback shares their ownership until the action has run.
    auto o = std::make_shared<CreateOptions>();
    auto* cmd = net->add_subcommand("create", "Create a bridge network; print its name");
    cmd->add_option("--subnet", o->subnet, "The network's IPv4 subnet (CIDR; a free one when not given)");
    cmd->add_option("--gateway", o->gateway, "The host's address on the network (the subnet's first by default)");
    cmd->add_option("--interface-name", o->bridge, "The bridge's name (hullbayN by default)");
    cmd->add_flag("--internal", o->internal, "No way out of the network: no masquerading, no default route");
    cmd->add_flag("--disable-dns", o->disable_dns, "No name resolution between the network's containers");
    cmd->add_option("NAME", o->name, "The network's name")->required();
    cmd->callback([&env, o] { env.SetAction([o](Env& e) { return create(e, *o); }); });
  }
  {
    auto format = std::make_shared<std::string>();
    auto quiet = std::make_shared<bool>(false);
    auto* cmd = net->add_subcommand("ls", "List networks");
    cmd->alias("list");
    cmd->add_option("--format", *format, "Output format: table (the default) or json");
    cmd->add_flag("-q,--quiet", *quiet, "Print only the names");
    cmd->callback([&env, format, quiet] { env.SetAction([format, quiet](Env& e) { return ls(e, *format, *quiet); }); });
  }
  {
    auto names = std::make_shared<std::vector<std::string>>();
    auto* cmd = net->add_subcommand("inspect", "Print networks' configurations and containers as JSON");
    cmd->add_option("NAME", *names, "Networks")->required();
    cmd->callback([&env, names] { env.SetAction([names](Env& e) { return inspect(e, *names); }); });
  }
  {
    auto names = std::make_shared<std::vector<std::string>>();
    auto force = std::make_shared<bool>(false);
    auto* cmd = net->add_subcommand("rm", "Remove networks (refused while a container uses one, unless -f)");
    cmd->alias("remove");
    cmd->add_flag("-f,--force", *force, "Remove the containers on the network too");
    cmd->add_option("NAME", *names, "Networks")->required();
    cmd->callback([&env, names, force] { env.SetAction([names, force](Env& e) { return rm(e, *names, *force); }); });
  }
  {
    auto yes = std::make_shared<bool>(false);
    auto* cmd = net->add_subcommand("prune", "Remove the networks no container uses, and what removed containers left");
    cmd->add_flag("-f,--force", *yes, "Do not ask (hullbayctl never asks)");
    cmd->callback([&env] { env.SetAction([](Env& e) { return prune(e); }); });
  }
  {
    auto id = std::make_shared<std::string>();
    auto which = std::make_shared<std::string>();
    // Added to the application itself and not under "network", so it is called as "hullbayctl port
    // ID".
    auto* cmd = app.add_subcommand("port", "Print a container's published ports");
    cmd->add_option("ID", *id, "The container")->required();
    cmd->add_option("PORT", *which, "Only this container port (80, 80/tcp)");
    cmd->callback([&env, id, which] { env.SetAction([id, which](Env& e) { return port(e, *id, *which); }); });
  }
}

}  // namespace hullbay::hullbayctl::networks
