// Export: the targets are resolved to manifests, every blob they reach
// becomes a tar record, the three layout files are built in memory, and the
// records are written sorted by name, each name once.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/content/helpers.h"
#include "core/images/archive/archive.h"
#include "core/images/handlers.h"
#include "core/images/mediatypes.h"
#include "log/log.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/labels/labels.h"
#include "pkg/oci/image.h"
#include "pkg/oci/image_json.h"

namespace hullbay::images::archive {

namespace {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;

using Json = nlohmann::ordered_json;

// Writes the entry's bytes into the tar stream; the count written.
using CopyToFunc = std::function<Result<int64_t>(const Context&, tar::Writer&)>;

// One entry of the archive. Without a header the record is empty and is
// dropped when writing.
struct tarRecord {
  std::optional<tar::Header> Header;
  CopyToFunc CopyTo;                        // absent for directories
  std::optional<oci::Descriptor> Descriptor;  // set for blobs only
};

// A "manifest.json" entry: a manifest and the names recorded for it.
struct exportManifest {
  oci::Descriptor manifest;
  std::vector<std::string> names;
};

std::string blobPath(const digest::Digest& d) {
  return "blobs/" + d.Algorithm().String() + "/" + std::string(d.Encoded());
}

tar::Header entryHeader(std::string name, char type, int64_t mode, int64_t size) {
  tar::Header h;
  h.typeflag = type;
  h.name = std::move(name);
  h.mode = mode;
  h.size = size;
  h.format = tar::Format::kUSTAR;
  return h;
}

// Passes bytes to the tar writer and hashes what it accepted.
class HashingTarWriter : public ioutil::Writer {
 public:
  HashingTarWriter(tar::Writer& tw, const digest::Algorithm& alg) : tw_(tw), dg_(alg.Digester()) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    ioutil::IoResult r = tw_.Write(buf);
    dg_.Write(std::string_view(buf.data(), r.n));
    return r;
  }
  digest::Digest Digest() const { return dg_.Digest(); }

