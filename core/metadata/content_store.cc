/*
 * Gives each namespace its own view of one backend content store: the database records which
 * digests and ingests a namespace has, while the bytes live in the backend and can serve several
 * namespaces. Writer records an ingest and returns a namespacedWriter, whose Commit turns it into
 * a blob record. Delete removes just the record, and garbageCollect later removes backend blobs
 * and ingests that no record names. Methods that change records hold l_ shared and the sweep holds
 * it exclusively, so it never runs while a backend change and its record are still apart.
 */
#include "core/metadata/content_store.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "core/content/helpers.h"
#include "core/events/events.h"
#include "core/metadata/adaptors.h"
#include "core/metadata/buckets.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/leases.h"
#include "core/metadata/store_util.h"
#include "internal/kmutex/kmutex.h"
#include "events/content.pb.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/labels/labels.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::metadata {
namespace {

// How long an ingest without a lease is kept, counted from its latest opening, as Writer sets the
// expiry again each time.
constexpr std::chrono::hours kIngestExpiry{24};

Error digestNotFound(const digest::Digest& dgst) {
  return kindError(faultset::ErrNotFound(), "content digest " + dgst.String());
}

Error refNotFound(std::string_view ref) { return kindError(faultset::ErrNotFound(), "reference " + std::string(ref)); }

// Leaves Digest to the caller, since the digest is the bucket's name and not a value inside it. A
// record without labels gives an empty map, and one without a size reads as 0.
Result<void> readInfo(content::Info* info, keeldb::Bucket* bkt) {
  HB_CHECK(keelutil::ReadTimestamps(bkt, &info->CreatedAt, &info->UpdatedAt));
  info->Labels = HB_TRY(keelutil::ReadLabels(bkt)).value_or(content::Labels{});
  auto v = bkt->Get(bucketKeySize);
  info->Size = v ? keelutil::DecodeInt(*v) : 0;
  return Ok();
}

// Writes a copy of the labels: the caller's info keeps empty values.
Result<void> writeInfo(const content::Info& info, keeldb::Bucket* bkt) {
  HB_CHECK(keelutil::WriteTimestamps(bkt, info.CreatedAt, info.UpdatedAt));
  content::Labels labels = info.Labels;
  if (auto r = keelutil::WriteLabels(bkt, labels); !r) {
    return Fail(faultset::Wrap(r.error(), "writing labels for info " + info.Digest.String()));
  }
  return bkt->Put(bucketKeySize, keelutil::EncodeInt(info.Size));
}

// Labels are the one part of an info that callers can choose freely; the other fields are set by
// the store.
Result<void> validateInfo(const content::Info& info) {
  for (const auto& [k, v] : info.Labels) {
    if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "info.Labels"));
  }
  return Ok();
}

// Translates a namespace's ref into the backend's ref. An empty result means either no record or a
// record without a backend ref, and Status treats both as not found.
std::string getRef(keeldb::Tx& tx, std::string_view ns, std::string_view ref) {
  keeldb::Bucket* bkt = getIngestBucket(tx, ns, ref);
  if (bkt == nullptr) return {};
  auto v = bkt->Get(bucketKeyRef);
  return v ? std::string(*v) : std::string();
}

}  // namespace

// Searches the namespaces for one that both holds the blob and carries the sharing label. The
// label's value must be exactly "true"; a blob in a namespace without it does not count. The cost
// grows with the number of namespaces.
bool isSharedContent(keeldb::Tx& tx, const digest::Digest& dgst) {
  keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
  if (v1 == nullptr) return false;
  keeldb::Cursor cur = v1->Cursor();
  for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
    keeldb::Bucket* lbkt = getNamespaceLabelsBucket(tx, it.key);
    if (lbkt == nullptr) continue;
    auto v = lbkt->Get(kLabelSharedNamespace);
    if (!v || *v != "true") continue;
    if (getBlobBucket(tx, it.key, dgst.String()) != nullptr) return true;
  }
  return false;
}

// ---- the writer ---------------------------------------------------------

