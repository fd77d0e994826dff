// A content store in memory for the image tests: blobs with labels,
// referrers by subject, and counters of what was asked. Not a full store
// (no ingests).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/descriptor.h"
#include "pkg/oci/image.h"

namespace hullbay::images::testing {

// Keeps blobs in one map keyed by digest string and referrer lists in a second keyed by the
// subject's digest. Add computes digest and size from the bytes, and the descriptor it returns is
// the handle for later calls. AddManifest and AddIndex marshal a document and store it through
// Add, so configs and layers come first: their descriptors are embedded. Info, Update and ReaderAt
// look a blob up under mu_ and answer NotFound when it is absent. Tests seed the store, run code
// against the content interfaces and then read the counters.
class MemStore : public content::Manager, public content::InfoReaderProvider, public content::ReferrersProvider {
 public:
  oci::Descriptor Add(const std::string& media_type, const std::string& bytes) {
    oci::Descriptor d;
    d.MediaType = media_type;
    d.Digest = digest::Canonical().FromBytes(bytes);
    d.Size = static_cast<int64_t>(bytes.size());
    std::lock_guard l(mu_);
    // Assigning just the bytes keeps the labels of an entry already there, so adding equal bytes
    // twice leaves one blob with its labels intact.
    blobs_[d.Digest.String()].bytes = bytes;
    return d;
  }
  oci::Descriptor AddManifest(const oci::Descriptor& config, const std::vector<oci::Descriptor>& layers,
                              const std::string& mt = "application/vnd.oci.image.manifest.v1+json") {
    oci::Manifest m;
    m.MediaType = mt;
    m.Config = config;
    m.Layers = layers;
    return Add(mt, *oci::Marshal(m));
  }
  oci::Descriptor AddIndex(const std::vector<oci::Descriptor>& manifests,
                           const std::string& mt = "application/vnd.oci.image.index.v1+json") {
    oci::Index i;
    i.MediaType = mt;
    i.Manifests = manifests;
    return Add(mt, *oci::Marshal(i));
  }
  void Remove(const digest::Digest& d) {
    std::lock_guard l(mu_);
    blobs_.erase(d.String());
  }
  void AddReferrer(const digest::Digest& subject, oci::Descriptor r) {
    std::lock_guard l(mu_);
    referrers_[subject.String()].push_back(std::move(r));
  }
  std::map<std::string, std::string> Labels(const digest::Digest& d) {
    std::lock_guard l(mu_);
    return blobs_[d.String()].labels;
  }
  void SetLabel(const digest::Digest& d, const std::string& k, const std::string& v) {
    std::lock_guard l(mu_);
    // An unknown digest gets an entry with labels and no bytes, which Info then reports with size
    // 0.
    blobs_[d.String()].labels[k] = v;
  }

  // Counted before the lookup and outside mu_, hence atomic; calls that end in NotFound count too.
  std::atomic<int> info_calls{0};
  std::atomic<int> update_calls{0};
  // Set by an Update that found its blob; one that ends in NotFound leaves the earlier value.
  std::vector<std::string> last_fieldpaths;  // guarded by mu_ while updating

  Result<content::Info> Info(const Context&, const digest::Digest& d) override {
    ++info_calls;
    std::lock_guard l(mu_);
    auto it = blobs_.find(d.String());
    if (it == blobs_.end()) return Fail(faultset::Wrapf(faultset::ErrNotFound(), "content digest {}", d.String()));
    content::Info info;
    info.Digest = d;
    info.Size = static_cast<int64_t>(it->second.bytes.size());
    info.Labels = it->second.labels;
    return info;
  }
  Result<content::Info> Update(const Context&, const content::Info& info,
                               std::span<const std::string> fieldpaths) override {
    ++update_calls;
    std::lock_guard l(mu_);
    auto it = blobs_.find(info.Digest.String());
    if (it == blobs_.end()) return Fail(faultset::Wrapf(faultset::ErrNotFound(), "content digest {}", info.Digest.String()));
    last_fieldpaths.assign(fieldpaths.begin(), fieldpaths.end());
    for (const auto& p : fieldpaths) {
      // The prefix is cut by length, so each path must start with "labels.": "labels.a.b" gives
      // the key "a.b". A key that info lacks, or holds with an empty value, is erased from the
      // blob; labels not named by a path stay as they are.
      std::string key = p.substr(std::string_view("labels.").size());
      auto v = info.Labels.find(key);
      if (v == info.Labels.end() || v->second.empty()) {
        it->second.labels.erase(key);
      } else {
        it->second.labels[key] = v->second;
      }
    }
    content::Info out;
    out.Digest = info.Digest;
    out.Labels = it->second.labels;
    return out;
  }
  Result<void> Walk(const Context&, const content::WalkFunc&, std::span<const std::string>) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<void> Delete(const Context&, const digest::Digest& d) override {
    // Remove takes mu_ itself, so it must not be held here.
    Remove(d);
    return Ok();
  }
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context&, const oci::Descriptor& desc) override {
    std::lock_guard l(mu_);
    auto it = blobs_.find(desc.Digest.String());
    if (it == blobs_.end()) {
      return Fail(faultset::Wrapf(faultset::ErrNotFound(), "content digest {}", desc.Digest.String()));
    }
    return std::unique_ptr<content::ReaderAt>(new Reader(it->second.bytes));
  }
  Result<std::vector<oci::Descriptor>> Referrers(const Context&, const oci::Descriptor& desc) override {
    std::lock_guard l(mu_);
    auto it = referrers_.find(desc.Digest.String());
    // A subject without referrers is an empty list, not NotFound, whether or not its blob is
    // stored.
    if (it == referrers_.end()) return std::vector<oci::Descriptor>{};
    return it->second;
  }

 private:
  class Reader : public content::ReaderAt {
   public:
    // r_ is initialised before size_, so s must not be moved into it: size_ still reads s.size().
    explicit Reader(std::string s) : r_(s), size_(static_cast<int64_t>(s.size())) {}
    ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override { return r_.ReadAt(buf, off); }
    Result<void> Close() override { return Ok(); }
    int64_t Size() const override { return size_; }

   private:
    ioutil::StringReader r_;
    int64_t size_;
  };
  struct Blob {
    std::string bytes;
    std::map<std::string, std::string> labels;
  };
  // Not recursive: a method holding it must not call another that locks, such as Add or Remove.
  std::mutex mu_;
  std::map<std::string, Blob> blobs_;                                   // guarded by mu_
  std::map<std::string, std::vector<oci::Descriptor>> referrers_;       // guarded by mu_
};

// A config blob naming a platform, with diff IDs.
inline std::string ConfigJSON(const std::string& os, const std::string& arch,
                              const std::vector<std::string>& diff_ids = {}, const std::string& variant = "") {
  oci::ImageConfig c;
  c.OS = os;
  c.Architecture = arch;
  c.Variant = variant;
  // Order matters: in an image config the first diff ID belongs to the lowest layer.
  for (const auto& d : diff_ids) c.RootFS.DiffIDs.emplace_back(d);
  return *oci::Marshal(c);
}

}  // namespace hullbay::images::testing
