/*
 * Keeps image records in per-namespace buckets of the metadata database. Each store method
 * resolves the namespace first and does its bucket work inside one view or update transaction,
 * filling locals that are returned once that transaction has succeeded. readImage and writeImage
 * are two halves of one record layout, so a field added to one needs adding to the other. Create
 * and Update validate the record and offer it to the request's lease before writing it. Events go
 * out last, so a publish error reaches the caller after the data has been written.
 */
#include "core/metadata/images.h"

#include <string>
#include <vector>

#include "core/events/events.h"
#include "core/metadata/adaptors.h"
#include "core/metadata/buckets.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/leases.h"
#include "core/metadata/store_util.h"
#include "events/image.pb.h"
#include "keeldb/keeldb.h"
#include "pkg/epoch/epoch.h"
#include "pkg/labels/labels.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::metadata {

// Size 1 is stored as the single byte 02, and larger sizes take more bytes. readImage decodes with
// keelutil::DecodeInt, so the two must keep the same format.
std::string encodeInt(int64_t v) { return keelutil::EncodeInt(v); }

// The adapter keeps a reference to the image, so the image must outlive it and must not be moved
// from while a filter is running. The bool in each result means "present", and an empty string
// counts as absent.
filters::AdapterFunc adaptImage(const images::Image& image) {
  return filters::AdapterFunc([&image](std::span<const std::string> path) -> std::pair<std::string, bool> {
    if (path.empty()) return {"", false};
    const std::string& f = path[0];
    if (f == "name") return {image.Name, !image.Name.empty()};
    if (f == "target") {
      // "target" alone names no single value, so a filter on it finds nothing.
      if (path.size() < 2) return {"", false};
      if (path[1] == "digest") return {image.Target.Digest.String(), !image.Target.Digest.empty()};
      if (path[1] == "mediatype") return {image.Target.MediaType, !image.Target.MediaType.empty()};
      return {"", false};
    }
    // The field name is cut off before the lookup: path {"labels", "l"} reaches checkMap as {"l"}.
    if (f == "labels") return checkMap(path.subspan(1), &image.Labels);
    if (f == "annotations") return checkMap(path.subspan(1), &image.Target.Annotations);
    return {"", false};
  });
}

namespace {

using images::Image;

// Wrapping keeps the cause's kind, so callers can still test for not found or already exists while
// the text names the image.
Error imageError(const Error& cause, std::string_view name) { return faultset::Wrap(cause, "image " + gofmt::Quote(name)); }

// Stops at the first rule broken. Update runs it on the merged record, not on the request.
Result<void> validateImage(const Image& image) {
  if (image.Name.empty()) return Fail(kindError(faultset::ErrInvalidArgument(), "image name must not be empty"));
  for (const auto& [k, v] : image.Labels) {
    if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "image.Labels"));
  }
  const oci::Descriptor& t = image.Target;
  // Only the text of the digest error is carried over; the kind is set here to invalid argument.
  if (auto r = t.Digest.Validate(); !r) {
    return Fail(kindError(faultset::ErrInvalidArgument(),
                          "target.Digest " + gofmt::Quote(t.Digest.String()) + " invalid: " + r.error().Text()));
  }
  if (t.Size <= 0) return Fail(kindError(faultset::ErrInvalidArgument(), "target.Size must be greater than zero"));
  if (t.MediaType.empty()) return Fail(kindError(faultset::ErrInvalidArgument(), "target.MediaType must be set"));
  return Ok();
}

// Fills everything the record holds except Name, which is the bucket's own key and is left to the
// caller. Of the target, only digest, media type, size and annotations come back.
Result<void> readImage(Image* image, keeldb::Bucket* bkt) {
  HB_CHECK(keelutil::ReadTimestamps(bkt, &image->CreatedAt, &image->UpdatedAt));
  image->Labels = HB_TRY(keelutil::ReadLabels(bkt)).value_or(keelutil::StringMap{});
  image->Target.Annotations = HB_TRY(keelutil::ReadAnnotations(bkt)).value_or(keelutil::StringMap{});
  keeldb::Bucket* tbkt = bkt->GetBucket(bucketKeyTarget);
  // A missing target bucket is an error, but a missing key inside it leaves the field as it was.
  // Callers therefore pass a fresh Image.
  if (tbkt == nullptr) return Fail(Error::New("unable to read target bucket"));
  if (auto v = tbkt->Get(bucketKeyDigest)) image->Target.Digest = digest::Digest(std::string(*v));
  if (auto v = tbkt->Get(bucketKeyMediaType)) image->Target.MediaType = std::string(*v);
  if (auto v = tbkt->Get(bucketKeySize)) image->Target.Size = keelutil::DecodeInt(*v);
  return Ok();
}

