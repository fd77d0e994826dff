/*
 * Builds the server's interceptor chains and holds the common steps that generated stubs run on
 * both sides of a call. A chain is folded into one function that walks the list by index, so a
 * server stores a single interceptor, or a null one when there is nothing to run. That null
 * matters later: HandleUnary takes it to mean that the method is called directly.
 */
#include "api/grpcstub/grpcstub.h"

#include <google/protobuf/message.h>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/errors.h"

namespace hullbay::grpcstub {

const Error& ErrEOF() { return ferrow::ErrEOF(); }

Error Unimplemented(std::string_view method) {
  return errgrpc::StatusError(errgrpc::kUnimplemented, fmt::format("method {} not implemented", method));
}

UnaryServerInterceptor ChainUnary(std::vector<UnaryServerInterceptor> chain) {
  if (chain.empty()) return nullptr;
  if (chain.size() == 1) return chain[0];
  // The list is held by shared_ptr so that copies of the returned function share one vector.
  auto shared = std::make_shared<std::vector<UnaryServerInterceptor>>(std::move(chain));
  return [shared](const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
                  const UnaryHandler& final) -> Result<MessagePtr> {
    // Each interceptor's handler runs the next one; the last runs `final`.
    std::function<Result<MessagePtr>(size_t, const Context&, const google::protobuf::Message&)> step =
        [&](size_t i, const Context& c, const google::protobuf::Message& r) -> Result<MessagePtr> {
      // With the chain {A, B}, step(0) runs A, A's handler is step(1) and runs B, and B's handler
      // is step(2), which equals the size and so runs final.
      if (i == shared->size()) return final(c, r);
      // The handler refers to step and to this call's locals by reference, so an interceptor may
      // call it only before it returns, and must not store it.
      return (*shared)[i](c, r, info, [&, i](const Context& c2, const google::protobuf::Message& r2) {
        return step(i + 1, c2, r2);
      });
    };
    return step(0, ctx, req);
  };
}

StreamServerInterceptor ChainStream(std::vector<StreamServerInterceptor> chain) {
  if (chain.empty()) return nullptr;
  if (chain.size() == 1) return chain[0];
  auto shared = std::make_shared<std::vector<StreamServerInterceptor>>(std::move(chain));
  return [shared](ServerStream& ss, const StreamServerInfo& info, const StreamHandler& final) -> Result<void> {
    std::function<Result<void>(size_t, ServerStream&)> step = [&](size_t i, ServerStream& s) -> Result<void> {
      if (i == shared->size()) return final(s);
      // An interceptor may pass on a wrapper instead of s; the later interceptors and final then
      // see that wrapper.
      return (*shared)[i](s, info, [&, i](ServerStream& s2) { return step(i + 1, s2); });
    };
    return step(0, ss);
  };
}

Result<std::unique_ptr<ClientStream>> OpenServerStream(ClientConn& conn, const Context& ctx, const StreamDesc& desc,
                                                       std::string_view method,
                                                       const google::protobuf::Message& req,
                                                       const CallOptions& opts) {
  auto s = HB_TRY(conn.NewStream(ctx, desc, method, opts));
  // If a send fails, the early return destroys s, and with it the opened call.
  HB_CHECK(s->SendMsg(req));
  HB_CHECK(s->CloseSend());
  return s;
}

Result<MessagePtr> HandleUnary(void* impl, const Context& ctx, const Decoder& dec, const UnaryServerInterceptor* icpt,
                               std::string_view full_method, MessagePtr req, const UnaryHandler& call) {
  // Decoding comes first, so interceptors get a filled message and a malformed request never
  // reaches them.
  HB_CHECK(dec(req.get()));
  if (icpt == nullptr || !*icpt) return call(ctx, *req);
  UnaryServerInfo info{impl, full_method};
  return (*icpt)(ctx, *req, info, call);
}

}  // namespace hullbay::grpcstub