// A writer of one ingest of one namespace. A shared writer has no backend
// writer until a Write or a Truncate needs one.
class namespacedWriter final : public content::Writer, public content::Syncer {
 public:
  // A null w marks a shared writer. In that case desc holds the digest and the full size of the
  // blob that the backend already has.
  namespacedWriter(Context ctx, std::string ref, std::string ns, contentStore* cs,
                   std::unique_ptr<content::Writer> w, std::string bref, Timestamp started, oci::Descriptor desc)
      : keep_(cs->db_->weak_from_this().lock()),
        ctx_(std::move(ctx)),
        ref_(std::move(ref)),
        namespace_(std::move(ns)),
        cs_(cs),
        w_(std::move(w)),
        bref_(std::move(bref)),
        started_(started),
        desc_(std::move(desc)) {}

  // Closing without a commit leaves the ingest record in place, so a later Writer call with the
  // same ref finds the same backend ref.
  ~namespacedWriter() override {
    if (w_) (void)w_->Close();
  }

  ioutil::IoResult Write(std::span<const char> p) override {
    if (!w_) {
      // An empty write does not need the backend, so a shared writer stays shared and can still
      // commit without copying.
      if (p.empty()) return {};
      // The backend writer is opened without the expected digest: the
      // backend would refuse an expected blob it already holds, and the
      // digest is checked at commit anyway.
      oci::Descriptor d = desc_;
      d.Digest = digest::Digest();
      // On failure none of p counts as written. On success the shared blob has been copied into
      // the new backend writer, and p is appended after it.
      if (auto r = createAndCopy(d); !r) return {0, r.error()};
    }
    return w_->Write(p);
  }

  digest::Digest Digest() override { return w_ ? w_->Digest() : desc_.Digest; }

  // On a shared writer this keeps the first size bytes of the blob. With a blob of 100 bytes,
  // Truncate(40) opens a backend writer and copies 40 bytes into it; Truncate(0) opens one and
  // copies nothing.
  Result<void> Truncate(int64_t size) override {
    if (w_) return w_->Truncate(size);
    oci::Descriptor d = desc_;
    d.Size = size;
    d.Digest = digest::Digest();
    return createAndCopy(d);
  }

  Result<content::Status> Status() override {
    if (w_) {
      content::Status st = HB_TRY(w_->Status());
      // The backend knows the ingest by bref_, so the caller's own ref is put back.
      st.Ref = ref_;
      return st;
    }
    content::Status st;
    st.Ref = ref_;
    // A shared writer reports itself as complete, with the offset equal to the total, because all
    // the bytes are already in the backend.
    st.Offset = desc_.Size;
    st.Total = desc_.Size;
    st.Expected = desc_.Digest;
    st.StartedAt = started_;
    st.UpdatedAt = started_;
    return st;
  }

  Result<void> Close() override {
    if (w_) return w_->Close();
    return Ok();
  }

  // Does nothing when there is no backend writer or when the backend writer has no Sync of its
  // own.
  Result<void> Sync() override {
    if (w_) {
      if (auto* s = dynamic_cast<content::Syncer*>(w_.get())) return s->Sync();
    }
    return Ok();
  }

  Result<void> Commit(const Context& ctx, int64_t size, const digest::Digest& expected,
                      const std::vector<content::Opt>& opts) override;

 private:
  Result<void> createAndCopy(const oci::Descriptor& d);
  // The backend's part of a commit, before the transaction: the options,
  // the checks and the backend writer's commit (its file renamed into
  // place and its directory synced), so that the database's write lock is
  // not held across that I/O. The sweep cannot run meanwhile: the caller
  // holds the view's lock shared.
  Result<void> prepare(const Context& ctx, int64_t size, const digest::Digest& expected,
                       const std::vector<content::Opt>& opts, content::Info* base, digest::Digest* dgst,
                       int64_t* committed);
  // The record step inside the commit's transaction.
  Result<void> record(keeldb::Tx& tx, content::Info base, const digest::Digest& dgst, int64_t committed);
  // Used on the error paths of a commit. The result of Close is dropped so that the first error is
  // the one reported.
  void closeBackend() {
    if (w_) (void)w_->Close();
  }

