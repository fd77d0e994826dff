// Remote events: the exchange's operations over a connection to a daemon, for
// clients. Errors come back as error kinds (converted from the gRPC status);
// a subscription that the daemon ends normally ends with grpcstub::ErrEOF()
// (ferrow::ErrEOF() over ferrow: the same value).
//
// Thread-safety: as the exchange; a Subscription is read by one thread.
#pragma once

#include <memory>

#include "api/grpcstub/grpcstub.h"
#include "core/events/events.h"

namespace hullbay::ferrow {
class Client;
}
namespace hullbay::services::events::v1 {
class EventsClient;
class FERROWEventsClient;
}  // namespace hullbay::services::events::v1

namespace hullbay::eventsproxy {

class EventService : public events::Publisher, public events::Forwarder, public events::Subscriber {};

std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<grpcstub::ClientConn> conn);
std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<ferrow::Client> conn);
std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<services::events::v1::EventsClient> client);
std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<services::events::v1::FERROWEventsClient> client);

}  // namespace hullbay::eventsproxy
