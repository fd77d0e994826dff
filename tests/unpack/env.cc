/*
 * Builds an OCI layout with umoci, opens a metadata database over a local content store and an
 * overlay snapshotter, and supplies the handlers that feed layout blobs to an unpacker.
 * Descriptors start at Tag, which reads index.json; Layers and ChainIDs follow a manifest's digest
 * back into the layout's blobs. Env reaches its stores through the database, so they can't be
 * asked for after Close. Dispatch joins a fetch handler, the platform filter and the unpacker's
 * wrapper into one walk.
 */
#include "tests/unpack/env.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/content/helpers.h"
#include "core/diff/apply/apply.h"
#include "core/images/mediatypes.h"
#include "keeldb/db.h"
#include "pkg/identity/identity.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"
#include "platforms/compare.h"
#include "plugins/content/local/store.h"
#include "plugins/snapshots/overlay/overlay.h"

namespace hullbay::unpacktest {
namespace {

// The -e stops the script at its first failing command, so a failed tar or umoci step becomes an
// error instead of a half-built layout.
Result<void> Sh(const std::string& script) {
  process::Cmd cmd;
  cmd.args = {"/bin/sh", "-ec", script};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  auto out = process::Run(Context(), cmd);
  if (!out) {
    // Null when the error holds no ExitError; the wrap then has no stderr text to add.
    const auto* ee = faultset::As<process::ExitError>(out.error());
    return Fail(faultset::Wrap(out.error(), ee ? ee->stderr_data : std::string()));
  }
  return Ok();
}

Result<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::PathError("open", path, ENOENT));
  std::stringstream ss;
  // For an empty file this sets ss's failbit, yet str() still returns an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// An add-layer without --tag moves base itself forward, while one with --tag leaves base alone. So
// img1 is l1, l2, l3 and img2 is l1, l2, l4. The script passes through fmt, so a literal brace in
// it has to be doubled.
Result<void> MakeLayout(const std::string& dir) {
  // Each layer is a tar of a staging tree; whiteouts are files of the
  // whiteout names, which is how they travel in a layer.
  return Sh(fmt::format(R"(
L={0}; S={0}.stage
mkdir -p $S/l1/bin $S/l1/proc $S/l1/dev $S/l1/sys $S/l1/tmp $S/l1/etc $S/l1/dir/sub $S/l2/etc $S/l3/etc $S/l3/dir $S/l4/etc
cp /bin/busybox $S/l1/bin/busybox
for a in sh echo ls cat test; do ln -s busybox $S/l1/bin/$a; done
printf bye > $S/l1/etc/gone; printf keep > $S/l1/etc/keep; printf old > $S/l1/dir/old; printf deep > $S/l1/dir/sub/deep
printf 2 > $S/l2/etc/two
: > $S/l3/etc/.wh.gone; : > $S/l3/dir/.wh..wh..opq; printf new > $S/l3/dir/new
printf 3 > $S/l4/etc/three
for l in l1 l2 l3 l4; do tar -C $S/$l --numeric-owner --owner=0 --group=0 -cf $S/$l.tar .; done
umoci init --layout $L
umoci new --image $L:base
umoci raw add-layer --image $L:base $S/l1.tar
umoci raw add-layer --image $L:base $S/l2.tar
umoci raw add-layer --image $L:base --tag img1 $S/l3.tar
umoci raw add-layer --image $L:base --tag img2 $S/l4.tar
umoci config --image $L:img2 --tag app --config.cmd sh --config.cmd -c --config.cmd 'echo hi' --config.env HB_APP=1 --config.env PATH=/bin
rm -rf $S
)",
                        dir));
}

