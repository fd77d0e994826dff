/*
 * Stores sandbox records as nested buckets, one per ID, inside a bucket for each namespace. Create
 * and Update open a write transaction and both end in write, which validates the record and lays
 * it out; Get, List and Update load records through read, its counterpart. The two must agree on
 * keys and on the runtime sub-bucket, since a record without that bucket cannot be read. The
 * namespace comes from the context and is required before any transaction starts. The store itself
 * keeps no state besides the database handle.
 */
#include "core/metadata/sandbox.h"

#include <string>
#include <vector>

#include "core/metadata/adaptors.h"
#include "core/metadata/buckets.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/store_util.h"
#include "keeldb/keeldb.h"
#include "pkg/identifiers/identifiers.h"
#include "pkg/labels/labels.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::metadata {
namespace {

using sandbox::Sandbox;

// Both times must be set already, so callers stamp the record first. The check stops at the first
// problem, in the order ID, times, labels.
Result<void> validate(const Sandbox& s) {
  if (auto r = identifiers::Validate(s.ID); !r) return Fail(faultset::Wrap(r.error(), "invalid sandbox ID"));
  if (s.CreatedAt.IsZero()) return Fail(kindError(faultset::ErrInvalidArgument(), "creation date must not be zero"));
  if (s.UpdatedAt.IsZero()) return Fail(kindError(faultset::ErrInvalidArgument(), "updated date must not be zero"));
  for (const auto& [k, v] : s.Labels) {
    if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "sandbox.Labels"));
  }
  return Ok();
}

// With overwrite set the bucket may exist and its values are replaced in place; without it an
// existing bucket is an error. The record is taken by reference because writing the labels drops
// those with an empty value from s, and Create and Update return that trimmed record.
Result<void> write(keeldb::Bucket* parent, Sandbox& s, bool overwrite) {
  HB_CHECK(validate(s));
  keeldb::Bucket* bkt = nullptr;
  if (overwrite) {
    bkt = HB_TRY(parent->CreateBucketIfNotExists(s.ID));
  } else {
    auto b = parent->CreateBucket(s.ID);
    if (!b) {
      // Only a duplicate is turned into already exists; other storage errors pass through as they
      // are.
      if (faultset::Is(b.error(), keeldb::ErrBucketExists())) {
        return Fail(kindError(faultset::ErrAlreadyExists(), "sandbox bucket " + gofmt::Quote(s.ID) + " already exists"));
      }
      return Fail(b.error());
    }
    bkt = *b;
  }
  HB_CHECK(keelutil::WriteTimestamps(bkt, s.CreatedAt, s.UpdatedAt));
  HB_CHECK(keelutil::WriteLabels(bkt, s.Labels));
  // Extensions merge into what is stored: after writing {"new"} over {"keep"} the record holds
  // both. A spec without a value likewise leaves the stored one alone.
  HB_CHECK(keelutil::WriteExtensions(bkt, s.Extensions));
  HB_CHECK(keelutil::WriteAny(bkt, bucketKeySpec, s.Spec));
  HB_CHECK(bkt->Put(bucketKeySandboxer, s.Sandboxer));
  // Made even when the runtime has no options, because read refuses a record that lacks this
  // bucket.
  keeldb::Bucket* rbkt = HB_TRY(bkt->CreateBucketIfNotExists(bucketKeyRuntime));
  HB_CHECK(rbkt->Put(bucketKeyName, s.Runtime.Name));
  return keelutil::WriteAny(rbkt, bucketKeyOptions, s.Runtime.Options);
}

