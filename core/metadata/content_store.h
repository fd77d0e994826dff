// contentStore: the namespaced view over the one backend content store,
// the content store the rest of the daemon sees (DB::ContentStore).
//
// The backend keeps one copy of each blob for every namespace; the view
// records per namespace which blobs it holds (v1/<ns>/content/blob/<digest>:
// times, labels, size) and which ingests it has open
// (v1/<ns>/content/ingests/<ref>: the backend ref "<ns>/<n>/<ref>", an
// expiry when no lease holds it, and the expected digest of a shared
// ingest). Only a record makes a blob visible in a namespace; labels live in
// the records alone and never reach the backend.
//
// Writers decide at opening between three cases: the namespace holds the
// blob already (already exists, the blob joins the request's lease); the
// blob may be shared in and the backend holds it with the expected size (a
// shared writer: no backend ingest, Commit(0, "") records it with no bytes
// sent); or an ordinary backend writer. With the shared policy every blob
// may be shared in; with the isolated one only blobs that a namespace
// labelled "hullbay.io/namespace.shareable" = "true" holds.
//
// Lock order: `l_` (shared for every record change, exclusive for the
// sweep), then a Writer call's key in `opening_`, then the database's wlock
// (taken by DB::Update).
//
// Thread-safety: any number of threads may call the view. A writer is
// driven by one thread at a time. The view and its writers borrow the
// database, which owns the view.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/content.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::keeldb {
class Tx;
}  // namespace hullbay::keeldb
namespace hullbay::kmutex {
class KeyMutex;
}  // namespace hullbay::kmutex

namespace hullbay::metadata {

class DB;

inline constexpr std::string_view kLabelSharedNamespace = "hullbay.io/namespace.shareable";

class contentStore final : public content::Store {
 public:
  contentStore(DB* db, std::shared_ptr<content::Store> backend, bool shared);
  ~contentStore() override;

  Result<content::Info> Info(const Context& ctx, const digest::Digest& dgst) override;
  // Field paths: none or "labels" replace the labels, "labels.<key>" sets
  // one; anything else is an invalid argument.
  Result<content::Info> Update(const Context& ctx, const content::Info& info,
                               std::span<const std::string> fieldpaths) override;
  Result<void> Walk(const Context& ctx, const content::WalkFunc& fn, std::span<const std::string> filters) override;
  // Removes the record only; the content sweep removes the backend blob
  // once nothing holds it.
  Result<void> Delete(const Context& ctx, const digest::Digest& dgst) override;
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& desc) override;
  Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx,
                                                  const std::vector<content::WriterOpt>& opts) override;
  Result<content::Status> Status(const Context& ctx, const std::string& ref) override;
  Result<std::vector<content::Status>> ListStatuses(const Context& ctx, std::span<const std::string> filters) override;
  Result<void> Abort(const Context& ctx, const std::string& ref) override;

  // The content sweep: deletes every backend blob that no blob record and
  // no ingest's expected digest names, and aborts every backend ingest that
  // no ingest record names. Holds `l_` exclusively. Its duration, or an
  // error (what was deleted before it stays deleted).
  Result<std::chrono::nanoseconds> garbageCollect(const Context& ctx);

  content::Store& Backend() { return *store_; }

 private:
  friend class namespacedWriter;

  // The sharing rule for blobs of `dgst` coming into a namespace.
  bool isShareable(keeldb::Tx& tx, const digest::Digest& dgst) const;

  DB* const db_;                                // constant after construction
  const std::shared_ptr<content::Store> store_;  // constant after construction
  const bool shared_;                           // constant after construction
  sync::RWLock l_;
  // Per "<namespace>/<ref>": held by a Writer call from its record's
  // transaction until its backend writer is made (or the record is taken
  // back).
  const std::unique_ptr<kmutex::KeyMutex> opening_;
};

// True at the first namespace labelled shareable ("true" exactly) that holds
// a blob record of `dgst`.
bool isSharedContent(keeldb::Tx& tx, const digest::Digest& dgst);

}  // namespace hullbay::metadata
