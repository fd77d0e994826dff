#include "client/handles.h"

namespace hullbay::client {

Result<void> WithKillAll(const Context&, KillInfo& info) {
  info.All = true;
  return Ok();
}

}  // namespace hullbay::client
