/*
 * Unpacks an image's layers into snapshots while the image is being walked. Unpack wraps the
 * walk's handler: it takes the layers out of a manifest's children, holds them until the
 * manifest's config comes by, then starts a background task that reads the diff IDs and prepares,
 * fetches, applies and commits the layers. Commits run in layer order, even where applying runs
 * side by side, because a snapshot names the one below it as parent. The tasks share eg_ and the
 * duplication suppressor's locks on blobs and chains. Call Wait after the walk, since the handler
 * adds tasks until then.
 */
#include "core/unpack/unpacker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/content/helpers.h"
#include "core/images/mediatypes.h"
#include "internal/cleanup/cleanup.h"
#include "log/log.h"
#include "pkg/gc/gc.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identity/identity.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/labels/labels.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/semaphore.h"
#include "pkg/sync/wait.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::unpack {
namespace {

using Clock = std::chrono::steady_clock;
using oci::Descriptor;

// The most layer downloads of one unpack that run at once (the download
// limiter, when given, bounds them further).
constexpr int kMaxConcurrentFetches = 8;
// Attempts at a fresh extraction key before giving up.
constexpr int kPrepareAttempts = 3;
// The config type of manifests that older docker versions pushed.
constexpr char kLegacyConfigType[] = "application/octet-stream";

std::string SpanName(std::string_view suffix) { return tracing::Name("pkg.unpack.unpacker", suffix); }

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<tracing::StartOption> LayerAttributes(const Descriptor& d) {
  return {tracing::WithAttribute("layer.media.type", d.MediaType), tracing::WithAttribute("layer.media.size", d.Size),
          tracing::WithAttribute("layer.media.digest", d.Digest.String())};
}

class SemaphoreLimiter final : public Limiter {
 public:
  explicit SemaphoreLimiter(int64_t n) : sem_(n) {}
  Result<void> Acquire(const Context& ctx, int64_t n) override { return sem_.Acquire(ctx, n); }
  void Release(int64_t n) override { sem_.Release(n); }

