// The sandbox controller service "hullbay.services.sandbox.v1.Controller"
// (plug-in "io.hullbay.grpc.v1"/"sandbox-controllers"): each request names
// its sandboxer, which picks one controller of the map made at start-up
// (every "io.hullbay.podsandbox.controller.v1" and
// "io.hullbay.sandbox.controller.v1" instance under its plug-in ID). Create,
// Start and Wait publish "/sandboxes/create", "/sandboxes/start" and
// "/sandboxes/exit" after the controller succeeded.
//
// A request whose sandbox is missing, or lacks its runtime part, is refused
// as an invalid argument. Platform answers unimplemented.
//
// Thread-safety: the map is fixed after construction; requests run
// concurrently and concurrency control is the controllers'.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/sandbox/sandbox.h"
#include "services/sandbox/v1/sandbox.service.pb.h"

namespace hullbay::events {
class Publisher;
}  // namespace hullbay::events
namespace hullbay::plugin {
class Instance;
}  // namespace hullbay::plugin

namespace hullbay::sandboxservice {

std::shared_ptr<services::sandbox::v1::ControllerServer> NewControllerServer(
    std::map<std::string, std::shared_ptr<sandbox::Controller>> controllers,
    std::shared_ptr<events::Publisher> publisher);

// A plug-in instance that is the given controller (for controllers built
// outside a plug-in's own init, such as the remote ones of proxy plug-ins).
std::shared_ptr<plugin::Instance> NewControllerInstance(std::shared_ptr<sandbox::Controller> controller);

}  // namespace hullbay::sandboxservice
