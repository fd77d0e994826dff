// `ps` as podman prints it: CONTAINER ID (12 digits), IMAGE, COMMAND,
// CREATED, STATUS, PORTS, NAMES; -q for the short IDs; --format json with
// podman's keys, or a row template ("{{.ID}} {{.Names}}", "table ...");
// --filter with podman's filters (id, name, label, status, exited,
// ancestor, before, since, network): values of one key are alternatives,
// different keys (and every label) must all hold. A status filter lists
// stopped containers without -a, as podman's does.
//
// Thread-safety: called on the main thread of hullbayctl.
#pragma once

#include <string>
#include <vector>

#include "cmd/hullbayctl/app.h"

namespace hullbay::hullbayctl {

struct PsOptions {
  bool all = false;
  bool quiet = false;
  bool no_trunc = false;
  std::string format;
  std::vector<std::string> filters;  // KEY=VALUE
};

Result<int> ListContainers(Env& env, const PsOptions& o);

}  // namespace hullbay::hullbayctl
