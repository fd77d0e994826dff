#include "pkg/rootfs/rootfs.h"

#include "internal/cleanup/cleanup.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identity/identity.h"

namespace hullbay::rootfs {
namespace {

Result<void> applyLayer(const Context& ctx, const Layer& layer, const std::string& parent, const std::string& target,
                        snapshots::Snapshotter& sn, diff::Applier& a, const snapshots::Opts& opts,
                        const std::vector<diff::ApplyOpt>& apply_opts) {
  std::string key;
  snapshots::MountList mounts;
  for (int attempt = 1;; attempt++) {
    key = fmt::format("extract-{} {}", diff::UniquePart(), target);
    auto m = sn.Prepare(ctx, key, parent, opts);
    if (m) {
      mounts = std::move(*m);
      break;
    }
    if (faultset::IsAlreadyExists(m.error()) && attempt < kMaxPrepareAttempts) continue;
    if (faultset::IsAlreadyExists(m.error())) {
      return Fail(faultset::Wrap(m.error(), "unable to prepare extraction snapshot"));
    }
    return Fail(faultset::Wrapf(m.error(), "failed to prepare extraction snapshot {}", gofmt::Quote(key)));
  }

  auto run = [&]() -> Result<void> {
    auto applied = a.Apply(ctx, layer.Blob, mounts, apply_opts);
    if (!applied) return Fail(faultset::Wrapf(applied.error(), "failed to extract layer {}", layer.Diff.Digest.String()));
    if (applied->Digest != layer.Diff.Digest) {
      return Fail(faultset::Errorf("wrong diff id calculated on extraction {}", gofmt::Quote(applied->Digest.String())));
    }
    if (auto c = sn.Commit(ctx, target, key, opts); !c) {
      return Fail(faultset::Wrapf(c.error(), "failed to commit snapshot {}", key));
    }
    return Ok();
  };
  auto r = run();
  if (!r) {
    if (!faultset::IsAlreadyExists(r.error())) {
      log::G(ctx).WithField("key", key).WithError(r.error()).Info("apply failure, attempting cleanup");
    }
    if (auto rm = sn.Remove(ctx, key); !rm) {
      log::G(ctx).WithField("key", key).WithError(rm.error()).Warn("extraction snapshot removal failed");
    }
  }
  return r;
}

}  // namespace

Result<bool> ApplyLayerWithOpts(const Context& ctx, const Layer& layer, const std::vector<digest::Digest>& chain,
                                snapshots::Snapshotter& sn, diff::Applier& a, const snapshots::Opts& opts,
                                const std::vector<diff::ApplyOpt>& apply_opts) {
  std::vector<digest::Digest> with = chain;
  with.push_back(layer.Diff.Digest);
  const std::string parent = identity::ChainID(chain).String();
  const std::string target = identity::ChainID(with).String();
  auto st = sn.Stat(ctx, target);
  if (st) return false;
  if (!faultset::IsNotFound(st.error())) {
    return Fail(faultset::Wrapf(st.error(), "failed to stat snapshot {}", target));
  }
  auto r = applyLayer(ctx, layer, parent, target, sn, a, opts, apply_opts);
  if (r) return true;
  if (faultset::IsAlreadyExists(r.error())) return false;
  return Fail(r.error());
}

Result<oci::Descriptor> CreateDiff(const Context& ctx, const std::string& key, snapshots::Snapshotter& sn,
                                   diff::Comparer& d, const std::vector<diff::Opt>& opts) {
  auto info = HB_TRY(sn.Stat(ctx, key));
  std::vector<std::string> views;
  struct RemoveViews {
    const Context& ctx;
    snapshots::Snapshotter& sn;
    std::vector<std::string>& views;
    ~RemoveViews() {
      for (auto it = views.rbegin(); it != views.rend(); ++it) {
        cleanup::Do(ctx, [&](const Context& cctx) { (void)sn.Remove(cctx, *it); });
      }
    }
  } remove{ctx, sn, views};

  std::string lower_key = fmt::format("{}-parent-view-{}", info.Parent, diff::UniquePart());
  auto lower = HB_TRY(sn.View(ctx, lower_key, info.Parent));
  views.push_back(lower_key);
  snapshots::MountList upper;
  if (info.Kind == snapshots::Kind::kActive) {
    upper = HB_TRY(sn.Mounts(ctx, key));
  } else {
    std::string upper_key = fmt::format("{}-view-{}", key, diff::UniquePart());
    upper = HB_TRY(sn.View(ctx, upper_key, key));
    views.push_back(upper_key);
  }
  return d.Compare(ctx, lower, upper, opts);
}

}  // namespace hullbay::rootfs
