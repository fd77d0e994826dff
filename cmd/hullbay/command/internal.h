// Shared between the files of the command (private).
#pragma once

#include <string>
#include <vector>

#include "cmd/hullbay/server/config/config.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::command {

struct Options {
  std::string config_path;
  bool config_given = false;
  std::string log_level;
  std::string address;
  std::string root;
  std::string state;
  // publish
  std::string ns;
  std::string topic;
};

Result<void> DaemonAction(const Options& o);
Result<void> ConfigDefault(const Options& o);
Result<void> ConfigDump(const Options& o);
Result<void> Publish(const Options& o);
Result<void> OCIHook(const std::vector<std::string>& args);

// Applies the command-line flags to the record.
Result<void> ApplyFlags(const Options& o, config::Config* c);

// Writes the record with every plug-in's settings filled in.
Result<std::string> OutputConfig(const Context& ctx, config::Config c);

}  // namespace hullbay::command
