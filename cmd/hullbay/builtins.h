// The daemon's registration table: every built-in plug-in in the order it is
// registered at program start, which with the requirements decides the load
// order.
#pragma once

#include <string>
#include <vector>

namespace hullbay::builtins {

struct Entry {
  const char* type;  // without "io.hullbay."
  const char* id;
  std::vector<std::string> requires_;  // types without "io.hullbay."
  int load;  // position in the load order with the default configuration
};

const std::vector<Entry>& Table();
// Full URIs in registration order.
std::vector<std::string> Order();

}  // namespace hullbay::builtins
