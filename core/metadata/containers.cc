/*
 * Keeps container records as nested buckets of the database, one bucket per container id inside a
 * namespace. Reads run readContainer inside a view transaction and writes run writeContainer
 * inside an update transaction, so a transaction that fails keeps none of its writes. Create and
 * Update pass the record through validateContainer before it is written. The namespace comes from
 * the context, and a context without one is refused. The store keeps no state besides the shared
 * database handle.
 */
#include "core/metadata/containers.h"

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

using containers::Container;

// Checking stops at the first broken rule, so a record with several problems reports one. Create
// runs this on the caller's container and Update on the merged result, so a partial update cannot
// leave a record without a spec or a runtime name.
Result<void> validateContainer(const Container& c) {
  if (auto r = identifiers::Validate(c.ID); !r) return Fail(faultset::Wrap(r.error(), "container.ID"));
  for (const auto& [name, _] : c.Extensions) {
    if (name.empty()) {
      return Fail(kindError(faultset::ErrInvalidArgument(), "container.Extension keys must not be zero-length"));
    }
  }
  for (const auto& [k, v] : c.Labels) {
    if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "containers.Labels"));
  }
  if (c.Runtime.Name.empty()) {
    return Fail(kindError(faultset::ErrInvalidArgument(), "container.Runtime.Name must be set"));
  }
  if (!c.Spec) return Fail(kindError(faultset::ErrInvalidArgument(), "container.Spec must be set"));
  // The rule is one-sided: a snapshotter without a key passes, while a key alone fails because
  // nothing would say which snapshotter it belongs to.
  if (!c.SnapshotKey.empty() && c.Snapshotter.empty()) {
    return Fail(kindError(faultset::ErrInvalidArgument(),
                          "container.Snapshotter must be set if container.SnapshotKey is set"));
  }
  return Ok();
}

// Fills c from the record's bucket. Absent keys leave their fields as they were and unknown keys
// are skipped, so callers pass a fresh Container. They also set the ID themselves, as the id is
// the bucket's name and not a value inside it.
Result<void> readContainer(Container* c, keeldb::Bucket* bkt) {
  // One pass over the record's keys (reads are the hot path).
  keeldb::Cursor cur = bkt->Cursor();
  for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
    std::string_view k = it.key;
    if (it.IsBucket()) {
      // Nested buckets are opened where the cursor stands, not searched for.
      if (k == bucketKeyRuntime) {
        // Its two keys in one pass too.
        keeldb::Bucket* rbkt = bkt->GetBucketAt(cur);
        keeldb::Cursor rcur = rbkt->Cursor();
        for (keeldb::Item r = rcur.First(); r.ok(); r = rcur.Next()) {
          if (r.IsBucket()) continue;
          if (r.key == bucketKeyName) {
            c->Runtime.Name = std::string(r.value);
          } else if (r.key == bucketKeyOptions) {
            // The value is created first and decoded in place. If decoding fails, the error ends
            // the read and the caller drops the partly filled container.
            if (auto a = keelutil::UnmarshalAnyInto(r.value, &c->Runtime.Options.emplace()); !a) {
              return Fail(faultset::Wrap(a.error(), "failed to unmarshal any"));
            }
          }
        }
      } else if (k == bucketKeyExtensions) {
        c->Extensions = HB_TRY(keelutil::ReadExtensionsOf(bkt->GetBucketAt(cur)));
      } else if (k == bucketKeyObjectLabels) {
        c->Labels.clear();
        keelutil::ReadMapInto(bkt->GetBucketAt(cur), &c->Labels);
      }
      continue;
    }
    if (k == bucketKeyImage) {
      c->Image = std::string(it.value);
    } else if (k == bucketKeySnapshotKey) {
      c->SnapshotKey = std::string(it.value);
    } else if (k == bucketKeySnapshotter) {
      c->Snapshotter = std::string(it.value);
    } else if (k == bucketKeySandboxID) {
      c->SandboxID = std::string(it.value);
    } else if (k == bucketKeySpec) {
      HB_CHECK(keelutil::UnmarshalAnyInto(it.value, &c->Spec.emplace()));
    } else if (k == keelutil::kCreatedAt) {
      c->CreatedAt = HB_TRY(keelutil::DecodeTime(it.value));
    } else if (k == keelutil::kUpdatedAt) {
      c->UpdatedAt = HB_TRY(keelutil::DecodeTime(it.value));
    }
  }
  return Ok();
}

