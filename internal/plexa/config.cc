/*
 * Turns the daemon's configuration into engine options and time-outs, and supplies the metrics
 * sink and deprecation recorder the engine reports to. Fields binds configuration keys to members
 * by address; ToOptions and ConfigureTimeouts read those members, so they belong after loading.
 * The sink has no state of its own: its calls land in one set of metric families, created on first
 * use and shared by the whole process. Failed calls get their metric label from GetErrorType.
 */
#include "internal/plexa/config.h"

#include <mutex>

#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "otelferrow/otelferrow.h"
#include "pkg/metrics/metrics.h"

namespace hullbay::internalplexa {

// The keys are bound to cfg by address, so this record must stay where it is while f is in use.
void DefaultValidatorRecord::Fields(plugin::ConfigFields& f) {
  f.Bool("enable", &cfg.Enable);
  f.Bool("reject_oci_hook_adjustment", &cfg.RejectOCIHookAdjustment);
  f.Bool("reject_runtime_default_seccomp_adjustment", &cfg.RejectRuntimeDefaultSeccompAdjustment);
  f.Bool("reject_unconfined_seccomp_adjustment", &cfg.RejectUnconfinedSeccompAdjustment);
  f.Bool("reject_custom_seccomp_adjustment", &cfg.RejectCustomSeccompAdjustment);
  f.Bool("reject_namespace_adjustment", &cfg.RejectNamespaceAdjustment);
  f.Bool("reject_sysctl_adjustment", &cfg.RejectSysctlAdjustment);
  f.StringList("required_plugins", &cfg.RequiredPlugins);
  f.String("tolerate_missing_plugins_annotation", &cfg.TolerateMissingAnnotation);
}

void Config::Fields(plugin::ConfigFields& f) {
  f.Bool("disable", &Disable);
  f.String("socket_path", &SocketPath);
  f.String("plugin_path", &PluginPath);
  f.String("plugin_config_path", &PluginConfigPath);
  // Time-outs are held as int64_t nanoseconds, so "2s" is stored as 2000000000.
  f.Duration("plugin_registration_timeout", &PluginRegistrationTimeout);
  f.Duration("plugin_request_timeout", &PluginRequestTimeout);
  f.Bool("disable_connections", &DisableConnections);
  // Record gets a raw pointer, so a member that was reset to null is filled again first. The
  // Config keeps ownership of the record.
  if (!DefaultValidator) DefaultValidator = std::make_shared<DefaultValidatorRecord>();
  f.Record("default_validator", DefaultValidator.get());
}

std::vector<adaptation::Option> Config::ToOptions() const {
  std::vector<adaptation::Option> opts;
  if (!SocketPath.empty()) opts.push_back(adaptation::WithSocketPath(SocketPath));
  if (!PluginPath.empty()) opts.push_back(adaptation::WithPluginPath(PluginPath));
  if (!PluginConfigPath.empty()) opts.push_back(adaptation::WithPluginConfigPath(PluginConfigPath));
  if (DisableConnections) opts.push_back(adaptation::WithDisabledExternalConnections());
  // The option gets the address of cfg inside the shared record, which must stay alive for as long
  // as that address is used. A copy of this Config shares the same record and so helps to keep it
  // alive.
  if (DefaultValidator) opts.push_back(adaptation::WithDefaultValidator(&DefaultValidator->cfg));
  opts.push_back(adaptation::WithMetrics(NewMetrics()));
  opts.push_back(adaptation::WithFERROWOptions({ferrow::WithUnaryClientInterceptor(otelferrow::UnaryClientInterceptor())},
                                              {ferrow::WithUnaryServerInterceptor(otelferrow::UnaryServerInterceptor())}));
  return opts;
}

void Config::ConfigureTimeouts() const {
  // Zero leaves the setting already in force; it does not mean "no time-out". The setters act on
  // the whole process, so with two Configs the last non-zero value wins.
  if (PluginRegistrationTimeout != 0) {
    adaptation::SetRegistrationTimeout(std::chrono::nanoseconds(PluginRegistrationTimeout));
  }
  if (PluginRequestTimeout != 0) adaptation::SetRequestTimeout(std::chrono::nanoseconds(PluginRequestTimeout));
}

namespace {

struct Families {
  metrics::CounterVec* invocations;
  metrics::CounterVec* adjustments;
  metrics::GaugeVec* active;
  metrics::HistogramVec* latency;
};

const Families& Families_() {
  // The initialiser of a function-local static runs once, even when several threads arrive
  // together, so each family name is registered a single time.
  static const Families f = [] {
    auto& r = metrics::Default();
    Families m{
        r.MustRegister(metrics::NewCounterVec("hullbay_plexa_plugin_invocations_total",
                                              "Number of PLEXA plugin invocations",
                                              {"plugin", "operation", "status", "error"})),
        r.MustRegister(metrics::NewCounterVec("hullbay_plexa_plugin_adjustments_total",
                                              "Number of adjustment operations from plugins",
                                              {"plugin", "operation", "type"})),
        r.MustRegister(
            metrics::NewGaugeVec("hullbay_plexa_active_plugins_total", "Number of currently active PLEXA plugins")),
        r.MustRegister(metrics::NewHistogramVec("hullbay_plexa_plugin_latency_seconds", "PLEXA plugin operation latency",
                                                {"plugin", "operation"}, metrics::DefBuckets())),
    };
    // The unlabelled gauge shows 0 before any plug-in joins.
    m.active->WithLabelValues({}).Set(0);
    return m;
  }();
  return f;
}

class PlexaMetrics : public adaptation::Metrics {
 public:
  void RecordPluginAdjustments(const std::string& plugin, const std::string& event,
                               const ::plexa::pkg::api::v1alpha1::ContainerAdjustment*, int updates,
                               int evictions) override {
    // Zero counts are skipped, so no empty series appears: updates = 2 with evictions = 0 adds 2
    // to "update" and leaves "evict" untouched.
    if (updates > 0) Families_().adjustments->WithLabelValues({plugin, event, "update"}).Add(updates);
    if (evictions > 0) Families_().adjustments->WithLabelValues({plugin, event, "evict"}).Add(evictions);
  }
  void RecordPluginInvocation(const std::string& plugin, const std::string& event, const Error& err) override {
    // Adds one per call. A success carries an empty error label; a not-found status is counted
    // under "error" and "not_found".
    Families_().invocations->WithLabelValues({plugin, event, err ? "error" : "success", GetErrorType(err)}).Inc();
  }
  void RecordPluginLatency(const std::string& plugin, const std::string& event, std::chrono::nanoseconds d) override {
    // Converts to fractional seconds, the unit in the metric's name: 1500000 ns is observed as
    // 0.0015.
    Families_().latency->WithLabelValues({plugin, event}).Observe(std::chrono::duration<double>(d).count());
  }
  // The count is absolute and replaces the old value, so callers pass the current total and not a
  // difference.
  void UpdatePluginCount(int count) override { Families_().active->WithLabelValues({}).Set(count); }
};

}  // namespace

void RegisterMetrics() { (void)Families_(); }

std::shared_ptr<adaptation::Metrics> NewMetrics() {
  RegisterMetrics();
  return std::make_shared<PlexaMetrics>();
}

std::string GetErrorType(const Error& err) {
  if (!err) return "";
  // Deadline and cancel errors are matched before any status is looked for, so they get their own
  // label even when they carry no status and would otherwise end as "other".
  if (faultset::Is(err, faultset::ErrDeadlineExceeded())) return "deadline_exceeded";
  if (faultset::Is(err, faultset::ErrCanceled())) return "canceled";
  const errgrpc::Status* st = errgrpc::FromError(err);
  if (st == nullptr) return "other";
  static const char* const kNames[] = {
      "ok",      "canceled",           "unknown",   "invalid_argument", "deadline_exceeded", "not_found",
      "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
      "out_of_range",   "unimplemented",     "internal",           "unavailable",         "data_loss",
      "unauthenticated",
  };
  // The status code is the index into the 17 names, so their order must not change: 5 gives
  // "not_found", while -1 and 17 fall outside and give "unknown_code".
  if (st->code < 0 || st->code >= static_cast<int32_t>(std::size(kNames))) return "unknown_code";
  return kNames[st->code];
}

adaptation::DeprecationRecorder NewRecorder(WarningEmitter emit) {
  return [emit = std::move(emit)](const Context& ctx, int kind, const std::string& plugin, const std::string& details) {
    // Only this kind reaches emit; other kinds are just logged with their number. An empty emit is
    // skipped, and the log line is still written.
    if (kind == adaptation::kDeprecatedStateChange) {
      if (emit) emit(ctx, deprecation::kPlexaPluginInterface);
      std::string msg = deprecation::Message(deprecation::kPlexaPluginInterface).value_or("");
      log::G(ctx)
          .WithField("deprecated", "StateChange")
          .WithField("plugin", plugin)
          .WithField("details", details)
          .Warn(msg);
      return;
    }
    log::G(ctx)
        .WithField("deprecated", adaptation::DeprecationText(kind))
        .WithField("plugin", plugin)
        .WithField("details", details)
        .Warnf("unknown PLEXA deprecation ({})", kind);
  };
}

}  // namespace hullbay::internalplexa
