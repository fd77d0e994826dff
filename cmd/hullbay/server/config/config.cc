/*
 * Reads the daemon's TOML configuration into one Config, brings older versions up to date and
 * writes a Config back as TOML. Loading takes the first file and then its imports in queue order;
 * each file is parsed on its own, migrated to the version of the result so far, and merged over
 * it, so later files win. The plug-in tables stay raw TOML beside the typed fields, with recorded
 * positions, until Decode fills a plug-in's own record from them. Messages go through Log, whose
 * process-wide sink is guarded by a mutex.
 */
#include "cmd/hullbay/server/config/config.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "cmd/hullbay/server/config/toml_codec.h"
#include "pkg/gofmt/gofmt.h"
#include "internal/tomlext/tomlext.h"
#include "log/log.h"

namespace hullbay::config {

// ---- records --------------------------------------------------------------

void Debug::Fields(plugin::ConfigFields& f) {
  // The fields marked omitempty are left out of written TOML while they hold their zero value;
  // level, format and log_trace_id are written regardless.
  f.String("address", &address, {.omitempty = true});
  f.Integer("uid", &uid, {.omitempty = true});
  f.Integer("gid", &gid, {.omitempty = true});
  f.String("level", &level);
  f.String("format", &format);
  f.Bool("log_trace_id", &log_trace_id);
}

void CgroupConfig::Fields(plugin::ConfigFields& f) { f.String("path", &path); }

void ProxyPlugin::Fields(plugin::ConfigFields& f) {
  f.String("type", &type);
  f.String("address", &address);
  f.String("platform", &platform);
  f.StringMap("exports", &exports);
  f.StringList("capabilities", &capabilities);
}

void StreamProcessor::Fields(plugin::ConfigFields& f) {
  f.StringList("accepts", &accepts);
  f.String("returns", &returns);
  f.String("path", &path);
  f.StringList("args", &args);
  f.StringList("env", &env);
}

void GRPCConfig::Fields(plugin::ConfigFields& f) {
  f.String("address", &address, {.omitempty = true});
  f.String("tcp_address", &tcp_address, {.omitempty = true});
  f.String("tcp_tls_ca", &tcp_tls_ca, {.omitempty = true});
  f.String("tcp_tls_cert", &tcp_tls_cert, {.omitempty = true});
  f.String("tcp_tls_key", &tcp_tls_key, {.omitempty = true});
  f.Integer("uid", &uid, {.omitempty = true});
  f.Integer("gid", &gid, {.omitempty = true});
  f.Integer("max_recv_message_size", &max_recv_message_size, {.omitempty = true});
  f.Integer("max_send_message_size", &max_send_message_size, {.omitempty = true});
  f.String("tcp_tls_common_name", &tcp_tls_common_name, {.omitempty = true});
}

// Tests each field that Fields binds. A field added there needs a term here too, or a section that
// sets nothing but that field would count as zero.
bool GRPCConfig::IsZero() const {
  return address.empty() && tcp_address.empty() && tcp_tls_ca.empty() && tcp_tls_cert.empty() &&
         tcp_tls_key.empty() && uid == 0 && gid == 0 && max_recv_message_size == 0 &&
         max_send_message_size == 0 && tcp_tls_common_name.empty();
}

void FERROWConfig::Fields(plugin::ConfigFields& f) {
  f.String("address", &address, {.omitempty = true});
  f.Integer("uid", &uid, {.omitempty = true});
  f.Integer("gid", &gid, {.omitempty = true});
}

void MetricsConfig::Fields(plugin::ConfigFields& f) {
  f.String("address", &address, {.omitempty = true});
  f.Bool("grpc_histogram", &grpc_histogram, {.omitempty = true});
}

// The plug-in data is allocated up front, since Plugins() and the other accessors dereference
// plugins_ without a null check.
Config::Config() : plugins_(std::make_unique<PluginsData>()) {}
Config::~Config() = default;

namespace {
// Copies the records themselves, not just the pointers, so that a change made through one Config
// does not show up in another. It knows two record types; an entry of another type, or a null one,
// is dropped from the copy, so a new kind of record needs its own line here.
std::map<std::string, std::shared_ptr<plugin::ConfigRecord>> CloneProxies(
    const std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>& m) {
  std::map<std::string, std::shared_ptr<plugin::ConfigRecord>> out;
  for (const auto& [k, v] : m) {
    if (auto p = std::dynamic_pointer_cast<ProxyPlugin>(v)) out[k] = std::make_shared<ProxyPlugin>(*p);
    if (auto p = std::dynamic_pointer_cast<StreamProcessor>(v)) out[k] = std::make_shared<StreamProcessor>(*p);
  }
  return out;
}
}  // namespace

// Written by hand because plugins_ is a unique_ptr and the two record maps hold shared pointers:
// all three need a deep copy. A new field of Config must be added to this list and to operator=
// below, or copies silently lose it.
Config::Config(const Config& o)
    : plugin::ConfigRecord(o),
      version(o.version),
      root(o.root),
      state(o.state),
      temp(o.temp),
      debug(o.debug),
      disabled_plugins(o.disabled_plugins),
      required_plugins(o.required_plugins),
      oom_score(o.oom_score),
      cgroup(o.cgroup),
      proxy_plugins(CloneProxies(o.proxy_plugins)),
      timeouts(o.timeouts),
      imports(o.imports),
      stream_processors(CloneProxies(o.stream_processors)),
      grpc(o.grpc),
      ferrow(o.ferrow),
      metrics(o.metrics),
      disabled_plugin_files(o.disabled_plugin_files),
      plugins_(std::make_unique<PluginsData>(*o.plugins_)) {}

Config& Config::operator=(const Config& o) {
  if (this != &o) {
    // Going through a temporary lets the copy constructor do the deep copying, after which the
    // parts can be moved out of it.
    Config tmp(o);
    version = tmp.version;
    root = std::move(tmp.root);
    state = std::move(tmp.state);
    temp = std::move(tmp.temp);
    debug = tmp.debug;
    disabled_plugins = std::move(tmp.disabled_plugins);
    required_plugins = std::move(tmp.required_plugins);
    oom_score = tmp.oom_score;
    cgroup = tmp.cgroup;
    proxy_plugins = std::move(tmp.proxy_plugins);
    timeouts = std::move(tmp.timeouts);
    imports = std::move(tmp.imports);
    stream_processors = std::move(tmp.stream_processors);
    grpc = tmp.grpc;
    disabled_plugin_files = std::move(tmp.disabled_plugin_files);
    ferrow = tmp.ferrow;
    metrics = tmp.metrics;
    // The old plug-in data is destroyed here, so a reference obtained earlier from Plugins() on
    // the target must not be used after an assignment.
    plugins_ = std::move(tmp.plugins_);
  }
  return *this;
}

// The order of the calls matters to MarshalTOML, which looks for required_plugins in the encoded
// record and puts the plug-in tables right after it. Neither those tables nor
// disabled_plugin_files are bound here: the first are handled apart, the second is bookkeeping
// filled in by the loader.
void Config::Fields(plugin::ConfigFields& f) {
  f.Integer("version", &version);
  f.String("root", &root);
  f.String("state", &state);
  f.String("temp", &temp);
  f.Record("debug", &debug);
  f.StringList("disabled_plugins", &disabled_plugins);
  f.StringList("required_plugins", &required_plugins);
  f.Integer("oom_score", &oom_score);
  f.Record("cgroup", &cgroup);
  f.RecordMap("proxy_plugins", &proxy_plugins, [] { return std::make_shared<ProxyPlugin>(); });
  f.StringMap("timeouts", &timeouts);
  f.StringList("imports", &imports);
  f.RecordMap("stream_processors", &stream_processors, [] { return std::make_shared<StreamProcessor>(); });
  f.Record("grpc", &grpc, {.omitempty = true});
  f.Record("ferrow", &ferrow, {.omitempty = true});
  f.Record("metrics", &metrics, {.omitempty = true});
}

plugin::PluginsTable& Config::Plugins() { return *plugins_; }
const plugin::PluginsTable& Config::Plugins() const { return *plugins_; }

// Three answers: nullopt when there is no such entry, true for a table, false for an entry of
// another type, such as a plain string written where a table belongs.
std::optional<bool> Config::PluginEntryIsTable(const std::string& key) const {
  const toml::node* n = plugins_->table.get(key);
  if (!n) return std::nullopt;
  return n->is_table();
}

// Returns an empty string when no position is recorded for the plug-in, for instance when its
// table comes from DefaultConfig and not from a file.
std::string Config::PluginTableFile(const std::string& uri) const {
  const Position* p = plugins_->PositionOf({uri});
  return p ? p->file : "";
}

std::string Config::ReadString(const std::vector<std::string>& path) const {
  return plugins_->GetString(path).value_or("");
}

// ---- logging ---------------------------------------------------------------

namespace {
std::mutex g_sink_mu;
LogSink& Sink() {
  // Allocated once and not deleted, so that code running during static destruction can still log.
  static LogSink* s = new LogSink();
  return *s;
}
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard l(g_sink_mu);
  Sink() = std::move(sink);
}

// With a sink installed, the entry goes to it alone; otherwise it goes to the context's logger.
void Log(const Context& ctx, LogEntry e) {
  LogSink s;
  {
    std::lock_guard l(g_sink_mu);
    // The sink is copied under the lock and called after it is released. Calling it with the lock
    // held would deadlock a sink that itself calls Log or SetLogSink, as the mutex is not
    // recursive.
    s = Sink();
  }
  if (s) return s(ctx, e);
  auto entry = log::G(ctx);
  for (const auto& [k, v] : e.fields) entry = entry.WithField(k, v);
  // A level string other than the three tested below is logged as info.
  log::Level l = log::Level::kInfo;
  if (e.level == "warning") l = log::Level::kWarn;
  if (e.level == "error") l = log::Level::kError;
  if (e.level == "debug") l = log::Level::kDebug;
  entry.Log(l, e.message);
}

// ---- defaults ------------------------------------------------------------

Config DefaultConfig(const std::string& config_dir) {
  Config c;
  // LoadConfigWithPlugins migrates files up to the version of the Config it merges into, so
  // starting from these defaults brings older files to the current version.
  c.version = kCurrentVersion;
  c.root = "/var/lib/hullbay";
  c.state = "/run/hullbay";
  c.imports = {config_dir + "/conf.d/*.toml"};
  // The gRPC defaults go into the plug-in's table, the form that ServiceMigrate also produces, and
  // not into the grpc section. Both message limits are 16 MiB (16 * 1024 * 1024 = 16777216).
  toml::table grpc;
  grpc.insert_or_assign("address", "/run/hullbay/hullbay.sock");
  grpc.insert_or_assign("max_recv_message_size", int64_t{16777216});
  grpc.insert_or_assign("max_send_message_size", int64_t{16777216});
  c.PluginsRaw().table.insert_or_assign("io.hullbay.server.v1.grpc", std::move(grpc));
  struct SP {
    const char* id;
    const char* accepts;
    const char* returns;
  };
  for (const SP& sp : {SP{"io.hullbay.ocicrypt.decoder.v1.tar.gzip",
                          "application/vnd.oci.image.layer.v1.tar+gzip+encrypted",
                          "application/vnd.oci.image.layer.v1.tar+gzip"},
                       SP{"io.hullbay.ocicrypt.decoder.v1.tar", "application/vnd.oci.image.layer.v1.tar+encrypted",
                          "application/vnd.oci.image.layer.v1.tar"}}) {
    // Each pass makes a new record, so the two processors can be changed independently. They
    // differ in id and media types only; the program, its arguments and its environment are the
    // same.
    auto p = std::make_shared<StreamProcessor>();
    p->accepts = {sp.accepts};
    p->returns = sp.returns;
    p->path = "hbd-decoder";
    p->args = {"--decryption-keys-path", config_dir + "/ocicrypt/keys"};
    p->env = {"OCICRYPT_KEYPROVIDER_CONFIG=" + config_dir + "/ocicrypt/ocicrypt_keyprovider.conf"};
    c.stream_processors[sp.id] = p;
  }
  return c;
}

// ---- reading ---------------------------------------------------------------

namespace {

std::string JoinSpace(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " ";
    out += parts[i];
  }
  return out;
}

Result<Config> LoadConfigFile(const Context& ctx, const std::string& path) {
  // A read error (a directory, an I/O failure) must fail the load, not read
  // as an empty configuration.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      close(fd);
      return Fail(Error::PathError("read", path, e));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);

