#include "core/diff/proxy/proxy.h"

#include <cstdio>
#include <cstdlib>

#include "api/types/descriptor.h"
#include "api/types/timestamp.h"
#include "core/mount/mount_proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/epoch/epoch.h"
#include "services/diff/v1/diff.service.pb.h"

namespace hullbay::diffproxy {
namespace {

namespace v1 = hullbay::services::diff::v1;

template <typename Field>
void AddMounts(const std::vector<mount::Mount>& mounts, Field* out) {
  for (auto& m : mount::ToProto(mounts)) *out->Add() = std::move(m);
}

class diffRemote final : public Differ {
 public:
  explicit diffRemote(std::shared_ptr<v1::DiffClient> c) : client_(std::move(c)) {}

  Result<oci::Descriptor> Apply(const Context& ctx, const oci::Descriptor& desc,
                                const std::vector<mount::Mount>& mounts,
                                const std::vector<diff::ApplyOpt>& opts) override {
    diff::ApplyConfig config;
    for (const auto& o : opts) HB_CHECK(o(ctx, desc, config));
    v1::ApplyRequest req;
    *req.mutable_diff() = types::ToProto(desc);
    AddMounts(mounts, req.mutable_mounts());
    for (const auto& [id, any] : config.ProcessorPayloads) anykind::MarshalProto(any, &(*req.mutable_payloads())[id]);
    req.set_sync_fs(config.SyncFs);
    if (config.Progress) config.Progress(0);
    auto resp = client_->Apply(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    if (config.Progress) config.Progress(desc.Size);
    return types::FromProto(resp->applied());
  }

  Result<oci::Descriptor> Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                  const std::vector<mount::Mount>& upper, const std::vector<diff::Opt>& opts) override {
    diff::Config config;
    for (const auto& o : opts) HB_CHECK(o(config));
    if (!config.SourceDateEpoch) config.SourceDateEpoch = epoch::FromContext(ctx);
    v1::DiffRequest req;
    AddMounts(lower, req.mutable_left());
    AddMounts(upper, req.mutable_right());
    req.set_media_type(config.MediaType);
    req.set_ref(config.Reference);
    if (config.Labels) req.mutable_labels()->insert(config.Labels->begin(), config.Labels->end());
    if (config.SourceDateEpoch) types::ToProto(*config.SourceDateEpoch, req.mutable_source_date_epoch());
    auto resp = client_->Diff(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return types::FromProto(resp->diff());
  }

 private:
  const std::shared_ptr<v1::DiffClient> client_;
};

}  // namespace

std::shared_ptr<Differ> NewDiffApplier(std::shared_ptr<v1::DiffClient> client) {
  if (!client) {
    std::fprintf(stderr, "diff proxy: no client (null diff client)\n");
    std::abort();
  }
  return std::make_shared<diffRemote>(std::move(client));
}

}  // namespace hullbay::diffproxy
