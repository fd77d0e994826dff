/*
 * Reads block-IO classes from a JSON file and keeps them in one process-wide map behind a shared
 * lock. SetConfig has Load build a complete new map and installs it only on success, so a failed
 * load leaves the earlier classes in place. Classes hands out a copy, which stays valid when a
 * later load replaces the map.
 */
#include "pkg/blockio/blockio.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::blockio {
namespace {

std::shared_mutex g_mu;
std::map<std::string, std::vector<DeviceRule>> g_classes;  // guarded by g_mu

using nlohmann::json;

// Why a rule cannot be applied on this host, or "" when it can.
std::string Invalid(const DeviceRule& r) {
  // Zero means unset and passes; 10 and 1000 pass too, while 5000 is refused.
  if (r.weight != 0 && (r.weight < 10 || r.weight > 1000)) {
    return fmt::format("weight {} outside 10..1000", r.weight);
  }
  for (const auto& d : r.devices) {
    struct stat st;
    // stat follows symbolic links, so a link that leads to a block device is accepted.
    if (::stat(d.c_str(), &st) != 0) return fmt::format("device {}: {}", gofmt::Quote(d), std::strerror(errno));
    if (!S_ISBLK(st.st_mode)) return fmt::format("device {}: not a block device", gofmt::Quote(d));
  }
  return "";
}

uint64_t Number(const json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end()) return 0;
  // Rejects -3, 1.5 and a quoted "100" alike. The exception is caught in Load and fails the whole
  // file, not just one class.
  if (!it->is_number_unsigned()) throw std::invalid_argument(fmt::format("{}: not a non-negative integer", key));
  return it->get<uint64_t>();
}

Result<std::map<std::string, std::vector<DeviceRule>>> Load(const Context& ctx, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::PathError("open", path, errno ? errno : ENOENT));
  std::stringstream text;
  text << f.rdbuf();
  std::map<std::string, std::vector<DeviceRule>> out;
  try {
    json doc = jsontext::Parse<json>(text.str());
    if (!doc.is_object()) return Fail(Error::New(fmt::format("{}: not a JSON object", path)));
    auto classes = doc.find("classes");
    // Without a "classes" key the load succeeds with an empty map, which then replaces the classes
    // of an earlier load.
    if (classes == doc.end()) return out;
    if (!classes->is_object()) return Fail(Error::New(fmt::format("{}: classes: not an object", path)));
    for (const auto& [name, rules] : classes->items()) {
      if (!rules.is_array()) return Fail(Error::New(fmt::format("{}: class {}: not a list", path, name)));
      std::vector<DeviceRule> parsed;
      std::string why;
      for (const auto& rule : rules) {
        if (!rule.is_object()) return Fail(Error::New(fmt::format("{}: class {}: rule not an object", path, name)));
        DeviceRule r;
        if (auto d = rule.find("devices"); d != rule.end()) r.devices = d->get<std::vector<std::string>>();
        r.weight = Number(rule, "weight");
        r.throttle_read_bps = Number(rule, "throttleReadBps");
        r.throttle_write_bps = Number(rule, "throttleWriteBps");
        r.throttle_read_iops = Number(rule, "throttleReadIOPS");
        r.throttle_write_iops = Number(rule, "throttleWriteIOPS");
        // Only the first reason is kept for the log, but the remaining rules are still parsed, so
        // a malformed one later in the list still fails the load.
        if (why.empty()) why = Invalid(r);
        parsed.push_back(std::move(r));
      }
      if (!why.empty()) {
        log::G(ctx).WithField("class", name).WithField("reason", why).Warn("blockio class left out");
        continue;
      }
      out[name] = std::move(parsed);
    }
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("{}: {}", path, e.what())));
  }
  return out;
}

}  // namespace

Result<void> SetConfig(const Context& ctx, const std::string& path) {
  // The lock is held while the file is read, so Classes waits for a load in progress.
  std::unique_lock l(g_mu);
  // An empty path returns before the map is touched.
  if (path.empty()) {
    log::G(ctx).Debug("No blockio config file specified, blockio not configured");
    return Ok();
  }
  auto classes = Load(ctx, path);
  if (!classes) return Fail(Wrap(classes.error(), "blockio not enabled"));
  g_classes = std::move(*classes);
  return Ok();
}

std::map<std::string, std::vector<DeviceRule>> Classes() {
  std::shared_lock l(g_mu);
  return g_classes;
}

}  // namespace hullbay::blockio
