/*
 * Keeps the handler list as a function-local static, so registrars in other files can append
 * during static initialization.
 */
#include "internal/fsview/fsview.h"

namespace hullbay::fsview {
namespace {

std::vector<FSHandler>& List() {
  static std::vector<FSHandler> handlers;
  return handlers;
}

}  // namespace

void RegisterHandler(FSHandler h) { List().push_back(std::move(h)); }

const std::vector<FSHandler>& Handlers() { return List(); }

}  // namespace hullbay::fsview