// The first manifest with the tag wins. A malformed index or a missing field throws inside the try
// and comes back as an error.
Result<oci::Descriptor> Tag(const std::string& dir, const std::string& tag) {
  auto index = HB_TRY(Slurp(dir + "/index.json"));
  try {
    auto j = nlohmann::json::parse(index);
    for (const auto& m : j.at("manifests")) {
      auto ann = m.value("annotations", nlohmann::json::object());
      if (ann.value("org.opencontainers.image.ref.name", "") != tag) continue;
      oci::Descriptor d;
      d.MediaType = m.at("mediaType").get<std::string>();
      d.Digest = digest::Digest(m.at("digest").get<std::string>());
      d.Size = m.at("size").get<int64_t>();
      return d;
    }
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return Fail(faultset::Errorf("tag {} not found", tag));
}

// The digest sha256:abc maps to <dir>/blobs/sha256/abc.
Result<std::string> ReadLayoutBlob(const std::string& dir, const digest::Digest& d) {
  return Slurp(fmt::format("{}/blobs/{}/{}", dir, d.Algorithm().String(), d.Encoded()));
}

// The blob is not listed in index.json, so Tag can't find it; callers must keep the returned
// descriptor.
Result<oci::Descriptor> PutBlob(const std::string& dir, const std::string& media_type, const std::string& data) {
  oci::Descriptor d;
  d.MediaType = media_type;
  d.Digest = digest::FromBytes(data);
  d.Size = static_cast<int64_t>(data.size());
  // The temporary stream closes at the end of this statement, so the data is flushed before the
  // descriptor is returned.
  std::ofstream(fmt::format("{}/blobs/sha256/{}", dir, d.Digest.Encoded()), std::ios::binary) << data;
  return d;
}

// An early return destroys the partly built Env, and Close copes with whichever members are still
// null.
Result<std::unique_ptr<Env>> Env::Open(const std::string& root) {
  std::unique_ptr<Env> e(new Env());
  std::shared_ptr<content::Store> cs = HB_TRY(local::NewStore(root + "/content"));
  e->backend_ = HB_TRY(overlay::NewSnapshotter(root + "/overlayfs"));
  auto file = HB_TRY(keeldb::Open(root + "/meta.db", 0644, nullptr));
  // The backend is registered under the same name that sn() looks up.
  e->db_ = metadata::NewDB(metadata::NewKeelTransactor(std::move(file)), cs, {{kSnapshotter, e->backend_}});
  HB_CHECK(e->db_->Init(Context()));
  // Reads through the database's content store, the view cs() returns, not through the bare local
  // store.
  e->applier_ = apply::NewFileSystemApplier(e->db_->ContentStore(), nullptr);
  return e;
}

Env::~Env() { Close(); }

// May run twice, as the destructor calls it again. The database goes first because it sits in
// front of the backend. Afterwards cs(), sn() and Snapshots() must not be called, since they
// dereference db_.
void Env::Close() {
  if (db_) (void)db_->Close();
  db_.reset();
  if (backend_) (void)backend_->Close();
  backend_.reset();
}

Context Env::ctx() const { return namespaces::WithNamespace(Context(), kNamespace); }
std::shared_ptr<content::Store> Env::cs() const { return db_->ContentStore(); }
std::shared_ptr<snapshots::Snapshotter> Env::sn() const { return db_->Snapshotter(kSnapshotter); }

std::map<std::string, snapshots::Kind> Env::Snapshots() const {
  std::map<std::string, snapshots::Kind> out;
  (void)sn()->Walk(ctx(), [&](const Context&, const snapshots::Info& i) -> Result<void> {
    out[i.Name] = i.Kind;
    return Ok();
  });
  return out;
}

// The returned handler captures this, so the Fetcher must outlive it.
images::HandlerFunc Fetcher::Handler() {
  images::HandlerFunc fetch = [this](const Context& ctx,
                                     const oci::Descriptor& desc) -> Result<std::vector<oci::Descriptor>> {
    if (images::IsLayerType(desc.MediaType)) {
      // Counted before the presence check, so a layer that is already stored still counts as a
      // call.
      layers_.fetch_add(1);
      if (on_layer) on_layer(desc);
    }
    if (!cs_->Info(ctx, desc.Digest)) {
      auto data = HB_TRY(ReadLayoutBlob(layout_, desc.Digest));
      ioutil::StringReader r(std::move(data));
      // The ref comes from the digest: different blobs write under different refs, and two pulls
      // of one blob share a ref.
      HB_CHECK(content::WriteBlob(ctx, *cs_, "fetch-" + desc.Digest.String(), r, desc));
    }
    return std::vector<oci::Descriptor>{};
  };
  images::HandlerFunc children = images::ChildrenHandler(cs_);
  images::HandlerFunc annotate = [this, children](const Context& ctx,
                                                  const oci::Descriptor& desc) -> Result<std::vector<oci::Descriptor>> {
    auto out = HB_TRY(children(ctx, desc));
    for (auto& c : out) {
      if (!images::IsLayerType(c.MediaType)) continue;
      // Replaces a value the manifest already set for the same key.
      for (const auto& [k, v] : layer_annotations) c.Annotations[k] = v;
    }
    return out;
  };
  // fetch must come first: it stores the manifest that annotate then reads from the store to list
  // the children.
  return images::Handlers({fetch, annotate});
}

images::HandlerFunc ForHost(images::HandlerFunc fetch) {
  return images::FilterPlatforms(images::LimitManifests(std::move(fetch), platforms::Default(), 1),
                                 platforms::Default());
}

// Success covers the walk alone; callers get the outcome of the unpack from Wait.
Result<void> Dispatch(const Context& ctx, unpack::Unpacker& u, images::HandlerFunc fetch, const oci::Descriptor& root) {
  return images::Dispatch(ctx, u.Unpack(ForHost(std::move(fetch))), nullptr, {root});
}

Result<void> CommitCounter::Commit(const Context& ctx, const std::string& name, const std::string& key,
                                   const snapshots::Opts& opts) {
  // A failed commit returns here, uncounted and without the callback.
  HB_CHECK(sn_->Commit(ctx, name, key, opts));
  {
    std::lock_guard l(mu_);
    ++commits_[name];
  }
  // Runs after the lock is released, so the callback may call Commits() without deadlocking on
  // mu_.
  if (on_commit) on_commit(name);
  return Ok();
}

// Keeps the manifest's order, bottom layer first, so back() is the top and index i matches entry i
// of ChainIDs.
Result<std::vector<oci::Descriptor>> Layers(const std::string& layout, const oci::Descriptor& manifest) {
  auto m = nlohmann::json::parse(HB_TRY(ReadLayoutBlob(layout, manifest.Digest)));
  std::vector<oci::Descriptor> out;
  for (const auto& l : m.at("layers")) {
    oci::Descriptor d;
    d.MediaType = l.at("mediaType").get<std::string>();
    d.Digest = digest::Digest(l.at("digest").get<std::string>());
    d.Size = l.at("size").get<int64_t>();
    out.push_back(d);
  }
  return out;
}

// Goes from the manifest to its config and reads the diff IDs there, as the manifest lists digests
// of the layer blobs instead.
Result<std::vector<std::string>> ChainIDs(const std::string& layout, const oci::Descriptor& manifest) {
  auto m = nlohmann::json::parse(HB_TRY(ReadLayoutBlob(layout, manifest.Digest)));
  auto c = nlohmann::json::parse(
      HB_TRY(ReadLayoutBlob(layout, digest::Digest(m.at("config").at("digest").get<std::string>()))));
  std::vector<digest::Digest> ids;
  std::vector<std::string> out;
  for (const auto& d : c.at("rootfs").at("diff_ids")) {
    ids.emplace_back(d.get<std::string>());
    // Entry i covers layers 0 to i. With diff IDs a, b, c the entries are a, then the chain of a
    // and b, then the chain of all three. Images sharing their two base layers thus share their
    // first two entries.
    out.push_back(identity::ChainID(ids).String());
  }
  return out;
}

}  // namespace hullbay::unpacktest
