// Import and export of image archives: the archive codec of core/images
// over the client's content store, and the image records named by the
// archive's index.
#include "client/import.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "client/checkpoint.h"
#include "client/impl.h"
#include "core/images/handlers.h"
#include "platforms/platforms.h"

namespace hullbay::client {

namespace {

// An option that sets one field.
template <typename T>
ImportOpt setField(T importOpts::*field, std::type_identity_t<T> value) {
  // The option keeps its own copy of the value and copies it again on each run, so one option can
  // serve several imports.
  return [field, value = std::move(value)](importOpts& o) -> Result<void> {
    o.*field = value;
    return Ok();
  };
}

}  // namespace

ImportOpt WithIndexName(std::string name) { return setField(&importOpts::indexName, std::move(name)); }
ImportOpt WithImageRefTranslator(std::function<std::string(const std::string&)> f) {
  return setField(&importOpts::imageRefT, std::move(f));
}
ImportOpt WithDigestRef(std::function<std::string(const digest::Digest&)> f) {
  return setField(&importOpts::dgstRefT, std::move(f));
}
ImportOpt WithSkipDigestRef(std::function<bool(const std::string&)> f) {
  return setField(&importOpts::skipDgstRef, std::move(f));
}
// Wins over WithImportPlatform in whatever order the two are given, since Import looks at this
// flag first.
ImportOpt WithImportAllPlatforms() { return setField(&importOpts::allPlatforms, true); }
ImportOpt WithImportPlatform(platforms::MatchComparerPtr m) {
  return setField(&importOpts::platformMatcher, std::move(m));
}
ImportOpt WithImportCompression() { return setField(&importOpts::compress, true); }
ImportOpt WithDiscardUnpackedLayers() { return setField(&importOpts::discardLayers, true); }
ImportOpt WithSkipMissing() { return setField(&importOpts::skipMissing, true); }
ImportOpt WithImageLabels(std::map<std::string, std::string> labels) {
  return setField(&importOpts::imageLabels, std::move(labels));
}
ImportOpt WithImportReferrers(std::shared_ptr<content::ReferrersProvider> p) {
  return setField(&importOpts::referrers, std::move(p));
}

namespace {

std::string annotation(const oci::Descriptor& d, const char* key) {
  auto it = d.Annotations.find(key);
  return it == d.Annotations.end() ? std::string() : it->second;
}

// Appends the records the root index names, in index order.
void nameManifests(const oci::Index& idx, const importOpts& o, std::vector<images::Image>& out) {
  // A manifest yields no, one or two records with the same target. One annotated "busybox:1", with
  // a dgstRefT that returns a non-empty name, gives "busybox:1" first and the digest name second.
  for (const auto& m : idx.Manifests) {
    std::string name = annotation(m, images::archive::kAnnotationImageName);
    if (name.empty()) {
      name = annotation(m, images::archive::kAnnotationRefName);
      // Only the OCI reference name is translated. A translator that returns "" leaves the
      // manifest without a record of that kind.
      if (!name.empty() && o.imageRefT) name = o.imageRefT(name);
    }
    if (!name.empty()) out.push_back(images::Image{.Name = name, .Target = m});
    // Manifests annotated with a subject get no digest record. skipDgstRef is asked with the
    // translated name, which is "" for an unnamed manifest.
    if (!m.Annotations.contains(images::kAnnotationManifestSubject) && o.dgstRefT &&
        !(o.skipDgstRef && o.skipDgstRef(name))) {
      if (std::string by_digest = o.dgstRefT(m.Digest); !by_digest.empty()) {
        out.push_back(images::Image{.Name = by_digest, .Target = m});
      }
    }
  }
}

}  // namespace

Result<std::vector<images::Image>> Client::Import(const Context& ctx, ioutil::Reader& reader,
                                                  const std::vector<ImportOpt>& opts) {
  importOpts o;
  for (const auto& opt : opts) HB_CHECK(opt(o));
  // The imported blobs have no image record pointing at them until the loop at the end; the lease
  // keeps them from garbage collection until then.
  return detail::UnderLease(*this, ctx, [&](const Context& lctx) -> Result<std::vector<images::Image>> {
    auto store = HB_TRY(ContentStore());
    std::vector<images::archive::ImportOpt> archive_opts;
    if (o.compress) archive_opts.push_back(images::archive::WithImportCompression());
    oci::Descriptor index = HB_TRY(images::archive::ImportIndex(lctx, *store, reader, archive_opts));

    std::vector<images::Image> records;
    if (!o.indexName.empty()) records.push_back(images::Image{.Name = o.indexName, .Target = index});
    platforms::MatchComparerPtr matcher = o.allPlatforms ? platforms::AllPlatforms()
                                          : o.platformMatcher ? o.platformMatcher
                                                              : platform_;

    images::HandlerFunc handler([&](const Context& hctx, const oci::Descriptor& d) -> Result<images::Descriptors> {
      // The root is recognised by its digest. Naming happens here, inside the platform filter
      // wrapped around this handler, so a manifest of a platform that is filtered out still gets
      // its records.
      if (d.Digest == index.Digest) {
        oci::Index idx = HB_TRY(DecodeIndex(hctx, *store, d));
        nameManifests(idx, o, records);
        return std::move(idx.Manifests);
      }
      auto children = images::Children(hctx, *store, d);
      if (!children && o.skipMissing && faultset::IsNotFound(children.error())) {
        return Fail(images::ErrSkipDescriptor());
      }
      return children;
    });
    // The wrapping order matters: the filter is innermost, so referrers are added after it, and
    // the outermost step labels parents only for the children that are left.
    handler = images::FilterPlatforms(handler, matcher);
    if (o.referrers) handler = images::SetReferrers(o.referrers, handler);
    handler = images::SetChildrenMappedLabels(
        store, handler, o.discardLayers ? images::ChildGCLabelsFilterLayers : images::ChildGCLabels);
    HB_CHECK(images::WalkNotEmpty(lctx, handler, {index}));

    auto is = HB_TRY(ImageService());
    // Limits the update to the listed fields, so an existing record keeps its labels unless new
    // ones were given.
    std::vector<std::string> paths{"target"};
    if (o.imageLabels) paths.push_back("labels");
    for (auto& rec : records) {
      if (o.imageLabels) rec.Labels = *o.imageLabels;
      // When two manifests carry the same name, the first creates the record and the second
      // updates it, so the last in index order wins; the result still lists both entries.
      auto updated = is->Update(lctx, rec, paths);
      if (!updated && faultset::IsNotFound(updated.error())) updated = is->Create(lctx, rec);
      if (!updated) return Fail(updated.error());
      rec = std::move(*updated);
    }
    return records;
  });
}

// Takes no lease of its own, unlike Import.
Result<void> Client::Export(const Context& ctx, ioutil::Writer& writer,
                            const std::vector<images::archive::ExportOpt>& opts) {
  auto store = HB_TRY(ContentStore());
  return images::archive::Export(ctx, *store, writer, opts);
}

}  // namespace hullbay::client
