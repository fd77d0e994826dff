// cni: the Container Network Interface from the runtime's side. It loads
// network configuration lists, finds plug-in executables, runs ADD, CHECK
// and DEL with the protocol's environment and standard input, and keeps each
// attachment's result (and the configuration it was made with) in a cache
// directory, where DEL finds it again after a crash or a reboot of the
// caller.
//
//   auto nets = HB_TRY(cni::LoadConfigDir("/etc/hullbay/cni/net.d"));
//   cni::Options opts;
//   opts.cache_dir = "/var/lib/hullbay/cni/cache";
//   cni::Runner runner(opts);
//   cni::RuntimeConf rt;
//   rt.container_id = id;
//   rt.netns_path = "/run/hullbay/netns/" + id;
//   rt.port_mappings = {{8080, 80, "tcp", "127.0.0.1"}};
//   cni::AttachResult res = HB_TRY(runner.Add(ctx, nets[0], rt));
//   ...
//   HB_CHECK(runner.Del(ctx, nets[0], rt));   // idempotent
//
// No command line and no RPC here: the daemon (an orchestrator's network
// plug-in) and hullbayctl both stand on it.
//
// Errors: a plug-in's error result becomes an Error whose text names the
// network, the plug-in type and the plug-in's msg and details:
//   `network "hb": plugin type="bridge" failed (add): failed to ...: details`
// and carries the decoded error result as a PluginError payload
// (faultset::As<cni::PluginError>). A missing plug-in names the plug-in and
// the directories searched (kind NotFound). Malformed input (a corrupt
// configuration list, a bad name, a CNI_ARGS value with ';' or '=') is
// InvalidArgument; the file's path leads the text of a file's error.
//
// Changes to the first draft of this interface: CachedAttachment is defined
// here (see below); Runner::DelCached deletes a cached attachment with the
// configuration and runtime arguments it was added with, for leftovers whose
// configuration file is gone; Runner::Forget drops a cache entry;
// Runner::PluginVersions and FindPlugin; PluginError, the payload of a
// plug-in's error result; Options::path_env; AttachResult keeps the result's
// JSON as the plug-in printed it (`json`), which is what the cache stores and
// what the next plug-in of a chain receives as prevResult.
//
// Thread-safety: the free functions are stateless. A Runner may be used from
// several threads at once; calls for the same attachment (network,
// container, interface) are serialised, others run in parallel.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::cni {

// The versions of the protocol this library speaks, oldest first.
const std::vector<std::string>& SupportedVersions();

// One published port: the "portMappings" capability argument.
struct PortMapping {
  int host_port = 0;
  int container_port = 0;
  std::string protocol = "tcp";  // "tcp" | "udp" (| "sctp")
  std::string host_ip;           // "" = every address of the host
};

// One network: a .conflist, or a single .conf wrapped as a list of one.
struct NetworkConfigList {
  std::string name;
  std::string cni_version;
  std::string source_path;  // the file it came from ("" when not loaded from one)
  bool disable_check = false;
  // The list's JSON as loaded (for a single .conf: a list made around it).
  std::string bytes;
  // The plug-ins' "type", in chain order.
  std::vector<std::string> plugin_types;
  // The union of the plug-ins' "capabilities" that are true.
  std::set<std::string> capabilities;
};

// A .conflist document ("name", "cniVersion", "plugins": [...]).
// `source_path` only goes into errors and into the result.
Result<NetworkConfigList> ParseConfigList(std::string_view json, std::string source_path);
// A single-plug-in .conf document, wrapped as a list of one.
Result<NetworkConfigList> ParseConfig(std::string_view json, std::string source_path);
// Every *.conflist, *.conf and *.json file of `dir`, sorted by file name;
// a .json file is a list when it has "plugins". A missing directory gives an
// empty list; a corrupt file fails the whole load with an error that names
// the file. Two files of the same network name: the first (by file name)
// defines the network, the later one is ignored.
Result<std::vector<NetworkConfigList>> LoadConfigDir(const std::string& dir);

// The arguments of one attachment.
struct RuntimeConf {
  std::string container_id;
  std::string netns_path;
  std::string ifname = "eth0";
  // CNI_ARGS, "K=V;..." in this order. Keys and values must not contain
  // ';' or '=' (nor NUL). "IgnoreUnknown=1" is put first unless given:
  // host-local refuses keys it does not know otherwise.
  std::vector<std::pair<std::string, std::string>> args;
  // The "portMappings" capability argument (passed only to plug-ins that
  // declare the capability).
  std::vector<PortMapping> port_mappings;
  // Any other capability argument, by name, as JSON text (e.g.
  // {"ipRanges", "[[{\"subnet\":\"10.1.2.0/24\"}]]"}).
  std::map<std::string, std::string> capability_args_json;
};

struct IPConfig {
  std::string address;  // CIDR, "10.88.0.5/16"
  std::string gateway;  // "" when none
  int interface = -1;   // index into AttachResult::interfaces, -1 when none
};

struct Interface {
  std::string name;
  std::string mac;
  std::string sandbox;  // the netns path for a container-side interface, else ""
};

struct Route {
  std::string dst;  // CIDR
  std::string gw;   // "" when none
};

