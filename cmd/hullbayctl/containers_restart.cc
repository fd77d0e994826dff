/*
 * Derives a container's restart count and pending-restart flag from its labels and from the status
 * and exit status that the caller must already have put in its ContainerState.
 */
#include "cmd/hullbayctl/containers_restart.h"

#include "cmd/hullbayctl/output.h"
#include "core/runtime/restart/restart.h"

namespace hullbay::hullbayctl {

namespace restart = runtime::restart;

int64_t RestartCount(const std::map<std::string, std::string>& labels) {
  auto n = restart::ParseCount(restart::Label(labels, restart::kCountLabel));
  // An unparsable or negative count shows as 0: "-3" gives 0.
  return n && *n > 0 ? *n : 0;
}

bool Restarting(const std::map<std::string, std::string>& labels, const ContainerState& st) {
  if (st.status != "stopped") return false;
  if (restart::Label(labels, restart::kStatusLabel) != "running") return false;
  if (restart::ParseBool(restart::Label(labels, restart::kExplicitlyStoppedLabel))) return false;
  // Reached only for a stopped task, so the exit status is that of a finished run.
  return restart::Reconcile(st.exit_status, labels);
}

void AddRestartState(const std::map<std::string, std::string>& labels, ContainerState& st) {
  st.restarting = Restarting(labels, st);
  st.restarts = RestartCount(labels);
}

}  // namespace hullbay::hullbayctl
