// Shell completion: a bash script that completes hullbayctl's commands and
// options from the program's own command tree, and the names of containers
// and images by asking the daemon (through hullbayctl itself, with the
// --address and --namespace typed so far).
//
//   eval "$(hullbayctl completion bash)"
//
// Thread-safety: a pure function of the command tree.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace hullbay::hullbayctl {

// The script for the tree under `root`.
std::string BashCompletion(const CLI::App& root);

}  // namespace hullbay::hullbayctl
