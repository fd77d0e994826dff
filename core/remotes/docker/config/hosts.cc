/*
 * Turns a registry name into the list of endpoints to try, each with its own client, TLS settings,
 * authorizer and capabilities. ConfigureHosts returns a function that runs the whole path on a
 * call: find the directory, load hosts.toml or loose certificates into HostConfig entries, fill in
 * a last entry that names no host, then build one RegistryHost per entry in the same order. The
 * last entry stands for the registry itself, so the loaders must put it at the back. Files are
 * read again on each call, while the authorizers live in a cache shared by the calls and guarded
 * by a mutex.
 */
#include "core/remotes/docker/config/hosts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "internal/tomlext/tomlext.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::remotes::docker::config {
namespace {

// Go's %v of a decoded TOML value.
std::string VerbV(const toml::node& n) {
  // Nested values recurse: the array ["a", 1] gives "[a 1]" and the table {k = true} gives
  // "map[k:true]".
  switch (n.type()) {
    case toml::node_type::string: return std::string(n.as_string()->get());
    case toml::node_type::integer: return std::to_string(n.as_integer()->get());
    case toml::node_type::floating_point: return gofmt::FormatFloat(n.as_floating_point()->get());
    case toml::node_type::boolean: return n.as_boolean()->get() ? "true" : "false";
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *n.as_array()) {
        if (!first) out += " ";
        first = false;
        out += VerbV(e);
      }
      return out + "]";
    }
    case toml::node_type::table: {
      std::string out = "map[";
      bool first = true;
      // toml++ keeps a table's keys sorted, which matches Go's printing of maps in key order, so
      // the text does not depend on the order in the file.
      for (const auto& [k, v] : *n.as_table()) {
        if (!first) out += " ";
        first = false;
        out += std::string(k.str()) + ":" + VerbV(v);
      }
      return out + "]";
    }
    default:
      // Dates, times and date-times all give this one placeholder.
      return "<date>";
  }
}

// Go's %T of a decoded TOML value.
std::string VerbT(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "int64";
    case toml::node_type::floating_point: return "float64";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::array: return "[]interface {}";
    case toml::node_type::table: return "map[string]interface {}";
    default: return "time.Time";
  }
}

// One decoded table, either a [host.NAME] or the top level of the file. The pointers borrow nodes
// from the parsed TOML tree, so that tree must outlive this struct; parseHostsFile keeps its root
// alive until every config is converted.
struct HostFileConfig {
  std::vector<std::string> capabilities;
  // ca and client may each be a string or an array, so they stay raw nodes here and
  // ParseHostConfig checks their types.
  const toml::node* ca = nullptr;
  const toml::node* client = nullptr;
  // Unset differs from false: an unset value leaves the default TLS setting alone, while false
  // overwrites it.
  std::optional<bool> skip_verify;
  const toml::table* header = nullptr;
  bool override_path = false;
  std::string dial_timeout;
};

// Names the type found, the key and the type wanted: skip_verify = 1 gives "toml: cannot decode
// int64 skip_verify into bool".
Error DecodeError(std::string_view key, std::string_view want, const toml::node& n) {
  return faultset::Errorf("toml: cannot decode {} {} into {}", VerbT(n), key, want);
}

// Fails on the first key of a wrong type. Keys it does not look up are ignored, which lets the
// same function decode the top level, where "server" and "host" sit beside these keys.
Result<HostFileConfig> Decode(const toml::table& t) {
  HostFileConfig c;
  if (const toml::node* n = t.get("capabilities")) {
    const toml::array* a = n->as_array();
    if (!a) return Fail(DecodeError("capabilities", "[]string", *n));
    for (const auto& e : *a) {
      if (!e.is_string()) return Fail(DecodeError("capabilities", "string", e));
      c.capabilities.emplace_back(e.as_string()->get());
    }
  }
  c.ca = t.get("ca");
  c.client = t.get("client");
  if (const toml::node* n = t.get("skip_verify")) {
    if (!n->is_boolean()) return Fail(DecodeError("skip_verify", "bool", *n));
    c.skip_verify = n->as_boolean()->get();
  }
  if (const toml::node* n = t.get("header")) {
    if (!n->is_table()) return Fail(DecodeError("header", "map[string]interface {}", *n));
    c.header = n->as_table();
  }
  if (const toml::node* n = t.get("override_path")) {
    if (!n->is_boolean()) return Fail(DecodeError("override_path", "bool", *n));
    c.override_path = n->as_boolean()->get();
  }
  if (const toml::node* n = t.get("dial_timeout")) {
    if (!n->is_string()) return Fail(DecodeError("dial_timeout", "string", *n));
    c.dial_timeout = n->as_string()->get();
  }
  return c;
}