// Writes the whole record into bkt, which must already exist. c is not const because WriteLabels
// drops labels with empty values from the map it is given, and Create and Update return that same
// container to their caller.
Result<void> writeContainer(keeldb::Bucket* bkt, Container& c) {
  HB_CHECK(keelutil::WriteTimestamps(bkt, c.CreatedAt, c.UpdatedAt));
  HB_CHECK(keelutil::WriteAny(bkt, bucketKeySpec, c.Spec));
  HB_CHECK(bkt->Put(bucketKeyImage, c.Image));
  HB_CHECK(bkt->Put(bucketKeySnapshotter, c.Snapshotter));
  HB_CHECK(bkt->Put(bucketKeySnapshotKey, c.SnapshotKey));
  // The runtime bucket is removed and built anew: options of an earlier write cannot linger, and
  // CreateBucket below would fail on an existing one. On a first write there is nothing to remove,
  // hence the tolerated not-found error.
  if (auto r = bkt->DeleteBucket(bucketKeyRuntime); !r && !faultset::Is(r.error(), keeldb::ErrBucketNotFound())) {
    return r;
  }
  keeldb::Bucket* rbkt = HB_TRY(bkt->CreateBucket(bucketKeyRuntime));
  HB_CHECK(rbkt->Put(bucketKeyName, c.Runtime.Name));
  // Extensions are merged into the stored ones. A name that c lacks stays in the bucket, so
  // leaving it out of the map does not delete it.
  HB_CHECK(keelutil::WriteExtensions(bkt, c.Extensions));
  HB_CHECK(keelutil::WriteAny(rbkt, bucketKeyOptions, c.Runtime.Options));
  HB_CHECK(bkt->Put(bucketKeySandboxID, c.SandboxID));
  return keelutil::WriteLabels(bkt, c.Labels);
}