 private:
  sync::WeightedSemaphore sem_;
};

// What an unpack reads from the image config.
struct UnpackConfig {
  platforms::Platform platform;
  std::string rootfs_type;
  std::vector<digest::Digest> diff_ids;
};

// An absent or null field keeps its empty default. A wrong type fails: str reports it for the
// platform strings, and for the others the json library throws, which the catch turns into the
// same wrapped error. A config without rootfs decodes to zero diff IDs, which unpack refuses if
// there are layers.
Result<UnpackConfig> DecodeConfig(const std::string& data) {
  auto bad = [](const std::string& what) { return Fail(faultset::Wrap(Error::New(what), "unmarshal image config")); };
  try {
    auto j = jsontext::Parse<nlohmann::json>(data);
    if (!j.is_object()) return bad("config is not a JSON object");
    UnpackConfig c;
    auto str = [&](const char* k, std::string& out) -> bool {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!str("architecture", c.platform.Architecture) || !str("os", c.platform.OS) ||
        !str("os.version", c.platform.OSVersion) || !str("variant", c.platform.Variant)) {
      return bad("platform field is not a string");
    }
    if (auto it = j.find("os.features"); it != j.end() && !it->is_null()) {
      c.platform.OSFeatures = it->get<std::vector<std::string>>();
    }
    if (auto it = j.find("rootfs"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return bad("rootfs is not a JSON object");
      if (auto t = it->find("type"); t != it->end() && !t->is_null()) c.rootfs_type = t->get<std::string>();
      if (auto d = it->find("diff_ids"); d != it->end() && !d->is_null()) {
        for (const auto& id : d->get<std::vector<std::string>>()) c.diff_ids.emplace_back(id);
      }
    }
    return c;
  } catch (const std::exception& e) {
    return bad(e.what());
  }
}

// diff::UniquePart makes the key differ between calls, which the retry loop in prepare relies on:
// asking again for the same chain ID gives another key.
std::string UniqueKey(const std::string& chain_id) {
  return fmt::format("extract-{} {}", diff::UniquePart(), chain_id);
}

std::string BlobKey(const Descriptor& d) { return "blob://" + d.Digest.String(); }

// A prepared snapshot whose root mount is read-only already holds its layer
// (a remote snapshotter staged it).
bool IsStaged(const snapshots::MountList& mounts) {
  // Scans from the last mount back, because a later mount on the root covers an earlier one. With
  // a read-only mount on / followed by a writable one on /data, the second is passed over and the
  // first answers true.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->Target.empty() || it->Target == "/") return it->ReadOnly();
  }
  return false;
}

// The overlay snapshotter hands out a bind mount for a snapshot without a
// parent. A layer above the first, applied without its parent in parallel
// mode, must record its deletions as overlay whiteouts: write it through an
// overlay mount whose upper directory is the bind mount's source.
void RewriteBindToOverlay(snapshots::MountList& mounts) {
  // Any other shape stays as it is. For example, a bind of /s/7/fs with options rbind and rw
  // becomes an overlay with options rw and upperdir=/s/7/fs; rbind is dropped because it belongs
  // to bind mounts.
  if (mounts.size() != 1 || mounts[0].Type != "bind") return;
  mount::Mount m;
  m.Type = "overlay";
  m.Source = "overlay";
  for (const auto& o : mounts[0].Options) {
    if (o != "rbind") m.Options.push_back(o);
  }
  m.Options.push_back("upperdir=" + mounts[0].Source);
  mounts[0] = std::move(m);
}

Result<void> SetLabel(const Context& ctx, content::Store& cs, const digest::Digest& dgst, const std::string& key,
                      const std::string& value) {
  content::Info info;
  info.Digest = dgst;
  info.Labels[key] = value;
  const std::string path = "labels." + key;
  auto r = cs.Update(ctx, info, std::span<const std::string>(&path, 1));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// One layer's result, passed from its work to the committing loop.
struct Unpacker::Layer {
  Error err;
  Descriptor desc;
  // The finishing step; true aborts it.
  std::function<Result<void>(bool abort)> bottomF;
  tracing::Span span;
  Clock::time_point startAt;
};

// The state of one unpack's background fetch. Fetch tasks mark layers done
// and the whole fetch ended; apply tasks wait for either.
struct Unpacker::UnpackRun : sync::detail::WaitState {
  bool started = false;    // guarded by mu
  size_t offset = 0;       // guarded by mu; the first fetched layer
  std::vector<bool> done;  // guarded by mu; per layer from offset on
  bool ended = false;      // guarded by mu
  Error fetch_err;         // guarded by mu; set before ended
};

std::shared_ptr<Limiter> NewLimiter(int64_t size) { return std::make_shared<SemaphoreLimiter>(size); }

std::string makeChainIDKeyWithSnapshotter(const std::string& snapshotter_key, const std::string& chain_id) {
  return fmt::format("sn://{}/{}", snapshotter_key, chain_id);
}

// The checks run when NewUnpacker applies the option, not when it is built, so a missing
// snapshotter or applier surfaces as NewUnpacker's error. The defaults go into a copy, which
// leaves the captured p unchanged.
UnpackerOpt WithUnpackPlatform(unpack::Platform p) {
  return [p = std::move(p)](UnpackerConfig& c) -> Result<void> {
    unpack::Platform t = p;
    if (!t.Platform) t.Platform = platforms::AllPlatforms();
    if (!t.Snapshotter) return Fail(Error::New("snapshotter must be provided to unpack"));
    // The key goes into the chain locks and the label on the config, and is compared with
    // kOverlayID before mounts are rewritten; platforms left without one share this value.
    if (t.SnapshotterKey.empty()) t.SnapshotterKey = "unknown";
    if (!t.Applier) return Fail(Error::New("applier must be provided to unpack"));
    c.platforms.push_back(std::move(t));
    return Ok();
  };
}

UnpackerOpt WithFetchAllContent() {
  return [](UnpackerConfig& c) -> Result<void> {
    c.fetchAll = true;
    return Ok();
  };
}

// Replaces the no-op locker that NewUnpacker sets first. It must not be null, since lockBlob and
// unpack use it unchecked.
UnpackerOpt WithDuplicationSuppressor(std::shared_ptr<KeyedLocker> l) {
  return [l = std::move(l)](UnpackerConfig& c) -> Result<void> {
    c.duplicationSuppressor = l;
    return Ok();
  };
}

// Besides bounding how many layers are applied at once, a limiter is what permits parallel mode;
// without one supportParallel answers false.
UnpackerOpt WithUnpackLimiter(std::shared_ptr<Limiter> l) {
  return [l = std::move(l)](UnpackerConfig& c) -> Result<void> {
    c.unpackLimiter = l;
    return Ok();
  };
}

Unpacker::Unpacker(const Context& ctx) : eg_(ctx, sync::kOnSharedPool) {}

// Tasks hold this and references into config_, so they have to end before the members go. The
// error is dropped here; a caller sees it only through Wait.
Unpacker::~Unpacker() { (void)eg_.Wait(); }

Result<std::unique_ptr<Unpacker>> NewUnpacker(const Context& ctx, std::shared_ptr<content::Store> cs,
                                              std::vector<UnpackerOpt> opts) {
  std::unique_ptr<Unpacker> u(new Unpacker(ctx));
  u->config_.content = std::move(cs);
  u->config_.duplicationSuppressor = kmutex::NewNoop();
  for (const auto& o : opts) HB_CHECK(o(u->config_));
  if (u->config_.platforms.empty()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "no unpack platforms defined"));
  }
  return u;
}

