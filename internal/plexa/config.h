// The daemon's configuration of its plexa engine (the table of plug-in
// "io.hullbay.plexa.v1"), the engine options it turns into, the metrics
// the engine reports to and the receiver of its deprecation notices.
//
//   [plugins."io.hullbay.plexa.v1.plexa"]
//     socket_path = "/var/run/plexa/plexa.sock"
//     plugin_request_timeout = "2s"
//     [plugins."io.hullbay.plexa.v1.plexa".default_validator]
//       enable = true
//       required_plugins = ["logger"]
//
// Thread-safety: a Config is a plain value. The metrics sink and the
// recorder may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/deprecation/deprecation.h"
#include "plexa/pkg/adaptation/adaptation.h"
#include "plexa/pkg/adaptation/timeouts.h"
#include "plexa/plugins/default-validator/default_validator.h"
#include "plugin/config_record.h"

namespace hullbay::internalplexa {

namespace adaptation = ::hullbay::plexa::adaptation;
namespace defaultvalidator = ::hullbay::plexa::defaultvalidator;

// The default validator's table.
struct DefaultValidatorRecord : plugin::ConfigRecord {
  defaultvalidator::DefaultValidatorConfig cfg;
  void Fields(plugin::ConfigFields& f) override;
};

struct Config : plugin::ConfigRecord {
  bool Disable = false;
  std::string SocketPath = adaptation::kDefaultSocketPath;
  std::string PluginPath = adaptation::kDefaultPluginPath;
  std::string PluginConfigPath = adaptation::kDefaultPluginConfigPath;
  int64_t PluginRegistrationTimeout = std::chrono::nanoseconds(adaptation::kDefaultRegistrationTimeout).count();
  int64_t PluginRequestTimeout = std::chrono::nanoseconds(adaptation::kDefaultRequestTimeout).count();
  bool DisableConnections = false;
  // Always present.
  std::shared_ptr<DefaultValidatorRecord> DefaultValidator = std::make_shared<DefaultValidatorRecord>();

  void Fields(plugin::ConfigFields& f) override;
  // Socket, plug-in and configuration paths (when not empty), disabled
  // connections, the default validator, the metrics sink and the tracing
  // interceptors, in that order.
  std::vector<adaptation::Option> ToOptions() const;
  // Sets the process-wide time-outs that are not zero.
  void ConfigureTimeouts() const;
};

// The four metric families, made and registered with the default registry
// on first use (the plug-in's registration uses them at program start).
void RegisterMetrics();
// The engine's metrics sink over those families.
std::shared_ptr<adaptation::Metrics> NewMetrics();
// The label of a failed call: "" for none, "deadline_exceeded",
// "canceled", "other" without a status, else the status code's name
// ("not_found"; "unknown_code" outside the table).
std::string GetErrorType(const Error& err);

// Where deprecation notices go: the daemon's warning service.
using WarningEmitter = std::function<void(const Context&, const deprecation::Warning&)>;
// The engine's deprecation recorder: emits the plug-in interface
// deprecation and logs its message with the fields "deprecated", "plugin"
// and "details".
adaptation::DeprecationRecorder NewRecorder(WarningEmitter emit);

}  // namespace hullbay::internalplexa