class containerStore : public containers::Store {
 public:
  explicit containerStore(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  Result<Container> Get(const Context& ctx, const std::string& id) override {
    // Decoded where the caller receives it (every return is of `out`), and
    // the function handed to the transaction small enough to need no
    // allocation of its own.
    Result<Container> out{std::in_place};
    auto ns = namespaces::NamespaceRequired(ctx);
    if (!ns) {
      out = Fail(ns.error());
      return out;
    }
    struct {
      const std::string& ns;
      const std::string& id;
      Container& c;
    } a{*ns, id, *out};
    if (auto r = view(ctx, *db_, [&a](keeldb::Tx& tx) -> Result<void> {
          keeldb::Bucket* bkt = getContainerBucket(tx, a.ns, a.id);
          if (bkt == nullptr) {
            return Fail(kindError(faultset::ErrNotFound(),
                                  "container " + gofmt::Quote(a.id) + " in namespace " + gofmt::Quote(a.ns)));
          }
          a.c.ID = a.id;
          if (auto r = readContainer(&a.c, bkt); !r) {
            return Fail(faultset::Wrap(r.error(), "failed to read container " + gofmt::Quote(a.id)));
          }
          return Ok();
        });
        !r) {
      // The error replaces the container, which a failed decode may have left partly filled.
      out = Fail(r.error());
    }
    return out;
  }

  // Decodes each record in full before matching it against the filter. One unreadable record or
  // one failing match ends the whole listing with an error.
  Result<std::vector<Container>> List(const Context& ctx, const std::vector<std::string>& fs) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    filters::FilterPtr filter = HB_TRY(parseFilters(fs));
    std::vector<Container> out;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getContainersBucket(tx, ns);
      // A namespace without a containers bucket gives an empty list, not an error.
      if (bkt == nullptr) return Ok();
      keeldb::Cursor cur = bkt->Cursor();
      for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
        if (!it.IsBucket()) continue;
        Container c;
        c.ID = std::string(it.key);
        if (auto r = readContainer(&c, bkt->GetBucket(it.key)); !r) {
          return Fail(faultset::Wrap(r.error(), "failed to read container " + gofmt::Quote(c.ID)));
        }
        if (HB_TRY(filters::Match(ctx, *filter, adaptContainer(c)))) out.push_back(std::move(c));
      }
      return Ok();
    }));
    return out;
  }

  // Takes the container by value because the transaction changes it: the timestamps are set,
  // replacing those the caller gave, and empty labels are dropped. The changed copy is what the
  // caller gets back.
  Result<Container> Create(const Context& ctx, Container c) override {
    auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("metadata.containers", "Create"),
                                           tracing::WithNamespace(ctx), tracing::WithAttribute("container.id", c.ID));
    SpanEnd end{span};
    if (!c.SandboxID.empty()) span.SetAttributes({tracing::Attribute("sandbox.id", c.SandboxID)});
    std::string ns = HB_TRY(namespaces::NamespaceRequired(sctx));
    if (auto r = validateContainer(c); !r) {
      return Fail(faultset::Wrap(r.error(), "create container failed validation"));
    }
    HB_CHECK(update(sctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = HB_TRY(createContainersBucket(tx, ns));
      // CreateBucket doubles as the existence check. An id already in use fails here, and the
      // stored record is not touched.
      auto cbkt = bkt->CreateBucket(c.ID);
      if (!cbkt) {
        if (faultset::Is(cbkt.error(), keeldb::ErrBucketExists())) {
          return Fail(kindError(faultset::ErrAlreadyExists(), "container " + gofmt::Quote(c.ID)));
        }
        return Fail(cbkt.error());
      }
      Timestamp now = Timestamp::Now();
      c.CreatedAt = now;
      c.UpdatedAt = now;
      if (auto r = writeContainer(*cbkt, c); !r) {
        return Fail(faultset::Wrap(r.error(), "failed to write container " + gofmt::Quote(c.ID)));
      }
      span.SetAttributes({tracing::Attribute("container.createdAt", spanTime(c.CreatedAt)),
                          tracing::Attribute("container.updatedAt", spanTime(c.UpdatedAt))});
      return Ok();
    }));
    return c;
  }

  // Reads the stored record, copies the named fields from c over it, validates the result and
  // writes it back, all in one transaction, so the merge is based on the record it replaces. With
  // explicit paths, fields of c outside them are ignored.
  Result<Container> Update(const Context& ctx, Container c, const std::vector<std::string>& fieldpaths) override {
    if (c.ID.empty()) return Fail(kindError(faultset::ErrInvalidArgument(), "must specify a container id"));
    auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("metadata.containers", "Update"),
                                           tracing::WithNamespace(ctx), tracing::WithAttribute("container.id", c.ID));
    SpanEnd end{span};
    if (!c.SandboxID.empty()) span.SetAttributes({tracing::Attribute("sandbox.id", c.SandboxID)});
    std::string ns = HB_TRY(namespaces::NamespaceRequired(sctx));
    Container updated;
    HB_CHECK(update(sctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getContainersBucket(tx, ns);
      if (bkt == nullptr) {
        return Fail(kindError(faultset::ErrNotFound(), "cannot update container " + gofmt::Quote(c.ID) +
                                                           " in namespace " + gofmt::Quote(ns)));
      }
      keeldb::Bucket* cbkt = bkt->GetBucket(c.ID);
      if (cbkt == nullptr) return Fail(kindError(faultset::ErrNotFound(), "container " + gofmt::Quote(c.ID)));
      // Starting from an empty container keeps a rerun of this function from seeing fields of the
      // run before.
      updated = Container{};
      if (auto r = readContainer(&updated, cbkt); !r) {
        return Fail(faultset::Wrap(r.error(), "failed to read container " + gofmt::Quote(c.ID)));
      }
      Timestamp created = updated.CreatedAt;
      updated.ID = c.ID;

      std::vector<std::string> paths = fieldpaths;
      if (paths.empty()) {
        // Without paths these fields are all replaced, and a changed snapshotter or runtime name
        // is an error instead of being ignored. Runtime options and the sandbox id are neither
        // compared nor copied here.
        paths = {"labels", "spec", "extensions", "image", "snapshotkey"};
        if (updated.Snapshotter != c.Snapshotter) {
          return Fail(kindError(faultset::ErrInvalidArgument(), "container.Snapshotter field is immutable"));
        }
        if (updated.Runtime.Name != c.Runtime.Name) {
          return Fail(kindError(faultset::ErrInvalidArgument(), "container.Runtime.Name field is immutable"));
        }
      }
      for (const std::string& path : paths) {
        std::string rest;
        // A prefixed path sets one entry. For "labels.a", rest is "a"; if c has no such label the
        // value becomes "", which WriteLabels does not store, so naming a missing label removes
        // it.
        if (cutPrefix(path, "labels.", &rest)) {
          auto it = c.Labels.find(rest);
          updated.Labels[rest] = it == c.Labels.end() ? "" : it->second;
          continue;
        }
        // A missing extension is stored as an empty Any, so unlike a label it is not removed. The
        // path "extensions." gives an empty name, which validateContainer turns down below.
        if (cutPrefix(path, "extensions.", &rest)) {
          auto it = c.Extensions.find(rest);
          updated.Extensions[rest] = it == c.Extensions.end() ? anykind::Any{} : it->second;
          continue;
        }
        if (path == "labels") {
          updated.Labels = c.Labels;
        } else if (path == "spec") {
          updated.Spec = c.Spec;
        } else if (path == "image") {
          updated.Image = c.Image;
        } else if (path == "extensions") {
          updated.Extensions = c.Extensions;
        } else if (path == "snapshotkey") {
          updated.SnapshotKey = c.SnapshotKey;
        } else {
          return Fail(kindError(faultset::ErrInvalidArgument(),
                                "cannot update " + gofmt::Quote(path) + " field on " + gofmt::Quote(c.ID)));
        }
      }
      if (auto r = validateContainer(updated); !r) return Fail(faultset::Wrap(r.error(), "update failed validation"));
      // The creation time stays the stored one, whatever time the request carries.
      updated.CreatedAt = created;
      updated.UpdatedAt = Timestamp::Now();
      if (auto r = writeContainer(cbkt, updated); !r) {
        return Fail(faultset::Wrap(r.error(), "failed to write container " + gofmt::Quote(c.ID)));
      }
      span.SetAttributes({tracing::Attribute("container.createdAt", spanTime(updated.CreatedAt)),
                          tracing::Attribute("container.updatedAt", spanTime(updated.UpdatedAt))});
      return Ok();
    }));
    return updated;
  }

  Result<void> Delete(const Context& ctx, const std::string& id) override {
    auto [sctx, span] = tracing::StartSpan(ctx, tracing::Name("metadata.containers", "Delete"),
                                           tracing::WithNamespace(ctx), tracing::WithAttribute("container.id", id));
    SpanEnd end{span};
    // This read serves the span alone. Its failure is dropped, because the transaction below
    // reports a missing container itself.
    if (auto c = Get(sctx, id); c && !c->SandboxID.empty()) {
      span.SetAttributes({tracing::Attribute("sandbox.id", c->SandboxID)});
    }
    std::string ns = HB_TRY(namespaces::NamespaceRequired(sctx));
    return update(sctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = getContainersBucket(tx, ns);
      if (bkt == nullptr) {
        return Fail(kindError(faultset::ErrNotFound(), "cannot delete container " + gofmt::Quote(id) +
                                                           " in namespace " + gofmt::Quote(ns)));
      }
      if (auto r = keelutil::DeleteRecordBucket(*bkt, id); !r) {
        if (faultset::Is(r.error(), keeldb::ErrBucketNotFound())) {
          return Fail(kindError(faultset::ErrNotFound(), "container " + id));
        }
        return r;
      }
      // Reached after the bucket is gone, so a failed delete leaves the mark alone. Mutation
      // callbacks receive the mark as true.
      db_->MarkDirty();
      return Ok();
    });
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<containers::Store> NewContainerStore(std::shared_ptr<DB> db) {
  return std::make_unique<containerStore>(std::move(db));
}

}  // namespace hullbay::metadata