Result<void> Unpacker::lockBlob(const Context& ctx, const Descriptor& desc) {
  return config_.duplicationSuppressor->Lock(ctx, BlobKey(desc));
}

void Unpacker::unlockBlob(const Descriptor& desc) { config_.duplicationSuppressor->Unlock(BlobKey(desc)); }

// The returned handler takes a manifest's layers away from the walk, so that fetch runs h on them
// instead. It captures this, so the Unpacker must outlive the walk. In Maps, pending holds the
// layer lists waiting for a config digest, and taken the one list chosen for unpacking.
images::HandlerFunc Unpacker::Unpack(images::HandlerFunc h) {
  struct Maps {
    std::set<std::string> config_types;  // constant after construction
    std::set<std::string> layer_types;   // constant after construction
    std::mutex mu;
    std::map<digest::Digest, std::vector<std::vector<Descriptor>>> pending;  // guarded by mu
    std::map<digest::Digest, std::vector<Descriptor>> taken;                 // guarded by mu
  };
  auto maps = std::make_shared<Maps>();
  for (const auto& p : config_.platforms) {
    if (!p.ConfigType.empty()) maps->config_types.insert(p.ConfigType);
    maps->layer_types.insert(p.LayerTypes.begin(), p.LayerTypes.end());
  }
  return [this, h = std::move(h), maps](const Context& ctx, const Descriptor& desc) -> Result<std::vector<Descriptor>> {
    auto [sctx, span] = tracing::StartSpan(ctx, SpanName("UnpackHandler"),
                                           tracing::WithAttribute("descriptor.media.type", desc.MediaType),
                                           tracing::WithAttribute("descriptor.digest", desc.Digest.String()));
    struct End {
      tracing::Span& s;
      ~End() { s.End(); }
    } end{span};

    HB_CHECK(lockBlob(sctx, desc));
    auto children = h(sctx, desc);
    unlockBlob(desc);
    if (!children) return children;

    auto is_config = [&](const std::string& mt) { return images::IsConfigType(mt) || maps->config_types.contains(mt); };
    // Older docker pushes type the config of a manifest
    // "application/octet-stream"; the pull converts such a manifest after
    // the walk, giving the config the docker config type. Its layers are
    // unpacked here as they will be listed then.
    if (images::IsManifestType(desc.MediaType)) {
      std::vector<Descriptor> layers, others;
      for (size_t i = 0; i < children->size(); ++i) {
        const auto& c = (*children)[i];
        span.SetAttributes({tracing::Attribute("descriptor.child." + std::to_string(i),
                                               std::vector<std::string>{c.MediaType, c.Digest.String()})});
        if (images::IsLayerType(c.MediaType) || maps->layer_types.contains(c.MediaType)) {
          layers.push_back(c);
        } else {
          others.push_back(c);
        }
      }
      if (layers.empty()) return children;
      {
        std::lock_guard l(maps->mu);
        // Recorded before the children are returned, because the walk may visit the config as soon
        // as it has them.
        for (const auto& c : others) {
          if (is_config(c.MediaType) || c.MediaType == kLegacyConfigType) {
            maps->pending[c.Digest].push_back(layers);
          }
        }
      }
      return others;
    }
    const bool legacy = desc.MediaType == kLegacyConfigType && !is_config(desc.MediaType);
    if (is_config(desc.MediaType) || legacy) {
      std::optional<std::vector<Descriptor>> to_unpack;
      std::vector<std::vector<Descriptor>> rest;
      Descriptor config = desc;
      {
        std::lock_guard l(maps->mu);
        // Any other blob of that type is no config of a manifest seen.
        if (legacy && !maps->pending.contains(desc.Digest) && !maps->taken.contains(desc.Digest)) return children;
        if (legacy) config.MediaType = images::kMediaTypeDockerSchema2Config;
        // Take two manifests with layer lists A and B on one config, both seen before it. rest
        // becomes A, B; A is copied to to_unpack and taken, leaving B; then A moves from taken
        // into rest. So A is unpacked, and B and A are fetched in full. A list C arriving later is
        // only fetched, since taken still has the digest but its list is now empty.
        if (auto it = maps->pending.find(desc.Digest); it != maps->pending.end()) {
          rest = std::move(it->second);
          maps->pending.erase(it);
        }
        auto taken = maps->taken.find(desc.Digest);
        if (taken == maps->taken.end() && !rest.empty()) {
          to_unpack = rest.front();
          taken = maps->taken.emplace(desc.Digest, rest.front()).first;
          rest.erase(rest.begin());
        }
        // Another manifest brought other layers for this config: fetch the
        // unpacked list in full too, once.
        if (!rest.empty() && taken != maps->taken.end() && !taken->second.empty()) {
          rest.push_back(std::move(taken->second));
          taken->second.clear();
        }
      }
      if (to_unpack) {
        eg_.Go([this, h, config, layers = std::move(*to_unpack)](const Context&) { return unpack(h, config, layers); });
      }
      for (auto& layers : rest) {
        eg_.Go([this, h, layers = std::move(layers)](const Context& gctx) { return fetch(gctx, h, layers, nullptr); });
      }
    }
    return children;
  };
}