// An absolute path is kept as it is; a relative one is taken from the directory of the hosts file,
// not from the process's working directory.
std::string MakeAbsPath(const std::string& p, const std::string& dir) {
  if (pathutil::IsAbs(p)) return p;
  return pathutil::Join({dir, p});
}

// Passes each string through f, or copies it unchanged when f is empty. One element that is not a
// string fails the whole list.
Result<std::vector<std::string>> MakeStringSlice(const toml::array& a, const std::function<std::string(std::string)>& f) {
  std::vector<std::string> out;
  for (const auto& e : a) {
    if (!e.is_string()) return Fail(faultset::Errorf("unable to cast {} to string", VerbV(e)));
    std::string s(e.as_string()->get());
    out.push_back(f ? f(std::move(s)) : std::move(s));
  }
  return out;
}

// Converts a decoded table into a HostConfig. An empty server leaves scheme, host and path empty,
// and ConfigureHosts reads the empty host as a sign to fill in defaults.
Result<HostConfig> ParseHostConfig(std::string server, const std::string& dir, const HostFileConfig& config) {
  HostConfig result;
  if (!server.empty()) {
    if (!server.starts_with("http")) server = "https://" + server;
    auto u = httpclient::ParseURL(server);
    if (!u) return Fail(faultset::Wrapf(u.error(), "unable to parse server {}", server));
    result.scheme = u->Scheme;
    result.host = u->Host;
    if (!u->Path.empty()) {
      std::string p = pathutil::Clean(u->Path);
      if (!p.ends_with("/v2") && !config.override_path) p += "/v2";
      result.path = p;
    } else if (!config.override_path) {
      result.path = "/v2";
    }
  }
  result.skipVerify = config.skip_verify;
  // A missing list and an empty one both mean all capabilities. Names are compared in lower case,
  // so "Pull" works, but an unknown name fails the whole file instead of being skipped.
  if (!config.capabilities.empty()) {
    for (const auto& c : config.capabilities) {
      std::string l = c;
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (l == "pull") result.capabilities |= HostCapabilityPull;
      else if (l == "resolve") result.capabilities |= HostCapabilityResolve;
      else if (l == "push") result.capabilities |= HostCapabilityPush;
      else if (l == "referrers") result.capabilities |= HostCapabilityReferrers;
      else return Fail(faultset::Errorf("unknown capability {}", c));
    }
  } else {
    result.capabilities = HostCapabilityAll;
  }
  auto abs = [&](std::string p) { return MakeAbsPath(p, dir); };
  if (config.ca) {
    if (const auto* s = config.ca->as_string()) {
      result.caCerts.push_back(abs(std::string(s->get())));
    } else if (const auto* a = config.ca->as_array()) {
      result.caCerts = HB_TRY(MakeStringSlice(*a, abs));
    } else {
      return Fail(faultset::Errorf("invalid type {} for \"ca\"", VerbV(*config.ca)));
    }
  }
  if (config.client) {
    if (const auto* s = config.client->as_string()) {
      // An empty key path means that the certificate file holds the private key too;
      // updateTLSConfigFromHost relies on this.
      result.clientPairs.emplace_back(abs(std::string(s->get())), "");
    } else if (const auto* a = config.client->as_array()) {
      // The nesting decides the meaning: ["a.pem", "b.pem"] is two files that each hold
      // certificate and key, while [["a.cert", "a.key"]] is one certificate with its key.
      for (const auto& e : *a) {
        if (const auto* es = e.as_string()) {
          result.clientPairs.emplace_back(abs(std::string(es->get())), "");
        } else if (const auto* ea = e.as_array()) {
          auto pair = HB_TRY(MakeStringSlice(*ea, abs));
          if (pair.size() != 2) return Fail(faultset::Errorf("invalid pair {} for \"client\"", VerbV(e)));
          result.clientPairs.emplace_back(pair[0], pair[1]);
        } else {
          return Fail(faultset::Errorf("invalid type {} for \"client\"", VerbT(e)));
        }
      }
    } else {
      return Fail(faultset::Errorf("invalid type {} for \"client\"", VerbV(*config.client)));
    }
  }
  if (config.header) {
    httpclient::Header h;
    for (const auto& [k, v] : *config.header) {
      std::string key(k.str());
      if (const auto* s = v.as_string()) {
        h.Raw()[key].emplace_back(s->get());
      } else if (const auto* a = v.as_array()) {
        // Header values are not paths, so no mapping function is passed and they stay as written.
        auto vals = HB_TRY(MakeStringSlice(*a, nullptr));
        auto& dst = h.Raw()[key];
        dst.insert(dst.end(), vals.begin(), vals.end());
      } else {
        return Fail(faultset::Errorf("invalid type {} for header {}", VerbV(v), gofmt::Quote(key)));
      }
    }
    result.header = std::move(h);
  }
  if (!config.dial_timeout.empty()) {
    result.dialTimeout = HB_TRY(tomlext::ParseDuration(config.dial_timeout));
  }
  return result;
}

