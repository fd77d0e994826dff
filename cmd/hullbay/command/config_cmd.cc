/*
 * Prints the effective configuration as TOML. ConfigDefault starts from the built-in defaults and
 * ConfigDump also loads the user's file; both hand the result to OutputConfig, which adds the
 * plug-ins' decoded settings and the timeouts.
 */
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cmd/hullbay/command/command.h"
#include "cmd/hullbay/command/internal.h"
#include "cmd/hullbay/server/server.h"
#include "internal/tomlext/tomlext.h"
#include "pkg/timeout/timeout.h"
#include "plugin/registry.h"

namespace hullbay::command {

Result<std::string> OutputConfig(const Context& ctx, config::Config c) {
  auto regs = HB_TRY(server::LoadPlugins(ctx, c, plugin::Global()));
  std::map<std::string, std::shared_ptr<plugin::ConfigRecord>> decoded;
  for (const auto& reg : regs) {
    // Plug-ins without a configuration get no entry in the output.
    if (!reg.config) continue;
    decoded[reg.URI()] = HB_TRY(c.Decode(ctx, reg.URI(), reg.config));
  }
  for (const auto& [name, d] : timeout::All()) {
    auto it = c.timeouts.find(name);
    // Registered timeouts only fill names that are missing or empty, so configured values stay.
    if (it == c.timeouts.end() || it->second.empty()) c.timeouts[name] = tomlext::FormatDuration(d);
  }
  // The output carries the current version, whatever the loaded file named.
  c.version = config::kCurrentVersion;
  return config::MarshalTOML(c, decoded);
}

Result<void> ConfigDefault(const Options& o) {
  Context ctx;
  auto out = HB_TRY(OutputConfig(ctx, config::DefaultConfig(kConfigDir)));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return Ok();
}

Result<void> ConfigDump(const Options& o) {
  Context ctx;
  config::Config c = config::DefaultConfig(kConfigDir);
  auto regs = plugin::Global().Graph(nullptr);
  auto r = config::LoadConfigWithPlugins(ctx, o.config_path, &regs, &c);
  // ENOENT is let through, so the dump also works without a configuration file.
  if (!r && !faultset::IsErrno(r.error(), ENOENT)) return r;
  auto out = HB_TRY(OutputConfig(ctx, std::move(c)));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return Ok();
}

}  // namespace hullbay::command
