// Remote introspection: the introspection service over a connection to a
// daemon, for clients. Errors come back as error kinds.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <memory>

#include "api/grpcstub/grpcstub.h"
#include "core/introspection/introspection.h"

namespace hullbay::ferrow {
class Client;
}
namespace hullbay::services::introspection::v1 {
class IntrospectionClient;
class FERROWIntrospectionService;
}  // namespace hullbay::services::introspection::v1

namespace hullbay::introspectionproxy {

std::shared_ptr<introspection::Service> NewIntrospectionProxy(std::shared_ptr<grpcstub::ClientConn> conn);
std::shared_ptr<introspection::Service> NewIntrospectionProxy(std::shared_ptr<ferrow::Client> conn);
std::shared_ptr<introspection::Service> NewIntrospectionProxy(
    std::shared_ptr<services::introspection::v1::IntrospectionClient> client);
std::shared_ptr<introspection::Service> NewIntrospectionProxy(
    std::shared_ptr<services::introspection::v1::FERROWIntrospectionService> client);

}  // namespace hullbay::introspectionproxy