  // Keeps the database, which owns the view, alive while the writer is.
  const std::shared_ptr<DB> keep_;
  // The context of the opening call, kept because createAndCopy may need the backend long after
  // Writer has returned.
  const Context ctx_;
  const std::string ref_;
  const std::string namespace_;
  // A plain pointer that stays valid because keep_ holds the database. keep_ is declared first and
  // so is destroyed last, after the backend writer.
  contentStore* const cs_;
  // Null while the writer is shared; createAndCopy sets it at most once, and the other methods
  // choose their path by it.
  std::unique_ptr<content::Writer> w_;
  const std::string bref_;
  const Timestamp started_;
  oci::Descriptor desc_;
};

// Turns a shared writer into an ordinary one by opening the backend's ingest and copying the first
// d.Size bytes of the shared blob. w_ is set as the last step, so after a failure the writer is
// still shared and a later Write tries again.
Result<void> namespacedWriter::createAndCopy(const oci::Descriptor& d) {
  content::Store& provider = *cs_->store_;
  std::unique_ptr<content::Writer> w =
      HB_TRY(provider.Writer(ctx_, {content::WithRef(bref_), content::WithDescriptor(d)}));
  if (d.Size > 0) {
    // The blob is found through desc_, which still has the digest; both callers have cleared it in
    // d.
    auto ra = provider.ReaderAt(ctx_, desc_);
    if (!ra) {
      (void)w->Close();
      return Fail(ra.error());
    }
    auto r = content::CopyReaderAt(*w, **ra, d.Size);
    (void)(*ra)->Close();
    if (!r) {
      (void)w->Close();
      return r;
    }
  }
  w_ = std::move(w);
  return Ok();
}

// Fills the three results from the backend writer or, for a shared writer, from the descriptor.
// The caller must hold l_ shared from before this call until the record is written, because a
// freshly committed blob has no record yet.
Result<void> namespacedWriter::prepare(const Context& ctx, int64_t size, const digest::Digest& expected,
                                       const std::vector<content::Opt>& opts, content::Info* out,
                                       digest::Digest* dgst, int64_t* committed) {
  content::Info& base = *out;
  // Options run first, on an otherwise empty info, so that the labels they add are validated
  // before the backend commits.
  for (const content::Opt& o : opts) {
    if (auto r = o(base); !r) {
      closeBackend();
      return r;
    }
  }
  if (auto r = validateInfo(base); !r) {
    closeBackend();
    return r;
  }
  if (w_) {
    auto st = w_->Status();
    if (!st) {
      closeBackend();
      return Fail(st.error());
    }
    // A size of 0 means that the caller does not state one. With 10 bytes written, a size of 10 or
    // 0 passes and 12 fails before the backend commits.
    if (size != 0 && size != st->Offset) {
      closeBackend();
      return Fail(kindError(faultset::ErrFailedPrecondition(),
                            fmt::format("{} failed size validation: {} != {}", gofmt::Quote(ref_), st->Offset, size)));
    }
    // An existing blob is no failure here: another namespace may have brought the same bytes, and
    // this namespace still needs its record. Options are not passed on, because labels belong to
    // the record and not to the backend.
    if (auto r = w_->Commit(ctx, st->Offset, expected, {}); !r && !faultset::IsAlreadyExists(r.error())) {
      return r;
    }
    *dgst = w_->Digest();
    *committed = st->Offset;
  } else {
    // A shared writer has no bytes to move, so the commit compares size and digest with the
    // descriptor and goes straight to the record.
    if (size != 0 && size != desc_.Size) {
      return Fail(kindError(faultset::ErrFailedPrecondition(),
                            fmt::format("{} failed size validation: {} != {}", gofmt::Quote(ref_), desc_.Size, size)));
    }
    if (!expected.empty() && expected != desc_.Digest) {
      return Fail(kindError(faultset::ErrFailedPrecondition(), gofmt::Quote(ref_) + " unexpected digest"));
    }
    *dgst = desc_.Digest;
    *committed = desc_.Size;
  }
  return Ok();
}

// Takes base by value, so a rerun of the transaction starts from the same info. Digest, size and
// timestamps are set after the options have run, which means that labels are all an option can
// contribute to the record.
Result<void> namespacedWriter::record(keeldb::Tx& tx, content::Info base, const digest::Digest& dgst,
                                      int64_t committed) {
  auto bkt = createBlobBucket(tx, namespace_, dgst.String());
  if (!bkt) {
    if (faultset::Is(bkt.error(), keeldb::ErrBucketExists())) {
      return Fail(kindError(faultset::ErrAlreadyExists(), "content " + dgst.String()));
    }
    return Fail(bkt.error());
  }
  base.Digest = dgst;
  base.Size = committed;
  base.CreatedAt = nowUTC();
  base.UpdatedAt = base.CreatedAt;
  return writeInfo(base, *bkt);
}

