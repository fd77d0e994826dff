/*
 * Turns the names held by an ImageStore into records of the image store, and carries the object's
 * settings through an API message. Options fill the fields at construction, or UnmarshalAny
 * replaces them from a message; the operations then only read them. Store works in two steps: it
 * first builds the full list of records, then writes them one by one. Get and Lookup read records
 * back by the same names, and ImageFilter wraps a handler so that a walk keeps to the chosen
 * platforms.
 */
#include "core/transfer/image/image.h"

#include <ctime>
#include <mutex>

#include "core/images/archive/archive.h"
#include "core/remotes/handler.h"
#include "core/transfer/plugins/plugins.h"
#include "pkg/gofmt/gofmt.h"
#include "platforms/compare.h"
#include "types/transfer/imagestore.pb.h"

namespace hullbay::transferimage {
namespace {

namespace tt = types::transfer;

constexpr char kImportRefSource[] = "io.hullbay.import.ref-source";
constexpr char kLabelBRefImage[] = "hullbay.io/gc.bref.image";
constexpr char kLabelGCExpire[] = "hullbay.io/gc.expire";

// The broken-down time is needed only for its UTC offset: the result is the current second in
// local time, with zero nanoseconds.
std::string nowRFC3339() {
  std::time_t secs = std::time(nullptr);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return gofmt::FormatRFC3339({static_cast<int64_t>(secs), 0, static_cast<int32_t>(tm.tm_gmtoff)});
}

// The image name an archive recorded on a root descriptor.
std::string imageName(const std::map<std::string, std::string>& ann, const images::archive::RefTranslator& tr) {
  // A non-empty full name wins over the short reference. With a translator it counts only if
  // translation leaves it unchanged; otherwise the result is empty, and the short reference is not
  // tried.
  if (auto it = ann.find(images::archive::kAnnotationImageName); it != ann.end() && !it->second.empty()) {
    if (tr) return tr(it->second) == it->second ? it->second : std::string();
    return it->second;
  }
  std::string ref;
  if (auto it = ann.find(images::archive::kAnnotationRefName); it != ann.end()) ref = it->second;
  if (ref.empty() || !tr) return ref;
  return tr(ref);
}

// The OS version is written only on request. MarshalAny and UnmarshalAny must pass the same flag
// for the same field: true for the platform list, false for unpack targets.
void toProto(const platforms::Platform& p, types::Platform* out, bool with_version) {
  out->set_os(p.OS);
  out->set_architecture(p.Architecture);
  out->set_variant(p.Variant);
  if (with_version) out->set_os_version(p.OSVersion);
  for (const auto& f : p.OSFeatures) out->add_os_features(f);
}

platforms::Platform fromProto(const types::Platform& p, bool with_version) {
  platforms::Platform out;
  out.OS = p.os();
  out.Architecture = p.architecture();
  out.Variant = p.variant();
  if (with_version) out.OSVersion = p.os_version();
  out.OSFeatures.assign(p.os_features().begin(), p.os_features().end());
  return out;
}

}  // namespace

// Replaces the list, so the last use wins; extra references and unpack targets add up instead.
StoreOpt WithPlatforms(std::vector<platforms::Platform> p) {
  return [p = std::move(p)](ImageStore& s) { s.platforms_ = p; };
}
StoreOpt WithAllMetadata() {
  return [](ImageStore& s) { s.allMetadata_ = true; };
}
StoreOpt WithManifestLimit(int64_t n) {
  return [n](ImageStore& s) { s.manifestLimit_ = n; };
}
StoreOpt WithNamedPrefix(std::string prefix, bool allow_overwrite) {
  return WithExtraReference(Reference{.Name = std::move(prefix), .IsPrefix = true, .AllowOverwrite = allow_overwrite});
}
// With skip_named set, an archive root that yields a name gets no digest record beside it; a root
// without a name still gets one.
StoreOpt WithNamedPrefixDigest(std::string prefix, bool skip_named) {
  return WithExtraReference(
      Reference{.Name = std::move(prefix), .IsPrefix = true, .AddDigest = true, .SkipNamedDigest = skip_named});
}
StoreOpt WithExtraReference(Reference r) {
  return [r = std::move(r)](ImageStore& s) { s.extraReferences_.push_back(r); };
}
StoreOpt WithUnpack(platforms::Platform p, std::string snapshotter) {
  return [p = std::move(p), sn = std::move(snapshotter)](ImageStore& s) {
    s.unpacks_.push_back(transfer::UnpackConfiguration{p, sn});
  };
}

// Options run in the given order, after the name and labels are set, so an option sees both and
// may override them.
ImageStore::ImageStore(std::string name, std::map<std::string, std::string> labels, const std::vector<StoreOpt>& opts)
    : imageName_(std::move(name)), imageLabels_(std::move(labels)) {
  for (const auto& o : opts) o(*this);
}

std::string ImageStore::String() const { return "Local Image Store (" + imageName_ + ")"; }

// Returns the records as the store gave them back, in the order they were built. The first error
// that the retry loop does not handle ends the call, and records written before it are not rolled
// back.
Result<std::vector<images::Image>> ImageStore::Store(const Context& ctx, const oci::Descriptor& desc0,
                                                     images::Store& store) {
  oci::Descriptor desc = desc0;
  std::vector<images::Image> imgs;
  // When a main name is set, an extra record also carries that name and the current time as
  // labels. The caller's labels are copied first, so these two keys override equal ones.
  auto extraLabels = [&]() {
    if (imageName_.empty()) return imageLabels_;
    auto l = imageLabels_;
    l[kLabelBRefImage] = imageName_;
    l[kLabelGCExpire] = nowRFC3339();
    return l;
  };
  auto digestName = [&](const std::string& n) { return n + "@" + desc.Digest.String(); };

  // The marker annotation selects how names are found. With it, imageName_ creates no record of
  // its own and only feeds the labels; without it, the names come from this object alone.
  if (auto it = desc.Annotations.find(kImportRefSource); it != desc.Annotations.end()) {
    if (it->second != "annotation") {
      return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "ref source not supported"));
    }
    // Names come from the archive; no stored record carries the marker.
    desc.Annotations.erase(kImportRefSource);
    for (const auto& ref : extraReferences_) {
      // Only prefixes can filter names from an archive; exact extra references play no part in
      // this branch.
      if (!ref.IsPrefix) continue;
      auto tr = images::archive::refTranslator(ref.Name, !ref.AllowOverwrite);
      std::string name = imageName(desc0.Annotations, tr);
      // Take the prefix "app" with AddDigest. A root named "app:1" that the translator accepts
      // gives "app:1" and "app@<digest>", or just "app:1" with SkipNamedDigest. A root without an
      // accepted name gives just "app@<digest>", and nothing at all without AddDigest.
      if (!name.empty()) {
        imgs.push_back(images::Image{.Name = name, .Labels = extraLabels(), .Target = desc});
        if (ref.AddDigest && !ref.SkipNamedDigest) {
          imgs.push_back(images::Image{.Name = digestName(ref.Name), .Labels = extraLabels(), .Target = desc});
        }
      } else if (ref.AddDigest) {
        imgs.push_back(images::Image{.Name = digestName(ref.Name), .Labels = extraLabels(), .Target = desc});
      }
    }
  } else {
    if (!imageName_.empty()) imgs.push_back(images::Image{.Name = imageName_, .Labels = imageLabels_, .Target = desc});
    for (const auto& ref : extraReferences_) {
      // A bare prefix is no complete image name, so it needs the digest to form one.
      if (ref.IsPrefix && !ref.AddDigest) continue;
      std::string name = ref.AddDigest ? digestName(ref.Name) : ref.Name;
      imgs.push_back(images::Image{.Name = name, .Labels = extraLabels(), .Target = desc});
    }
  }
  // Reached before any write, so a transfer that yields no name leaves the store untouched.
  if (imgs.empty()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "no image name found"));

  for (auto& img : imgs) {
    // Create and Update are separate calls, so another client may add or delete the record between
    // them. Each of those two outcomes leads to the other call; success or a different error ends
    // the loop.
    for (;;) {
      auto c = store.Create(ctx, img);
      if (c) {
        // The stored record replaces the requested one, so the caller sees what the store
        // returned.
        img = *c;
        break;
      }
      if (!faultset::IsAlreadyExists(c.error())) return Fail(c.error());
      auto u = store.Update(ctx, img);
      if (u) {
        img = *u;
        break;
      }
      if (!faultset::IsNotFound(u.error())) return Fail(u.error());
      // Deleted in between: create it again.
    }
  }
  return imgs;
}