 private:
  tar::Writer& tw_;
  digest::Digester dg_;
};

// A record that writes a blob of the store, checking it against its digest.
tarRecord blobRecord(content::Provider& cs, const oci::Descriptor& desc, const blobRecordOptions& opts) {
  if (opts.blobFilter && !opts.blobFilter(desc)) return {};
  tarRecord rec;
  rec.Header = entryHeader(blobPath(desc.Digest), tar::kTypeReg, 0444, desc.Size);
  rec.Descriptor = desc;
  rec.CopyTo = [&cs, desc](const Context& ctx, tar::Writer& tw) -> Result<int64_t> {
    auto ra = cs.ReaderAt(ctx, desc);
    if (!ra) return Fail(Wrap(ra.error(), "failed to get reader"));
    struct Closer {
      content::ReaderAt& r;
      ~Closer() { (void)r.Close(); }
    } closer{**ra};
    digest::Algorithm alg = desc.Digest.Algorithm();
    if (!alg.Available()) return Fail(Wrap(digest::ErrDigestUnsupported(), "failed to copy to tar"));
    HashingTarWriter hw(tw, alg);
    std::unique_ptr<ioutil::Reader> rd = content::NewReader(**ra);
    ioutil::CopyResult cr = content::CopyWithBuffer(hw, *rd);
    if (cr.err) return Fail(Wrap(cr.err, "failed to copy to tar"));
    digest::Digest got = hw.Digest();
    if (got != desc.Digest) return Fail(Errorf("unexpected digest {} copied", got));
    return cr.n;
  };
  return rec;
}

// A record for one of the layout files held in memory.
tarRecord fileRecord(std::string name, int64_t mode, std::string data) {
  tarRecord rec;
  rec.Header = entryHeader(std::move(name), tar::kTypeReg, mode, static_cast<int64_t>(data.size()));
  rec.CopyTo = [data = std::move(data)](const Context&, tar::Writer& tw) -> Result<int64_t> {
    ioutil::IoResult r = ioutil::WriteAll(tw, std::span<const char>(data.data(), data.size()));
    if (r.err) return Fail(r.err);
    return static_cast<int64_t>(r.n);
  };
  return rec;
}

tarRecord directoryRecord(std::string name) {
  tarRecord rec;
  rec.Header = entryHeader(std::move(name), tar::kTypeDir, 0755, 0);
  return rec;
}

// "index.json": an index without manifests lists them as null.
Result<std::string> indexJSON(const oci::Index& index) {
  try {
    Json j = index;
    if (index.Manifests.empty()) j["manifests"] = nullptr;
    return jsontext::Dump(j);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

std::string describe(const oci::Descriptor& desc) {
  auto text = oci::Marshal(desc);
  return text ? *text : desc.Digest.String();
}

// The state of one export.
class exporter {
 public:
  exporter(const Context& ctx, content::InfoReaderProvider& store, exportOptions opts)
      : ctx_(ctx), store_(store), opts_(std::move(opts)) {}

  Result<void> Run(ioutil::Writer& writer);

 private:
  Result<std::vector<oci::Descriptor>> copySourceLabels();
  Result<void> addTarget(const oci::Descriptor& target);
  Result<digest::Digest> resolveIndex(const oci::Descriptor& index);
  // Walks one descriptor and its children into records.
  Result<void> getRecords(const oci::Descriptor& desc);
  exportManifest& entryFor(const digest::Digest& d);
  Result<std::vector<oci::Descriptor>> filterReferrers() const;
  Result<std::string> manifestsFile();
  Result<void> writeTar(tar::Writer& tw);

  const Context& ctx_;
  content::InfoReaderProvider& store_;
  exportOptions opts_;

  // The manifest entries in the order they were made, and where each
  // manifest digest's entry is.
  std::vector<exportManifest> manifests_;
  std::unordered_map<digest::Digest, size_t> manifest_at_;
  // Index digest -> the manifest chosen for it ("" when none was).
  std::unordered_map<digest::Digest, digest::Digest> resolved_;
  std::set<digest::Algorithm> algorithms_;
  std::vector<tarRecord> records_;
};

Result<std::vector<oci::Descriptor>> exporter::copySourceLabels() {
  std::vector<oci::Descriptor> targets;
  targets.reserve(opts_.manifests.size());
  for (oci::Descriptor desc : opts_.manifests) {
    auto info = store_.Info(ctx_, desc.Digest);
    if (!info) {
      log::G(ctx_).WithError(info.error()).WithField("desc", describe(desc)).Warn(
          "failed to copy distribution.source labels");
      continue;
    }
    for (const auto& [k, v] : info->Labels) {
      if (k.starts_with(labels::kLabelDistributionSource)) desc.Annotations[k] = v;
    }
    targets.push_back(std::move(desc));
  }
  return targets;
}

exportManifest& exporter::entryFor(const digest::Digest& d) { return manifests_[manifest_at_.at(d)]; }

Result<void> exporter::getRecords(const oci::Descriptor& desc) {
  HandlerFunc record = [&](const Context&, const oci::Descriptor& d) -> Result<Descriptors> {
    HB_CHECK(d.Digest.Validate());
    records_.push_back(blobRecord(store_, d, opts_.blobOptions));
    algorithms_.insert(d.Digest.Algorithm());
    return Descriptors{};
  };
  return Walk(ctx_, Handlers({ChildrenHandler(store_), record}), {desc});
}

Result<digest::Digest> exporter::resolveIndex(const oci::Descriptor& index) {
  if (auto it = resolved_.find(index.Digest); it != resolved_.end()) return it->second;
  HB_CHECK(index.Digest.Validate());
  records_.push_back(blobRecord(store_, index, opts_.blobOptions));

  // An index may name indexes (an archive's index.json names the image's
  // index), and the platform is chosen among the manifests below them: a
  // child index that the platform choice takes is read in its parent's
  // place, depth first in index order, so that equal matches keep the order
  // of the tree. The tree comes from outside, so its nesting is followed by
  // a loop on the heap, bounded only in the entries it takes, as an import's
  // walk is bounded only in the descriptors it visits through the platform
  // filter: what an import took in is exported too, however deep its
  // nesting and however many entries of platforms not chosen it passes over.
  struct level {
    std::vector<oci::Descriptor> children;
    size_t next = 0;
  };
  std::vector<level> stack;
  int64_t taken = 0;
  auto take = [&]() -> Result<void> {
    if (++taken > kMaxDescriptors) {
      return Fail(Wrapf(faultset::ErrResourceExhausted(), "too many descriptors (limit {})", kMaxDescriptors));
    }
    return Ok();
  };
  auto open = [&](const oci::Descriptor& desc) -> Result<void> {
    std::string data = HB_TRY(content::ReadBlob(ctx_, store_, desc));
    oci::Index idx = HB_TRY(oci::UnmarshalIndex(data));
    stack.push_back(level{std::move(idx.Manifests), 0});
    return Ok();
  };
  HB_CHECK(open(index));

  std::vector<oci::Descriptor> candidates;
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    const oci::Descriptor child = top.children[top.next++];
    if (opts_.platform) {
      bool matches = !child.Platform || opts_.platform->Match(*child.Platform);
      if (matches && IsIndexType(child.MediaType)) {
        HB_CHECK(child.Digest.Validate());
        records_.push_back(blobRecord(store_, child, opts_.blobOptions));
        algorithms_.insert(child.Digest.Algorithm());
        HB_CHECK(take());
        HB_CHECK(open(child));
        continue;
      }
      // Only a manifest can be the image of a platform; anything else that
      // matches is still written.
      if (matches) {
        if (IsManifestType(child.MediaType)) candidates.push_back(child);
      } else if (!opts_.allPlatforms) {
        continue;
      }
    }
    HB_CHECK(take());
    HB_CHECK(getRecords(child));
  }

  digest::Digest chosen;
  if (!candidates.empty()) {
    const platforms::MatchComparer& m = *opts_.platform;
    std::stable_sort(candidates.begin(), candidates.end(), [&](const oci::Descriptor& a, const oci::Descriptor& b) {
      if (!a.Platform) return false;
      if (!b.Platform) return true;
      return m.Less(*a.Platform, *b.Platform);
    });
    chosen = candidates.front().Digest;
    // An entry made earlier for the same manifest (by a manifest target, or
    // another index) keeps the names recorded for it; only its descriptor
    // is taken from this index.
    if (auto it = manifest_at_.find(chosen); it != manifest_at_.end()) {
      manifests_[it->second].manifest = candidates.front();
    } else {
      manifest_at_.emplace(chosen, manifests_.size());
      manifests_.push_back(exportManifest{candidates.front(), {}});
    }
  } else if (opts_.platform) {
    return Fail(Wrap(faultset::ErrNotFound(), "no manifest found for platform"));
  }
  resolved_.emplace(index.Digest, chosen);
  return chosen;
}

Result<void> exporter::addTarget(const oci::Descriptor& target) {
  std::string name;
  if (auto it = target.Annotations.find(kAnnotationImageName); it != target.Annotations.end()) name = it->second;
  if (IsManifestType(target.MediaType)) {
    if (!manifest_at_.contains(target.Digest)) {
      HB_CHECK(getRecords(target));
      manifest_at_.emplace(target.Digest, manifests_.size());
      manifests_.push_back(exportManifest{target, {}});
    }
    if (!name.empty()) entryFor(target.Digest).names.push_back(name);
    return Ok();
  }
  if (IsIndexType(target.MediaType)) {
    digest::Digest d = HB_TRY(resolveIndex(target));
    if (!d.empty() && !name.empty()) entryFor(d).names.push_back(name);
    return Ok();
  }
  return Fail(Wrap(faultset::ErrInvalidArgument(), "only manifests may be exported"));
}

Result<std::vector<oci::Descriptor>> exporter::filterReferrers() const {
  std::map<digest::Digest, oci::Descriptor> referrers;  // sorted by digest
  std::set<digest::Digest> known;
  for (const tarRecord& rec : records_) {
    if (!rec.Descriptor) continue;
    const oci::Descriptor& d = *rec.Descriptor;
    if (d.Annotations.contains(kAnnotationManifestSubject)) {
      referrers.insert_or_assign(d.Digest, d);
    } else {
      known.insert(d.Digest);
    }
  }
  std::vector<oci::Descriptor> out;
  for (auto& [d, desc] : referrers) {
    if (!known.contains(d)) out.push_back(desc);
  }
  return out;
}

Result<std::string> exporter::manifestsFile() {
  Json list = Json::array();
  for (const exportManifest& e : manifests_) {
    std::string data = HB_TRY(content::ReadBlob(ctx_, store_, e.manifest));
    oci::Manifest m = HB_TRY(oci::UnmarshalManifest(data));
    HB_CHECK(m.Config.Digest.Validate());
    Json entry = Json::object();
    entry["Config"] = blobPath(m.Config.Digest);
    Json tags;
    for (const std::string& name : e.names) tags.push_back(HB_TRY(familiarizeReference(name)));
    entry["RepoTags"] = std::move(tags);
    Json layers;
    for (const oci::Descriptor& l : m.Layers) layers.push_back(blobPath(l.Digest));
    entry["Layers"] = std::move(layers);
    list.push_back(std::move(entry));
  }
  try {
    return jsontext::Dump(list);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

Result<void> exporter::writeTar(tar::Writer& tw) {
  std::erase_if(records_, [](const tarRecord& r) { return !r.Header; });
  std::stable_sort(records_.begin(), records_.end(),
                   [](const tarRecord& a, const tarRecord& b) { return a.Header->name < b.Header->name; });
  const std::string* last = nullptr;
  for (const tarRecord& rec : records_) {
    const tar::Header& h = *rec.Header;
    if (last != nullptr && *last == h.name) continue;
    last = &h.name;
    if (Error e = ctx_.Err()) return Fail(e);
    HB_CHECK(tw.WriteHeader(h));
    if (rec.CopyTo) {
      int64_t n = HB_TRY(rec.CopyTo(ctx_, tw));
      if (n != h.size) return Fail(Errorf("unexpected copy size for {}", h.name));
    } else if (h.size > 0) {
      return Fail(Errorf("no content to write to record with non-zero size for {}", h.name));
    }
  }
  return Ok();
}

Result<void> exporter::Run(ioutil::Writer& writer) {
  std::vector<oci::Descriptor> targets = HB_TRY(copySourceLabels());
  for (const oci::Descriptor& t : targets) HB_CHECK(addTarget(t));

  if (opts_.skipOCILayout && (opts_.skipDockerManifest || manifests_.empty())) {
    return Fail(Wrap(faultset::ErrInvalidArgument(), "a docker image tar without images"));
  }
  if (!opts_.skipOCILayout) {
    oci::Index index;
    index.SchemaVersion = 2;
    index.MediaType = kMediaTypeImageIndex;
    index.Manifests = targets;
    if (opts_.fullRefNames) {
      for (oci::Descriptor& d : index.Manifests) {
        if (auto it = d.Annotations.find(kAnnotationImageName); it != d.Annotations.end()) {
          d.Annotations[kAnnotationRefName] = it->second;
        }
      }
    }
    for (oci::Descriptor& r : HB_TRY(filterReferrers())) index.Manifests.push_back(std::move(r));
    records_.push_back(fileRecord("index.json", 0644, HB_TRY(indexJSON(index))));
  }

  if (!opts_.skipDockerManifest && !manifests_.empty()) {
    auto mf = manifestsFile();
    if (!mf) return Fail(Wrap(mf.error(), "unable to create manifests file"));
    records_.push_back(fileRecord("manifest.json", 0644, std::move(*mf)));
  }

  if (!opts_.skipOCILayout) {
    records_.push_back(
        fileRecord("oci-layout", 0444, jsontext::Dump(Json{{"imageLayoutVersion", kImageLayoutVersion}})));
  }

  if (!algorithms_.empty()) {
    records_.push_back(directoryRecord("blobs/"));
    for (const digest::Algorithm& a : algorithms_) records_.push_back(directoryRecord("blobs/" + a.String() + "/"));
  }

  tar::Writer tw(writer);
  Result<void> written = writeTar(tw);
  // The end blocks are part of the archive: a stream that could not be
  // ended is as broken as one that could not be written.
  Result<void> closed = tw.Close();
  if (!written) return written;
  return closed;
}

}  // namespace

std::map<std::string, std::string> addNameAnnotation(const std::string& name,
                                                     std::map<std::string, std::string> annotations) {
  annotations[kAnnotationImageName] = name;
  annotations[kAnnotationRefName] = ociReferenceName(name);
  return annotations;
}

ExportOpt WithImages(std::vector<Image> imgs) {
  return [imgs = std::move(imgs)](const Context&, exportOptions& o) -> Result<void> {
    for (const Image& img : imgs) {
      oci::Descriptor desc = img.Target;
      desc.Annotations = addNameAnnotation(img.Name, desc.Annotations);
      o.manifests.push_back(std::move(desc));
    }
    return Ok();
  };
}

ExportOpt WithPlatform(platforms::MatchComparerPtr p) {
  return [p = std::move(p)](const Context&, exportOptions& o) -> Result<void> {
    o.platform = p;
    return Ok();
  };
}

ExportOpt WithAllPlatforms() {
  return [](const Context&, exportOptions& o) -> Result<void> {
    o.allPlatforms = true;
    return Ok();
  };
}

ExportOpt WithSkipDockerManifest() {
  return [](const Context&, exportOptions& o) -> Result<void> {
    o.skipDockerManifest = true;
    return Ok();
  };
}

ExportOpt WithFullRefNames() {
  return [](const Context&, exportOptions& o) -> Result<void> {
    o.fullRefNames = true;
    return Ok();
  };
}

ExportOpt WithSkipOCILayout() {
  return [](const Context&, exportOptions& o) -> Result<void> {
    o.skipOCILayout = true;
    return Ok();
  };
}

ExportOpt WithBlobFilter(BlobFilter f) {
  return [f = std::move(f)](const Context&, exportOptions& o) -> Result<void> {
    o.blobOptions.blobFilter = f;
    return Ok();
  };
}

ExportOpt WithSkipNonDistributableBlobs() {
  return WithBlobFilter([](const oci::Descriptor& desc) { return !IsNonDistributable(desc.MediaType); });
}

Result<void> Export(const Context& ctx, content::InfoReaderProvider& store, ioutil::Writer& writer,
                    const std::vector<ExportOpt>& opts) {
  exportOptions eo;
  for (const ExportOpt& o : opts) HB_CHECK(o(ctx, eo));
  exporter ex(ctx, store, std::move(eo));
  return ex.Run(writer);
}

}  // namespace hullbay::images::archive