// Works in a fixed order: sync, backend commit, database transaction, event. Bytes reach the
// backend before a record names them, and the event goes out when the transaction has succeeded.
Result<void> namespacedWriter::Commit(const Context& ctx, int64_t size, const digest::Digest& expected,
                                      const std::vector<content::Opt>& opts) {
  // The writer's own namespace wins over the one in ctx, so a commit lands where the ingest was
  // opened.
  Context nctx = namespaces::WithNamespace(ctx, namespace_);
  // Held until the method returns. Without it the sweep could run between the backend commit and
  // the record, find a blob that nothing names and delete it.
  std::shared_lock lock(cs_->l_);
  if (w_) {
    if (auto* s = dynamic_cast<content::Syncer*>(w_.get())) {
      if (auto r = s->Sync(); !r) {
        closeBackend();
        return Fail(faultset::Wrap(r.error(), "failed to perform sync"));
      }
    }
  }
  digest::Digest dgst;
  int64_t committed = 0;
  content::Info base;
  HB_CHECK(prepare(nctx, size, expected, opts, &base, &dgst, &committed));
  // Carries an already-exists result out of the transaction. Returning it from inside would roll
  // back the removal of the ingest and the new lease, which are wanted even when the namespace
  // already has the blob.
  Error exists;
  HB_CHECK(update(nctx, *cs_->db_, [&](keeldb::Tx& tx) -> Result<void> {
    if (auto r = record(tx, base, dgst, committed); !r) {
      if (!faultset::IsAlreadyExists(r.error())) return r;
      exists = r.error();
    }
    // The ingest is finished, so its record goes. A record that has already been removed is
    // tolerated.
    if (keeldb::Bucket* ibkt = getIngestsBucket(tx, namespace_)) {
      if (auto r = ibkt->DeleteBucket(ref_); !r && !faultset::Is(r.error(), keeldb::ErrBucketNotFound())) return r;
    }
    // The lease's hold passes from the ingest to the blob in the same transaction, so there is no
    // moment at which neither is leased.
    HB_CHECK(removeIngestLease(nctx, tx, ref_));
    return addContentLease(nctx, tx, dgst.String());
  }));
  if (exists) return Fail(exists);
  // Without a publisher no event is sent. A publishing error is returned although the record is
  // already written.
  if (events::Publisher* pub = cs_->db_->Publisher(nctx)) {
    hullbay::events::ContentCreate ev;
    ev.set_digest(dgst.String());
    ev.set_size(committed);
    ev.set_mediatype(desc_.MediaType);
    HB_CHECK(pub->Publish(nctx, "/content/create", ev));
  }
  return Ok();
}

// ---- the view -----------------------------------------------------------

contentStore::contentStore(DB* db, std::shared_ptr<content::Store> backend, bool shared)
    : db_(db), store_(std::move(backend)), shared_(shared), opening_(kmutex::New()) {}

contentStore::~contentStore() = default;

// With shared_ set, blobs of all namespaces may be shared; otherwise a namespace has to allow it
// through its label.
bool contentStore::isShareable(keeldb::Tx& tx, const digest::Digest& dgst) const {
  return shared_ || isSharedContent(tx, dgst);
}

// Answers from the namespace's record alone. A blob that the backend holds for another namespace
// is not found here.
Result<content::Info> contentStore::Info(const Context& ctx, const digest::Digest& dgst) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  content::Info info;
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* bkt = getBlobBucket(tx, ns, dgst.String());
    if (bkt == nullptr) return Fail(digestNotFound(dgst));
    info.Digest = dgst;
    return readInfo(&info, bkt);
  }));
  return info;
}

