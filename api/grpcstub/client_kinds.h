// ClientOf: the kinds of client a service proxy is built on, so that a
// proxy has one constructor rather than an overload per kind: a ferrow
// connection, a gRPC connection, or either generated client of the service.
//
//   std::shared_ptr<content::Store> NewContentStore(
//       grpcstub::ClientOf<v1::ContentClient, v1::FERROWContentClient> client);
//
// In the proxy, ResolveClient turns the connections into the service's
// generated clients, leaving one of two:
//
//   auto c = grpcstub::ResolveClient(std::move(client), [](auto conn) { return v1::NewContentClient(conn); },
//                                    [](auto conn) { return v1::NewFERROWContentClient(conn); });
//   if (auto* g = std::get_if<0>(&c)) ...   // the gRPC client; else std::get<1>(c), the ferrow one
//
// Light on purpose: forward declarations only, so that proxy headers stay
// cheap to include.
#pragma once

#include <memory>
#include <utility>
#include <variant>

namespace hullbay::ferrow {
class Client;
}  // namespace hullbay::ferrow

namespace hullbay::grpcstub {

class ClientConn;

template <class GrpcClient, class FerrowClient>
using ClientOf = std::variant<std::shared_ptr<ferrow::Client>, std::shared_ptr<ClientConn>,
                              std::shared_ptr<GrpcClient>, std::shared_ptr<FerrowClient>>;

template <class GrpcClient, class FerrowClient, class NewGrpc, class NewFerrow>
std::variant<std::shared_ptr<GrpcClient>, std::shared_ptr<FerrowClient>> ResolveClient(
    ClientOf<GrpcClient, FerrowClient> c, NewGrpc new_grpc, NewFerrow new_ferrow) {
  using Out = std::variant<std::shared_ptr<GrpcClient>, std::shared_ptr<FerrowClient>>;
  switch (c.index()) {
    case 0:
      return Out(std::in_place_index<1>, std::shared_ptr<FerrowClient>(new_ferrow(std::get<0>(std::move(c)))));
    case 1:
      return Out(std::in_place_index<0>, std::shared_ptr<GrpcClient>(new_grpc(std::get<1>(std::move(c)))));
    case 2:
      return Out(std::in_place_index<0>, std::get<2>(std::move(c)));
    default:
      return Out(std::in_place_index<1>, std::get<3>(std::move(c)));
  }
}

}  // namespace hullbay::grpcstub