// Takes the image by non-const reference because labels and annotations with empty values are
// dropped from its maps as they are written. The caller's image then matches what was stored.
Result<void> writeImage(keeldb::Bucket* bkt, Image& image) {
  HB_CHECK(keelutil::WriteTimestamps(bkt, image.CreatedAt, image.UpdatedAt));
  if (auto r = keelutil::WriteLabels(bkt, image.Labels); !r) {
    return Fail(faultset::Wrap(r.error(), "writing labels for image " + image.Name));
  }
  if (auto r = keelutil::WriteAnnotations(bkt, image.Target.Annotations); !r) {
    return Fail(faultset::Wrap(r.error(), "writing Annotations for image " + image.Name));
  }
  // Update writes into a record that already has this bucket, so finding it there is not an error.
  keeldb::Bucket* tbkt = HB_TRY(bkt->CreateBucketIfNotExists(bucketKeyTarget));
  HB_CHECK(tbkt->Put(bucketKeyDigest, image.Target.Digest.String()));
  HB_CHECK(tbkt->Put(bucketKeyMediaType, image.Target.MediaType));
  return tbkt->Put(bucketKeySize, encodeInt(image.Target.Size));
}

class imageStore : public images::Store {
 public:
  explicit imageStore(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  Result<Image> Get(const Context& ctx, const std::string& name) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    Image image;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getImagesBucket(tx, ns);
      // A namespace without an images bucket and a missing name end in the same not-found error.
      keeldb::Bucket* ibkt = bkt == nullptr ? nullptr : bkt->GetBucket(name);
      if (ibkt == nullptr) return Fail(imageError(faultset::ErrNotFound(), name));
      image.Name = name;
      if (auto r = readImage(&image, ibkt); !r) return Fail(imageError(r.error(), name));
      return Ok();
    }));
    return image;
  }

  Result<std::vector<Image>> List(const Context& ctx, const std::vector<std::string>& fs) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    // Filters are parsed before the transaction starts, so a malformed one fails without touching
    // the database.
    filters::FilterPtr filter = HB_TRY(parseFilters(fs));
    std::vector<Image> out;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getImagesBucket(tx, ns);
      // A namespace that has never held an image lists as empty, not as an error.
      if (bkt == nullptr) return Ok();
      keeldb::Cursor cur = bkt->Cursor();
      for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
        // The store never puts plain values here; skip any, as containers do.
        if (!it.IsBucket()) continue;
        Image image;
        image.Name = std::string(it.key);
        // One record that cannot be read fails the whole listing.
        HB_CHECK(readImage(&image, bkt->GetBucket(it.key)));
        // The image is moved into the result only after Match has finished with the adapter that
        // refers to it.
        if (HB_TRY(filters::Match(ctx, *filter, adaptImage(image)))) out.push_back(std::move(image));
      }
      return Ok();
    }));
    return out;
  }

  Result<Image> Create(const Context& ctx, Image image) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      // Validation comes before any write, so a rejected image leaves neither a bucket nor a lease
      // entry, even in a transaction the caller carries.
      HB_CHECK(validateImage(image));
      keeldb::Bucket* bkt = HB_TRY(createImagesBucket(tx, ns));
      HB_CHECK(addImageLease(ctx, tx, image.Name, image.Labels));
      // CreateBucket fails on an existing key, and that is how duplicates are found. Only that
      // error is translated; others pass through unchanged.
      auto ibkt = bkt->CreateBucket(image.Name);
      if (!ibkt) {
        if (faultset::Is(ibkt.error(), keeldb::ErrBucketExists())) {
          return Fail(imageError(faultset::ErrAlreadyExists(), image.Name));
        }
        return Fail(ibkt.error());
      }
      // The clock is read once, so a new record's two times are exactly equal. Times set by the
      // caller are overwritten.
      Timestamp now = epoch::OrDefault(ctx, Timestamp::Now());
      image.CreatedAt = now;
      image.UpdatedAt = now;
      return writeImage(*ibkt, image);
    }));
    // A null publisher means no event is sent.
    if (events::Publisher* pub = db_->Publisher(ctx)) {
      services::images::v1::ImageCreate ev;
      ev.set_name(image.Name);
      ev.mutable_labels()->insert(image.Labels.begin(), image.Labels.end());
      HB_CHECK(pub->Publish(ctx, "/images/create", ev));
    }
    return image;
  }

  Result<Image> Update(const Context& ctx, Image image, const std::vector<std::string>& fieldpaths) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    if (image.Name.empty()) {
      return Fail(kindError(faultset::ErrInvalidArgument(), "image name is required for update"));
    }
    Image updated;
    HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = HB_TRY(createImagesBucket(tx, ns));
      keeldb::Bucket* ibkt = bkt->GetBucket(image.Name);
      if (ibkt == nullptr) return Fail(imageError(faultset::ErrNotFound(), image.Name));
      // readImage leaves fields without a stored key alone, so it must start from an empty image.
      updated = Image{};
      if (auto r = readImage(&updated, ibkt); !r) return Fail(imageError(r.error(), image.Name));
      // Saved before the merge, because replacing the whole record would bring in the request's
      // creation time.
      Timestamp created = updated.CreatedAt;
      updated.Name = image.Name;
      if (fieldpaths.empty()) {
        updated = image;
      } else {
        // Paths apply in the order given, and a later one can overwrite an earlier one: "target"
        // followed by "annotations.x" takes the new target and then sets x.
        for (const std::string& path : fieldpaths) {
          std::string rest;
          if (cutPrefix(path, "labels.", &rest)) {
            auto it = image.Labels.find(rest);
            // A key the request lacks becomes an empty value, which writeImage drops, so naming an
            // absent key removes it. With stored labels a and b and a request without a, path
            // "labels.a" leaves only b.
            updated.Labels[rest] = it == image.Labels.end() ? "" : it->second;
            continue;
          }
          if (cutPrefix(path, "annotations.", &rest)) {
            auto it = image.Target.Annotations.find(rest);
            updated.Target.Annotations[rest] = it == image.Target.Annotations.end() ? "" : it->second;
            continue;
          }
          if (path == "labels") {
            updated.Labels = image.Labels;
          } else if (path == "target") {
            updated.Target = image.Target;
          } else if (path == "annotations") {
            updated.Target.Annotations = image.Target.Annotations;
          } else {
            // One unsupported path, "name" included, fails the whole update before writeImage
            // runs.
            return Fail(kindError(faultset::ErrInvalidArgument(), "cannot update " + gofmt::Quote(path) +
                                                                      " field on image " + gofmt::Quote(image.Name)));
          }
        }
      }
      // Checking the merged record lets a request with paths leave out the fields it does not
      // name.
      HB_CHECK(validateImage(updated));
      HB_CHECK(addImageLease(ctx, tx, updated.Name, updated.Labels));
      updated.CreatedAt = created;
      updated.UpdatedAt = epoch::OrDefault(ctx, Timestamp::Now());
      return writeImage(ibkt, updated);
    }));
    if (events::Publisher* pub = db_->Publisher(ctx)) {
      services::images::v1::ImageUpdate ev;
      ev.set_name(updated.Name);
      // These labels are read after writeImage, so keys removed by the update are not in the
      // event.
      ev.mutable_labels()->insert(updated.Labels.begin(), updated.Labels.end());
      HB_CHECK(pub->Publish(ctx, "/images/update", ev));
    }
    return updated;
  }

  Result<void> Delete(const Context& ctx, const std::string& name, const std::vector<images::DeleteOpt>& opts) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    images::DeleteOptions dopts;
    // Options run before the transaction; if one fails, nothing is deleted and its error is
    // returned as it is.
    for (const auto& o : opts) HB_CHECK(o(ctx, dopts));
    HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getImagesBucket(tx, ns);
      if (bkt == nullptr) return Fail(imageError(faultset::ErrNotFound(), name));
      HB_CHECK(removeImageLease(ctx, tx, name));
      // The digest is compared in the same transaction as the removal, so the record cannot change
      // in between. A target with an empty digest turns the check off.
      if (dopts.Target && !dopts.Target->Digest.empty()) {
        keeldb::Bucket* ibkt = bkt->GetBucket(name);
        if (ibkt == nullptr) return Fail(imageError(faultset::ErrNotFound(), name));
        Image stored;
        if (auto r = readImage(&stored, ibkt); !r) return Fail(imageError(r.error(), name));
        if (stored.Target.Digest != dopts.Target->Digest) {
          // A mismatch counts as not found: no image of that name has the expected target.
          return Fail(kindError(faultset::ErrNotFound(), "image " + gofmt::Quote(name) + " has target " +
                                                             stored.Target.Digest.String() + ", not " +
                                                             dopts.Target->Digest.String()));
        }
      }
      if (auto r = keelutil::DeleteRecordBucket(*bkt, name); !r) {
        // Without a target check, this is where a missing name is noticed.
        if (faultset::Is(r.error(), keeldb::ErrBucketNotFound())) {
          return Fail(imageError(faultset::ErrNotFound(), name));
        }
        return r;
      }
      // Reached only once the record has been removed, so a failed delete does not set the mark.
      db_->MarkDirty();
      return Ok();
    }));
    if (events::Publisher* pub = db_->Publisher(ctx)) {
      services::images::v1::ImageDelete ev;
      ev.set_name(name);
      HB_CHECK(pub->Publish(ctx, "/images/delete", ev));
    }
    return Ok();
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<images::Store> NewImageStore(std::shared_ptr<DB> db) {
  return std::make_unique<imageStore>(std::move(db));
}

}  // namespace hullbay::metadata