// Changes labels and nothing else; any other path is an invalid argument. Size and creation time
// are read from the record and written back unchanged.
Result<content::Info> contentStore::Update(const Context& ctx, const content::Info& info,
                                           std::span<const std::string> fieldpaths) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::shared_lock lock(l_);
  content::Info updated;
  HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* bkt = getBlobBucket(tx, ns, info.Digest.String());
    if (bkt == nullptr) return Fail(digestNotFound(info.Digest));
    // A rerun of the transaction must not start from labels merged by the run before.
    updated = content::Info{};
    updated.Digest = info.Digest;
    if (auto r = readInfo(&updated, bkt); !r) {
      return Fail(faultset::Wrap(r.error(), "info " + gofmt::Quote(info.Digest.String())));
    }
    if (fieldpaths.empty()) {
      updated.Labels = info.Labels;
    } else {
      for (const std::string& path : fieldpaths) {
        std::string key;
        if (path == "labels") {
          updated.Labels = info.Labels;
        } else if (cutPrefix(path, "labels.", &key)) {
          // A label that the request lacks is set to an empty value, which is not stored:
          // "labels.x" without an x in the request removes x from the record.
          auto it = info.Labels.find(key);
          updated.Labels[key] = it == info.Labels.end() ? std::string() : it->second;
        } else {
          return Fail(kindError(faultset::ErrInvalidArgument(),
                                "cannot update " + gofmt::Quote(path) + " field on content info " +
                                    gofmt::Quote(info.Digest.String())));
        }
      }
    }
    HB_CHECK(validateInfo(updated));
    updated.UpdatedAt = nowUTC();
    return writeInfo(updated, bkt);
  }));
  return updated;
}

// Collects the matching infos inside the view and calls fn after it, so fn may run long or call
// back into the store without sitting inside this read. Since the infos are copies, a blob may be
// deleted before fn sees it.
Result<void> contentStore::Walk(const Context& ctx, const content::WalkFunc& fn,
                                std::span<const std::string> fs) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  filters::FilterPtr filter = HB_TRY(parseFilters(std::vector<std::string>(fs.begin(), fs.end())));
  std::vector<content::Info> infos;
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* bkt = getBlobsBucket(tx, ns);
    if (bkt == nullptr) return Ok();
    keeldb::Cursor cur = bkt->Cursor();
    for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
      if (!it.IsBucket()) continue;
      // A bucket whose name is not a digest is no blob record and is skipped.
      auto dgst = digest::Digest::Parse(it.key);
      if (!dgst) continue;
      content::Info info;
      info.Digest = std::move(*dgst);
      HB_CHECK(readInfo(&info, bkt->GetBucket(it.key)));
      if (HB_TRY(filters::Match(ctx, *filter, content::AdaptInfo(info)))) infos.push_back(std::move(info));
    }
    return Ok();
  }));
  // The first error from fn ends the walk and is returned.
  for (const content::Info& info : infos) HB_CHECK(fn(info));
  return Ok();
}

// Removes the namespace's record and lease entry but not the bytes, which other namespaces may
// still use; garbageCollect removes them once no record names the digest.
Result<void> contentStore::Delete(const Context& ctx, const digest::Digest& dgst) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::shared_lock lock(l_);
  HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* bkt = getBlobsBucket(tx, ns);
    if (bkt == nullptr) return Fail(digestNotFound(dgst));
    if (auto r = bkt->DeleteBucket(dgst.String()); !r) {
      if (faultset::Is(r.error(), keeldb::ErrBucketNotFound())) return Fail(digestNotFound(dgst));
      return r;
    }
    HB_CHECK(removeContentLease(ctx, tx, dgst.String()));
    // Both marks are set after the removal has succeeded, so a delete of an unknown digest does
    // not mark anything.
    db_->MarkDirty();
    db_->MarkContentDirty();
    return Ok();
  }));
  if (events::Publisher* pub = db_->Publisher(ctx)) {
    hullbay::events::ContentDelete ev;
    ev.set_digest(dgst.String());
    return pub->Publish(ctx, "/content/delete", ev);
  }
  return Ok();
}

Result<std::unique_ptr<content::ReaderAt>> contentStore::ReaderAt(const Context& ctx, const oci::Descriptor& desc) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  // The backend does not know namespaces, so this lookup is what keeps a namespace from reading a
  // blob it has no record of.
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    if (getBlobBucket(tx, ns, desc.Digest.String()) == nullptr) return Fail(digestNotFound(desc.Digest));
    return Ok();
  }));
  return store_->ReaderAt(ctx, desc);
}

