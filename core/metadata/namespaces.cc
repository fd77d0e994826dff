#include "core/metadata/namespaces.h"

#include <string>
#include <vector>

#include "core/metadata/buckets.h"
#include "core/metadata/keelutil/keelutil.h"
#include "keeldb/keeldb.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identifiers/identifiers.h"
#include "pkg/labels/labels.h"

namespace hullbay::metadata {
namespace {

bool isBucketEmpty(keeldb::Bucket* bkt) {
  if (bkt == nullptr) return true;
  keeldb::Cursor c = bkt->Cursor();
  return !c.First().ok();
}

Result<void> validateLabel(std::string_view k, std::string_view v) {
  if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "namespace.Labels"));
  // A label key is a key of the labels bucket (the size rule above keeps it
  // within the store's limit).
  return keelutil::ValidateKey("namespace.Labels key", k);
}

class namespaceStore : public namespaces::Store {
 public:
  explicit namespaceStore(keeldb::Tx* tx) : tx_(tx) {}

  Result<void> Create(const Context&, std::string_view ns, const std::map<std::string, std::string>& lbls) override {
    keeldb::Bucket* top = HB_TRY(tx_->CreateBucketIfNotExists(bucketKeyVersion));
    HB_CHECK(identifiers::Validate(ns));
    for (const auto& [k, v] : lbls) HB_CHECK(validateLabel(k, v));
    auto bkt = top->CreateBucket(ns);
    if (!bkt) {
      if (faultset::Is(bkt.error(), keeldb::ErrBucketExists())) {
        return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "namespace " + gofmt::Quote(ns)));
      }
      return Fail(bkt.error());
    }
    keeldb::Bucket* lbkt = HB_TRY((*bkt)->CreateBucketIfNotExists(bucketKeyObjectLabels));
    for (const auto& [k, v] : lbls) HB_CHECK(lbkt->Put(k, v));
    return Ok();
  }

  Result<std::map<std::string, std::string>> Labels(const Context&, std::string_view ns) override {
    std::map<std::string, std::string> out;
    keeldb::Bucket* bkt = getNamespaceLabelsBucket(*tx_, ns);
    if (bkt == nullptr) return out;
    keeldb::Cursor c = bkt->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) out.emplace(std::string(it.key), std::string(it.value));
    return out;
  }

  Result<void> SetLabel(const Context&, std::string_view ns, std::string_view key, std::string_view value) override {
    // An empty value removes the label: no key is stored then.
    if (value.empty()) {
      HB_CHECK(labels::Validate(key, value));
    } else {
      HB_CHECK(validateLabel(key, value));
    }
    // A missing namespace is created below: it must have a name every other
    // service accepts.
    HB_CHECK(identifiers::Validate(ns));
    return withNamespacesLabelsBucket(*tx_, ns, [&](keeldb::Bucket* bkt) -> Result<void> {
      if (value.empty()) return bkt->Delete(key);
      return bkt->Put(key, value);
    });
  }

  Result<std::vector<std::string>> List(const Context&) override {
    std::vector<std::string> out;
    keeldb::Bucket* top = tx_->Bucket(bucketKeyVersion);
    if (top == nullptr) return out;
    keeldb::Cursor c = top->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
      if (it.IsBucket()) out.emplace_back(it.key);
    }
    return out;
  }

  Result<void> Delete(const Context& ctx, std::string_view ns, const std::vector<namespaces::DeleteOpts>& opts) override {
    namespaces::DeleteInfo info{std::string(ns)};
    for (const auto& o : opts) HB_CHECK(o(ctx, info));
    std::vector<std::string> kinds = listNs(ns);
    if (!kinds.empty()) {
      std::string joined;
      for (size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += kinds[i];
      }
      return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(),
                                 "namespace " + gofmt::Quote(ns) + " must be empty, but it still has " + joined));
    }
    keeldb::Bucket* top = tx_->Bucket(bucketKeyVersion);
    if (top == nullptr) return Fail(faultset::Wrap(faultset::ErrNotFound(), "namespace " + gofmt::Quote(ns)));
    if (auto r = top->DeleteBucket(ns); !r) {
      if (faultset::Is(r.error(), keeldb::ErrBucketNotFound())) {
        return Fail(faultset::Wrap(faultset::ErrNotFound(), "namespace " + gofmt::Quote(ns)));
      }
      return r;
    }
    return Ok();
  }

 private:
  // What the namespace still holds that a delete must not drop silently.
  std::vector<std::string> listNs(std::string_view ns) {
    std::vector<std::string> out;
    if (!isBucketEmpty(getImagesBucket(*tx_, ns))) out.emplace_back("images");
    if (!isBucketEmpty(getBlobsBucket(*tx_, ns))) out.emplace_back("blobs");
    if (!isBucketEmpty(getContainersBucket(*tx_, ns))) out.emplace_back("containers");
    if (keeldb::Bucket* snbkt = getSnapshottersBucket(*tx_, ns)) {
      keeldb::Cursor c = snbkt->Cursor();
      for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
        if (!it.IsBucket()) continue;
        if (!isBucketEmpty(snbkt->GetBucket(it.key))) {
          out.push_back("snapshots on " + gofmt::Quote(it.key) + " snapshotter");
        }
      }
    }
    return out;
  }

  keeldb::Tx* tx_;
};

}  // namespace

std::unique_ptr<namespaces::Store> NewNamespaceStore(keeldb::Tx* tx) { return std::make_unique<namespaceStore>(tx); }

}  // namespace hullbay::metadata