  toml::table t;
  try {
    // The path is given to the parser so that the source regions of the nodes carry the file name,
    // which later messages rely on once tables of several files are merged.
    t = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    int64_t row = e.source().begin.line, col = e.source().begin.column;
    Error cause = Error::New(std::string(e.description()));
    Log(ctx, {"error", "Failure unmarshaling TOML",
              {{"file", path}, {"row", std::to_string(row)}, {"column", std::to_string(col)},
               {"error", cause.Text()}}});
    return Fail(faultset::Wrapf(cause, "failed to unmarshal TOML at row {} column {}", row, col));
  }

  Config f;
  std::vector<UnknownKey> unknown;
  // The plugins key is not bound by Config::Fields, so it is named to DecodeTable separately and
  // taken over below as a raw table. What the plug-ins accept is not checked here but in Decode.
  auto r = DecodeTable(t, f, &unknown, {}, {"plugins"});
  if (r) {
    if (const toml::node* p = t.get("plugins")) {
      if (const toml::table* pt = p->as_table()) {
        f.PluginsRaw().table = *pt;
        // Positions are recorded from the parsed table, not from the copy just made: copying a
        // toml++ node does not keep its source region, so the copy could no longer say where a
        // value stood.
        f.PluginsRaw().RecordPositions(*pt);
      } else {
        TypeError te{static_cast<int64_t>(p->source().begin.line), static_cast<int64_t>(p->source().begin.column)};
        r = Fail(Error::WithPayload<TypeError>("toml: incompatible types: TOML value of key \"plugins\" is not a table",
                                               te, faultset::Kind::kInvalidArgument));
      }
    }
  }
  if (!r) {
    // A type error carries the row and column of the offending value, whether it came from
    // DecodeTable or from the check on plugins above; other errors are wrapped without a position.
    const TypeError* te = faultset::As<TypeError>(r.error());
    if (te) {
      Log(ctx, {"error", "Failure unmarshaling TOML",
                {{"file", path}, {"row", std::to_string(te->row)}, {"column", std::to_string(te->column)},
                 {"error", r.error().Text()}}});
      return Fail(faultset::Wrapf(r.error(), "failed to unmarshal TOML at row {} column {}", te->row, te->column));
    }
    return Fail(faultset::Wrap(r.error(), "failed to unmarshal TOML"));
  }
  // An unknown key is only a warning, so a file with a misspelt or newer setting still loads,
  // without that setting.
  for (const auto& u : unknown) {
    Log(ctx, {"warning", "Ignoring unknown key in TOML",
              {{"file", path}, {"row", std::to_string(u.row)}, {"column", std::to_string(u.column)},
               {"key", JoinSpace(u.key)},
               {"error", "strict mode: fields in the document are missing in the target struct"}}});
  }
  return f;
}