// Reads the main name only; extra references are ignored here, unlike in Lookup.
Result<images::Image> ImageStore::Get(const Context& ctx, images::Store& store) {
  return store.Get(ctx, imageName_);
}

// The main image comes first, then the extra references in order. One failed read fails the whole
// lookup, while an object without names gives an empty list and no error.
Result<std::vector<images::Image>> ImageStore::Lookup(const Context& ctx, images::Store& store) {
  std::vector<images::Image> out;
  if (!imageName_.empty()) out.push_back(HB_TRY(store.Get(ctx, imageName_)));
  for (const auto& ref : extraReferences_) {
    if (ref.IsPrefix) {
      return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "prefix lookup on export not implemented"));
    }
    out.push_back(HB_TRY(store.Get(ctx, ref.Name)));
  }
  return out;
}

images::HandlerFunc ImageStore::ImageFilter(images::HandlerFunc h, std::shared_ptr<content::Store> cs) {
  platforms::MatchComparerPtr p = platforms_.empty() ? platforms::AllPlatforms() : platforms::Ordered(platforms_);
  // The order of wrapping matters: labelling sits innermost and works on the children before the
  // platform filter drops some, and the manifest limit sits outermost and counts only what the
  // filter left.
  h = images::SetChildrenMappedLabels(cs, std::move(h), labelMap_);
  if (allMetadata_) {
    h = remotes::FilterManifestByPlatformHandler(std::move(h), p);
  } else {
    h = images::FilterPlatforms(std::move(h), p);
  }
  // Zero or a negative limit adds no limiter.
  if (manifestLimit_ > 0) h = images::LimitManifests(std::move(h), p, static_cast<int>(manifestLimit_));
  return h;
}

