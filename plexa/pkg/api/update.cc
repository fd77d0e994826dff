/*
 * Fills a caller's update in place; the ignore-failure setter can only turn its flag on.
 */
#include "plexa/pkg/api/update.h"

namespace hullbay::plexa::api {

void SetContainerId(Update* u, std::string_view id) { u->set_container_id(std::string(id)); }
void SetIgnoreFailure(Update* u) { u->set_ignore_failure(true); }

PLEXA_RESOURCE_SETTERS_DEF(Update)

}  // namespace hullbay::plexa::api