// Gives a count only if no task failed. unpack counts itself once a platform matches, so images
// whose layers were only fetched are not in it.
Result<int32_t> Unpacker::Wait() {
  HB_CHECK(eg_.Wait());
  return unpacks_.load();
}

// Needs both the limiter and the rebase capability, which lets a snapshot prepared without a
// parent be given one at commit.
bool Unpacker::supportParallel(const unpack::Platform& p) const {
  if (!config_.unpackLimiter) return false;
  if (Contains(p.SnapshotterCapabilities, snapshots::kCapabilityRebase)) return true;
  log::L().Info("snapshotter does not support rebase capability, unpacking will be sequential");
  return false;
}

// Runs h on each layer under its blob lock. done receives the index within the list passed in, not
// within the image, and also runs for a layer that h skipped with ErrSkipDescriptor.
Result<void> Unpacker::fetch(const Context& ctx, const images::HandlerFunc& h, const std::vector<Descriptor>& layers,
                             const std::function<void(size_t)>& done) {
  sync::TaskGroup g(ctx, sync::kOnSharedPool);
  g.SetLimit(kMaxConcurrentFetches);
  for (size_t i = 0; i < layers.size(); ++i) {
    const Descriptor& layer = layers[i];
    auto [sctx, span] = tracing::StartSpan(g.context(), SpanName("fetchLayer"), LayerAttributes(layer));
    if (config_.limiter) {
      // The permit is taken in the loop, before the task starts, and given back by the task right
      // after h, or when the blob lock fails. A path that missed the release would shrink the
      // limiter for good.
      if (auto r = config_.limiter->Acquire(sctx, 1); !r) {
        span.SetStatus(r.error());
        span.End();
        return r;
      }
    }
    g.Go([this, &h, &layer, &done, i, sctx = sctx, span = span](const Context&) -> Result<void> {
      struct End {
        const tracing::Span& s;
        ~End() { s.End(); }
      } end{span};
      if (auto r = lockBlob(sctx, layer); !r) {
        if (config_.limiter) config_.limiter->Release(1);
        return r;
      }
      auto children = h(sctx, layer);
      unlockBlob(layer);
      if (config_.limiter) config_.limiter->Release(1);
      // ErrSkipDescriptor is not a failure: the layer needs no fetch.
      if (!children && !faultset::Is(children.error(), images::ErrSkipDescriptor())) return Fail(children.error());
      if (done) done(i);
      return Ok();
    });
  }
  return g.Wait();
}