// Needs no stream, as all the state fits in the message. labelMap_ is a function and is not sent.
Result<anykind::Any> ImageStore::MarshalAny(const Context&, streaming::StreamCreator&) {
  tt::ImageStore m;
  m.set_name(imageName_);
  m.mutable_labels()->insert(imageLabels_.begin(), imageLabels_.end());
  m.set_manifest_limit(static_cast<uint32_t>(manifestLimit_));
  m.set_all_metadata(allMetadata_);
  for (const auto& p : platforms_) toProto(p, m.add_platforms(), true);
  for (const auto& r : extraReferences_) {
    auto* o = m.add_extra_references();
    o->set_name(r.Name);
    o->set_is_prefix(r.IsPrefix);
    o->set_allow_overwrite(r.AllowOverwrite);
    o->set_add_digest(r.AddDigest);
    o->set_skip_named_digest(r.SkipNamedDigest);
  }
  for (const auto& u : unpacks_) {
    auto* o = m.add_unpacks();
    toProto(u.Platform, o->mutable_platform(), false);
    o->set_snapshotter(u.Snapshotter);
  }
  return anykind::MarshalAny(m);
}

Result<void> ImageStore::UnmarshalAny(const Context&, streaming::StreamGetter&, const anykind::Any& a) {
  tt::ImageStore m;
  // The bytes are the request's: ones that do not decode are an invalid argument.
  if (auto r = anykind::UnmarshalTo(a, &m); !r) return Fail(anykind::InvalidInput(r.error()));
  imageName_ = m.name();
  imageLabels_ = {m.labels().begin(), m.labels().end()};
  manifestLimit_ = m.manifest_limit();
  allMetadata_ = m.all_metadata();
  platforms_.clear();
  for (const auto& p : m.platforms()) platforms_.push_back(fromProto(p, true));
  extraReferences_.clear();
  for (const auto& r : m.extra_references()) {
    extraReferences_.push_back(Reference{.Name = r.name(),
                                         .IsPrefix = r.is_prefix(),
                                         .AllowOverwrite = r.allow_overwrite(),
                                         .AddDigest = r.add_digest(),
                                         .SkipNamedDigest = r.skip_named_digest()});
  }
  unpacks_.clear();
  for (const auto& u : m.unpacks()) {
    transfer::UnpackConfiguration uc;
    // A missing platform leaves the default-constructed one in place.
    if (u.has_platform()) uc.Platform = fromProto(u.platform(), false);
    uc.Snapshotter = u.snapshotter();
    unpacks_.push_back(std::move(uc));
  }
  // The message has no label map, so one set earlier must not outlive the fields it came with.
  labelMap_ = nullptr;
  return Ok();
}

void RegisterTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The factory makes an empty object, which UnmarshalAny then fills.
    transferplugins::Register(tt::ImageStore(), [] { return std::make_unique<ImageStore>(); });
  });
}

}  // namespace hullbay::transferimage