// An absent file is no error: it gives an empty string and sets *missing. The flag is never reset
// to false, so the caller must clear it first; without checking it, absent and empty files look
// the same.
Result<std::string> ReadFile(const std::string& path, bool* missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once, before another call can change it.
    int e = errno;
    if (e == ENOENT) {
      *missing = true;
      return std::string();
    }
    return Fail(Error::PathError("open", path, e));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host that does not split into host and port counts as not using port 80.
bool HasPort80(const std::string& host) {
  auto hp = httpclient::SplitHostPort(host);
  return hp && hp->port == "80";
}

}  // namespace

// "registry.example:5000" becomes "registry.example_5000_". A name without a colon, or with its
// only colon at the start, is returned unchanged.
std::string hostDirectory(std::string_view host) {
  size_t idx = host.rfind(':');
  if (idx != std::string_view::npos && idx > 0) {
    return std::string(host.substr(0, idx)) + "_" + std::string(host.substr(idx + 1)) + "_";
  }
  return std::string(host);
}

// Candidates run from most to least specific. The rewritten name is listed only if it differs, so
// a host with a port gives three paths and one without gives two.
std::vector<std::string> hostPaths(std::string_view root, std::string_view host) {
  std::vector<std::string> out;
  std::string ch = hostDirectory(host);
  if (ch != host) out.push_back(pathutil::Join({root, ch}));
  out.push_back(pathutil::Join({root, host}));
  out.push_back(pathutil::Join({root, "_default"}));
  return out;
}

HostDirFunc HostDirFromRoot(std::string root) {
  return [root](std::string_view host) -> Result<std::string> {
    for (const auto& p : hostPaths(root, host)) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) return p;
      // Only a path that does not exist moves the search on. Another error, such as denied
      // permission, stops it, so that a less specific directory does not silently take the place
      // of one that could not be examined.
      if (errno != ENOENT && errno != ENOTDIR) return Fail(Error::PathError("stat", p, errno));
    }
    return Fail(faultset::ErrNotFound());
  };
}

