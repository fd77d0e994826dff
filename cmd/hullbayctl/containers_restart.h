// What the daemon's restart monitor is doing with a container, as ps and
// inspect show it: read from the container's restart labels and its task's
// state, with no question to the monitor.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace hullbay::hullbayctl {

struct ContainerState;

// The restarts the monitor has made (its count label; 0 without one).
int64_t RestartCount(const std::map<std::string, std::string>& labels);
// Whether the monitor is about to restart the container (at once, or after
// its backoff for a container that keeps exiting): its labels ask for it to
// run, its user has not stopped it, and its task exited with a status its
// policy restarts.
bool Restarting(const std::map<std::string, std::string>& labels, const ContainerState& st);
// Sets st.restarting and st.restarts from the labels.
void AddRestartState(const std::map<std::string, std::string>& labels, ContainerState& st);

}  // namespace hullbay::hullbayctl
