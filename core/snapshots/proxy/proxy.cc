/*
 * Turns snapshotter calls into requests to a snapshots service and its replies back into native
 * records. Each operation fills a request with the snapshotter's name and its arguments, makes one
 * call on the shared client, and converts either the error or the reply. Where options are
 * accepted they are applied locally first, and only their outcome is sent. Walk differs in that it
 * reads a stream and hands each record to a callback. The two Info conversions at the top serve
 * Stat, Update and Walk, and are also open to other users through convert.h.
 */
#include "core/snapshots/proxy/proxy.h"

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>

#include "api/types/timestamp.h"
#include "core/mount/mount_proto.h"
#include "core/snapshots/proxy/convert.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "plugin/plugin.h"
#include "services/snapshots/v1/snapshots.service.pb.h"

namespace hullbay::snapshotsproxy {

namespace v1 = hullbay::services::snapshots::v1;

v1::Info InfoToProto(const snapshots::Info& info) {
  v1::Info out;
  out.set_name(info.Name);
  out.set_parent(info.Parent);
  switch (info.Kind) {
    case snapshots::Kind::kView:
      out.set_kind(v1::VIEW);
      break;
    case snapshots::Kind::kActive:
      out.set_kind(v1::ACTIVE);
      break;
    default:
      out.set_kind(v1::COMMITTED);
      break;
  }
  // Taking the mutable field marks it as present even for a zero time. A zero time therefore reads
  // back as zero, and not as the epoch that an absent field would give.
  types::ToProto(info.Created, out.mutable_created_at());
  types::ToProto(info.Updated, out.mutable_updated_at());
  out.mutable_labels()->insert(info.Labels.begin(), info.Labels.end());
  return out;
}

snapshots::Info InfoFromProto(const v1::Info& info) {
  snapshots::Info out;
  switch (info.kind()) {
    case v1::VIEW:
      out.Kind = snapshots::Kind::kView;
      break;
    case v1::ACTIVE:
      out.Kind = snapshots::Kind::kActive;
      break;
    default:
      out.Kind = snapshots::Kind::kCommitted;
      break;
  }
  out.Name = info.name();
  out.Parent = info.parent();
  out.Labels.insert(info.labels().begin(), info.labels().end());
  // Reading an unset message field in protobuf yields a default object, so presence is tested here
  // and absence is passed on as null.
  out.Created = types::FromProto(info.has_created_at() ? &info.created_at() : nullptr);
  out.Updated = types::FromProto(info.has_updated_at() ? &info.updated_at() : nullptr);
  return out;
}

namespace {

// The end of a stream arrives as an error from Recv; this tells it apart from a real failure.
bool IsEOF(const Error& err) { return faultset::Is(err, grpcstub::ErrEOF()); }

// A reply that lacks its info cannot be turned into a record: the peer broke
// the protocol.
Error NoInfo(const char* op) { return faultset::Wrapf(faultset::ErrInternal(), "snapshots {} reply carries no info", op); }

// Also a plug-in instance, so that a proxy plug-in of type "snapshot" is a
// snapshotter plug-in like any other.
class Proxy final : public snapshots::Snapshotter, public snapshots::Cleaner, public plugin::Instance {
 public:
  // Sharing ownership keeps the client alive as long as the proxy. The name goes into every
  // request and selects the snapshotter on the service's side, so one proxy speaks for one
  // snapshotter.
  Proxy(std::shared_ptr<v1::SnapshotsClient> c, std::string name) : client_(std::move(c)), name_(std::move(name)) {}

  Result<snapshots::MountList> Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts) override {
    // Options are functions and cannot travel, so they run here and only the labels they produce
    // are sent. If one fails, no call is made. A parent set by an option is not used: the argument
    // decides.
    auto base = HB_TRY(snapshots::ApplyOpts(opts));
    v1::PrepareSnapshotRequest req;
    req.set_snapshotter(name_);
    req.set_key(key);
    req.set_parent(parent);
    req.mutable_labels()->insert(base.Labels.begin(), base.Labels.end());
    auto resp = client_->Prepare(ctx, req);
    // Turns the gRPC status back into a native error, so that callers can test its kind as they
    // would with a local snapshotter.
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return mount::FromProto(resp->mounts());
  }