// A parsed table is ordered by key and has lost the file order, so the order is rebuilt from the
// source position of each table header. Data that does not parse gives an empty list;
// parseHostsFile parses it again and reports the error.
std::vector<std::string> getSortedHosts(std::string_view data) {
  toml::table root;
  try {
    root = toml::parse(data);
  } catch (const std::exception&) {
    return {};
  }
  const toml::table* host = root["host"].as_table();
  if (!host) return {};
  struct Pos {
    toml::source_position at;
    std::string name;
  };
  std::vector<Pos> headers;
  // Every table written as a header below [host.NAME] counts for NAME.
  std::function<void(const toml::table&, const std::string&)> walk = [&](const toml::table& t, const std::string& name) {
    // Inline tables have no header line and add no position.
    if (!t.is_inline()) headers.push_back({t.source().begin, name});
    for (const auto& [k, v] : t) {
      if (const auto* sub = v.as_table()) walk(*sub, name);
    }
  };
  for (const auto& [k, v] : *host) {
    if (const auto* t = v.as_table()) walk(*t, std::string(k.str()));
  }
  std::stable_sort(headers.begin(), headers.end(), [](const Pos& a, const Pos& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  std::vector<std::string> out;
  for (const auto& h : headers) {
    // Neighbouring headers of one endpoint merge: [host.a] followed by [host.a.header] lists "a"
    // once.
    if (out.empty() || out.back() != h.name) out.push_back(h.name);
  }
  return out;
}

// Returns the [host.NAME] entries in file order, then one for the top level. That last entry is
// added even without a "server" key, so a successful result is never empty and its back is the
// registry itself.
Result<std::vector<HostConfig>> parseHostsFile(const std::string& dir, std::string_view data) {
  std::vector<std::string> order = getSortedHosts(data);
  toml::table root;
  try {
    root = toml::parse(data);
  } catch (const toml::parse_error& e) {
    return Fail(faultset::Errorf("toml: line {}: {}", e.source().begin.line, e.description()));
  }
  std::string server;
  if (const toml::node* n = root.get("server")) {
    if (!n->is_string()) return Fail(DecodeError("server", "string", *n));
    server = n->as_string()->get();
  }
  const toml::table* host = nullptr;
  if (const toml::node* n = root.get("host")) {
    host = n->as_table();
    if (!host) return Fail(DecodeError("host", "map[string]hostFileConfig", *n));
  }
  std::vector<HostConfig> hosts;
  for (const auto& name : order) {
    const toml::table* t = host ? (*host)[name].as_table() : nullptr;
    if (!t) return Fail(faultset::Errorf("toml: host {} is not a table", gofmt::Quote(name)));
    auto cfg = HB_TRY(Decode(*t));
    hosts.push_back(HB_TRY(ParseHostConfig(name, dir, cfg)));
  }
  // The top level accepts the same keys as a host table, and they apply to the server entry alone,
  // not as defaults for the hosts before it.
  auto top = HB_TRY(Decode(root));
  hosts.push_back(HB_TRY(ParseHostConfig(server, dir, top)));
  return hosts;
}

// Gathers all certificates of the directory into one entry with no host name, which ConfigureHosts
// completes. A directory that does not exist gives an entry without certificates, not an error.
Result<std::vector<HostConfig>> loadCertFiles(const Context& ctx, const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return Fail(Error::PathError("open", dir, ec.value()));
  } else {
    for (const auto& e : it) {
      std::error_code dec;
      if (e.is_directory(dec)) continue;
      names.push_back(e.path().filename().string());
    }
  }
  // Directory iteration has no defined order; sorting makes the order of roots and key pairs
  // repeatable.
  std::sort(names.begin(), names.end());
  HostConfig h;
  for (const auto& n : names) {
    if (n.ends_with(".crt")) {
      h.caCerts.push_back(pathutil::Join({dir, n}));
    }
    if (n.ends_with(".cert")) {
      std::string cert = pathutil::Join({dir, n});
      // The 5 is the length of ".cert": "client.cert" looks for "client.key".
      std::string key_name = n.substr(0, n.size() - 5) + ".key";
      std::string key = pathutil::Join({dir, key_name});
      struct stat st;
      if (::stat(key.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail(Error::PathError("stat", key, errno));
        // Without a key file the path is emptied, so the key is later read from the certificate
        // file itself.
        key.clear();
      }
      h.clientPairs.emplace_back(cert, key);
    }
  }
  return std::vector<HostConfig>{std::move(h)};
}

// A read error other than absence is returned. A file that does not decode is only logged, and the
// loose certificates are used as if there were no hosts.toml, so none of its endpoints apply, not
// even the valid ones. An empty file is treated like an absent one.
Result<std::vector<HostConfig>> loadHostDir(const Context& ctx, const std::string& dir) {
  std::string path = pathutil::Join({dir, "hosts.toml"});
  bool missing = false;
  std::string data = HB_TRY(ReadFile(path, &missing));
  if (!data.empty()) {
    auto hosts = parseHostsFile(dir, data);
    if (hosts) return hosts;
    log::G(ctx).WithError(hosts.error()).Errorf("failed to decode {}", path);
  }
  return loadCertFiles(ctx, dir);
}

// Adds the host's settings to tls in place, on top of what it already holds. A failure part way
// leaves the earlier additions behind, so the caller passes a copy and drops it on error.
Result<void> updateTLSConfigFromHost(httpclient::TLSConfig& tls, const HostConfig& host) {
  if (host.skipVerify) tls.InsecureSkipVerify = *host.skipVerify;
  if (!host.caCerts.empty()) {
    tls.RootCAsSet = true;  // the system's roots, then these
    for (const auto& f : host.caCerts) {
      bool missing = false;
      auto data = ReadFile(f, &missing);
      if (!data || missing) {
        Error cause = data ? Error::PathError("open", f, ENOENT) : data.error();
        return Fail(faultset::Wrapf(cause, "unable to read CA cert {}", gofmt::Quote(f)));
      }
      if (!httpclient::AppendCertsFromPEM(tls, *data)) {
        return Fail(faultset::Errorf("unable to load CA cert {}", gofmt::Quote(f)));
      }
    }
  }
  for (const auto& [cert_path, key_path] : host.clientPairs) {
    bool missing = false;
    auto cert = ReadFile(cert_path, &missing);
    if (!cert || missing) {
      Error cause = cert ? Error::PathError("open", cert_path, ENOENT) : cert.error();
      return Fail(faultset::Wrapf(cause, "unable to read CERT file {}", gofmt::Quote(cert_path)));
    }
    // With no key path, the certificate's own bytes are also given as the key.
    std::string key_data = *cert;
    if (!key_path.empty()) {
      // The flag is still false here, since a missing certificate has already returned.
      auto key = ReadFile(key_path, &missing);
      if (!key || missing) {
        Error cause = key ? Error::PathError("open", key_path, ENOENT) : key.error();
        return Fail(faultset::Wrapf(cause, "unable to read CERT file {}", gofmt::Quote(key_path)));
      }
      key_data = *key;
    }
    auto pair = httpclient::LoadX509KeyPair(*cert, key_data);
    if (!pair) return Fail(faultset::Wrap(pair.error(), "failed to load X509 key pair"));
    tls.Certificates.push_back(std::move(*pair));
  }
  return Ok();
}

namespace {

// The authorizers a hosts function has made, by registry name and endpoint.
// A resolver asks for the hosts of a name once per resolve, fetch and push:
// one authorizer per name keeps its challenges and tokens for all of them,
// so a pull fetches each token once and asks for credentials once.
class AuthorizerCache {
 public:
  // The lock is held while make runs, so concurrent calls for one key share a single authorizer;
  // make must not call Get on the same cache, which would deadlock. On later calls make does not
  // run, so the authorizer keeps the options and client of the first call. Entries are never
  // removed.
  std::shared_ptr<Authorizer> Get(const std::string& key, const std::function<std::shared_ptr<Authorizer>()>& make) {
    std::lock_guard l(mu_);
    auto& a = by_key_[key];
    if (!a) a = make();
    return a;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Authorizer>> by_key_;  // guarded by mu_
};

}  // namespace

// The returned function owns copies of ctx and options. The cache is held by shared pointer, so
// copies of the function still share their authorizers.
RegistryHosts ConfigureHosts(const Context& ctx, HostOptions options) {
  auto authorizers = std::make_shared<AuthorizerCache>();
  return [ctx, options, authorizers](std::string_view host_name) -> Result<std::vector<RegistryHost>> {
    std::string host(host_name);
    std::vector<HostConfig> hosts;
    if (options.HostDir) {
      auto dir = options.HostDir(host);
      // Not finding a directory is normal and leads to the defaults; any other lookup error fails
      // the call.
      if (!dir && !faultset::IsNotFound(dir.error())) return Fail(dir.error());
      if (dir && !dir->empty()) {
        log::G(ctx).WithField("dir", *dir).Debug("loading host directory");
        hosts = HB_TRY(loadHostDir(ctx, *dir));
      }
    }
    // Guarantees at least one entry, so that back() is valid.
    if (hosts.empty()) hosts.emplace_back();
    HostConfig& last = hosts.back();
    // Only an entry without a host is completed. Its path and capabilities are replaced, even if
    // the file set them, while certificates, header and timeout are kept.
    if (last.host.empty()) {
      if (host == kDefaultRegistry) {
        last.scheme = "https";
        last.host = kDefaultRegistryHost;
      } else if (IsLocalhost(host)) {
        last.host = host;
        std::string port;
        if (auto hp = httpclient::SplitHostPort(host)) port = hp->port;
        // For a local registry an explicit default scheme wins; otherwise no port or port 443
        // means https and any other port http.
        if (!options.DefaultScheme.empty()) {
          last.scheme = options.DefaultScheme;
        } else if (port.empty() || port == "443") {
          last.scheme = "https";
        } else {
          last.scheme = "http";
        }
        // Setting skipVerify also counts as TLS configuration below. With no default scheme,
        // "localhost:5000" gets http here, then has_tls turns true, and it ends up with https and
        // the HTTP fallback. Port 80 is left out so that it can stay plain http.
        if (port != "80") last.skipVerify = true;
      } else {
        last.host = host;
        last.scheme = options.DefaultScheme.empty() ? "https" : options.DefaultScheme;
      }
      last.path = "/v2";
      last.capabilities = HostCapabilityAll;
    }

    // Recorded before value_or, after which a missing configuration and a default one look alike.
    bool tls_configured = options.DefaultTLS.has_value();
    httpclient::TLSConfig default_tls = options.DefaultTLS.value_or(httpclient::TLSConfig());
    auto default_transport = DefaultHTTPTransport(default_tls);
    auto client = std::make_shared<httpclient::Client>(default_transport);
    if (options.UpdateClient) HB_CHECK(options.UpdateClient(*client));

    std::vector<AuthorizerOpt> auth_opts{WithAuthClient(client)};
    if (options.Credentials) auth_opts.push_back(WithAuthCreds(options.Credentials));
    auth_opts.insert(auth_opts.end(), options.AuthorizerOpts.begin(), options.AuthorizerOpts.end());
    // Entries without settings of their own share this authorizer, keyed by the registry name
    // alone.
    auto authorizer = authorizers->Get(host, [&] { return NewDockerAuthorizer(auth_opts); });

    std::vector<RegistryHost> out;
    for (size_t i = 0; i < hosts.size(); i++) {
      const HostConfig& h = hosts[i];
      RegistryHost rh;
      rh.Client = client;
      rh.Authorizer = authorizer;
      bool has_tls = !h.caCerts.empty() || !h.clientPairs.empty() || h.skipVerify.has_value();
      bool has_header = h.header && !h.header->empty();
      if (has_tls || h.dialTimeout || has_header) {
        // A copy keeps this entry's transport and TLS settings away from the client the other
        // entries share.
        auto c = std::make_shared<httpclient::Client>(*client);
        if (has_tls || h.dialTimeout) {
          // Starts from the default transport's options, so DefaultTLS still holds wherever the
          // host does not override it.
          httpclient::TransportOptions topts = default_transport->Options();
          httpclient::TLSConfig tls = topts.TLS.value_or(httpclient::TLSConfig());
          if (has_tls) HB_CHECK(updateTLSConfigFromHost(tls, h));
          topts.TLS = tls;
          if (h.dialTimeout) {
            // Cut to whole milliseconds: a timeout of 1500us becomes 1ms.
            topts.DialTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*h.dialTimeout);
            topts.KeepAlive = std::chrono::seconds(30);
            topts.FallbackDelay = std::chrono::milliseconds(300);
          }
          c->SetTransport(default_transport->Clone(std::move(topts)));
        }
        // The hook runs again because the transport may just have been replaced; changes it made
        // to the shared client's transport would otherwise not reach this one.
        if (options.UpdateClient) HB_CHECK(options.UpdateClient(*c));
        std::vector<AuthorizerOpt> opts = auth_opts;
        if (has_header) opts.push_back(WithAuthHeader(*h.header));
        // Added after the shared client already in the list, so that this entry's own client comes
        // last.
        opts.push_back(WithAuthClient(c));
        rh.Client = c;
        // The index keeps apart two entries with the same host but different settings. The first
        // mirror of "registry.example" is keyed by that name, 0 and the mirror's host, one per
        // line, which cannot collide with the plain name used above.
        rh.Authorizer = authorizers->Get(fmt::format("{}\n{}\n{}", host, i, h.host),
                                         [&] { return NewDockerAuthorizer(opts); });
      }
      // Either a default TLS configuration or the host's own is enough to try HTTPS. A host on
      // port 80 keeps plain http.
      if (h.scheme == "http" && (tls_configured || has_tls) && !HasPort80(h.host)) {
        log::G(ctx).WithField("host", h.host)
            .Info("host will try HTTPS first since it is configured for HTTP with a TLS configuration, consider "
                  "changing host to HTTPS or removing unused TLS configuration");
        rh.Scheme = "https";
        // Wraps the transport already in place, so this must come after the entry's client and its
        // TLS options are settled.
        rh.Client->SetTransport(NewHTTPFallback(rh.Client->Transport()));
      } else {
        rh.Scheme = h.scheme;
      }
      rh.Host = h.host;
      rh.Path = h.path;
      rh.Capabilities = h.capabilities;
      if (h.header) rh.Header = *h.header;
      out.push_back(std::move(rh));
    }
    return out;
  };
}

}  // namespace hullbay::remotes::docker::config
