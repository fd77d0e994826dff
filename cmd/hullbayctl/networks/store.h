// What the files of networks/ share: the network store (configuration
// lists in the settings' directory, the default one written on first use),
// the lock that orders changes to networks and ports, the names of a
// container's files, and the containers that use networks.
//
// Thread-safety: plain functions, called on the main thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/hullbayctl/networks/networks.h"
#include "pkg/cni/cni.h"
#include "pkg/netutil/netutil.h"

namespace hullbay::hullbayctl::networks {

// The search domain of networks with name resolution.
inline constexpr char kDNSDomain[] = "dns.hullbay";

// An exclusive lock on <state dir>/lock (flock), released when it goes.
// Taken around every change to networks, around the check of a new
// container's ports until its record exists, and around the plug-ins' ADD
// and DEL (an address a DEL frees is no one else's until the lock goes).
// Taken again while held (rm -f of a network's containers), it is the
// same lock.
struct Plan::Lock {
  int fd = -1;  // -1 for a nested hold
  ~Lock();
};
Result<std::unique_ptr<Plan::Lock>> TakeLock(const Settings& s);

// One network of the store.
struct Network {
  cni::NetworkConfigList conf;
  std::string bridge;           // "" when the list has no bridge plug-in
  std::string subnet, gateway;  // the first range's; "" when none
  bool internal = false;        // no masquerading, no default route
  bool dns = false;             // has the dnsname plug-in
  bool ours() const { return !bridge.empty(); }
};
Network Describe(cni::NetworkConfigList conf);

// Every network of the configuration directory.
Result<std::vector<Network>> LoadNetworks(const Settings& s);
// The network `name`; the default network's list is written first when it
// is missing (call with the lock held). NotFound "network NAME not found".
Result<Network> FindNetwork(const Settings& s, const std::string& name, bool make_default);

// A network name: letters, digits, '_', '.', '-', starting with a letter
// or digit, at most 64 characters, not "..".
Result<void> ValidateName(const std::string& name);

struct CreateRequest {
  std::string name;
  std::string subnet, gateway, bridge;  // "" = chosen
  bool internal = false;
  bool dns = true;
};
// Writes the network's configuration list (call with the lock held): the
// subnet and bridge checked against the other networks', the host's routes
// and podman's defaults, or chosen free.
Result<Network> CreateNetwork(const Settings& s, CreateRequest req);
// The configuration list a request gives (its fields all resolved).
std::string ConfigListJSON(const Settings& s, const CreateRequest& req);

// A container of this host as the networks see it.
struct UserContainer {
  std::string ns, id;
  std::string name;  // its name (ContainerName)
  std::vector<std::string> networks;
  std::vector<Port> ports;
};
// Every container of every namespace that names networks of ours.
Result<std::vector<UserContainer>> ContainersOnNetworks(const Context& ctx, client::Client& c);
// The CNI container ID of a container (a digest of namespace and ID, so
// that containers of different namespaces never share one).
std::string AttachmentID(const std::string& ns, const std::string& id);
std::string NetnsPath(const Settings& s, const std::string& attachment_id);
std::string EtcDir(const Settings& s, const std::string& attachment_id);

std::vector<std::string> SplitList(const std::string& text, char sep = ',');

cni::Options RunnerOptions(const Settings& s);

// An InvalidArgument error (bad input: exit 125 with this one line).
Error InvalidArg(std::string text);

}  // namespace hullbay::hullbayctl::networks