// Lexical cleaning: repeated "/" collapse, "." goes, ".." removes the
// element before it.
std::string CleanPath(const std::string& p) {
  // Examples: "/a/../../b" gives "/b", "../a/./b//c" gives "../a/b/c", and "a/.." gives ".". The
  // result is never empty. Symbolic links are not looked at, so the outcome can differ from what
  // the kernel would resolve.
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // A ".." removes the last element unless that is itself a kept "..". With nothing to remove
      // it is kept in a relative path and dropped in a rooted one, since the parent of "/" is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : p) {
    if (c == '/') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last element has no slash after it, so it is still pending when the loop ends.
  flush();
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The part before the last slash: "/etc/hullbay/config.toml" gives "/etc/hullbay", "/x" gives "/",
// and a bare name gives ".".
std::string Dir(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

Result<std::vector<std::string>> ResolveImports(const std::string& parent, const std::vector<std::string>& imports) {
  std::vector<std::string> out;
  for (const auto& imp : imports) {
    std::string p = CleanPath(imp);
    if (p.empty() || p[0] != '/') p = CleanPath(Dir(parent) + "/" + p);
    // Only an asterisk makes an entry a pattern. Without one it is returned whether or not the
    // file exists, so a missing file fails the load later at open, while a pattern without matches
    // adds nothing.
    if (p.find('*') == std::string::npos) {
      out.push_back(p);
      continue;
    }
    glob_t g{};
    int rc = glob(p.c_str(), GLOB_ERR, nullptr, &g);
    if (rc == 0) {
      // glob returns the matches sorted, which fixes the merge order: 20-b.toml is merged after
      // 10-a.toml and overrides it.
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    } else if (rc != GLOB_NOMATCH) {
      globfree(&g);
      return Fail(faultset::Errorf("syntax error in pattern {}", QuoteTomlString(imp)));
    }
    globfree(&g);
  }
  return out;
}

// Appends what is not there yet and keeps the existing order. Lists can only grow through this, so
// an import cannot take back a plug-in that an earlier file disabled.
void JoinList(std::vector<std::string>* out, const std::vector<std::string>& add) {
  for (const auto& s : add) {
    if (std::find(out->begin(), out->end(), s) == out->end()) out->push_back(s);
  }
}

template <typename T>
void Take(T* out, const T& in) {
  // The zero value counts as "not set". A later file can therefore replace a setting but not reset
  // it to 0, false or an empty string: oom_score = 0 in an import leaves an earlier -999 in place.
  if (in != T{}) *out = in;
}

// Merges key by key, going down where both sides hold a table. Merging {a = {y = 3}} into {a = {x
// = 1, y = 2}} gives {a = {x = 1, y = 3}}. In other cases the source value replaces the old one
// whole, arrays included.
void MergeTables(toml::table* dst, const toml::table& src) {
  for (const auto& [k, v] : src) {
    toml::node* d = dst->get(k.str());
    if (d && d->is_table() && v.is_table()) {
      MergeTables(d->as_table(), *v.as_table());
    } else {
      // visit supplies the concrete node type, which insert_or_assign needs in order to copy the
      // value.
      v.visit([&](const auto& x) { dst->insert_or_assign(k, x); });
    }
  }
}

// Lays one file over the result so far. The scalar fields are listed by hand, so a new setting
// needs a line here or it will be read from a file and then lost.
Result<void> MergeConfig(Config* to, const Config& from) {
  Take(&to->version, from.version);
  Take(&to->root, from.root);
  Take(&to->state, from.state);
  Take(&to->temp, from.temp);
  Take(&to->oom_score, from.oom_score);
  Take(&to->debug.address, from.debug.address);
  Take(&to->debug.uid, from.debug.uid);
  Take(&to->debug.gid, from.debug.gid);
  Take(&to->debug.level, from.debug.level);
  Take(&to->debug.format, from.debug.format);
  Take(&to->debug.log_trace_id, from.debug.log_trace_id);
  Take(&to->cgroup.path, from.cgroup.path);
  Take(&to->grpc.address, from.grpc.address);
  Take(&to->grpc.tcp_address, from.grpc.tcp_address);
  Take(&to->grpc.tcp_tls_ca, from.grpc.tcp_tls_ca);
  Take(&to->grpc.tcp_tls_cert, from.grpc.tcp_tls_cert);
  Take(&to->grpc.tcp_tls_key, from.grpc.tcp_tls_key);
  Take(&to->grpc.uid, from.grpc.uid);
  Take(&to->grpc.gid, from.grpc.gid);
  Take(&to->grpc.max_recv_message_size, from.grpc.max_recv_message_size);
  Take(&to->grpc.max_send_message_size, from.grpc.max_send_message_size);
  Take(&to->grpc.tcp_tls_common_name, from.grpc.tcp_tls_common_name);
  Take(&to->ferrow.address, from.ferrow.address);
  Take(&to->ferrow.uid, from.ferrow.uid);
  Take(&to->ferrow.gid, from.ferrow.gid);
  Take(&to->metrics.address, from.metrics.address);
  Take(&to->metrics.grpc_histogram, from.metrics.grpc_histogram);
  JoinList(&to->disabled_plugins, from.disabled_plugins);
  JoinList(&to->required_plugins, from.required_plugins);
  JoinList(&to->imports, from.imports);
  MergeTables(&to->PluginsRaw().table, from.PluginsRaw().table);
  // Positions are overwritten along with the values, so a later message names the file whose value
  // won.
  for (const auto& [k, pos] : from.PluginsRaw().positions) to->PluginsRaw().positions[k] = pos;
  for (const auto& [k, pos] : from.PluginsRaw().key_positions) to->PluginsRaw().key_positions[k] = pos;
  // Unlike the plug-in tables, these records are replaced whole: a later file that repeats a name
  // must give all of its settings again. They are cloned so that the two configurations share no
  // record.
  for (const auto& [k, v] : CloneProxies(from.proxy_plugins)) to->proxy_plugins[k] = v;
  for (const auto& [k, v] : CloneProxies(from.stream_processors)) to->stream_processors[k] = v;
  for (const auto& [k, v] : from.timeouts) to->timeouts[k] = v;
  return Ok();
}

}  // namespace

// On entry out holds the defaults, and its version is the one files are migrated to. A null source
// skips the plug-ins' own migrations. When the call fails, out may already contain the files
// merged before the error.
Result<void> LoadConfigWithPlugins(const Context& ctx, const std::string& path,
                                   const std::vector<plugin::Registration>* source, Config* out) {
  if (!out) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "argument out must not be nil"));
  std::set<std::string> loaded;
  std::deque<std::string> queue{path};
  std::string last = path;
  while (!queue.empty()) {
    std::string p = queue.front();
    queue.pop_front();
    last = p;
    // A file is merged once, which also ends import cycles: if a imports b and b imports a, the
    // second a is skipped here.
    if (loaded.count(p)) continue;
    Config f = HB_TRY(LoadConfigFile(ctx, p));
    // A file newer than the result is not migrated. Its version is taken over by MergeConfig,
    // files after it are then measured against that, and the checks on kCurrentVersion reject it
    // if it is too new.
    if (f.version < out->version) {
      if (out->version > kCurrentVersion) {
        return Fail(faultset::Errorf("cannot migrate {} from version {} to version {}", p, f.version, out->version));
      }
      auto start = std::chrono::steady_clock::now();
      int64_t from_version = f.version;
      // One version at a time, so that the plug-ins' migrations run between the daemon's own. For
      // a file at 1 and a result at 3, v is 1 and then 2. The daemon's step comes first, so at
      // version 1 the plug-ins already find their tables under full URIs.
      for (int64_t v = f.version; v < out->version; ++v) {
        HB_CHECK(f.MigrateConfigTo(ctx, v + 1));
        if (source) {
          for (const auto& reg : *source) {
            if (reg.config_migration) HB_CHECK(reg.config_migration(ctx, static_cast<int>(v), f.Plugins()));
          }
        }
      }
      auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      Log(ctx, {"warning",
                fmt::format("Configuration migrated from version {}, use `hullbay config migrate` to avoid migration",
                            from_version),
                {{"t", tomlext::FormatDuration(took)}}});
    }
    // Done after migration, so the keys are full URIs even for a version 1 file. emplace keeps an
    // existing entry, so the first file that disables a plug-in is the one remembered.
    for (const auto& d : f.disabled_plugins) out->disabled_plugin_files.emplace(d, p);
    HB_CHECK(MergeConfig(out, f));
    // Only this file's own imports are followed, not the merged list, because relative entries
    // depend on the directory of the file that holds them.
    auto imports = HB_TRY(ResolveImports(p, f.imports));
    loaded.insert(p);
    for (auto& i : imports) queue.push_back(std::move(i));
  }
  // Checked once on the merged result, so the file named in the error is the last one taken from
  // the queue and not necessarily the one with the bad value.
  if (auto r = out->ValidateVersion(); !r) {
    return Fail(faultset::Wrapf(r.error(), "failed to load TOML from {}", last));
  }
  return Ok();
}

