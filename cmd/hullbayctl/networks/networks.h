// Container networks of hullbayctl: networks made of the CNI plug-ins
// (configuration lists in a directory of hullbayctl's own), published
// ports, each container's /etc/hosts, /etc/resolv.conf and /etc/hostname,
// and the `network` and `port` commands.
//
// A container on a network of ours goes through these steps, in this order,
// so that whatever is left after a failure or a kill can be found from what
// was made before it:
//   1. Prepare: the options are checked, the ports are checked against the
//      host and against every container's published ports (under a lock
//      held until the record exists), and the record's labels and spec
//      options are made: the labels name the networks and the ports; the
//      spec names the namespace file and mounts the /etc files.
//   2. the container record (the caller's);
//   3. Attach: the namespace file, the plug-ins' ADD for each network, the
//      /etc files;
//   4. the task (the caller's).
// Detach (rm, run --rm, every failure of run) runs DEL for each network,
// removes the namespace and the files; it succeeds on whatever is left of
// them, also nothing. EnsureAttached (start) makes the namespace again
// when it is gone (after a reboot) and runs ADD again. The namespace lives
// as long as the container: a task restarted by the restart monitor joins
// the same one and keeps its address and ports.
//
// Where things live (each replaceable by an environment variable, which
// the tests use to keep to networks of their own):
//   configuration lists  /etc/hullbayctl/networks     HULLBAYCTL_NETWORK_DIR
//   results, leases,     /var/lib/hullbayctl/networks HULLBAYCTL_NETWORK_STATE_DIR
//     /etc files
//   namespace files      /run/hullbayctl/netns        HULLBAYCTL_NETNS_DIR
// and the default network's bridge and subnet, when its list is written
// on first use: HULLBAYCTL_DEFAULT_BRIDGE, HULLBAYCTL_DEFAULT_SUBNET.
//
// Thread-safety: plain functions, called on the main thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/spec_opts.h"
#include "cmd/hullbayctl/app.h"
#include "cmd/hullbayctl/output.h"
#include "core/containers/containers.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace CLI {
class App;
}
namespace hullbay::client {
class Client;
class Image;
}  // namespace hullbay::client

namespace hullbay::hullbayctl::networks {

// The record's labels: the networks of a container (comma-separated) and
// its published ports ("HOSTIP:HOSTPORT:PORT/PROTO", comma-separated).
inline constexpr char kNetworksLabel[] = "hullbay.io/ctl.networks";
inline constexpr char kPortsLabel[] = "hullbay.io/ctl.ports";
// What the /etc files are made of besides the network's answer (JSON).
inline constexpr char kEtcLabel[] = "hullbay.io/ctl.etc";

inline constexpr char kDefaultNetwork[] = "hullbay";

// Where the networks' files live (see the header comment).
struct Settings {
  std::string config_dir, state_dir, netns_dir;
  std::string default_bridge, default_subnet;  // "" = chosen when the list is written
  static Settings FromEnv();
  std::string CacheDir() const { return state_dir + "/cache"; }
  std::string IpamDir() const { return state_dir + "/ipam"; }
};

// The network flags of run and create.
struct NetFlags {
  std::string network;  // "" = the default network
  std::vector<std::string> publish;
  bool publish_all = false;
  std::vector<std::string> add_hosts, dns, dns_search, dns_options;
};
// --network (and its alias --net), -p, -P, --add-host, --dns,
// --dns-search, --dns-option.
void AddNetworkFlags(CLI::App* cmd, NetFlags& f);

// One published port.
struct Port {
  std::string host_ip;  // "" = every address
  int host_port = 0;
  int container_port = 0;
  std::string protocol = "tcp";
  bool operator==(const Port&) const = default;
};
// -p [IP:][HOSTPORT:]CONTAINERPORT[/tcp|udp|sctp], with ranges
// (8000-8002:80-82); a host port 0 is chosen later. InvalidArgument naming
// the text otherwise.
Result<std::vector<Port>> ParsePublish(const std::string& text);
// "127.0.0.1:8080:80/tcp,..." and back.
std::string FormatPorts(const std::vector<Port>& ports);
std::vector<Port> ParsePortsLabel(const std::string& text);
// As `ps` shows them: "127.0.0.1:8080->80/tcp, 0.0.0.0:9000->90/udp".
std::string PortsText(const std::map<std::string, std::string>& labels);

// The flags' own checks (no file, no daemon): bad input fails here, before
// an image is pulled.
Result<void> CheckFlags(const NetFlags& f);

// What run and create do before the record exists (step 1).
class Plan {
 public:
  Plan();
  ~Plan();
  Plan(Plan&&) noexcept;
  Plan& operator=(Plan&&) noexcept;
  std::map<std::string, std::string> labels;
  std::vector<client::SpecOpt> spec;
  // Releases the ports' lock (once the record exists).
  void Release();

  struct Lock;
  std::unique_ptr<Lock> lock;
};
// For the container `id` of the context's namespace. Bad input and port
// conflicts fail here, before anything is made.
Result<Plan> Prepare(Env& env, client::Client& c, const NetFlags& f, const std::string& id,
                     const std::shared_ptr<client::Image>& img);

// True when the record's labels name networks of ours.
bool HasNetworks(const containers::Container& rec);
// Step 3; on failure, what it made is undone (Detach) before it returns.
Result<void> Attach(const Context& ctx, const containers::Container& rec);
// For start: Attach again when the namespace is gone or was never made.
Result<void> EnsureAttached(const Context& ctx, const containers::Container& rec);
// DEL for each network, the namespace and the files; nothing to do for a
// container without networks of ours.
Result<void> Detach(const Context& ctx, const containers::Container& rec);

// "NetworkSettings" of inspect: networks, addresses, gateway, ports.
JsonObject Inspect(const Context& ctx, const containers::Container& rec);

// network create, ls, inspect, rm, prune; port.
void AddNetworkCommands(CLI::App& app, Env& env);

}  // namespace hullbay::hullbayctl::networks
