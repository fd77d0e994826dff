// A content Store as a plug-in instance: what the "content-service" plug-in
// and content proxy plug-ins hand to the daemon.
#pragma once

#include <memory>

#include "core/content/content.h"
#include "plugin/plugin.h"

namespace hullbay::contentservice {

std::shared_ptr<plugin::Instance> NewStoreInstance(std::shared_ptr<content::Store> store);

}  // namespace hullbay::contentservice
