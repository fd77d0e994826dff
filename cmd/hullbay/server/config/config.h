// The daemon's configuration: the record of the TOML file (format version 4),
// the loader that reads a file and its imports, migrates older versions and
// merges everything into one record, the validation of the result and the
// decoding of a plug-in's table onto its default record.
//
// The `plugins` table stays as parsed TOML inside the record until each
// plug-in's table is decoded onto that plug-in's ConfigRecord (Decode). Unknown
// keys never fail a load: they are logged with their position and ignored.
//
// Messages go to the logger of the context, or to the sink installed with
// SetLogSink (tests capture them there).
//
// Thread-safety: a Config is built and read on the start-up thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "plugin/config_record.h"
#include "plugin/registry.h"

namespace hullbay::config {

inline constexpr int64_t kCurrentVersion = 4;

struct Debug : plugin::ConfigRecord {
  std::string address;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string level;
  std::string format;
  bool log_trace_id = false;
  void Fields(plugin::ConfigFields& f) override;
};

struct CgroupConfig : plugin::ConfigRecord {
  std::string path;
  void Fields(plugin::ConfigFields& f) override;
};

struct ProxyPlugin : plugin::ConfigRecord {
  std::string type;
  std::string address;
  std::string platform;
  std::map<std::string, std::string> exports;
  std::vector<std::string> capabilities;
  void Fields(plugin::ConfigFields& f) override;
};

struct StreamProcessor : plugin::ConfigRecord {
  std::vector<std::string> accepts;
  std::string returns;
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  void Fields(plugin::ConfigFields& f) override;
};

// Version-3 server settings, moved into plug-in tables by migration.
struct GRPCConfig : plugin::ConfigRecord {
  std::string address;
  std::string tcp_address;
  std::string tcp_tls_ca;
  std::string tcp_tls_cert;
  std::string tcp_tls_key;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t max_recv_message_size = 0;
  int64_t max_send_message_size = 0;
  std::string tcp_tls_common_name;
  void Fields(plugin::ConfigFields& f) override;
  bool IsZero() const;
};

struct FERROWConfig : plugin::ConfigRecord {
  std::string address;
  int64_t uid = 0;
  int64_t gid = 0;
  void Fields(plugin::ConfigFields& f) override;
};

struct MetricsConfig : plugin::ConfigRecord {
  std::string address;
  bool grpc_histogram = false;
  void Fields(plugin::ConfigFields& f) override;
};

// The `plugins` table: parsed TOML keyed by plug-in URI.
class PluginsData;

class Config : public plugin::ConfigRecord {
 public:
  Config();
  Config(const Config& o);
  Config& operator=(const Config& o);
  ~Config() override;

  int64_t version = 0;
  std::string root;
  std::string state;
  std::string temp;
  Debug debug;
  std::vector<std::string> disabled_plugins;
  std::vector<std::string> required_plugins;
  int64_t oom_score = 0;
  CgroupConfig cgroup;
  std::map<std::string, std::shared_ptr<plugin::ConfigRecord>> proxy_plugins;  // ProxyPlugin
  std::map<std::string, std::string> timeouts;
  std::vector<std::string> imports;
  std::map<std::string, std::shared_ptr<plugin::ConfigRecord>> stream_processors;  // StreamProcessor
  GRPCConfig grpc;
  FERROWConfig ferrow;
  MetricsConfig metrics;
  // The file each `disabled_plugins` entry was first read from, for
  // start-up's warning about entries no plug-in has; not written out.
  std::map<std::string, std::string> disabled_plugin_files;

  // Every field but `plugins`, in the order the writer emits them.
  void Fields(plugin::ConfigFields& f) override;

  plugin::PluginsTable& Plugins();
  const plugin::PluginsTable& Plugins() const;
  PluginsData& PluginsRaw() { return *plugins_; }
  const PluginsData& PluginsRaw() const { return *plugins_; }

  // Decodes the plug-in's table onto `record` (unchanged when absent).
  Result<std::shared_ptr<plugin::ConfigRecord>> Decode(const Context& ctx, const std::string& uri,
                                                      std::shared_ptr<plugin::ConfigRecord> record) const;
  Result<void> ValidateVersion() const;
  Result<void> MigrateConfigTo(const Context& ctx, int64_t target);
  Result<void> MigrateConfig(const Context& ctx) { return MigrateConfigTo(ctx, kCurrentVersion); }

  // Whether the plug-in entry is a table; nullopt when there is none.
  std::optional<bool> PluginEntryIsTable(const std::string& key) const;

  // readString over the raw plug-in tables: "" when absent or not text.
  std::string ReadString(const std::vector<std::string>& path) const;
  // The file the plug-in's table was read from; "" when not known.
  std::string PluginTableFile(const std::string& uri) const;

 private:
  std::unique_ptr<PluginsData> plugins_;
};

// The default record of this build: version 4, default directories, the
// gRPC plug-in table, the two decryption stream processors and the default
// imports under `config_dir`.
Config DefaultConfig(const std::string& config_dir);

// Reads `path` and its imports breadth first into `out` (which holds the
// defaults), migrating older files; `source` supplies the migration hooks.
Result<void> LoadConfigWithPlugins(const Context& ctx, const std::string& path,
                                   const std::vector<plugin::Registration>* source, Config* out);

// The Graph filter of `disabled_plugins`.
plugin::DisableFilter V2DisabledFilter(std::vector<std::string> list);

// Writes the record as TOML; plug-in tables in `decoded` (URI to record)
// replace the raw ones of the same key.
std::string MarshalTOML(const Config& c,
                        const std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>& decoded = {});

// Log sink of the loader.
struct LogEntry {
  std::string level;  // "warning", "error", "info", "debug"
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
using LogSink = std::function<void(const Context&, const LogEntry&)>;
void SetLogSink(LogSink sink);
void Log(const Context& ctx, LogEntry e);

}  // namespace hullbay::config
