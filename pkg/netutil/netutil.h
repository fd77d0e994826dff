// netutil: what a container engine needs around a container's network that
// is not the plug-ins' business: IPv4 subnets (parsing, overlap, choosing a
// free one beside the host's routes), host ports (whether one is bound, a
// free one), and the container's /etc/hosts, /etc/resolv.conf and
// /etc/hostname as engines write them.
//
//   auto net = HB_TRY(netutil::ParseSubnet("10.90.0.0/16"));
//   bool busy = netutil::PortBound("127.0.0.1", 8080, "tcp");
//   std::string hosts = netutil::HostsFile({.hostname = "web", .address = "10.90.0.2"});
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::netutil {

// An IPv4 network: the address (host byte order) with the bits beyond the
// prefix cleared, and the prefix length.
struct Subnet {
  uint32_t base = 0;
  int prefix = 0;
  bool operator==(const Subnet&) const = default;

  // "10.90.0.0/16".
  std::string String() const;
  uint32_t Mask() const { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  bool Contains(uint32_t addr) const { return (addr & Mask()) == base; }
  bool Overlaps(const Subnet& o) const;
  // The first host address (.1 of a /24), the gateway engines give a bridge.
  uint32_t FirstHost() const { return base + 1; }
};

// A dotted IPv4 address, host byte order; InvalidArgument otherwise.
Result<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t addr);
// True for a literal IPv4 or IPv6 address.
bool IsIP(std::string_view text);
// True for an address of the loopback ranges (127.0.0.0/8, ::1).
bool IsLoopback(std::string_view text);

// "A.B.C.D/N" with N in 0..32. An address with host bits set is refused
// (a subnet names its network). InvalidArgument with the reason otherwise.
Result<Subnet> ParseSubnet(std::string_view text);

// The IPv4 destinations of the host's routing table (/proc/net/route),
// the default route left out.
std::vector<Subnet> HostRoutes();

// The first subnet of the prefix length `prefix` (16 or 24, say) from
// `first` onwards, in steps of its own size, up to `last`, that overlaps
// none of `taken`; NotFound when every one does.
Result<Subnet> FirstFreeSubnet(const Subnet& first, const Subnet& last, int prefix, const std::vector<Subnet>& taken);

// True when a socket of `protocol` ("tcp" or "udp") cannot be bound to
// host_ip:port because something holds it (EADDRINUSE); host_ip "" is
// every address. Any other failure (an address not on this host) reads as
// not bound.
bool PortBound(const std::string& host_ip, int port, const std::string& protocol);
// A port the kernel gives a socket of `protocol` bound to host_ip:0.
Result<int> FreePort(const std::string& host_ip, const std::string& protocol);

// What a container's /etc/hosts holds.
struct HostsEntries {
  std::string hostname;  // the container's host name
  std::string name;      // its name, when not the host name ("" for none)
  std::vector<std::string> addresses;  // its own addresses, without prefix
  std::string host_gateway;            // the host's address on its network ("" for none)
  std::vector<std::pair<std::string, std::string>> extra;  // --add-host NAME:IP, in order
};
// localhost lines, the extra entries, the container's own addresses with
// its names, and "host.containers.internal" for the host.
std::string HostsFile(const HostsEntries& e);

// What a container's /etc/resolv.conf holds: the host's resolver file
// (its text, `host`) with the loopback name servers left out, which a
// container in a namespace of its own cannot reach; `servers`, `search` and
// `options`, when not empty, replace the host's; `first_servers` and
// `first_search` go before the rest (a network's own name server).
struct ResolvConfInput {
  std::string host;
  std::vector<std::string> servers, search, options;
  std::vector<std::string> first_servers, first_search;
};
std::string ResolvConf(const ResolvConfInput& in);
// The host's resolver file: /etc/resolv.conf, or the upstream servers'
// file of a local stub resolver when /etc/resolv.conf names only loopback
// ones ("" when neither reads).
std::string HostResolvConf();

// Reads and checks one --add-host "NAME:IP" (the IP may be IPv6, so the
// first colon splits); InvalidArgument otherwise.
Result<std::pair<std::string, std::string>> ParseAddHost(std::string_view text);

// The arguments of one line of iptables-save ("-A CHAIN -s ... -j X"),
// split as the shell would (double quotes, backslash escapes).
std::vector<std::string> SplitRuleLine(std::string_view line);

// Removes from the nat and filter tables every rule whose comment holds
// `needle` (an attachment's unique ID, say), every rule of a "CNI-" chain
// whose source or destination is exactly one of `ips` (as A.B.C.D/32), and
// the "CNI-" chains only such rules jumped to once they are empty: what a
// plug-in that was killed, or whose DEL could not see the container's
// interface or result, leaves behind. The caller makes sure the addresses
// are no one else's meanwhile. The filter table is looked at only when
// `ips` is not empty. Runs iptables-save and iptables (-w)
// through `ctx`; the number of rules removed. `own_chains` are nat chains
// that belong to the attachment alone whatever rules are left: they are
// emptied and removed too, even when no rule jumps to them any more (a
// plug-in killed between making its chain and filling it leaves it so).
Result<int> RemoveRules(const Context& ctx, const std::string& needle, const std::vector<std::string>& ips,
                        const std::vector<std::string>& own_chains = {});

// The nat chain in which the bridge plug-in keeps the masquerading rules
// of one attachment: "CNI-" and the first 24 digits of the SHA-512 of the
// network's name followed by the container ID it was given.
std::string MasqueradeChain(std::string_view network, std::string_view container_id);

// Kills (SIGKILL) the processes whose environment holds `entry`
// ("CNI_CONTAINERID=<id>": plug-ins left running by a caller that was
// killed, and what they started), except those whose program is named in
// `spare` (servers a plug-in starts on purpose), and waits up to `limit`
// for them to end; how many there were.
int KillProcessesWithEnv(const std::string& entry, const std::vector<std::string>& spare,
                         std::chrono::milliseconds limit);

}  // namespace hullbay::netutil