struct DNS {
  std::vector<std::string> nameservers, search, options;
  std::string domain;
};

// A plug-in's success result, converted to one shape whatever its version.
struct AttachResult {
  std::string cni_version;
  std::vector<Interface> interfaces;
  std::vector<IPConfig> ips;
  std::vector<Route> routes;
  DNS dns;
  std::string json;  // the result as the plug-in printed it
};

// A result of versions 0.3.0, 0.3.1, 0.4.0 or 1.x. Its cniVersion must be
// present; for 0.3.x/0.4.0, "version" of each ip is accepted and ignored.
Result<AttachResult> ParseResult(std::string_view json);

// A plug-in's error result (code, msg, details), as a payload of the Error
// a failed call returns.
struct PluginError {
  int code = 0;
  std::string msg;
  std::string details;
  std::string network;
  std::string plugin_type;
  std::string command;  // "ADD", "CHECK", "DEL", "VERSION"
};

// An attachment the cache knows of: everything DEL needs, even when the
// network's configuration file is gone.
struct CachedAttachment {
  std::string network;
  std::string container_id;
  std::string ifname;
  std::string netns_path;
  // The configuration list the attachment was added with (bytes and the
  // parsed fields); `config.source_path` is the file it was loaded from then.
  NetworkConfigList config;
  // The runtime arguments of the ADD (container, netns, ifname, CNI_ARGS,
  // capability arguments).
  RuntimeConf runtime;
  // The result of the ADD; absent when the ADD did not finish (the cache
  // entry is written before the first plug-in runs).
  std::optional<AttachResult> result;
};

struct Options {
  // Where plug-in executables are looked for, in order; also CNI_PATH.
  std::vector<std::string> plugin_dirs = {"/usr/lib/cni", "/opt/cni/bin"};
  // Where each attachment's result and configuration are kept for DEL
  // (durable writes: temporary file, fsync, rename, fsync the directory).
  // Must not be empty: the Runner fails every call without it.
  std::string cache_dir;
  // The limit for each plug-in call; the context's deadline, when earlier,
  // applies as well.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // PATH given to the plug-ins (they run iptables, ip, dnsmasq).
  std::string path_env = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
};

class Runner {
 public:
  explicit Runner(Options opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs ADD through the chain; each plug-in gets the previous one's result
  // as "prevResult". The cache entry is written before the first plug-in
  // runs (without a result) and again with the result at the end, so a
  // caller that dies half-way leaves something Del finds. On failure the
  // chain is deleted again (DEL of every plug-in, in reverse, each tried
  // even when another fails, on a context without the caller's
  // cancellation) and the entry removed; when that DEL fails too, the entry
  // stays for a later Del (or Forget). An attachment of the same (network,
  // container, interface) still cached from an earlier ADD (a crash, a
  // reboot) is deleted first; when that fails, so does the Add.
  //
  // Version: the list runs with the highest version of its "cniVersion"
  // and "cniVersions" that this library speaks. Only when the list offers
  // a choice ("cniVersions", or a version newer than 1.0.0) are the
  // plug-ins asked (VERSION, remembered per executable for the Runner's
  // life) and the highest version all of them speak taken, within the
  // list's major version.
  Result<AttachResult> Add(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt);
  // Runs CHECK through the chain with the cached result as prevResult.
  // Nothing to do (success) when the list has disableCheck; NotImplemented
  // for a list older than 0.4.0; NotFound when nothing is cached.
  Result<void> Check(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt);
  // Runs DEL through the chain in reverse order, with the cached result as
  // prevResult. When a cache entry exists its configuration and runtime
  // arguments are used (what was added is what is removed); `net` and `rt`
  // otherwise. Success when there is nothing to delete; repeating it is
  // fine. The cache entry goes once every plug-in succeeded.
  // Run it before the namespace is removed: bridge reads the addresses
  // whose masquerading rules it removes from the interface inside; with
  // the namespace gone (after a reboot, when those rules are gone too) it
  // only releases the address.
  Result<void> Del(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt);
  // Del of an entry of ListCached, by what the cache holds alone.
  Result<void> DelCached(const Context& ctx, const CachedAttachment& att);
  // Drops an attachment's cache entry without running any plug-in: the way
  // out for an attachment whose DEL can never succeed (its plug-ins refuse
  // its configuration), after the caller gave up on it (`rm -f`).
  Result<void> Forget(const Context& ctx, const std::string& network, const std::string& container_id,
                      const std::string& ifname);
  // The cached result of an attachment; nullopt when none is cached (or its
  // ADD did not finish).
  Result<std::optional<AttachResult>> Cached(const std::string& network, const std::string& container_id,
                                             const std::string& ifname);
  // Every attachment in the cache, sorted by network, container, interface.
  // An unreadable entry is skipped and logged.
  Result<std::vector<CachedAttachment>> ListCached();
  // Runs VERSION of a plug-in: the versions it supports.
  Result<std::vector<std::string>> PluginVersions(const Context& ctx, const std::string& plugin_type);
  // The executable of a plug-in type, or NotFound naming the directories.
  Result<std::string> FindPlugin(const std::string& plugin_type) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hullbay::cni