Result<void> Unpacker::unpack(const images::HandlerFunc& h, const Descriptor& config,
                              const std::vector<Descriptor>& layers) {
  const Context& uctx = eg_.context();
  auto [ctx0, span] = tracing::StartSpan(uctx, SpanName("unpack"));
  struct End {
    tracing::Span& s;
    ~End() { s.End(); }
  } end_span{span};
  const auto start = Clock::now();

  auto blob = HB_TRY(content::ReadBlob(ctx0, *config_.content, config));
  auto cfg = HB_TRY(DecodeConfig(blob));
  // layers[i], diff_ids[i] and chain[i] are used by the same index below, so the counts must
  // agree; a manifest with 3 layers and a config with 2 diff IDs stops here.
  if (layers.size() != cfg.diff_ids.size()) {
    return Fail(
        faultset::Errorf("number of layers and diffIDs don't match: {} != {}", layers.size(), cfg.diff_ids.size()));
  }

  const platforms::Platform platform = platforms::Normalize(cfg.platform);
  const unpack::Platform* target = nullptr;
  // The first match in option order wins. An empty ConfigType takes any config. For it and the two
  // image config types, a rootfs type other than layers rules the platform out, while an absent
  // one passes.
  for (const auto& p : config_.platforms) {
    if (!p.ConfigType.empty() && p.ConfigType != config.MediaType) continue;
    if (p.ConfigType.empty() || p.ConfigType == images::kMediaTypeImageConfig ||
        p.ConfigType == images::kMediaTypeDockerSchema2Config) {
      if (!cfg.rootfs_type.empty() && cfg.rootfs_type != "layers") continue;
    }
    if (!p.Platform->Match(platform)) continue;
    target = &p;
    break;
  }
  if (!target) {
    log::G(ctx0)
        .WithField("image", config.Digest.String())
        .WithField("platform", platforms::Format(platform))
        .Debug("unpacker does not support platform, only fetching layers");
    return fetch(ctx0, h, layers, nullptr);
  }
  const unpack::Platform& t = *target;

  unpacks_.fetch_add(1);
  const bool parallel = supportParallel(t);
  auto [ctx, cancel] = ctx0.WithCancel();
  auto run = std::make_shared<UnpackRun>();

  // Every way out cancels the rest of this unpack; with fetchAll it also
  // waits for the background fetch to end.
  struct Exit {
    Unpacker* u;
    context::CancelFunc cancel;
    std::shared_ptr<UnpackRun> run;
    ~Exit() {
      // Cancel comes first: the wait below would otherwise last until the fetch had finished on
      // its own.
      cancel();
      if (!u->config_.fetchAll) return;
      std::unique_lock l(run->mu);
      run->cv.wait(l, [&] { return !run->started || run->ended; });
    }
  } exit_guard{this, cancel, run};

  // Starts the fetch of layer k and those above it, once; later calls return at the started check.
  // Layers are prepared in ascending order, so the first k is the lowest and i - offset stays in
  // range. With 5 layers and k = 2, done has 3 entries and layer 4 is done[2].
  auto start_fetch = [&, ctx = ctx](size_t k) {
    {
      std::lock_guard l(run->mu);
      if (run->started) return;
      run->started = true;
      run->offset = k;
      run->done.assign(layers.size() - k, false);
    }
    std::vector<Descriptor> rest(layers.begin() + static_cast<ptrdiff_t>(k), layers.end());
    eg_.Go([this, h, run, ctx, rest = std::move(rest)](const Context&) -> Result<void> {
      auto r = fetch(ctx, h, rest, [run](size_t i) {
        {
          std::lock_guard l(run->mu);
          run->done[i] = true;
        }
        run->WakeAll();
      });
      {
        std::lock_guard l(run->mu);
        if (!r) run->fetch_err = r.error();
        run->ended = true;
      }
      run->WakeAll();
      // The error travels through fetch_err and not the group: a fetch cut off by Exit's cancel is
      // no failure of the image.
      return Ok();
    });
  };

  if (config_.fetchAll) start_fetch(0);

  std::vector<digest::Digest> chain(cfg.diff_ids.size());
  for (size_t i = 0; i < cfg.diff_ids.size(); ++i) {
    // Each chain ID builds on the one before: for diff IDs a, b, c the values are a, ChainID(a, b)
    // and ChainID(ChainID(a, b), c), so one step per layer is enough.
    chain[i] = i == 0 ? cfg.diff_ids[0] : identity::ChainID(std::vector<digest::Digest>{chain[i - 1], cfg.diff_ids[i]});
  }

  auto& sn = *t.Snapshotter;
  auto& locker = *config_.duplicationSuppressor;
  using Queue = std::shared_ptr<sync::OneShot<Layer>>;

  // Prepares layer i: nothing when it needs no work, else the queue its
  // status arrives on.
  auto prepare = [&](size_t i, tracing::Span lspan, Clock::time_point layer_start) -> Result<std::optional<Queue>> {
    const Descriptor& desc = layers[i];
    const std::string c = chain[i].String();
    const std::string d = cfg.diff_ids[i].String();
    const std::string prev = i > 0 ? chain[i - 1].String() : std::string();
    // In parallel mode the layer below may not be committed yet, so the snapshot starts without a
    // parent and gets it at commit.
    const std::string parent = parallel ? std::string() : prev;

    const std::string chain_key = makeChainIDKeyWithSnapshotter(t.SnapshotterKey, c);
    // Held from before Prepare until the finishing step, so another holder of this locker waits
    // here and can then find the committed snapshot. locked tells the guard whether prepare still
    // owns the lock or has passed it to bottom.
    HB_CHECK(locker.Lock(ctx, chain_key));
    bool locked = true;
    struct Unlock {
      KeyedLocker& l;
      const std::string& key;
      bool& locked;
      ~Unlock() {
        if (locked) l.Unlock(key);
      }
    } unlock{locker, chain_key, locked};

    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : desc.Annotations) {
      if (k != snapshots::kLabelSnapshotRef && !k.starts_with("hullbay.io/snapshot/")) continue;
      if (std::any_of(std::begin(kLocalSnapshotterLabels), std::end(kLocalSnapshotterLabels),
                      [&](const char* l) { return k == l; })) {
        continue;
      }
      labels[k] = v;
    }
    // Set after the annotations, so the values computed here replace any the descriptor brought
    // under the same names.
    labels[snapshots::kLabelSnapshotRef] = c;
    labels[snapshots::kLabelDiffID] = d;
    if (i > 0) labels[snapshots::kLabelParentChainID] = prev;
    snapshots::Opts opts = t.SnapshotOpts;
    opts.push_back(snapshots::WithLabels(labels));

    std::string key;
    snapshots::MountList mounts;
    Error last;
    bool prepared = false;
    // An "already exists" error can mean that the chain is committed or that just the key is in
    // use, so Stat on the chain ID decides: found means no work, not found tries a new key, and
    // any other error fails.
    for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
      key = UniqueKey(c);
      auto m = sn.Prepare(ctx, key, parent, opts);
      if (m) {
        mounts = std::move(*m);
        prepared = true;
        break;
      }
      if (!faultset::IsAlreadyExists(m.error())) {
        return Fail(faultset::Wrapf(m.error(), "failed to prepare extraction snapshot {}", gofmt::Quote(key)));
      }
      last = m.error();
      auto st = sn.Stat(ctx, c);
      if (st) {
        log::G(ctx).Debugf("snapshot {} with chainID {} already exists, skip extraction of blob {}", st->Name, c,
                           gofmt::Quote(desc.Digest.String()));
        return std::optional<Queue>();
      }
      if (!faultset::IsNotFound(st.error())) {
        return Fail(faultset::Wrapf(st.error(), "failed to stat snapshot {}", c));
      }
      log::G(ctx)
          .WithField("key", key)
          .WithField("chainid", c)
          .Debug("extraction snapshot already exists, chain id not found");
    }
    if (!prepared) return Fail(faultset::Wrap(last, "unable to prepare extraction snapshot"));

    auto remove_snapshot = [&sn, key](const Context& cctx) {
      cleanup::Do(cctx, [&](const Context& c2) {
        // A failed apply removes its snapshot before the finishing step
        // aborts: gone already is what was asked for.
        if (auto r = sn.Remove(c2, key); !r && !faultset::IsNotFound(r.error())) {
          log::G(c2).WithError(r.error()).Errorf("failed to cleanup {}", gofmt::Quote(key));
        }
      });
    };
    const bool staged = IsStaged(mounts);
    // The finishing step. Once prepare hands over the lock this must run exactly once, because
    // nothing else unlocks the chain. If the commit finds the chain ID already there, the
    // extraction snapshot is removed and the layer counts as done.
    auto bottom = [this, &sn, &locker, remove_snapshot, chain_key, key, c, d, prev, i, parallel, staged, opts, desc,
                   ctx = ctx](bool abort) -> Result<void> {
      struct Unlock {
        KeyedLocker& l;
        const std::string& key;
        ~Unlock() { l.Unlock(key); }
      } unlock{locker, chain_key};
      if (abort) {
        remove_snapshot(ctx);
        return Ok();
      }
      snapshots::Opts copts = opts;
      if (parallel && i > 0) copts.push_back(snapshots::WithParent(prev));
      if (auto r = sn.Commit(ctx, c, key, copts); !r) {
        remove_snapshot(ctx);
        if (faultset::IsAlreadyExists(r.error())) return Ok();
        return Fail(faultset::Wrapf(r.error(), "failed to commit snapshot {}", c));
      }
      // A staged layer was not applied here, so its diff ID was not checked against the blob and
      // is not recorded on it.
      if (staged) return Ok();
      return SetLabel(ctx, *config_.content, desc.Digest, labels::kLabelUncompressed, d);
    };

    auto q = std::make_shared<sync::OneShot<Layer>>();
    if (staged) {
      // bottom now owns the unlock. Nothing is fetched or applied, but the result still goes
      // through the queue so that the layer commits in its turn.
      locked = false;
      q->Set(Layer{Error(), desc, std::move(bottom), lspan, layer_start});
      return std::optional<Queue>(q);
    }

    // The first layer that needs work starts the fetch, so layers below it that already have
    // snapshots are not downloaded, unless fetchAll began at 0.
    start_fetch(i);
    if (config_.unpackLimiter) {
      if (auto r = config_.unpackLimiter->Acquire(ctx, 1); !r) {
        remove_snapshot(ctx);
        return Fail(r.error());
      }
    }
    locked = false;
    // Waits for the blob, applies it and hands the result to the queue. It returns Ok even on
    // failure: the layer loop reads the error from the Layer and decides what to abort. The
    // limiter permit goes back when this task ends, without waiting for the commit.
    eg_.Go([this, &t, run, q, i, parallel, key, desc, d, remove_snapshot, mounts = std::move(mounts),
            bottom = std::move(bottom), lspan, layer_start, ctx = ctx](const Context&) mutable -> Result<void> {
      struct Release {
        Unpacker* u;
        ~Release() {
          if (u->config_.unpackLimiter) u->config_.unpackLimiter->Release(1);
        }
      } release{this};
      Layer st{Error(), desc, std::move(bottom), lspan, layer_start};
      auto fail = [&](Error e) {
        remove_snapshot(ctx);
        st.err = std::move(e);
        q->Set(std::move(st));
        return Ok();
      };
      {
        std::unique_lock l(run->mu);
        const size_t k = run->offset;
        std::shared_ptr<sync::detail::WaitState> ws = run;
        Error werr = sync::detail::WaitLocked(l, ws, run->cv, &ctx, std::nullopt,
                                              [&] { return run->done[i - k] || run->ended; });
        if (werr) {
          // Unlocked first because fail removes the snapshot, and the fetch tasks need mu to mark
          // their layers done.
          l.unlock();
          return fail(werr);
        }
        // The layer's own mark counts first: one that arrived is applied even when another layer's
        // fetch failed.
        if (!run->done[i - k]) {
          // The fetch ended without this layer: its failure, or none when
          // a handler skipped it.
          Error fe = run->fetch_err;
          l.unlock();
          if (fe) return fail(fe);
        }
      }
      if (parallel && i > 0 && t.SnapshotterKey == snapshots::kOverlayID) RewriteBindToOverlay(mounts);
      auto applied = t.Applier->Apply(ctx, desc, mounts, t.ApplyOpts);
      if (!applied) {
        return fail(faultset::Wrapf(applied.error(), "failed to extract layer ({} {}) to {} as {}", desc.MediaType,
                                    desc.Digest.String(), t.SnapshotterKey, gofmt::Quote(key)));
      }
      // Committing a mismatch would put wrong content under a chain ID that later unpacks reuse
      // without applying the layer again.
      if (applied->Digest.String() != d) {
        return fail(faultset::Errorf("wrong diff id {} calculated on extraction {}, desc {}",
                                     gofmt::Quote(applied->Digest.String()), gofmt::Quote(d),
                                     gofmt::Quote(desc.Digest.String())));
      }
      q->Set(std::move(st));
      return Ok();
    });
    return std::optional<Queue>(q);
  };

  // Blocks until the layer's result is set, then runs bottomF on each path, which also frees the
  // chain lock. After an earlier failure a layer is aborted even if it applied well, since a layer
  // below it was not committed.
  auto handle = [&](const Queue& q, bool earlier_failures) -> Error {
    Layer st = q->Wait();
    Error result;
    if (st.err) {
      (void)st.bottomF(true);
      result = st.err;
    } else if (earlier_failures) {
      (void)st.bottomF(true);
      result = Error::New("aborted");
    } else if (auto r = st.bottomF(false); !r) {
      result = r.error();
    }
    st.span.SetStatus(result);
    st.span.End();
    if (!result) {
      log::G(ctx)
          .WithField("layer", st.desc.Digest.String())
          .WithField("duration", gofmt::FormatDuration(Clock::now() - st.startAt))
          .Debug("layer unpacked");
    }
    return result;
  };

  std::vector<Queue> kept;
  Error prepare_err;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto opts = LayerAttributes(layers[i]);
    auto [lctx, lspan] = tracing::StartSpan(ctx, SpanName("unpackLayer"), opts);
    (void)lctx;
    auto q = prepare(i, lspan, Clock::now());
    if (!q) {
      lspan.SetStatus(q.error());
      // No Layer carries the span in this case, so it ends here; for a queued layer handle ends
      // it.
      lspan.End();
      if (!parallel) return Fail(q.error());
      prepare_err = q.error();
      // Leaves the loop instead of returning: the kept layers still hold chain locks and snapshots
      // that handle has to settle.
      break;
    }
    if (!*q) {
      lspan.End();
      continue;
    }
    if (parallel) {
      kept.push_back(std::move(**q));
      continue;
    }
    if (Error e = handle(**q, false)) return Fail(e);
  }
  if (parallel) {
    // Layers prepared before a failed prepare still commit; only a failed
    // layer aborts the ones after it.
    std::vector<Error> errs;
    for (const auto& q : kept) {
      if (Error e = handle(q, !errs.empty())) errs.push_back(e);
    }
    if (prepare_err) errs.push_back(prepare_err);
    if (!errs.empty()) return Fail(errs.size() == 1 ? errs[0] : faultset::Join(std::move(errs)));
  }

  // The fetch task itself returns Ok, so its error has to be picked up here, even if no layer
  // waited for it.
  if (config_.fetchAll) {
    std::unique_lock l(run->mu);
    if (run->started) {
      run->cv.wait(l, [&] { return run->ended; });
      if (run->fetch_err) return Fail(run->fetch_err);
    }
  }

  const std::string top = chain.empty() ? std::string() : chain.back().String();
  // Comes last, so the config names the top snapshot only once the layers are committed or were
  // found in place. With 3 layers the value is chain[2].
  HB_CHECK(SetLabel(ctx, *config_.content, config.Digest, std::string(gc::kLabelRefSnapshot) + t.SnapshotterKey, top));

  log::G(ctx)
      .WithField("config", config.Digest.String())
      .WithField("chainID", top)
      .WithField("parallel", parallel)
      .WithField("duration", gofmt::FormatDuration(Clock::now() - start))
      .Debug("image unpacked");
  return Ok();
}

}  // namespace hullbay::unpack