// Turns a missing bucket into not found, naming the ID. Labels that were never written read as an
// empty map, and a missing runtime name or sandboxer stays an empty string.
Result<Sandbox> read(keeldb::Bucket* parent, std::string_view id) {
  keeldb::Bucket* bkt = parent->GetBucket(id);
  if (bkt == nullptr) return Fail(kindError(faultset::ErrNotFound(), "bucket " + gofmt::Quote(id) + " not found"));
  Sandbox s;
  s.ID = std::string(id);
  s.Labels = HB_TRY(keelutil::ReadLabels(bkt)).value_or(keelutil::StringMap{});
  HB_CHECK(keelutil::ReadTimestamps(bkt, &s.CreatedAt, &s.UpdatedAt));
  s.Spec = HB_TRY(keelutil::ReadAny(bkt, bucketKeySpec));
  keeldb::Bucket* rbkt = bkt->GetBucket(bucketKeyRuntime);
  if (rbkt == nullptr) return Fail(Error::New("no runtime bucket"));
  if (auto n = rbkt->Get(bucketKeyName)) s.Runtime.Name = std::string(*n);
  s.Runtime.Options = HB_TRY(keelutil::ReadAny(rbkt, bucketKeyOptions));
  s.Extensions = HB_TRY(keelutil::ReadExtensions(bkt));
  if (auto v = bkt->Get(bucketKeySandboxer)) s.Sandboxer = std::string(*v);
  return s;
}

// Used when the namespace has no sandbox bucket at all. Get, Update and Delete report it as not
// found, while List treats the same state as an empty list.
Error noSandboxBuckets() { return kindError(faultset::ErrNotFound(), "no sandbox buckets"); }

