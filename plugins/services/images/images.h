// The images service "hullbay.services.images.v1.Images" in two layers:
// the local service (plug-in "io.hullbay.service.v1.images-service"), an
// in-process images client over the metadata database's image store; and
// the gRPC layer ("io.hullbay.grpc.v1.images"), which forwards every call
// to it unchanged.
//
// The image store validates, stamps times (from the request's source-date
// epoch when given), publishes "/images/create", "/images/update" and
// "/images/delete", and keeps records per namespace; the service converts
// records, maps errors to gRPC status codes by kind, and, for a Delete with
// sync set, waits for the garbage collection that follows (its failure is
// returned unmapped; the deletion stands).
//
// Thread-safety: no mutable state; calls run concurrently.
#pragma once

#include <memory>

#include "services/images/v1/images.service.pb.h"

namespace hullbay::images {
class Store;
}  // namespace hullbay::images
namespace hullbay::gc {
class Scheduler;
}  // namespace hullbay::gc

namespace hullbay::imagesservice {

inline constexpr char kServiceID[] = "images-service";
inline constexpr char kGRPCID[] = "images";

std::shared_ptr<services::images::v1::ImagesClient> NewLocal(std::shared_ptr<images::Store> store,
                                                             std::shared_ptr<gc::Scheduler> gc);
// The gRPC layer over any images client.
std::shared_ptr<services::images::v1::ImagesServer> NewServer(
    std::shared_ptr<services::images::v1::ImagesClient> local);

}  // namespace hullbay::imagesservice
