// ImportIndex: every regular file of the tar goes into the content store
// as it streams by; the layout marker and the docker manifest list are the
// only files decoded. An OCI layout answers its own "index.json"; a docker
// tar gets a manifest per image and an index written here.

#include <nlohmann/json.hpp>

#include <climits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/content/helpers.h"
#include "core/images/archive/archive.h"
#include "core/images/handlers.h"
#include "core/images/image.h"
#include "core/images/mediatypes.h"
#include "internal/cleanup/cleanup.h"
#include "internal/randutil/randutil.h"
#include "log/log.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/labels/labels.h"
#include "pkg/oci/image.h"
#include "pkg/oci/image_json.h"
#include "pkg/oci/json_codec.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::images::archive {

namespace {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;

using Json = nlohmann::ordered_json;

// One image of a docker "manifest.json".
struct dockerManifest {
  std::string Config;
  std::vector<std::string> RepoTags;
  std::vector<std::string> Layers;
};

Error overLimit(int64_t size) {
  return faultset::Wrapf(faultset::ErrInvalidArgument(), "{} bytes is over the limit of {} bytes (20 MiB)", size,
                         kMaxJSONFileSize);
}

// Reads the first JSON value of a tar entry, looking at no more than
// kMaxJSONFileSize bytes; whatever follows the value is ignored. A value
// that does not end within the limit names the limit.
Result<Json> readJSON(ioutil::Reader& r) {
  ioutil::LimitedReader lr(&r, kMaxJSONFileSize);
  std::string data = HB_TRY(ioutil::ReadAll(lr));
  bool full = static_cast<int64_t>(data.size()) == kMaxJSONFileSize;
  try {
    std::istringstream in(std::move(data));
    Json j;
    jsontext::Read(in, j);
    return j;
  } catch (const std::exception& e) {
    if (full) {
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "the JSON value does not end within the limit of {} "
                                  "bytes (20 MiB)", kMaxJSONFileSize));
    }
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

// Decodes a JSON value into fn's record, turning coding errors into Errors.
template <typename Fn>
Result<void> decodeJSON(Fn&& fn) {
  try {
    fn();
    return Ok();
  } catch (const oci::json_codec::DecodeError& e) {
    return Fail(Error::New(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

template <typename T>
void member(const Json& obj, std::string_view key, T& field) {
  const Json* m = oci::json_codec::Find(obj, key);
  if (m == nullptr || m->is_null()) return;
  oci::json_codec::Decode(*m, field);
}

// A docker manifest list; a JSON null gives no list at all.
Result<std::optional<std::vector<dockerManifest>>> decodeManifestList(const Json& j) {
  std::optional<std::vector<dockerManifest>> out;
  HB_CHECK(decodeJSON([&] {
    if (j.is_null()) return;
    if (!j.is_array()) oci::json_codec::TypeMismatch(j, "array");
    out.emplace();
    for (const Json& e : j) {
      dockerManifest m;
      if (!e.is_null()) {
        if (!e.is_object()) oci::json_codec::TypeMismatch(e, "object");
        member(e, "Config", m.Config);
        member(e, "RepoTags", m.RepoTags);
        member(e, "Layers", m.Layers);
      }
      out->push_back(std::move(m));
    }
  }));
  return out;
}

// Hashes what passes through it.
class HashingReader : public ioutil::Reader {
 public:
  explicit HashingReader(ioutil::Reader& r) : r_(r), dg_(digest::Canonical().Digester()) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    ioutil::IoResult res = r_.Read(buf);
    if (res.n > 0) dg_.Write(std::string_view(buf.data(), res.n));
    return res;
  }
  digest::Digest Digest() const { return dg_.Digest(); }

 private:
  ioutil::Reader& r_;
  digest::Digester dg_;
};

// Stores one file of the archive; its sha256 digest. The content writer
// hashes what it stores, so its digest is the file's and the bytes are
// hashed once. The reference is unique to the import, so the ingest is a
// new one and no other import writes to it.
Result<digest::Digest> onUntarBlob(const Context& ctx, ioutil::Reader& r, content::Store& store, int64_t size,
                                   const std::string& ref) {
  oci::Descriptor desc;
  desc.Size = size;
  auto opened = content::OpenWriter(ctx, store, {content::WithRef(ref), content::WithDescriptor(desc)});
  if (!opened) {
    if (!faultset::IsAlreadyExists(opened.error())) return Fail(Wrap(opened.error(), "failed to open writer"));
    // The store has the blob without taking the bytes: they are hashed here.
    HashingReader hr(r);
    ioutil::CopyResult cr = ioutil::Copy(ioutil::Discard(), hr);
    if (cr.err) return Fail(cr.err);
    return hr.Digest();
  }
  std::unique_ptr<content::Writer> w = std::move(*opened);
  auto run = [&]() -> Result<digest::Digest> {
    HB_CHECK(content::Copy(ctx, *w, r, size, digest::Digest()));
    digest::Digest d = w->Digest();
    if (auto v = d.Validate(); !v) return Fail(Wrap(v.error(), "content writer gave no digest"));
    return d;
  };
  Result<digest::Digest> res = run();
  (void)w->Close();
  // The reference is this import's own: nobody resumes what is left.
  if (!res) cleanup::Do(ctx, [&](const Context& cctx) { (void)store.Abort(cctx, ref); });
  return res;
}

// The JSON of a docker manifest or an index written by the import: the
// members in the order of the documents, an empty list as null.
Result<std::string> encode(const oci::Manifest& m) {
  try {
    Json j = m;
    if (m.Layers.empty()) j["layers"] = nullptr;
    return jsontext::Dump(j);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}
Result<std::string> encode(const oci::Index& idx) {
  try {
    Json j = idx;
    if (idx.Manifests.empty()) j["manifests"] = nullptr;
    return jsontext::Dump(j);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

// Stores the JSON of a manifest or an index; its descriptor.
template <typename T>
Result<oci::Descriptor> writeManifest(const Context& ctx, content::Store& store, const T& doc,
                                      const std::string& mediaType) {
  std::string bytes = HB_TRY(encode(doc));
  oci::Descriptor desc;
  desc.MediaType = mediaType;
  desc.Digest = digest::FromBytes(bytes);
  desc.Size = static_cast<int64_t>(bytes.size());
  ioutil::StringReader r(bytes);
  HB_CHECK(content::WriteBlob(ctx, store, "manifest-" + desc.Digest.String(), r, desc));
  return desc;
}

// Stores a gzip copy of the plain stream `r` under `ref`.
Result<oci::Descriptor> compressBlob(const Context& ctx, content::Store& store, ioutil::Reader& r,
                                     const std::string& ref, const std::vector<content::Opt>& opts) {
  auto opened = content::OpenWriter(ctx, store, {content::WithRef(ref)});
  if (!opened) return Fail(Wrap(opened.error(), "failed to open writer"));
  std::unique_ptr<content::Writer> w = std::move(*opened);
  auto run = [&]() -> Result<oci::Descriptor> {
    if (auto t = w->Truncate(0); !t) return Fail(Wrap(t.error(), "failed to truncate writer"));
    std::unique_ptr<compression::WriteCloser> cw = HB_TRY(compression::CompressStream(*w, compression::kGzip));
    ioutil::CopyResult cr = content::CopyWithBuffer(*cw, r);
    if (cr.err) {
      (void)cw->Close();
      return Fail(cr.err);
    }
    HB_CHECK(cw->Close());
    auto st = w->Status();
    if (!st) return Fail(Wrap(st.error(), "failed to get writer status"));
    oci::Descriptor desc;
    desc.Digest = w->Digest();
    desc.Size = st->Offset;
    if (auto c = w->Commit(ctx, desc.Size, desc.Digest, opts); !c && !faultset::IsAlreadyExists(c.error())) {
      return Fail(Wrap(c.error(), "failed to commit"));
    }
    return desc;
  };
  Result<oci::Descriptor> res = run();
  (void)w->Close();
  if (!res) {
    cleanup::Do(ctx, [&](const Context& cctx) { (void)store.Abort(cctx, ref); });
  }
  return res;
}

// The media type of a compressed copy found in the store, from its first
// bytes.
Result<std::string> detectLayerMediaType(const Context& ctx, content::Store& store, const oci::Descriptor& desc) {
  auto ra = store.ReaderAt(ctx, desc);
  if (!ra) return Fail(Wrap(ra.error(), "failed to read content store to detect layer media type"));
  char head[10];
  ioutil::IoResult r = (*ra)->ReadAt(std::span<char>(head, sizeof(head)), 0);
  (void)(*ra)->Close();
  if (r.n < sizeof(head)) {
    if (faultset::Is(r.err, ioutil::ErrEOF()) || faultset::Is(r.err, ioutil::ErrUnexpectedEOF())) {
      return std::string(kMediaTypeDockerSchema2Layer);
    }
    if (r.err) return Fail(Wrap(r.err, "failed to read header bytes from layer to detect media type"));
  }
  switch (compression::DetectCompression(std::span<const char>(head, sizeof(head)))) {
    case compression::kGzip:
    case compression::kZstd:
      return std::string(kMediaTypeDockerSchema2LayerGzip);
    default:
      return std::string(kMediaTypeDockerSchema2Layer);
  }
}

using FileTable = std::unordered_map<std::string, oci::Descriptor>;

// The layer descriptors of one docker image: an existing compressed copy
// when the store has one, else the file itself, typed by its leading bytes
// (and, with compression on, replaced by a new gzip copy).
Result<std::vector<oci::Descriptor>> resolveLayers(const Context& ctx, content::Store& store,
                                                   const std::vector<std::string>& layerFiles, const FileTable& blobs,
                                                   bool compress) {
  std::vector<oci::Descriptor> layers(layerFiles.size());
  std::unordered_map<digest::Digest, size_t> byDigest;  // the last layer of each digest
  std::vector<std::string> filters;
  for (size_t i = 0; i < layerFiles.size(); ++i) {
    auto it = blobs.find(layerFiles[i]);
    if (it == blobs.end()) return Fail(Errorf("layer {} not found", gofmt::Quote(layerFiles[i])));
    layers[i] = it->second;
    byDigest.insert_or_assign(layers[i].Digest, i);
    filters.push_back(fmt::format("labels.\"{}\"=={}", labels::kLabelUncompressed, layers[i].Digest));
  }
  if (!filters.empty()) {
    auto walked = store.Walk(
        ctx,
        [&](const content::Info& info) -> Result<void> {
          auto l = info.Labels.find(labels::kLabelUncompressed);
          if (l == info.Labels.end()) return Ok();
          auto at = byDigest.find(digest::Digest(l->second));
          if (at == byDigest.end()) return Ok();
          oci::Descriptor& desc = layers[at->second];
          desc.Digest = info.Digest;
          desc.Size = info.Size;
          auto mt = detectLayerMediaType(ctx, store, desc);
          if (!mt) return Fail(Wrap(mt.error(), "failed to detect media type of layer"));
          desc.MediaType = std::move(*mt);
          return Ok();
        },
        filters);
    if (!walked) return Fail(Wrap(walked.error(), "failure checking for compressed blobs"));
  }

  for (size_t i = 0; i < layers.size(); ++i) {
    oci::Descriptor& desc = layers[i];
    if (!desc.MediaType.empty()) continue;
    auto ra = store.ReaderAt(ctx, desc);
    if (!ra) {
      return Fail(Wrapf(ra.error(), "failed to open {} ({})", gofmt::Quote(layerFiles[i]), desc.Digest));
    }
    struct Closer {
      content::ReaderAt& r;
      ~Closer() { (void)r.Close(); }
    } closer{**ra};
    // The leading bytes tell the compression; no decompressor is started
    // just to look at them.
    char head[10];
    ioutil::IoResult hr = (*ra)->ReadAt(std::span<char>(head, sizeof(head)), 0);
    if (hr.err && !faultset::Is(hr.err, ioutil::ErrEOF())) {
      return Fail(Wrapf(hr.err, "failed to detect compression for {}", gofmt::Quote(layerFiles[i])));
    }
    compression::Compression c = compression::DetectCompression(std::span<const char>(head, hr.n));
    if (c != compression::kUncompressed) {
      desc.MediaType = kMediaTypeDockerSchema2LayerGzip;
      continue;
    }
    if (!compress) {
      desc.MediaType = kMediaTypeDockerSchema2Layer;
      continue;
    }
    HB_CHECK(desc.Digest.Validate());
    std::string ref = fmt::format("compress-blob-{}-{}", desc.Digest.Algorithm(), desc.Digest.Encoded());
    std::unique_ptr<ioutil::Reader> plain = content::NewReader(**ra);
    oci::Descriptor copy = HB_TRY(compressBlob(
        ctx, store, *plain, ref, {content::WithLabels({{labels::kLabelUncompressed, desc.Digest.String()}})}));
    copy.MediaType = kMediaTypeDockerSchema2LayerGzip;
    desc = std::move(copy);
  }
  return layers;
}

class importer {
 public:
  importer(const Context& ctx, content::Store& store, importOpts opts) : ctx_(ctx), store_(store), opts_(opts) {}

  Result<oci::Descriptor> Run(ioutil::Reader& reader);

 private:
  Result<void> readTar(ioutil::Reader& reader);
  Result<void> countEntry();
  Result<void> countBlob(const std::string& name);
  Result<void> nameBlobs();
  Result<void> resolveLinks();
  Result<oci::Descriptor> importDocker();

  const Context& ctx_;
  content::Store& store_;
  importOpts opts_;
  // Before the path in this import's ingest references.
  const std::string refPrefix_ = fmt::format("tar-{:016x}-", randutil::Int63n(INT64_MAX));
  // What the bounds count (see ImportIndex): regular files and links taken,
  // files stored under "blobs/", and files stored elsewhere that the
  // manifest list names; a path stored again is counted as a blob once.
  int64_t entries_ = 0;
  int64_t layoutBlobs_ = 0;
  int64_t namedBlobs_ = 0;
  std::unordered_set<std::string> named_;  // cleaned config and layer paths of the manifest list

  FileTable files_;                                       // cleaned path -> digest and size
  std::map<std::string, std::string> links_;              // link name as written -> cleaned target
  std::string layoutVersion_;                             // empty: no layout seen
  std::optional<std::vector<dockerManifest>> manifests_;  // absent until decoded
};

Error tooManyBlobs() {
  return Wrapf(faultset::ErrResourceExhausted(), "archive holds more than {} blobs: too many descriptors (limit {})",
               kMaxDescriptors, kMaxDescriptors);
}

// Whether a cleaned path is one of an OCI layout's blobs.
bool isLayoutBlob(std::string_view name) { return name.starts_with("blobs/"); }

Result<void> importer::countEntry() {
  if (++entries_ > kMaxArchiveEntries) {
    return Fail(Wrapf(faultset::ErrResourceExhausted(), "archive holds more than {} files and links: three for "
                      "each of at most {} blobs", kMaxArchiveEntries, kMaxDescriptors));
  }
  return Ok();
}

// Before the file `name` is stored. Whether a file outside "blobs/" is a
// blob is known only once the manifest list is read; files stored before it
// are counted then (nameBlobs), the list may come last.
Result<void> importer::countBlob(const std::string& name) {
  if (files_.contains(name)) return Ok();
  if (isLayoutBlob(name)) {
    ++layoutBlobs_;
  } else if (named_.contains(name)) {
    ++namedBlobs_;
  } else {
    return Ok();
  }
  if (layoutBlobs_ + namedBlobs_ > kMaxDescriptors) return Fail(tooManyBlobs());
  return Ok();
}

// After a manifest list was read: the files it names, those stored already
// counted. A later list replaces the names of an earlier one, as it
// replaces the list. The names are no more than the list's own text.
Result<void> importer::nameBlobs() {
  named_.clear();
  if (manifests_) {
    for (const dockerManifest& m : *manifests_) {
      named_.insert(pathutil::Clean(m.Config));
      for (const std::string& l : m.Layers) named_.insert(pathutil::Clean(l));
    }
  }
  namedBlobs_ = 0;
  for (const std::string& n : named_) {
    if (!isLayoutBlob(n) && files_.contains(n)) ++namedBlobs_;
  }
  if (layoutBlobs_ + namedBlobs_ > kMaxDescriptors) return Fail(tooManyBlobs());
  return Ok();
}

Result<void> importer::readTar(ioutil::Reader& reader) {
  tar::Reader tr(reader);
  for (;;) {
    std::optional<tar::Header> next = HB_TRY(tr.Next());
    if (!next) return Ok();
    const tar::Header& h = *next;
    if (h.typeflag == tar::kTypeSymlink) {
      HB_CHECK(countEntry());
      links_[h.name] = pathutil::Clean(pathutil::Join({pathutil::Dir(h.name), h.linkname}));
    }
    if (h.typeflag == tar::kTypeDir) continue;
    if (h.typeflag != tar::kTypeReg && h.typeflag != tar::kTypeRegA) {
      log::G(ctx_).WithField("file", h.name).Debug("file type ignored");
      continue;
    }
    std::string name = pathutil::Clean(h.name);
    if (name == "oci-layout") {
      auto j = readJSON(tr);
      Result<void> dec = j ? decodeJSON([&] {
        if (j->is_null()) return;
        if (!j->is_object()) oci::json_codec::TypeMismatch(*j, "object");
        member(*j, "imageLayoutVersion", layoutVersion_);
      })
                           : Result<void>(Fail(j.error()));
      if (!dec) return Fail(Wrapf(dec.error(), "untar oci layout {}", gofmt::Quote(h.name)));
      continue;
    }
    if (name == "manifest.json") {
      auto j = readJSON(tr);
      auto list = j ? decodeManifestList(*j) : Result<std::optional<std::vector<dockerManifest>>>(Fail(j.error()));
      if (!list) return Fail(Wrapf(list.error(), "untar manifest {}", gofmt::Quote(h.name)));
      manifests_ = std::move(*list);
      HB_CHECK(nameBlobs());
      continue;
    }
    if (name == "index.json" && h.size > kMaxJSONFileSize) {
      return Fail(Wrapf(overLimit(h.size), "untar index {}", gofmt::Quote(h.name)));
    }
    // Stop before storing what no walk could visit.
    HB_CHECK(countBlob(name));
    HB_CHECK(countEntry());
    auto d = onUntarBlob(ctx_, tr, store_, h.size, refPrefix_ + name);
    if (!d) return Fail(Wrapf(d.error(), "failed to ingest {}", gofmt::Quote(h.name)));
    oci::Descriptor desc;
    desc.Digest = std::move(*d);
    desc.Size = h.size;
    files_.insert_or_assign(name, std::move(desc));
  }
}

// Each link takes the file entry at the end of its chain of links. Links
// are keyed by their names as written, targets are cleaned paths, so the
// chain is followed through the cleaned names of the links.
Result<void> importer::resolveLinks() {
  std::unordered_map<std::string, const std::string*> byPath;
  for (const auto& [name, target] : links_) byPath.insert_or_assign(pathutil::Clean(name), &target);
  std::vector<std::pair<std::string, oci::Descriptor>> resolved;
  for (const auto& [name, target] : links_) {
    const std::string* at = &target;
    int followed = 1;
    for (;;) {
      if (auto f = files_.find(*at); f != files_.end()) {
        resolved.emplace_back(name, f->second);
        break;
      }
      auto l = byPath.find(*at);
      if (l == byPath.end() || ++followed > kMaxLinkHops) {
        return Fail(Errorf("no target for symlink layer from {} to {}", gofmt::Quote(name), gofmt::Quote(target)));
      }
      at = l->second;
    }
  }
  for (auto& [name, desc] : resolved) files_.insert_or_assign(name, std::move(desc));
  return Ok();
}

Result<oci::Descriptor> importer::importDocker() {
  HB_CHECK(resolveLinks());
  oci::Index idx;
  idx.SchemaVersion = 2;
  for (const dockerManifest& mfst : *manifests_) {
    auto cfg = files_.find(mfst.Config);
    if (cfg == files_.end()) return Fail(Errorf("image config {} not found", gofmt::Quote(mfst.Config)));
    oci::Descriptor config = cfg->second;
    config.MediaType = kMediaTypeDockerSchema2Config;

    auto layers = resolveLayers(ctx_, store_, mfst.Layers, files_, opts_.compress);
    if (!layers) return Fail(Wrap(layers.error(), "failed to resolve layers"));

    oci::Manifest manifest;
    manifest.SchemaVersion = 2;
    manifest.MediaType = kMediaTypeDockerSchema2Manifest;
    manifest.Config = config;
    manifest.Layers = std::move(*layers);
    auto desc = writeManifest(ctx_, store_, manifest, kMediaTypeDockerSchema2Manifest);
    if (!desc) return Fail(Wrap(desc.error(), "write docker manifest"));

    auto plats = Platforms(ctx_, store_, *desc);
    if (!plats) return Fail(Wrap(plats.error(), "unable to resolve platform"));
    if (!plats->empty()) desc->Platform = plats->front();

    if (mfst.RepoTags.empty()) {
      idx.Manifests.push_back(*desc);
      continue;
    }
    for (const std::string& ref : mfst.RepoTags) {
      std::string name = HB_TRY(normalizeReference(ref));
      oci::Descriptor named = *desc;
      named.Annotations = {{kAnnotationImageName, name}, {kAnnotationRefName, ociReferenceName(name)}};
      idx.Manifests.push_back(std::move(named));
    }
  }
  return writeManifest(ctx_, store_, idx, kMediaTypeImageIndex);
}

Result<oci::Descriptor> importer::Run(ioutil::Reader& reader) {
  HB_CHECK(readTar(reader));
  if (!layoutVersion_.empty()) {
    if (layoutVersion_ != kImageLayoutVersion) return Fail(Errorf("unsupported OCI version {}", layoutVersion_));
    auto it = files_.find("index.json");
    if (it == files_.end()) return Fail(Errorf("missing index.json in OCI layout {}", kImageLayoutVersion));
    oci::Descriptor desc = it->second;
    desc.MediaType = kMediaTypeImageIndex;
    return desc;
  }
  if (manifests_) return importDocker();
  return Fail(Error::New("unrecognized image format"));
}

}  // namespace

ImportOpt WithImportCompression() {
  return [](importOpts& o) -> Result<void> {
    o.compress = true;
    return Ok();
  };
}

Result<oci::Descriptor> ImportIndex(const Context& ctx, content::Store& store, ioutil::Reader& reader,
                                    const std::vector<ImportOpt>& opts) {
  importOpts io;
  for (const ImportOpt& o : opts) HB_CHECK(o(io));
  importer im(ctx, store, io);
  return im.Run(reader);
}

}  // namespace hullbay::images::archive