Result<content::Status> contentStore::Status(const Context& ctx, const std::string& ref) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string bref;
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    bref = getRef(tx, ns, ref);
    if (bref.empty()) return Fail(refNotFound(ref));
    return Ok();
  }));
  // Asked under the backend's ref, after the view has returned. The caller's ref is put back into
  // the result below.
  content::Status st = HB_TRY(store_->Status(ctx, bref));
  st.Ref = ref;
  return st;
}

Result<std::vector<content::Status>> contentStore::ListStatuses(const Context& ctx,
                                                                std::span<const std::string> fs) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  filters::FilterPtr filter = HB_TRY(parseFilters(std::vector<std::string>(fs.begin(), fs.end())));
  // Pairs of the namespace's ref and the backend's ref, gathered first so that the backend is
  // asked outside the view.
  std::vector<std::pair<std::string, std::string>> refs;
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* bkt = getIngestsBucket(tx, ns);
    if (bkt == nullptr) return Ok();
    keeldb::Cursor cur = bkt->Cursor();
    for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
      if (!it.IsBucket()) continue;
      auto v = bkt->GetBucket(it.key)->Get(bucketKeyRef);
      refs.emplace_back(std::string(it.key), v ? std::string(*v) : std::string());
    }
    return Ok();
  }));
  std::vector<content::Status> out;
  for (const auto& [ref, bref] : refs) {
    auto st = store_->Status(ctx, bref);
    if (!st) {
      // A shared ingest has a record but no backend ingest, and an ingest can also end between the
      // view and this call. Neither is an error, so the entry is left out.
      if (faultset::IsNotFound(st.error())) continue;
      return Fail(st.error());
    }
    // The ref is replaced before matching, so filters see the caller's ref and not the backend's.
    st->Ref = ref;
    if (HB_TRY(filters::Match(ctx, *filter, adaptContentStatus(*st)))) out.push_back(std::move(*st));
  }
  return out;
}

Result<void> contentStore::Abort(const Context& ctx, const std::string& ref) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::shared_lock lock(l_);
  return update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* ibkt = getIngestsBucket(tx, ns);
    keeldb::Bucket* bkt = ibkt == nullptr ? nullptr : ibkt->GetBucket(ref);
    auto v = bkt == nullptr ? std::nullopt : bkt->Get(bucketKeyRef);
    if (!v || v->empty()) return Fail(refNotFound(ref));
    std::string bref(*v);
    auto e = bkt->Get(bucketKeyExpected);
    // Writer stores the expected digest just for shared ingests, so a value here means that the
    // backend was given no ingest at opening.
    bool shared = e && !e->empty();
    HB_CHECK(ibkt->DeleteBucket(ref));
    HB_CHECK(removeIngestLease(ctx, tx, ref));
    // The backend's abort runs inside the transaction: if it fails, the error undoes the removal
    // of the record and the lease entry, and the abort can be tried again.
    if (!shared) return store_->Abort(ctx, bref);
    return Ok();
  });
}