// Expects migrated lists: a short version 1 name such as "cri" has no dot and is refused, while
// "io.hullbay.grpc.v1.cri" passes. The dot is the only thing tested; whether such a plug-in exists
// is not.
Result<void> Config::ValidateVersion() const {
  if (version > kCurrentVersion) {
    return Fail(faultset::Errorf("expected hullbay config version equal to or less than `{}`, got `{}`",
                                 kCurrentVersion, version));
  }
  for (const auto& p : disabled_plugins) {
    if (p.find('.') == std::string::npos) {
      return Fail(faultset::Errorf("invalid disabled plugin URI {} expect io.hullbay.x.vx", gofmt::Quote(p)));
    }
  }
  for (const auto& p : required_plugins) {
    if (p.find('.') == std::string::npos) {
      return Fail(faultset::Errorf("invalid required plugin URI {} expect io.hullbay.x.vx", gofmt::Quote(p)));
    }
  }
  return Ok();
}

// ---- migration -------------------------------------------------------------

namespace {

// Maps a short version 1 name to a full URI. A name with a dot counts as a URI already and comes
// back unchanged, so applying this twice does no harm.
std::string V1MigratePluginName(const Context& ctx, const std::string& name) {
  if (name.find('.') != std::string::npos) return name;
  static const std::map<std::string, std::string> kNames = {
      {"cri", "io.hullbay.grpc.v1.cri"},
      {"cgroups", "io.hullbay.monitor.v1.cgroups"},
      {"linux", "io.hullbay.runtime.v1.linux"},
      {"scheduler", "io.hullbay.gc.v1.scheduler"},
      {"keel", "io.hullbay.metadata.v1.keel"},
      {"task", "io.hullbay.runtime.v2.task"},
      {"opt", "io.hullbay.internal.v1.opt"},
      {"restart", "io.hullbay.internal.v1.restart"},
      {"tracing", "io.hullbay.internal.v1.tracing"},
      {"otlp", "io.hullbay.tracing.processor.v1.otlp"},
      {"aufs", "io.hullbay.snapshotter.v1.aufs"},
      {"btrfs", "io.hullbay.snapshotter.v1.btrfs"},
      {"devmapper", "io.hullbay.snapshotter.v1.devmapper"},
      {"native", "io.hullbay.snapshotter.v1.native"},
      {"overlayfs", "io.hullbay.snapshotter.v1.overlayfs"},
      {"zfs", "io.hullbay.snapshotter.v1.zfs"},
  };
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  const std::string kService = "-service";
  // The length test keeps the subtraction from wrapping around for names shorter than the eight
  // characters of "-service". So "tasks-service" becomes "io.hullbay.service.v1.tasks-service".
  if (name.size() >= 8 && name.compare(name.size() - kService.size(), kService.size(), kService) == 0) {
    return "io.hullbay.service.v1." + name;
  }
  // What is left is a guess, hence the warning: "foo" becomes "io.hullbay.grpc.v1.foo".
  std::string uri = (name == "windows" || name == "windows-lcow") ? "io.hullbay.snapshotter.v1." + name
                                                                  : "io.hullbay.grpc.v1." + name;
  Log(ctx, {"warning", fmt::format("Ambiguous {} plugin in v1 config, treating as {}", name, uri), {}});
  return uri;
}

void V1Migrate(const Context& ctx, Config* c) {
  toml::table& t = c->PluginsRaw().table;
  // The renamed entries go into a new table, because inserting and removing keys in the one being
  // iterated would disturb the loop. If two old names lead to the same URI, the one visited later
  // wins.
  toml::table rebuilt;
  for (auto&& [k, v] : t) {
    std::string uri = V1MigratePluginName(ctx, std::string(k.str()));
    v.visit([&](auto& x) { rebuilt.insert_or_assign(uri, std::move(x)); });
  }
  t = std::move(rebuilt);
  for (auto& p : c->disabled_plugins) p = V1MigratePluginName(ctx, p);
  for (auto& p : c->required_plugins) p = V1MigratePluginName(ctx, p);
}

// Moves the debug, grpc, ferrow and metrics sections into the tables of the plug-ins that now
// serve them. A plug-in table already present in the file is left alone and takes precedence over
// the old section.
void ServiceMigrate(Config* c) {
  toml::table& plugins = c->PluginsRaw().table;
  if (!c->debug.address.empty()) {
    if (!plugins.contains("io.hullbay.server.v1.debug")) {
      plugins.insert_or_assign("io.hullbay.server.v1.debug",
                               toml::table{{"address", c->debug.address}, {"uid", c->debug.uid}, {"gid", c->debug.gid}});
    }
    c->debug.address.clear();
    c->debug.uid = 0;
    c->debug.gid = 0;
  }
  const GRPCConfig& g = c->grpc;
  // g refers to c->grpc, which is reset further down, so the values the ferrow step still needs
  // are copied first.
  std::string grpc_address = g.address;
  int64_t grpc_uid = g.uid, grpc_gid = g.gid;
  bool grpc_set = !g.address.empty() || g.uid || g.gid || g.max_recv_message_size || g.max_send_message_size;
  if (grpc_set && !plugins.contains("io.hullbay.server.v1.grpc")) {
    toml::table t;
    if (!g.address.empty()) {
      // With an address, uid and gid are written even when 0; without one, only the values that
      // are set, so the merge with earlier files does not override theirs with zeros.
      t.insert_or_assign("address", g.address);
      t.insert_or_assign("uid", g.uid);
      t.insert_or_assign("gid", g.gid);
    } else {
      if (g.uid) t.insert_or_assign("uid", g.uid);
      if (g.gid) t.insert_or_assign("gid", g.gid);
    }
    if (g.max_recv_message_size) t.insert_or_assign("max_recv_message_size", g.max_recv_message_size);
    if (g.max_send_message_size) t.insert_or_assign("max_send_message_size", g.max_send_message_size);
    plugins.insert_or_assign("io.hullbay.server.v1.grpc", std::move(t));
  }
  // The TCP listener gets its own table, and the message limits are copied into both, since the
  // old section had one pair for the two listeners.
  if (!g.tcp_address.empty() && !plugins.contains("io.hullbay.server.v1.grpc-tcp")) {
    toml::table t;
    t.insert_or_assign("address", g.tcp_address);
    if (!g.tcp_tls_ca.empty()) t.insert_or_assign("tls_ca", g.tcp_tls_ca);
    if (!g.tcp_tls_cert.empty()) t.insert_or_assign("tls_cert", g.tcp_tls_cert);
    if (!g.tcp_tls_key.empty()) t.insert_or_assign("tls_key", g.tcp_tls_key);
    if (!g.tcp_tls_common_name.empty()) t.insert_or_assign("tls_common_name", g.tcp_tls_common_name);
    if (g.max_recv_message_size) t.insert_or_assign("max_recv_message_size", g.max_recv_message_size);
    if (g.max_send_message_size) t.insert_or_assign("max_send_message_size", g.max_send_message_size);
    plugins.insert_or_assign("io.hullbay.server.v1.grpc-tcp", std::move(t));
  }
  // Cleared only after both tables are built from g, so that the old section is not written out
  // again beside them.
  if (grpc_set || !g.tcp_address.empty()) c->grpc = GRPCConfig{};
  if (!plugins.contains("io.hullbay.server.v1.ferrow")) {
    std::string address = c->ferrow.address;
    int64_t uid = c->ferrow.uid, gid = c->ferrow.gid;
    // Without an address of its own, the ferrow socket is derived from the gRPC one:
    // "/run/hullbay/hullbay.sock" gives "/run/hullbay/hullbay.sock.ferrow". An owner left at 0 is
    // taken from the gRPC section as well.
    if (address.empty() && !grpc_address.empty()) {
      address = grpc_address + ".ferrow";
      if (uid == 0) uid = grpc_uid;
      if (gid == 0) gid = grpc_gid;
    }
    if (!address.empty() || uid || gid) {
      plugins.insert_or_assign("io.hullbay.server.v1.ferrow",
                               toml::table{{"address", address}, {"uid", uid}, {"gid", gid}});
      c->ferrow = FERROWConfig{};
    }
  }
  if (c->metrics.grpc_histogram) {
    if (!plugins.contains("io.hullbay.metrics.v1.grpc-prometheus")) {
      plugins.insert_or_assign("io.hullbay.metrics.v1.grpc-prometheus", toml::table{{"grpc_histogram", true}});
    }
    c->metrics.grpc_histogram = false;
  }
  if (!c->metrics.address.empty()) {
    if (!plugins.contains("io.hullbay.server.v1.metrics")) {
      plugins.insert_or_assign("io.hullbay.server.v1.metrics", toml::table{{"address", c->metrics.address}});
    }
    c->metrics.address.clear();
  }
}

}  // namespace

