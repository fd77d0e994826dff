// The events service over an exchange: the public Events service (gRPC and
// in-process connections) and the ferrow Forward service for shims.
//
// Thread-safety: calls run concurrently; the exchange synchronises.
#pragma once

#include <memory>

#include "api/grpcstub/grpcstub.h"
#include "core/events/exchange/exchange.h"

namespace hullbay::eventsservice {

void RegisterEventsService(grpcstub::ServiceRegistrar* srv, std::shared_ptr<exchange::Exchange> x);

}  // namespace hullbay::eventsservice