Result<std::unique_ptr<content::Writer>> contentStore::Writer(const Context& ctx,
                                                              const std::vector<content::WriterOpt>& opts) {
  content::WriterOpts wopts;
  for (const content::WriterOpt& o : opts) HB_CHECK(o(wopts));
  // The ref names the ingest's bucket and its lease entry.
  HB_CHECK(keelutil::ValidateKey("ref", wopts.Ref));
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::shared_lock lock(l_);
  // Openings of one ingest take turns from the record to the backend
  // writer, as if the two were one transaction: the one that made the
  // record gets the backend's writer first, and only a record this call
  // made is taken back when its backend writer fails.
  const std::string key = ns + "/" + wopts.Ref;
  HB_CHECK(opening_->Lock(ctx, key));
  // Releases the key on each way out. It is destroyed before the shared lock above it, so the two
  // are released in the reverse order of taking.
  struct Unlock {
    kmutex::KeyMutex& km;
    const std::string& key;
    ~Unlock() { km.Unlock(key); }
  } unlock{*opening_, key};
  const digest::Digest expected = wopts.Desc.Digest;
  bool exists = false;
  bool shared = false;
  bool made = false;
  std::string bref;
  HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    // A retried transaction starts from scratch.
    exists = false;
    shared = false;
    made = false;
    if (!expected.empty()) {
      // The namespace already has the blob, so there is nothing to write. The blob is leased, and
      // the flag reports this after the transaction, because an error returned here would undo the
      // lease.
      if (getBlobBucket(tx, ns, expected.String()) != nullptr) {
        if (auto lr = addContentLease(ctx, tx, expected.String()); !lr) {
          return Fail(faultset::Wrap(lr.error(), "unable to lease content"));
        }
        exists = true;
        return Ok();
      }
      if (isShareable(tx, expected)) {
        auto info = store_->Info(ctx, expected);
        // A size of 0 in the request means unknown and takes the blob's size: asking for 0 with a
        // blob of 2048 bytes gives 2048. A stated size that differs rules sharing out, and an
        // ordinary ingest is opened.
        if (info && (wopts.Desc.Size == 0 || wopts.Desc.Size == info->Size)) {
          shared = true;
          wopts.Desc.Size = info->Size;
        }
      }
    }
    keeldb::Bucket* bkt = HB_TRY(createBucketIfNotExists(
        tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectIngests, wopts.Ref}));
    bool leased = HB_TRY(addIngestLease(ctx, tx, wopts.Ref));
    auto v = bkt->Get(bucketKeyRef);
    // An ingest that is opened again keeps its backend ref, and made stays false so that a failure
    // below does not remove a record from an earlier call.
    if (v && !v->empty()) {
      bref = std::string(*v);
    } else {
      uint64_t n = HB_TRY(bkt->NextSequence());
      // Puts the namespace in front, so equal refs of two namespaces do not meet in the backend.
      // Namespace "default", number 1 and ref "layer" give "default/1/layer".
      bref = fmt::format("{}/{}/{}", ns, n, wopts.Ref);
      HB_CHECK(bkt->Put(bucketKeyRef, bref));
      made = true;
    }
    // An ingest held by a lease needs no expiry of its own.
    if (!leased) HB_CHECK(bkt->Put(bucketKeyExpireAt, keelutil::EncodeTime(nowUTC().Add(kIngestExpiry))));
    // The sweep reads this digest and keeps the shared blob although this namespace has no blob
    // record yet.
    if (shared) return bkt->Put(bucketKeyExpected, expected.String());
    return Ok();
  }));
  if (exists) return Fail(kindError(faultset::ErrAlreadyExists(), "content " + expected.String()));
  std::unique_ptr<content::Writer> w;
  if (!shared) {
    // The backend's ingest (its directory and status files, each written
    // and synced) is made after the record's transaction, outside the
    // database's write lock: made inside, it held the lock for 5-10 ms of
    // every opening. The view's lock, held shared, keeps the sweep from
    // aborting it before it is made.
    oci::Descriptor d = wopts.Desc;
    // Cleared because the backend would refuse an expected digest that it already holds. The
    // digest is still checked at commit.
    d.Digest = digest::Digest();
    auto bw = store_->Writer(ctx, {content::WithRef(bref), content::WithDescriptor(std::move(d))});
    if (!bw) {
      if (made) {
        auto undone = update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
          keeldb::Bucket* ibkt = getIngestsBucket(tx, ns);
          keeldb::Bucket* rec = ibkt == nullptr ? nullptr : ibkt->GetBucket(wopts.Ref);
          auto v = rec == nullptr ? std::nullopt : rec->Get(bucketKeyRef);
          // The record is taken back just when it still names this call's backend ref; one that
          // was removed or replaced in the meantime is left alone.
          if (!v || *v != bref) return Ok();
          HB_CHECK(ibkt->DeleteBucket(wopts.Ref));
          return removeIngestLease(ctx, tx, wopts.Ref);
        });
        // A failed clean-up is logged, and the caller still gets the error that explains why the
        // writer could not be opened.
        if (!undone) {
          log::G(ctx).WithError(undone.error()).WithField("ref", wopts.Ref).Warn(
              "failed to remove the ingest record of a writer that could not be opened");
        }
      }
      return Fail(bw.error());
    }
    w = std::move(*bw);
  }
  // For a shared ingest w is null here, and the descriptor has the blob's size filled in by the
  // transaction.
  return std::unique_ptr<content::Writer>(std::make_unique<namespacedWriter>(
      ctx, wopts.Ref, ns, this, std::move(w), std::move(bref), nowUTC(), std::move(wopts.Desc)));
}

