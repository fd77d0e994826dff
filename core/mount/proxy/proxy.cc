/*
 * Turns calls on the mount manager interface into requests to a remote mounts service and the
 * responses back into native values. One template holds the conversion for both transports; the
 * gRPC client is first wrapped so that its methods look like the ferrow client's. The
 * NewMountManager overloads check for null, build a service client where they were given a
 * connection, and end in one of the two template instances. Errors of the service are mapped to
 * native error kinds before they reach the caller.
 */
#include "core/mount/proxy/proxy.h"

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>

#include "core/mount/mount_proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/client.h"
#include "ferrow/errors.h"
#include "services/mounts/v1/mounts.ferrow.pb.h"
#include "services/mounts/v1/mounts.service.pb.h"

namespace hullbay::mountproxy {
namespace {

namespace v1 = hullbay::services::mounts::v1;

// Each transport has its own end-of-stream error, and ProxyMounts is shared by both, so either one
// counts as the end.
bool IsEOF(const Error& err) { return faultset::Is(err, grpcstub::ErrEOF()) || faultset::Is(err, ferrow::ErrEOF()); }

// Called while the manager is being built, so a null client stops the process there and not at
// some later request.
[[noreturn]] void NoClient(const char* kind) {
  std::fprintf(stderr, "mount manager proxy: no client (null %s): not implemented\n", kind);
  std::abort();
}

// The gRPC client in the ferrow client's shape.
class ConvertClient {
 public:
  explicit ConvertClient(std::shared_ptr<v1::MountsClient> c) : c_(std::move(c)) {}
  Result<v1::ActivateResponse> Activate(const Context& ctx, const v1::ActivateRequest& r) { return c_->Activate(ctx, r); }
  Result<google::protobuf::Empty> Deactivate(const Context& ctx, const v1::DeactivateRequest& r) {
    return c_->Deactivate(ctx, r);
  }
  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& r) { return c_->Info(ctx, r); }
  Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& r) { return c_->Update(ctx, r); }
  // The stream is handed out as a pointer, so ProxyMounts::List can write (*stream)->Recv() for
  // either client.
  Result<std::unique_ptr<v1::Mounts_ListClient>> List(const Context& ctx, const v1::ListRequest& r) {
    return c_->List(ctx, r);
  }

 private:
  std::shared_ptr<v1::MountsClient> c_;
};

// Client needs Activate, Deactivate, Info, Update and List, each taking a context and a request
// and returning a Result. ConvertClient and FERROWMountsClient are the two types used below.
template <typename Client>
class ProxyMounts final : public mount::Manager {
 public:
  explicit ProxyMounts(std::shared_ptr<Client> c) : client_(std::move(c)) {}

  Result<mount::ActivationInfo> Activate(const Context& ctx, const std::string& name,
                                         const std::vector<mount::Mount>& mounts,
                                         const std::vector<mount::ActivateOpt>& opts) override {
    mount::ActivateOptions o;
    // Options are functions that fill in o. They must be run here because a function cannot be
    // sent; only the labels and the temporary flag are then copied into the request.
    for (const auto& f : opts) f(o);
    v1::ActivateRequest req;
    req.set_name(name);
    for (auto& m : mount::ToProto(mounts)) *req.add_mounts() = std::move(m);
    req.mutable_labels()->insert(o.Labels.begin(), o.Labels.end());
    req.set_temporary(o.Temporary);
    auto resp = client_->Activate(ctx, req);
    // The transport's status becomes a native error, so that checks such as faultset::IsNotFound
    // work for the caller as they do on a local manager.
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    // Reading an unset message field yields protobuf's default instance, so presence is tested
    // first and absence is passed on as null, which converts to an empty ActivationInfo.
    return mount::ActivationInfoFromProto(resp->has_info() ? &resp->info() : nullptr);
  }

  Result<void> Deactivate(const Context& ctx, const std::string& name) override {
    v1::DeactivateRequest req;
    req.set_name(name);
    auto resp = client_->Deactivate(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return Ok();
  }

  Result<mount::ActivationInfo> Info(const Context& ctx, const std::string& name) override {
    v1::InfoRequest req;
    req.set_name(name);
    auto resp = client_->Info(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return mount::ActivationInfoFromProto(resp->has_info() ? &resp->info() : nullptr);
  }

  Result<std::vector<mount::ActivationInfo>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    v1::ListRequest req;
    for (const auto& f : filters) req.add_filters(f);
    auto stream = client_->List(ctx, req);
    if (!stream) return Fail(errgrpc::ToNative(stream.error()));
    std::vector<mount::ActivationInfo> out;
    // The stream ends only with an error value. End of stream returns what was gathered, possibly
    // nothing; any other error discards the entries already received, so a caller never takes a
    // cut-off list for a full one.
    while (true) {
      auto msg = (*stream)->Recv();
      if (!msg) {
        if (IsEOF(msg.error())) return out;
        return Fail(errgrpc::ToNative(msg.error()));
      }
      out.push_back(mount::ActivationInfoFromProto(msg->has_info() ? &msg->info() : nullptr));
    }
  }

  Result<mount::ActivationInfo> Update(const Context& ctx, const mount::ActivationInfo& info,
                                       const std::vector<std::string>& paths) override {
    v1::UpdateRequest req;
    *req.mutable_info() = mount::ActivationInfoToProto(info);
    // mutable_update_mask() makes the field present, so it is left alone when there are no paths
    // and the request then carries no mask.
    if (!paths.empty()) {
      for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
    }
    auto resp = client_->Update(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return mount::ActivationInfoFromProto(resp->has_info() ? &resp->info() : nullptr);
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<ferrow::Client> conn) {
  if (!conn) NoClient("ferrow connection");
  // The spelled-out pointer type picks the overload for a ferrow mounts client, which builds the
  // manager.
  return NewMountManager(std::shared_ptr<v1::FERROWMountsClient>(v1::NewFERROWMountsClient(std::move(conn))));
}

std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<v1::MountsClient> client) {
  if (!client) NoClient("gRPC mounts client");
  return std::make_shared<ProxyMounts<ConvertClient>>(std::make_shared<ConvertClient>(std::move(client)));
}

std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<grpcstub::ClientConn> conn) {
  // Tested before the connection is moved into a client, so the message names what the caller
  // passed.
  if (!conn) NoClient("gRPC connection");
  return NewMountManager(v1::NewMountsClient(std::move(conn)));
}

std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<v1::FERROWMountsClient> client) {
  if (!client) NoClient("ferrow mounts client");
  return std::make_shared<ProxyMounts<v1::FERROWMountsClient>>(std::move(client));
}

}  // namespace hullbay::mountproxy