// Each round converts from the current version to the next; versions without a case need no change
// and are just counted up. A target at or below the current version does nothing.
Result<void> Config::MigrateConfigTo(const Context& ctx, int64_t target) {
  while (version < target) {
    switch (version) {
      case 1:
        V1Migrate(ctx, this);
        break;
      case 3:
        ServiceMigrate(this);
        break;
      default:
        break;
    }
    ++version;
  }
  return Ok();
}

// ---- plug-in tables ---------------------------------------------------------

Result<std::shared_ptr<plugin::ConfigRecord>> Config::Decode(const Context& ctx, const std::string& uri,
                                                            std::shared_ptr<plugin::ConfigRecord> record) const {
  const toml::node* n = plugins_->table.get(uri);
  // Without a table in any file the record keeps the defaults it came with, and a null record is
  // handed back as null.
  if (!n || !record) return record;
  const toml::table* t = n->as_table();
  if (!t) {
    std::string where;
    if (const Position* p = plugins_->PositionOf({uri}); p && p->row > 0) {
      where = fmt::format(" at {}{}row {} column {}", p->file, p->file.empty() ? "" : " ", p->row, p->column);
    }
    return Fail(Error::New(
        fmt::format("toml: incompatible types: TOML value of plugin {} is not a table{}", uri, where),
        faultset::Kind::kInvalidArgument));
  }
  std::vector<UnknownKey> unknown;
  // Fills the caller's record in place; the pointer returned at the end is the same one.
  if (auto r = DecodeTable(*t, *record, &unknown); !r) {
    // A value of the wrong type: say where it is, since the table may come
    // from any of the imported files.
    if (const TypeError* te = faultset::As<TypeError>(r.error())) {
      // The error's key is relative to the plug-in's table, while positions are recorded from the
      // top, so the URI goes in front.
      std::vector<std::string> path{uri};
      path.insert(path.end(), te->key.begin(), te->key.end());
      Position pos{te->file, te->row, te->column};
      // The recorded position is preferred to the error's own, which comes from the merged table.
      // Row 0 means unknown, and the message then names the plug-in alone.
      if (const Position* p = plugins_->PositionOf(path)) pos = *p;
      if (pos.row > 0) {
        std::string file = pos.file.empty() ? "" : pos.file + " ";
        return Fail(faultset::Wrapf(r.error(), "invalid configuration of plugin {} at {}row {} column {}", uri, file,
                                    pos.row, pos.column));
      }
      return Fail(faultset::Wrapf(r.error(), "invalid configuration of plugin {}", uri));
    }
    return Fail(r.error());
  }
  for (const auto& u : unknown) {
    // The plug-in tables of all files are merged: the key's own position
    // names the file it was read from (an import's, for a key from one).
    std::vector<std::string> path{uri};
    path.insert(path.end(), u.key.begin(), u.key.end());
    Position pos;
    if (const Position* p = plugins_->KeyPositionOf(path)) pos = *p;
    // With no position for the key itself, the file of the plug-in's table is the next best
    // answer; row 0 then keeps row and column out of the entry.
    if (pos.file.empty()) pos = Position{PluginTableFile(uri), 0, 0};
    std::vector<std::pair<std::string, std::string>> fields{{"plugin", uri}, {"file", pos.file}};
    if (pos.row > 0) {
      fields.emplace_back("row", std::to_string(pos.row));
      fields.emplace_back("column", std::to_string(pos.column));
    }
    fields.emplace_back("key", JoinSpace(u.key));
    fields.emplace_back("error", "strict mode: fields in the document are missing in the target struct");
    Log(ctx, {"warning", "Ignoring unknown key in TOML for plugin", std::move(fields)});
  }
  return record;
}