// ---- the sweep ----------------------------------------------------------

Result<std::chrono::nanoseconds> contentStore::garbageCollect(const Context& ctx) {
  // Waits for running writers, commits, updates, deletes and aborts to let go, and holds off new
  // ones until the sweep ends. The clock starts after this line, so the returned duration leaves
  // the wait out.
  std::unique_lock lock(l_);
  auto t0 = std::chrono::steady_clock::now();
  // Digests named by a record in some namespace. The set spans all namespaces, so a blob stays in
  // the backend as long as one of them still refers to it.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> seen_ingests;
  HB_CHECK(db_->Backend().View([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
    if (v1 == nullptr) return Ok();
    keeldb::Cursor nc = v1->Cursor();
    for (keeldb::Item ns = nc.First(); ns.ok(); ns = nc.Next()) {
      if (!ns.IsBucket()) continue;
      keeldb::Bucket* cbkt = getBucket(tx, {bucketKeyVersion, ns.key, bucketKeyObjectContent});
      if (cbkt == nullptr) continue;
      if (keeldb::Bucket* bbkt = cbkt->GetBucket(bucketKeyObjectBlob)) {
        keeldb::Cursor c = bbkt->Cursor();
        for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
          if (it.IsBucket()) seen.emplace(it.key);
        }
      }
      if (keeldb::Bucket* ibkt = cbkt->GetBucket(bucketKeyObjectIngests)) {
        keeldb::Cursor c = ibkt->Cursor();
        for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
          if (!it.IsBucket()) continue;
          keeldb::Bucket* rec = ibkt->GetBucket(it.key);
          // A shared ingest protects the blob it expects, which would otherwise be lost if its
          // last owner deleted it before this ingest commits.
          if (auto e = rec->Get(bucketKeyExpected); e && !e->empty()) seen.emplace(*e);
          if (auto r = rec->Get(bucketKeyRef); r && !r->empty()) seen_ingests.emplace(*r);
        }
      }
    }
    return Ok();
  }));
  // Kept apart from the walk's own error. A missing store directory is tolerated below, but a
  // failed delete with the same error code has to be reported.
  Error delete_err;
  auto walked = store_->Walk(
      ctx,
      [&](const content::Info& info) -> Result<void> {
        if (seen.contains(info.Digest.String())) return Ok();
        if (auto r = store_->Delete(ctx, info.Digest); !r) {
          delete_err = r.error();
          return r;
        }
        log::G(ctx).WithField("digest", info.Digest.String()).Debug("removed content");
        return Ok();
      },
      {});
  if (delete_err) return Fail(delete_err);
  // A store that never committed a blob has no "blobs" directory yet; that
  // is an empty walk here, so unreferenced ingests still get aborted.
  if (!walked && !faultset::IsErrno(walked.error(), ENOENT) && !faultset::IsNotFound(walked.error())) {
    return Fail(walked.error());
  }
  // Takes backend refs, which are what seen_ingests holds. An ingest without a record is aborted,
  // and the first failure ends the sweep.
  auto abortRef = [&](const std::string& ref) -> Result<void> {
    if (seen_ingests.contains(ref)) return Ok();
    HB_CHECK(store_->Abort(ctx, ref));
    log::G(ctx).WithField("ref", ref).Debug("cleanup aborting ingest");
    return Ok();
  };
  // A backend that can walk bare refs spares building a full status for each ingest; otherwise the
  // refs are taken from the status list.
  if (auto* walker = dynamic_cast<content::StatusRefWalker*>(store_.get())) {
    HB_CHECK(walker->WalkStatusRefs(ctx, abortRef));
  } else {
    std::vector<content::Status> statuses = HB_TRY(store_->ListStatuses(ctx, {}));
    for (const content::Status& st : statuses) HB_CHECK(abortRef(st.Ref));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace hullbay::metadata
