// The Runner: ADD, CHECK and DEL through a network's chain of plug-ins, and
// the cache of attachments.
//
// Cache: one file per attachment, "<network>-<container>-<ifname>.json"
// (each part %-escaped, '-' included, so that the name is unambiguous),
// written durably before the first plug-in of an ADD runs (without a
// result) and again with the final result. It holds the configuration
// list's bytes, the version chosen, and the runtime arguments, so a DEL
// needs nothing else. DEL removes it once every plug-in succeeded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/kmutex/kmutex.h"
#include "log/log.h"
#include "pkg/atomicfile/atomicfile.h"
#include "pkg/cni/cni.h"
#include "pkg/cni/internal.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"

namespace hullbay::cni {

using internal::Invalid;
using internal::Json;

namespace {

// Written into each record and compared by ReadEntry, which refuses a JSON file without it.
// Changing the text makes the records already on disk unreadable.
constexpr const char* kCacheKind = "hullbay.cni.attachment.v1";

// After a plug-in exits, how long its captured output is still read while a
// process it started (a daemonised dnsmasq) holds the pipe open.
constexpr std::chrono::milliseconds kOutputGrace{200};

// Each byte outside the kept set becomes '%' and two hex digits: "a-b" gives "a%2Db", and '/'
// gives "%2F", so a name cannot lead out of the cache directory. '%' itself is escaped too, so two
// different inputs never give the same output.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '@';
    if (keep) {
      out += c;
    } else {
      // Without the cast, a byte from 0x80 up would be negative where char is signed and would not
      // print as two digits.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Serves both as the name of the cache file and as the key of the lock. The only '-' left are the
// two separators: network "a-b" with container "c" gives "a%2Db-c-...", network "a" with container
// "b-c" gives "a-b%2Dc-...".
std::string Key(std::string_view network, std::string_view container_id, std::string_view ifname) {
  return Escape(network) + "-" + Escape(container_id) + "-" + Escape(ifname);
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Input of nothing but white space gives an empty string, which is how Add recognises a plug-in
// that printed nothing.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// An environment string ends at its first NUL, so a value that contains one would reach the
// plug-in cut short.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What one call runs with: the list (parsed), the version, the attachment.
struct Call {
  std::string network;
  // Starts as the list's own version; Prepare may replace it with a negotiated one, and DEL and
  // CHECK with the recorded one.
  std::string version;
  Json plugins;  // the list's "plugins"
  // paths[i] belongs to plugins[i]; the loops over the chain index both with the same number.
  std::vector<std::string> paths;  // executables, one per plug-in
  // A copy, so that DelLocked can put in another namespace path without touching the caller's
  // arguments.
  RuntimeConf rt;
  bool disable_check = false;
};

// Turns the code in a plug-in's error answer into the kind of the Error that Exec returns: 7 gives
// kInvalidArgument, 11 gives kUnavailable. An answer without a code arrives here as 0 and ends as
// kUnknown.
faultset::Kind KindOfCode(int code) {
  switch (code) {
    case 1:
      return faultset::Kind::kFailedPrecondition;
    case 2:
    case 4:
    case 6:
    case 7:
      return faultset::Kind::kInvalidArgument;
    case 3:
      return faultset::Kind::kNotFound;
    case 11:
    case 50:
    case 51:
      return faultset::Kind::kUnavailable;
    default:
      return faultset::Kind::kUnknown;
  }
}

// Gives the form used both in the cache record and in a plug-in's runtimeConfig, so a change here
// alters both. An empty protocol is written as "tcp", and an empty host IP is left out.
Json PortMappingsJson(const std::vector<PortMapping>& pms) {
  Json a = Json::array();
  for (const auto& pm : pms) {
    Json m = Json::object();
    m["hostPort"] = pm.host_port;
    m["containerPort"] = pm.container_port;
    m["protocol"] = pm.protocol.empty() ? "tcp" : pm.protocol;
    if (!pm.host_ip.empty()) m["hostIP"] = pm.host_ip;
    a.push_back(std::move(m));
  }
  return a;
}

// The reverse of PortMappingsJson. A missing port reads as 0 and a missing protocol as "tcp"; a
// field of the wrong type makes value() throw, which RuntimeFromJson catches.
Result<std::vector<PortMapping>> PortMappingsFromJson(const Json& a) {
  std::vector<PortMapping> out;
  if (!a.is_array()) return std::unexpected(Invalid("\"portMappings\" is not a list"));
  for (const auto& m : a) {
    if (!m.is_object()) return std::unexpected(Invalid("\"portMappings\" has a member that is not an object"));
    PortMapping pm;
    pm.host_port = m.value("hostPort", 0);
    pm.container_port = m.value("containerPort", 0);
    pm.protocol = m.value("protocol", std::string("tcp"));
    pm.host_ip = m.value("hostIP", std::string());
    out.push_back(std::move(pm));
  }
  return out;
}

// Runs before a key is built or a lock is taken. Add and Check need a namespace path; Del passes
// false for `need_netns`, so an attachment can be removed without one.
Result<void> ValidateRuntime(const RuntimeConf& rt, bool need_netns) {
  if (!internal::ValidName(rt.container_id)) {
    return std::unexpected(Invalid(fmt::format("invalid container ID {}", gofmt::QuoteCut(rt.container_id))));
  }
  if (!internal::ValidIfname(rt.ifname)) {
    return std::unexpected(Invalid(fmt::format("invalid interface name {}", gofmt::QuoteCut(rt.ifname))));
  }
  if (need_netns && rt.netns_path.empty()) return std::unexpected(Invalid("no network namespace path"));
  if (HasNul(rt.netns_path)) return std::unexpected(Invalid("network namespace path has a NUL byte"));
  // ArgsText joins the pairs as "k=v;k=v" with no escaping. A value such as "x;IP=y" would reach
  // the plug-in as a second argument, so both separators are refused in keys and in values.
  for (const auto& [k, v] : rt.args) {
    auto bad = [](std::string_view s) {
      return s.find(';') != std::string_view::npos || s.find('=') != std::string_view::npos || HasNul(s);
    };
    if (k.empty() || bad(k)) return std::unexpected(Invalid(fmt::format("invalid CNI_ARGS key {}", gofmt::QuoteCut(k))));
    if (bad(v)) {
      return std::unexpected(Invalid(fmt::format("invalid CNI_ARGS value {} of {} (no ';' or '=')", gofmt::QuoteCut(v), gofmt::QuoteCut(k))));
    }
  }
  for (const auto& pm : rt.port_mappings) {
    if (pm.host_port < 1 || pm.host_port > 65535 || pm.container_port < 1 || pm.container_port > 65535) {
      return std::unexpected(Invalid(fmt::format("invalid port mapping {}:{}", pm.host_port, pm.container_port)));
    }
    // Empty is allowed and becomes "tcp" in PortMappingsJson.
    if (!pm.protocol.empty() && pm.protocol != "tcp" && pm.protocol != "udp" && pm.protocol != "sctp") {
      return std::unexpected(Invalid(fmt::format("invalid port mapping protocol {}", gofmt::QuoteCut(pm.protocol))));
    }
    if (HasNul(pm.host_ip)) return std::unexpected(Invalid("port mapping host IP has a NUL byte"));
  }
  for (const auto& [k, v] : rt.capability_args_json) {
    // Both would fill the same runtimeConfig field, and Request would take the port mappings and
    // drop the other without a word.
    if (k == "portMappings" && !rt.port_mappings.empty()) {
      return std::unexpected(Invalid("\"portMappings\" given both as port mappings and as a capability argument"));
    }
    // Parsed only to check it; the text itself is kept, and Request parses it again when it builds
    // a plug-in's input.
    auto j = internal::ParseJson(v);
    if (!j) return std::unexpected(Wrapf(j.error(), "capability argument {}", gofmt::QuoteCut(k)));
  }
  return {};
}

// One pair ("K", "v") gives "IgnoreUnknown=1;K=v". A caller's own IgnoreUnknown is left as given,
// whatever its value, and no second one is added. No pairs give an empty string.
std::string ArgsText(const std::vector<std::pair<std::string, std::string>>& args) {
  if (args.empty()) return "";
  std::string out;
  bool ignore_unknown = std::any_of(args.begin(), args.end(), [](const auto& kv) { return kv.first == "IgnoreUnknown"; });
  // host-local (and other plug-ins) refuse arguments they do not know
  // unless told to ignore them.
  if (!ignore_unknown) out = "IgnoreUnknown=1";
  for (const auto& [k, v] : args) {
    if (!out.empty()) out += ';';
    out += k + "=" + v;
  }
  return out;
}

// The "runtime" part of a cache record. RuntimeFromJson reads the same field names, so the two
// have to change together.
Json RuntimeJson(const RuntimeConf& rt) {
  Json j = Json::object();
  j["containerId"] = rt.container_id;
  j["ifName"] = rt.ifname;
  j["netns"] = rt.netns_path;
  Json args = Json::array();
  // Stored as a list of two-element lists, since an object would lose the order of the arguments
  // and any repeated key.
  for (const auto& [k, v] : rt.args) args.push_back(Json::array({k, v}));
  j["cniArgs"] = std::move(args);
  j["portMappings"] = PortMappingsJson(rt.port_mappings);
  Json caps = Json::object();
  // The value is JSON text and is stored as a string, not as nested JSON, so it comes back exactly
  // as the caller gave it.
  for (const auto& [k, v] : rt.capability_args_json) caps[k] = v;
  j["capabilityArgs"] = std::move(caps);
  return j;
}

// Only the container ID and the interface name are required; the other fields fall back to empty.
// The JSON accessors throw on a missing or mistyped field, and the catch turns that into an
// ordinary error.
Result<RuntimeConf> RuntimeFromJson(const Json& j) {
  RuntimeConf rt;
  try {
    rt.container_id = j.at("containerId").get<std::string>();
    rt.ifname = j.at("ifName").get<std::string>();
    rt.netns_path = j.value("netns", std::string());
    for (const auto& kv : j.value("cniArgs", Json::array())) {
      rt.args.emplace_back(kv.at(0).get<std::string>(), kv.at(1).get<std::string>());
    }
    rt.port_mappings = HB_TRY(PortMappingsFromJson(j.value("portMappings", Json::array())));
    // Given a name of its own because items() only refers to the object; a temporary could be gone
    // before the loop reads it.
    const Json caps = j.value("capabilityArgs", Json::object());
    for (const auto& [k, v] : caps.items()) rt.capability_args_json[k] = v.get<std::string>();
  } catch (const std::exception& e) {
    return std::unexpected(Invalid(fmt::format("bad runtime arguments: {}", e.what())));
  }
  return rt;
}

}  // namespace

// State shared by all calls on one Runner. `opts` is read without a lock because it does not
// change; `locks` keeps Add, Check, Del and Forget on the same attachment from overlapping, while
// different attachments proceed in parallel.
struct Runner::Impl {
  Options opts;  // constant after construction
  kmutex::KeyMutex locks;  // one key per attachment
  std::mutex versions_mu;
  // The versions each plug-in executable reported, by path. Guarded by
  // versions_mu.
  std::map<std::string, std::vector<std::string>> versions;

  std::string CachePath(const std::string& key) const { return opts.cache_dir + "/" + key + ".json"; }
  std::string CniPath() const { return fmt::format("{}", fmt::join(opts.plugin_dirs, ":")); }

  // The type is checked before it is joined to a directory, since it comes from the configuration.
  // The directories are tried in order and the first match wins.
  Result<std::string> Find(const std::string& type) const {
    if (!internal::ValidPluginType(type)) return std::unexpected(Invalid(fmt::format("invalid plugin type {}", gofmt::QuoteCut(type))));
    for (const auto& dir : opts.plugin_dirs) {
      std::string p = dir + "/" + type;
      struct stat st;
      // stat follows symbolic links, so a link to an executable counts. A directory or a file that
      // cannot be executed does not hide a usable plug-in of the same name in a later directory.
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::unexpected(ErrNotFound().WithMessage(fmt::format("plugin type={} not found (searched {})", gofmt::Quote(type),
                                                                 fmt::join(opts.plugin_dirs, ", "))));
  }

  // `rt` is null for VERSION, which concerns an executable and not an attachment, so the variables
  // that describe one are left out.
  std::vector<std::string> Env(const char* command, const RuntimeConf* rt) const {
    std::vector<std::string> env = {std::string("CNI_COMMAND=") + command, "CNI_PATH=" + CniPath(), "PATH=" + opts.path_env};
    if (rt != nullptr) {
      env.push_back("CNI_CONTAINERID=" + rt->container_id);
      // Left out rather than set to an empty string when there is no path, which can happen on
      // DEL.
      if (!rt->netns_path.empty()) env.push_back("CNI_NETNS=" + rt->netns_path);
      env.push_back("CNI_IFNAME=" + rt->ifname);
      env.push_back("CNI_ARGS=" + ArgsText(rt->args));
    }
    return env;
  }

  // Runs one plug-in; its standard output on success. `what` leads every
  // error: `network "n": plugin type="bridge"`.
  Result<std::string> Exec(const Context& ctx, const std::string& what, const std::string& path, const char* command,
                           std::string stdin_data, std::vector<std::string> env) {
    // A time-out of zero or less means no limit per call; the caller's context still applies. The
    // limit covers one plug-in, so a chain of three may take up to three times as long.
    auto [cctx, cancel] = opts.timeout > std::chrono::nanoseconds::zero() ? ctx.WithTimeout(opts.timeout) : ctx.WithCancel();
    context::ScopedCancel scoped(cancel);
    process::Cmd cmd;
    cmd.path = path;
    cmd.args = {path};
    cmd.env = std::move(env);
    cmd.stdin_ = process::Stdio::Data(std::move(stdin_data));
    cmd.new_process_group = true;
    cmd.wait_delay = kOutputGrace;
    std::string op = Lower(command);
    auto out = process::Run(cctx, std::move(cmd));
    if (out) return std::move(out->stdout_data);
    // Tested before the exit status: a plug-in stopped by the time-out or by the caller would
    // otherwise be reported as one that failed by itself.
    if (Error cerr = cctx.Err()) {
      return std::unexpected(Wrapf(cerr, "{} ({}): no answer", what, op));
    }
    // No exit status to report, so the command failed in some other way, and the error is passed
    // on with the plug-in named.
    const process::ExitError* ee = faultset::As<process::ExitError>(out.error());
    if (ee == nullptr) return std::unexpected(Wrapf(out.error(), "{} ({})", what, op));
    // The first stream that holds a JSON object with "msg" supplies the error. Standard output
    // comes first, and standard error is tried for plug-ins that print their answer there.
    for (const std::string* said : {&ee->stdout_data, &ee->stderr_data}) {
      Json j = jsontext::ParseOrDiscard<Json>(*said);
      if (j.is_discarded() || !j.is_object() || !j.contains("msg")) continue;
      PluginError pe;
      pe.code = j.value("code", 0);
      // A message that is not a string is kept as its JSON text rather than lost.
      pe.msg = j["msg"].is_string() ? j["msg"].get<std::string>() : jsontext::Dump(j["msg"]);
      if (auto d = j.find("details"); d != j.end() && d->is_string()) pe.details = d->get<std::string>();
      pe.command = command;
      std::string msg = pe.msg;
      // Skipped when the details only repeat the message, so that the text does not say the same
      // thing twice.
      if (!pe.details.empty() && pe.details != pe.msg) msg += ": " + pe.details;
      std::string text = fmt::format("{} failed ({}): {}", what, op, msg);
      return std::unexpected(Error::WithPayload(std::move(text), std::move(pe), KindOfCode(pe.code)));
    }
    // No structured answer was found, so the error carries the exit status and what the plug-in
    // printed: standard error, or standard output if that is empty.
    std::string said = Trim(ee->stderr_data.empty() ? ee->stdout_data : ee->stderr_data);
    // Keeps a long dump out of the error text: 600 bytes become the first 512 and "...".
    if (said.size() > 512) said = said.substr(0, 512) + "...";
    std::string text = fmt::format("{} failed ({}): {}", what, op, ee->status.String());
    if (!said.empty()) text += ": " + said;
    PluginError pe;
    pe.msg = said;
    pe.command = command;
    return std::unexpected(Error::WithPayload(std::move(text), std::move(pe)));
  }

  // Asks an executable once and remembers its answer by path for the life of the Runner. Failures
  // are not remembered, so the next call asks again.
  Result<std::vector<std::string>> Versions(const Context& ctx, const std::string& type, const std::string& path) {
    {
      // Released before the plug-in is run, so that a slow one does not hold up look-ups of the
      // others. Two callers may then ask the same executable at once; each stores its own answer,
      // and the later one stays.
      std::lock_guard l(versions_mu);
      if (auto it = versions.find(path); it != versions.end()) return it->second;
    }
    std::string what = fmt::format("plugin type={}", gofmt::Quote(type));
    Json in = Json::object();
    in["cniVersion"] = "1.0.0";
    std::string out = HB_TRY(Exec(ctx, what, path, "VERSION", jsontext::Dump(in), Env("VERSION", nullptr)));
    Json j = jsontext::ParseOrDiscard<Json>(out);
    std::vector<std::string> vs;
    if (j.is_object() && j.contains("supportedVersions") && j["supportedVersions"].is_array()) {
      for (const auto& v : j["supportedVersions"]) {
        // Members that are not strings are passed over; a list left empty is still a valid answer,
        // and in Prepare it rules out every version.
        if (v.is_string()) vs.push_back(v.get<std::string>());
      }
    } else {
      return std::unexpected(Errorf("{} (version): no list of supported versions in {}", what, gofmt::QuoteCut(out)));
    }
    std::lock_guard l(versions_mu);
    versions[path] = vs;
    return vs;
  }

  // The list parsed, its plug-ins found (and their ipam plug-ins), and the
  // version to run it with.
  Result<Call> Prepare(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt, bool negotiate) {
    std::string what = fmt::format("network {}", gofmt::Quote(net.name));
    auto fail = [&](Error e) { return std::unexpected(Wrap(std::move(e), what)); };
    // The bytes are parsed twice: ParseConfigList gives the name, the version and the flag, while
    // the raw document keeps each plug-in's own fields, which Request hands on.
    auto parsed = ParseConfigList(net.bytes, net.source_path);
    if (!parsed) return fail(parsed.error());
    auto doc = internal::ParseJson(net.bytes);
    if (!doc) return fail(doc.error());
    Call c;
    c.network = parsed->name;
    c.version = parsed->cni_version;
    c.disable_check = parsed->disable_check;
    c.plugins = (*doc)["plugins"];
    c.rt = rt;
    // Every executable is looked up before any is run, so a missing plug-in late in the chain
    // fails an ADD before the first one has made anything.
    for (const auto& p : c.plugins) {
      const std::string& type = p["type"].get_ref<const std::string&>();
      auto path = Find(type);
      if (!path) return fail(path.error());
      c.paths.push_back(*path);
      if (auto ipam = p.find("ipam"); ipam != p.end() && ipam->contains("type")) {
        const std::string& itype = (*ipam)["type"].get_ref<const std::string&>();
        // Only its presence is checked; the path is dropped, because this code never runs the ipam
        // plug-in itself.
        if (auto ip = Find(itype); !ip) {
          return fail(Wrapf(ip.error(), "ipam of plugin type={}", gofmt::Quote(type)));
        }
      }
    }
    // A choice of versions exists only when the list offers several, or a
    // newer minor version than the plug-ins may know (a 1.1.0 list runs as
    // 1.0.0 with plug-ins that speak up to 1.0.0: minor versions are
    // compatible). Otherwise no plug-in is asked, which saves a process
    // per plug-in on every call.
    bool choice = doc->contains("cniVersions") || internal::CompareVersions(c.version, "1.0.0") > 0;
    // Del and Check pass false for `negotiate` when they work from a record, because the version
    // chosen at ADD is stored there.
    if (negotiate && choice) {
      std::vector<std::string> offered;
      if (auto v = doc->find("cniVersion"); v != doc->end()) offered.push_back(v->get<std::string>());
      for (const auto& v : doc->value("cniVersions", Json::array())) offered.push_back(v.get<std::string>());
      std::vector<std::string> common;
      for (const auto& v : SupportedVersions()) {
        bool in_list = std::any_of(offered.begin(), offered.end(), [&](const std::string& o) {
          // A supported version qualifies if the list offers it, or if it is lower than an offered
          // one with the same major number: an offered 1.1.0 admits 1.0.0 but not 0.4.0.
          return o == v || (o.substr(0, o.find('.')) == v.substr(0, v.find('.')) && internal::CompareVersions(v, o) < 0);
        });
        if (in_list) common.push_back(v);
      }
      for (size_t i = 0; i < c.paths.size(); ++i) {
        auto vs = Versions(ctx, c.plugins[i]["type"].get<std::string>(), c.paths[i]);
        if (!vs) return fail(vs.error());
        // Each plug-in strikes out what it does not speak. If 1.0.0 and 1.1.0 are in `common` and
        // one plug-in answers only 0.4.0 and 1.0.0, then 1.0.0 alone remains.
        std::erase_if(common, [&](const std::string& v) { return std::find(vs->begin(), vs->end(), v) == vs->end(); });
      }
      if (common.empty()) {
        return fail(Errorf("no version of the protocol that the list and all its plug-ins speak (the list offers {})",
                           fmt::join(offered, ", ")));
      }
      // The highest version left, ordered by CompareVersions and not as text. `common` cannot be
      // empty here, so the iterator may be dereferenced.
      c.version = *std::max_element(common.begin(), common.end(),
                                    [](const auto& a, const auto& b) { return internal::CompareVersions(a, b) < 0; });
    }
    return c;
  }

  // Builds a plug-in's standard input from its entry in the list. `prev` is the result it is to
  // see, or null for none. The entry is copied first, because `c` serves for the whole chain.
  std::string Request(const Call& c, size_t i, const Json* prev) const {
    Json conf = c.plugins[i];
    // Every plug-in gets the version and the name of the whole list, over anything its own entry
    // says.
    conf["cniVersion"] = c.version;
    conf["name"] = c.network;
    Json rc = Json::object();
    // "capabilities" is the plug-in's wish list and "runtimeConfig" the answer. With
    // {"portMappings": true, "bandwidth": false} and one mapping given, the plug-in receives
    // runtimeConfig.portMappings, nothing for bandwidth, and no "capabilities" field.
    if (auto caps = conf.find("capabilities"); caps != conf.end()) {
      for (const auto& [cap, on] : caps->items()) {
        if (!on.is_boolean() || !on.get<bool>()) continue;
        if (cap == "portMappings" && !c.rt.port_mappings.empty()) {
          rc[cap] = PortMappingsJson(c.rt.port_mappings);
        } else if (auto it = c.rt.capability_args_json.find(cap); it != c.rt.capability_args_json.end()) {
          rc[cap] = jsontext::Parse<Json>(it->second);  // checked by ValidateRuntime
        }
      }
      conf.erase("capabilities");
    }
    // Dropped from the list's entry first, so that the field, when present, holds only what was
    // given for this attachment.
    conf.erase("runtimeConfig");
    if (!rc.empty()) conf["runtimeConfig"] = std::move(rc);
    // A prevResult written in the list itself is dropped too, so the first plug-in of an ADD sees
    // none.
    conf.erase("prevResult");
    if (prev != nullptr) conf["prevResult"] = *prev;
    return jsontext::Dump(conf);
  }

  std::string What(const Call& c, size_t i) const {
    return fmt::format("network {}: plugin type={}", gofmt::Quote(c.network), gofmt::Quote(c.plugins[i]["type"].get<std::string>()));
  }

  // DEL through the chain in reverse; stops at the first failure, or with
  // `best_effort` goes on and returns the failures joined.
  Result<void> DelChain(const Context& ctx, const Call& c, const std::string& prev_json, bool best_effort = false) {
    std::optional<Json> prev;
    // prevResult on DEL came with 0.4.0.
    if (!prev_json.empty() && internal::CompareVersions(c.version, "0.4.0") >= 0) {
      // A result that does not parse is left out rather than ending the DEL, so the plug-ins still
      // get their chance to clean up.
      prev = jsontext::ParseOrDiscard<Json>(prev_json);
      if (prev->is_discarded()) prev.reset();
    }
    std::vector<Error> errs;
    // The test comes before the decrement because size_t cannot go below zero: three plug-ins give
    // n = 2, 1, 0, and an empty chain gives no round. Each plug-in is shown the same final result.
    for (size_t n = c.plugins.size(); n-- > 0;) {
      auto out = Exec(ctx, What(c, n), c.paths[n], "DEL", Request(c, n, prev ? &*prev : nullptr), Env("DEL", &c.rt));
      if (!out) {
        if (!best_effort) return std::unexpected(out.error());
        errs.push_back(out.error());
      }
    }
    if (!errs.empty()) return std::unexpected(faultset::Join(std::move(errs)));
    return {};
  }

  // Add calls this twice under the same key, first with a null `res` and then with the final
  // result, so the second record replaces the first.
  Result<void> WriteEntry(const std::string& key, const Call& c, const NetworkConfigList& net, const AttachResult* res) {
    // The record may hold arguments and configuration meant for the owner alone, hence 0700 here
    // and 0600 on the file.
    HB_CHECK(sys::MkdirAll(opts.cache_dir, 0700));
    Json j = Json::object();
    j["kind"] = kCacheKind;
    j["networkName"] = c.network;
    j["cniVersion"] = c.version;
    j["runtime"] = RuntimeJson(c.rt);
    // Stored as a string and not as nested JSON, so that a later DEL parses the very bytes the ADD
    // was given.
    j["config"] = net.bytes;
    j["sourcePath"] = net.source_path;
    // A record without this field stands for an ADD that has not finished. DEL still works from
    // it, CHECK refuses it, and Cached returns nothing.
    if (res != nullptr) j["result"] = res->json;
    std::string path = CachePath(key);
    auto f = atomicfile::New(path, 0600);
    if (!f) return std::unexpected(Wrapf(f.error(), "failed to write cni cache {}", gofmt::Quote(path)));
    if (auto w = (*f)->WriteAll(jsontext::Dump(j, 2)); !w) {
      (void)(*f)->Cancel();
      return std::unexpected(Wrapf(w.error(), "failed to write cni cache {}", gofmt::Quote(path)));
    }
    // A failed close counts as a failed write: Add must not start the chain unless the record is
    // in place.
    if (auto cl = (*f)->Close(); !cl) return std::unexpected(Wrapf(cl.error(), "failed to write cni cache {}", gofmt::Quote(path)));
    return {};
  }

  // A file that is already gone counts as removed, so deleting or forgetting twice succeeds.
  Result<void> RemoveEntry(const std::string& key) {
    std::string path = CachePath(key);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::PathError("remove", path, errno));
    return {};
  }

  // The entry at `path`; nullopt when there is none. `version` receives the
  // version the attachment was added with.
  Result<std::optional<CachedAttachment>> ReadEntry(const std::string& path, std::string* version) {
    auto data = sys::ReadFile(path);
    if (!data) {
      // No file is a normal answer and not an error; the callers tell "never added" from "cannot
      // be read" by it.
      if (IsErrno(data.error(), ENOENT)) return std::optional<CachedAttachment>();
      return std::unexpected(data.error());
    }
    auto fail = [&](Error e) { return std::unexpected(Wrapf(std::move(e), "cni cache {}", gofmt::Quote(path))); };
    auto doc = internal::ParseJson(*data);
    if (!doc) return fail(doc.error());
    if (!doc->is_object() || doc->value("kind", std::string()) != kCacheKind) return fail(Invalid("not an attachment record"));
    CachedAttachment att;
    // at() and get() throw on missing or mistyped fields. A damaged record therefore comes back as
    // an error that names the file, and no exception leaves this method.
    try {
      std::string config = doc->at("config").get<std::string>();
      std::string source = doc->value("sourcePath", std::string());
      auto net = ParseConfigList(config, source);
      if (!net) return fail(net.error());
      att.config = std::move(*net);
      auto rt = RuntimeFromJson(doc->at("runtime"));
      if (!rt) return fail(rt.error());
      att.runtime = std::move(*rt);
      att.network = doc->at("networkName").get<std::string>();
      // Without a recorded version, the list's own is used.
      if (version != nullptr) *version = doc->value("cniVersion", att.config.cni_version);
      if (auto r = doc->find("result"); r != doc->end() && r->is_string()) {
        auto res = ParseResult(r->get<std::string>());
        if (!res) return fail(res.error());
        att.result = std::move(*res);
      }
    } catch (const std::exception& e) {
      return fail(Invalid(fmt::format("bad attachment record: {}", e.what())));
    }
    // Copied out of the runtime arguments, so these fields cannot disagree with them.
    att.container_id = att.runtime.container_id;
    att.ifname = att.runtime.ifname;
    att.netns_path = att.runtime.netns_path;
    return std::optional<CachedAttachment>(std::move(att));
  }

  // With an empty directory, CachePath would give a path in the root directory, so each public
  // method that touches the cache calls this first.
  Result<void> CheckCacheDir() const {
    if (opts.cache_dir.empty()) return std::unexpected(Invalid("cni: no cache directory configured"));
    return {};
  }

  // Del with the lock held.
  Result<void> DelLocked(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt, const std::string& key) {
    std::string version;
    auto entry = ReadEntry(CachePath(key), &version);
    if (!entry) {
      // A record we cannot read cannot guide the DEL; the caller's
      // configuration still can.
      log::G(ctx).WithError(entry.error()).Warn("cni: ignoring unreadable attachment record");
    }
    Call c;
    std::string prev;
    if (entry && entry->has_value()) {
      CachedAttachment& att = **entry;
      c = HB_TRY(Prepare(ctx, att.config, att.runtime, false));
      // Replaces the list's version with the one the attachment was made with, so that DEL speaks
      // the same version as its ADD.
      if (!version.empty()) c.version = version;
      // The caller's path wins if there is one, since the namespace may have moved; an empty one
      // leaves the recorded path in force.
      if (!rt.netns_path.empty()) c.rt.netns_path = rt.netns_path;
      if (att.result) prev = att.result->json;
    } else {
      // No usable record: the DEL still runs, with the caller's list, a freshly negotiated version
      // and no prevResult.
      c = HB_TRY(Prepare(ctx, net, rt, true));
    }
    // Returns on failure before the record is removed, so the DEL can be tried again with the same
    // data.
    HB_CHECK(DelChain(ctx, c, prev));
    return RemoveEntry(key);
  }
};

Runner::Runner(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
// Defined here because the unique_ptr can only destroy Impl where the type is complete.
Runner::~Runner() = default;
// The reference is valid only as long as the Runner.
const Options& Runner::options() const { return impl_->opts; }

Result<std::string> Runner::FindPlugin(const std::string& plugin_type) const { return impl_->Find(plugin_type); }

Result<std::vector<std::string>> Runner::PluginVersions(const Context& ctx, const std::string& plugin_type) {
  std::string path = HB_TRY(impl_->Find(plugin_type));
  return impl_->Versions(ctx, plugin_type, path);
}

namespace {
// Holds one attachment's key of the keyed mutex.
class KeyLock {
 public:
  // Takes no lock yet: waiting can fail, and a constructor could not return the error. The mutex
  // is held by reference and must outlive this object.
  KeyLock(kmutex::KeyMutex& m, std::string key) : m_(m), key_(std::move(key)) {}
  Result<void> Lock(const Context& ctx) {
    HB_CHECK(m_.Lock(ctx, key_));
    // Set only after success, so that the destructor never unlocks a key that was not obtained.
    held_ = true;
    return {};
  }
  ~KeyLock() {
    if (held_) m_.Unlock(key_);
  }
  // A copy would unlock the same key a second time.
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  kmutex::KeyMutex& m_;
  std::string key_;
  bool held_ = false;
};
}  // namespace

// Clears any earlier attachment, records the new one, runs the chain with each plug-in seeing the
// result so far, and records the final result. Any failure after the first record leads to the
// undo at the end, all under one hold of the key's lock.
Result<AttachResult> Runner::Add(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt) {
  HB_CHECK(impl_->CheckCacheDir());
  if (auto v = ValidateRuntime(rt, true); !v) return std::unexpected(Wrapf(v.error(), "network {}", gofmt::Quote(net.name)));
  std::string key = Key(net.name, rt.container_id, rt.ifname);
  KeyLock lock(impl_->locks, key);
  HB_CHECK(lock.Lock(ctx));
  // An attachment of the same name left by an earlier ADD (a crash, a
  // reboot) is deleted first: an ADD must follow a DEL.
  if (auto old = impl_->ReadEntry(impl_->CachePath(key), nullptr); !old || old->has_value()) {
    // Reached also for a record that exists but cannot be read; DelLocked then falls back to the
    // caller's list.
    log::G(ctx).WithField("network", net.name).WithField("container", rt.container_id).Info("cni: deleting an earlier attachment before adding");
    // A failure here ends the ADD with the old record still in place, so nothing new is built on
    // top of a half-removed attachment.
    if (auto d = impl_->DelLocked(ctx, net, rt, key); !d) {
      return std::unexpected(Wrap(d.error(), "failed to delete the earlier attachment"));
    }
  }
  Call c = HB_TRY(impl_->Prepare(ctx, net, rt, true));
  // Recorded before anything is made: a caller that dies from here on
  // leaves a record that DEL finds.
  HB_CHECK(impl_->WriteEntry(key, c, net, nullptr));
  std::optional<Json> prev;
  std::string prev_json;
  // Failures in the loop are stored and not returned, because the undo below has to run first.
  Error failure;
  for (size_t i = 0; i < c.plugins.size(); ++i) {
    auto out = impl_->Exec(ctx, impl_->What(c, i), c.paths[i], "ADD", impl_->Request(c, i, prev ? &*prev : nullptr),
                           impl_->Env("ADD", &c.rt));
    if (!out) {
      failure = out.error();
      break;
    }
    // A plug-in that prints nothing changed nothing.
    if (Trim(*out).empty() && prev) continue;
    // Empty output gets this far only when there is no earlier result, and it then fails to parse:
    // the first plug-in has to print a result.
    auto res = ParseResult(*out);
    if (!res) {
      failure = Wrapf(res.error(), "{} (add)", impl_->What(c, i));
      break;
    }
    // Changed only by a result that parsed, so an undo passes on the last good one and not the
    // output of the plug-in that failed.
    prev_json = res->json;
    prev = jsontext::Parse<Json>(prev_json);
  }
  if (!failure) {
    AttachResult res;
    if (prev) {
      res = HB_TRY(ParseResult(prev_json));
    } else {
      // Reached only by a chain without plug-ins, since a first plug-in either gives a result or
      // sets `failure`. The doubled braces are fmt's escapes: version 1.0.0 gives
      // {"cniVersion":"1.0.0"}.
      res.cni_version = c.version;
      res.json = fmt::format("{{\"cniVersion\":{}}}", gofmt::Quote(c.version));
    }
    // An attachment whose result cannot be recorded counts as failed and is undone, since a later
    // CHECK would not find its result.
    if (auto w = impl_->WriteEntry(key, c, net, &res); w) return res;
    else failure = w.error();
  }
  // Undo what the chain made, even when the caller gave up: the DEL runs
  // on a context without the caller's cancellation, each plug-in under
  // the time-out.
  // Without a per-call time-out, the undo still has one of its own.
  Context undo = ctx.WithoutCancel();
  // Set only when the limit of two minutes below applies; that limit covers the whole undo, not
  // each plug-in.
  context::CancelFunc undo_cancel;
  if (impl_->opts.timeout <= std::chrono::nanoseconds::zero()) {
    std::tie(undo, undo_cancel) = undo.WithTimeout(std::chrono::minutes(2));
  }
  context::ScopedCancel undo_scope(undo_cancel);
  // The whole chain gets a DEL, including plug-ins the ADD did not reach. With `best_effort` one
  // failure does not stop the rest, and the record is removed only if all of them succeeded.
  if (auto d = impl_->DelChain(undo, c, prev_json, true); d) {
    (void)impl_->RemoveEntry(key);
  } else {
    log::G(ctx).WithError(d.error()).Warn("cni: failed to undo a failed ADD; the attachment stays cached for a later DEL");
    // The record is still there, so the next Del, or the next Add of the same attachment, runs the
    // DEL again.
    return std::unexpected(faultset::CollapsedError(failure, {d.error()}));
  }
  return std::unexpected(failure);
}

// `rt` is validated and supplies the key; the plug-ins run with the recorded list and arguments,
// so CHECK tests the attachment as it was made.
Result<void> Runner::Check(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt) {
  HB_CHECK(impl_->CheckCacheDir());
  if (auto v = ValidateRuntime(rt, true); !v) return std::unexpected(Wrapf(v.error(), "network {}", gofmt::Quote(net.name)));
  // Returns before the lock and the cache are touched, so success here does not show that the
  // attachment exists. The recorded list has its own flag, tested further down.
  if (net.disable_check) return {};
  std::string key = Key(net.name, rt.container_id, rt.ifname);
  KeyLock lock(impl_->locks, key);
  HB_CHECK(lock.Lock(ctx));
  std::string version;
  auto entry = HB_TRY(impl_->ReadEntry(impl_->CachePath(key), &version));
  // A record without a result comes from an ADD that did not finish, and counts as no attachment.
  if (!entry || !entry->result) {
    return std::unexpected(ErrNotFound().WithMessage(
        fmt::format("network {}: no attachment of container {} ({}) to check", gofmt::Quote(net.name), gofmt::Quote(rt.container_id), rt.ifname)));
  }
  Call c = HB_TRY(impl_->Prepare(ctx, entry->config, entry->runtime, false));
  if (!version.empty()) c.version = version;
  if (c.disable_check) return {};
  if (internal::CompareVersions(c.version, "0.4.0") < 0) {
    return std::unexpected(ErrNotImplemented().WithMessage(
        fmt::format("network {}: CHECK needs version 0.4.0 or later, the list is {}", gofmt::Quote(net.name), c.version)));
  }
  // Every plug-in is shown the final result of the whole chain, unlike ADD, where each one sees
  // only what came before it.
  Json prev = jsontext::Parse<Json>(entry->result->json);
  for (size_t i = 0; i < c.plugins.size(); ++i) {
    auto out = impl_->Exec(ctx, impl_->What(c, i), c.paths[i], "CHECK", impl_->Request(c, i, &prev), impl_->Env("CHECK", &c.rt));
    if (!out) return std::unexpected(out.error());
  }
  return {};
}

// Succeeds without a record too, provided the plug-ins do: the chain then runs from the caller's
// list.
Result<void> Runner::Del(const Context& ctx, const NetworkConfigList& net, const RuntimeConf& rt) {
  HB_CHECK(impl_->CheckCacheDir());
  if (auto v = ValidateRuntime(rt, false); !v) return std::unexpected(Wrapf(v.error(), "network {}", gofmt::Quote(net.name)));
  std::string key = Key(net.name, rt.container_id, rt.ifname);
  KeyLock lock(impl_->locks, key);
  HB_CHECK(lock.Lock(ctx));
  return impl_->DelLocked(ctx, net, rt, key);
}

// Goes through the full Del, which reads the record again under the lock, so an `att` from an
// older ListCached does not override what is on disk now.
Result<void> Runner::DelCached(const Context& ctx, const CachedAttachment& att) {
  return Del(ctx, att.config, att.runtime);
}

// Drops the record without running any plug-in, so whatever the plug-ins made stays, and a later
// DEL has only the caller's list to go by. Forgetting an unknown attachment succeeds.
Result<void> Runner::Forget(const Context& ctx, const std::string& network, const std::string& container_id,
                            const std::string& ifname) {
  HB_CHECK(impl_->CheckCacheDir());
  if (!internal::ValidName(network) || !internal::ValidName(container_id) || !internal::ValidIfname(ifname)) {
    return std::unexpected(Invalid(fmt::format("invalid attachment {}/{}/{}", gofmt::QuoteCut(network), gofmt::QuoteCut(container_id),
                                               gofmt::QuoteCut(ifname))));
  }
  std::string key = Key(network, container_id, ifname);
  KeyLock lock(impl_->locks, key);
  HB_CHECK(lock.Lock(ctx));
  return impl_->RemoveEntry(key);
}

Result<std::optional<AttachResult>> Runner::Cached(const std::string& network, const std::string& container_id,
                                                   const std::string& ifname) {
  HB_CHECK(impl_->CheckCacheDir());
  if (!internal::ValidName(network) || !internal::ValidName(container_id) || !internal::ValidIfname(ifname)) {
    return std::unexpected(Invalid(fmt::format("invalid attachment {}/{}/{}", gofmt::QuoteCut(network), gofmt::QuoteCut(container_id),
                                               gofmt::QuoteCut(ifname))));
  }
  // Read without the key's lock, so the answer is a snapshot: while an ADD is under way the record
  // has no result yet, and nullopt comes back.
  auto entry = HB_TRY(impl_->ReadEntry(impl_->CachePath(Key(network, container_id, ifname)), nullptr));
  if (!entry) return std::optional<AttachResult>();
  return std::move(entry->result);
}

Result<std::vector<CachedAttachment>> Runner::ListCached() {
  HB_CHECK(impl_->CheckCacheDir());
  std::vector<CachedAttachment> out;
  DIR* d = ::opendir(impl_->opts.cache_dir.c_str());
  if (d == nullptr) {
    // The directory is made by the first ADD, so its absence means no attachments.
    if (errno == ENOENT) return out;
    return std::unexpected(Error::PathError("open", impl_->opts.cache_dir, errno));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Takes names of at least one character before ".json". Names with a leading dot are passed
    // over, "." and ".." among them.
    if (n.empty() || n[0] == '.' || n.size() <= 5 || n.substr(n.size() - 5) != ".json") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    auto entry = impl_->ReadEntry(impl_->opts.cache_dir + "/" + n, nullptr);
    // One damaged record is logged and passed over, so it does not hide the others from the
    // caller.
    if (!entry) {
      log::L().WithError(entry.error()).Warn("cni: skipping an unreadable attachment record");
      continue;
    }
    // Empty when a DEL removed the file after the directory was read.
    if (*entry) out.push_back(std::move(**entry));
  }
  // readdir gives no particular order; sorting makes the list the same from call to call.
  std::sort(out.begin(), out.end(), [](const CachedAttachment& a, const CachedAttachment& b) {
    return std::tie(a.network, a.container_id, a.ifname) < std::tie(b.network, b.container_id, b.ifname);
  });
  return out;
}

}  // namespace hullbay::cni