// The returned filter owns its set and so does not depend on the caller's list. It compares whole
// URIs, which is why short names have to be migrated beforehand.
plugin::DisableFilter V2DisabledFilter(std::vector<std::string> list) {
  std::set<std::string> set(list.begin(), list.end());
  return [set = std::move(set)](const plugin::Registration& r) { return set.count(r.URI()) > 0; };
}

// Writes the configuration with the plug-in tables put back in. Plug-ins found in decoded are
// written from their records, so their defaults can appear too; the rest keep the raw tables from
// the files.
std::string MarshalTOML(const Config& c, const std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>& decoded) {
  // Fields is not const and hands out pointers to the members, so a copy is encoded instead of the
  // caller's const object.
  Config copy(c);
  Node root = EncodeRecord(copy);
  Node plugins = EncodeToml(c.PluginsRaw().table);
  plugins.key = "plugins";
  // Decoded records replace their raw tables; keys stay sorted.
  std::map<std::string, Node> merged;
  for (auto& n : plugins.children) merged[n.key] = std::move(n);
  for (const auto& [uri, rec] : decoded) {
    Node n = EncodeRecord(*rec);
    n.key = uri;
    // Replaces the raw table of the same URI, or adds an entry for a plug-in that had none.
    merged[uri] = std::move(n);
  }
  plugins.children.clear();
  for (auto& [k, n] : merged) plugins.children.push_back(std::move(n));
  // `plugins` follows `required_plugins` in the record.
  auto pos = root.children.begin();
  for (; pos != root.children.end(); ++pos) {
    if (pos->key == "required_plugins") {
      ++pos;
      break;
    }
  }
  // If required_plugins is not found, pos is the end and the tables go last.
  root.children.insert(pos, std::move(plugins));
  return WriteToml(root);
}

}  // namespace hullbay::config