class sandboxStore : public sandbox::Store {
 public:
  explicit sandboxStore(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  Result<Sandbox> Create(const Context& ctx, Sandbox s) override {
    auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("metadata.sandbox", "Create"),
                                           tracing::WithAttribute("sandbox.id", s.ID), tracing::WithNamespace(ctx));
    SpanEnd end{span};
    std::string ns = HB_TRY(namespaces::NamespaceRequired(sctx));
    // One reading serves for both times, so a new record has them equal. Whatever the caller put
    // there is overwritten.
    Timestamp now = Timestamp::Now();
    s.CreatedAt = now;
    s.UpdatedAt = now;
    // Checked here so that a bad record fails before a write transaction is opened; write checks
    // again for the sake of Update.
    if (auto r = validate(s); !r) return Fail(faultset::Wrap(r.error(), "failed to validate sandbox"));
    HB_CHECK(update(sctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      auto bkt = createSandboxBucket(tx, ns);
      if (!bkt) return Fail(faultset::Wrap(bkt.error(), "create error"));
      // The bucket for the namespace may have been created just above; returning the error rolls
      // that back too.
      if (auto r = write(*bkt, s, false); !r) return Fail(faultset::Wrap(r.error(), "write error"));
      span.SetAttributes({tracing::Attribute("sandbox.CreatedAt", spanTime(s.CreatedAt))});
      return Ok();
    }));
    return s;
  }

  Result<Sandbox> Update(const Context& ctx, Sandbox s, const std::vector<std::string>& fieldpaths) override {
    auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("metadata.sandbox", "Update"),
                                           tracing::WithAttribute("sandbox.id", s.ID), tracing::WithNamespace(ctx));
    SpanEnd end{span};
    std::string ns = HB_TRY(namespaces::NamespaceRequired(sctx));
    // Starts as the stored record and takes over only the fields the paths name. The creation time
    // and the sandboxer have no path, so the caller's values for them are ignored.
    Sandbox ret;
    HB_CHECK(update(sctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getSandboxBucket(tx, ns);
      if (bkt == nullptr) return Fail(noSandboxBuckets());
      ret = HB_TRY(read(bkt, s.ID));
      std::vector<std::string> paths = fieldpaths;
      // Without paths all four fields are replaced, and then the runtime name must match the
      // stored one. A caller that names "runtime" itself skips this check and may change the name.
      if (paths.empty()) {
        paths = {"labels", "extensions", "spec", "runtime"};
        if (ret.Runtime.Name != s.Runtime.Name) {
          return Fail(kindError(faultset::ErrInvalidArgument(), "sandbox.Runtime.Name field is immutable"));
        }
      }
      for (const std::string& path : paths) {
        std::string rest;
        // The rest after the prefix is the whole label key, so "labels.a.b" means the key "a.b". A
        // key missing from the request gets an empty value, which write then drops: this is how a
        // single label is removed.
        if (cutPrefix(path, "labels.", &rest)) {
          auto it = s.Labels.find(rest);
          ret.Labels[rest] = it == s.Labels.end() ? "" : it->second;
          continue;
        }
        if (cutPrefix(path, "extensions.", &rest)) {
          auto it = s.Extensions.find(rest);
          // A name missing from the request stores an empty value under that extension.
          ret.Extensions[rest] = it == s.Extensions.end() ? anykind::Any{} : it->second;
          continue;
        }
        if (path == "spec") {
          ret.Spec = s.Spec;
        } else if (path == "labels") {
          ret.Labels = s.Labels;
        } else if (path == "runtime") {
          ret.Runtime = s.Runtime;
        } else if (path == "extensions") {
          ret.Extensions = s.Extensions;
        } else {
          // Fails the transaction, so paths handled earlier in the loop leave no trace in the
          // database.
          return Fail(kindError(faultset::ErrInvalidArgument(),
                                "cannot update " + gofmt::Quote(path) + " field on sandbox " + gofmt::Quote(s.ID)));
        }
      }
      // Set after the stored record was loaded, which would otherwise bring back the old time.
      ret.UpdatedAt = Timestamp::Now();
      HB_CHECK(write(bkt, ret, true));
      span.SetAttributes({tracing::Attribute("sandbox.CreatedAt", spanTime(ret.CreatedAt)),
                          tracing::Attribute("sandbox.UpdatedAt", spanTime(ret.UpdatedAt))});
      return Ok();
    }));
    return ret;
  }

  Result<Sandbox> Get(const Context& ctx, const std::string& id) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    Sandbox ret;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getSandboxBucket(tx, ns);
      if (bkt == nullptr) return Fail(noSandboxBuckets());
      ret = HB_TRY(read(bkt, id));
      return Ok();
    }));
    return ret;
  }

  Result<std::vector<Sandbox>> List(const Context& ctx, const std::vector<std::string>& fs) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    // Parsed before the transaction, so a malformed filter is an error even when there is nothing
    // to list.
    filters::FilterPtr filter = HB_TRY(parseFilters(fs));
    std::vector<Sandbox> out;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getSandboxBucket(tx, ns);
      if (bkt == nullptr) return Ok();
      // The keys are collected first, so the cursor is finished before read opens the nested
      // buckets.
      std::vector<std::string> keys;
      keeldb::Cursor cur = bkt->Cursor();
      for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) keys.emplace_back(it.key);
      for (const std::string& k : keys) {
        auto s = read(bkt, k);
        // One unreadable record fails the whole list; the message names its key so that it can be
        // found.
        if (!s) return Fail(faultset::Wrap(s.error(), "failed to read bucket " + gofmt::Quote(k)));
        if (HB_TRY(filters::Match(ctx, *filter, adaptSandbox(*s)))) out.push_back(std::move(*s));
      }
      return Ok();
    }));
    return out;
  }

  Result<void> Delete(const Context& ctx, const std::string& id) override {
    auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("metadata.sandbox", "Delete"),
                                           tracing::WithAttribute("sandbox.id", id), tracing::WithNamespace(ctx));
    SpanEnd end{span};
    std::string ns = HB_TRY(namespaces::NamespaceRequired(sctx));
    return update(sctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getSandboxBucket(tx, ns);
      if (bkt == nullptr) return Fail(noSandboxBuckets());
      if (auto r = keelutil::DeleteRecordBucket(*bkt, id); !r) {
        // A missing bucket becomes the general not found error, which callers can test for without
        // knowing the storage. No dirty mark is set on this path.
        Error cause = faultset::Is(r.error(), keeldb::ErrBucketNotFound()) ? faultset::ErrNotFound() : r.error();
        return Fail(faultset::Wrap(cause, "failed to delete sandbox " + gofmt::Quote(id)));
      }
      return Ok();
    });
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<sandbox::Store> NewSandboxStore(std::shared_ptr<DB> db) {
  return std::make_unique<sandboxStore>(std::move(db));
}

}  // namespace hullbay::metadata