  Result<snapshots::MountList> View(const Context& ctx, const std::string& key, const std::string& parent,
                                    const snapshots::Opts& opts) override {
    // As in Prepare, options run before the call, contribute only labels and can end it early.
    auto base = HB_TRY(snapshots::ApplyOpts(opts));
    v1::ViewSnapshotRequest req;
    req.set_snapshotter(name_);
    req.set_key(key);
    req.set_parent(parent);
    req.mutable_labels()->insert(base.Labels.begin(), base.Labels.end());
    auto resp = client_->View(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return mount::FromProto(resp->mounts());
  }

  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override {
    v1::MountsRequest req;
    req.set_snapshotter(name_);
    req.set_key(key);
    auto resp = client_->Mounts(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return mount::FromProto(resp->mounts());
  }

  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts) override {
    auto base = HB_TRY(snapshots::ApplyOpts(opts));
    v1::CommitSnapshotRequest req;
    req.set_snapshotter(name_);
    req.set_name(name);
    req.set_key(key);
    req.mutable_labels()->insert(base.Labels.begin(), base.Labels.end());
    // Commit has no parent argument, so here, unlike in Prepare and View, the parent comes from
    // the options.
    req.set_parent(base.Parent);
    auto resp = client_->Commit(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return Ok();
  }

  Result<void> Remove(const Context& ctx, const std::string& key) override {
    v1::RemoveSnapshotRequest req;
    req.set_snapshotter(name_);
    req.set_key(key);
    auto resp = client_->Remove(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return Ok();
  }

  Result<snapshots::Info> Stat(const Context& ctx, const std::string& key) override {
    v1::StatSnapshotRequest req;
    req.set_snapshotter(name_);
    req.set_key(key);
    auto resp = client_->Stat(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    // Without this check an absent info would read as a default message and become a plausible
    // record with an empty name.
    if (!resp->has_info()) return Fail(NoInfo("stat"));
    return InfoFromProto(resp->info());
  }

  Result<snapshots::Info> Update(const Context& ctx, const snapshots::Info& info,
                                 const std::vector<std::string>& fieldpaths) override {
    v1::UpdateSnapshotRequest req;
    req.set_snapshotter(name_);
    *req.mutable_info() = InfoToProto(info);
    // Taking the mutable mask marks it as present, so an empty list of field paths is sent as an
    // empty mask and not as no mask at all.
    auto* mask = req.mutable_update_mask();
    for (const auto& p : fieldpaths) mask->add_paths(p);
    auto resp = client_->Update(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    // The reply holds the record as the service has it after the update, which is what the caller
    // gets instead of its own copy.
    if (!resp->has_info()) return Fail(NoInfo("update"));
    return InfoFromProto(resp->info());
  }

  Result<snapshots::Usage> Usage(const Context& ctx, const std::string& key) override {
    v1::UsageRequest req;
    req.set_snapshotter(name_);
    req.set_key(key);
    auto resp = client_->Usage(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return snapshots::Usage{.Inodes = resp->inodes(), .Size = resp->size()};
  }

  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                    const std::vector<std::string>& filters) override {
    v1::ListSnapshotsRequest req;
    req.set_snapshotter(name_);
    for (const auto& f : filters) req.add_filters(f);
    auto stream = client_->List(ctx, req);
    // Covers a failure to open the stream; failures while reading it are handled in the loop.
    if (!stream) return Fail(errgrpc::ToNative(stream.error()));
    // One message can hold several infos, so the walk has two levels: messages from the stream,
    // then the infos within each. For example, messages with 2 and 1 infos give three callbacks.
    while (true) {
      auto msg = (*stream)->Recv();
      if (!msg) {
        // The only successful way out. It is tested on the error as the stream gave it, before any
        // conversion to a native kind.
        if (IsEOF(msg.error())) return Ok();
        return Fail(errgrpc::ToNative(msg.error()));
      }
      // A failing callback ends the walk at once; the infos left in this message and in the stream
      // are not delivered.
      for (const auto& info : msg->info()) HB_CHECK(fn(ctx, InfoFromProto(info)));
    }
  }

  // NewSnapshotter returns the Snapshotter base, so a caller reaches this method by casting to
  // Cleaner.
  Result<void> Cleanup(const Context& ctx) override {
    v1::CleanupRequest req;
    req.set_snapshotter(name_);
    auto resp = client_->Cleanup(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return Ok();
  }

  // Changes no state, so it can be called repeatedly and the proxy still works afterwards.
  Result<void> Close() override { return Ok(); }

 private:
  const std::shared_ptr<v1::SnapshotsClient> client_;  // constant after construction
  const std::string name_;
};

}  // namespace

std::shared_ptr<snapshots::Snapshotter> NewSnapshotter(std::shared_ptr<v1::SnapshotsClient> client,
                                                       std::string snapshotter_name) {
  // Checked once here because the operations use the client without testing it; a null one would
  // otherwise show up only at the first call, far from the mistake.
  if (!client) {
    std::fprintf(stderr, "snapshotter proxy: no client (null snapshots client)\n");
    std::abort();
  }
  return std::make_shared<Proxy>(std::move(client), std::move(snapshotter_name));
}

}  // namespace hullbay::snapshotsproxy
