// local: the content store that keeps blobs as plain files under one root.
//
// Layout under the root:
//   blobs/<algorithm>/<encoded>   one read-only file per committed blob
//   ingest/<sha256 of ref>/       one directory per unfinished ingest:
//       ref        the ref string
//       data       the bytes written so far
//       startedat  when the ingest started (RFC 3339)
//       updatedat  the last write as of the last Close (RFC 3339)
//       total      the expected size, when it was known
// An ingest survives restarts: a later Writer on the same ref resumes it
// from the size of "data", re-hashing what is there. Commit moves "data" to
// its blob path with an atomic rename and removes the ingest directory.
// A process killed while it made or removed an ingest directory leaves one
// with only some of its files; RemoveIncompleteIngests, run at start-up
// before anything writes, clears them away.
//
// The store knows nothing of namespaces, leases or garbage collection; the
// metadata store wraps it. Labels need a LabelStore, which the daemon never
// supplies, so Update fails with failed-precondition there.
//
//   auto cs = HB_TRY(local::NewStore(root));
//   HB_CHECK(content::WriteBlob(ctx, *cs, ref, src, desc));
//
// Thread-safety: any number of threads may use one store. Writers of one
// ref exclude each other through an in-memory lock held from the grant of
// a Writer to its Close or Commit; the lock holds within one store instance
// only. What makes files in an ingest directory (a writer's set-up, the
// update time written at Close) and what removes the directory (Abort)
// take turns per ref, so that a removal never meets a directory half made
// and a set-up never fills one half removed. Writers and readers borrow
// the store: it must outlive them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "faultset/error.h"
#include "internal/kmutex/kmutex.h"
#include "pkg/context/context.h"
#include "pkg/digest/digest.h"
#include "pkg/timestamp/timestamp.h"
#include "plugin/plugin.h"

namespace hullbay::local {

// Labels kept beside the blobs.
class LabelStore {
 public:
  virtual ~LabelStore() = default;
  virtual Result<content::Labels> Get(const digest::Digest& dgst) = 0;
  // Replaces all labels of the blob.
  virtual Result<void> Set(const digest::Digest& dgst, const content::Labels& labels) = 0;
  // Sets the given keys; returns the labels after the update.
  virtual Result<content::Labels> Update(const digest::Digest& dgst, const content::Labels& labels) = 0;
};

class LocalWriter;

class Store final : public content::Store, public content::StatusRefWalker, public plugin::Instance {
 public:
  ~Store() override;

  // content::Manager
  Result<content::Info> Info(const Context& ctx, const digest::Digest& dgst) override;
  Result<content::Info> Update(const Context& ctx, const content::Info& info,
                               std::span<const std::string> fieldpaths) override;
  // Depth first in lexical order; directories of unknown algorithms are not
  // entered. Fails with the file system's error when "blobs" is missing.
  Result<void> Walk(const Context& ctx, const content::WalkFunc& fn, std::span<const std::string> filters) override;
  Result<void> Delete(const Context& ctx, const digest::Digest& dgst) override;

  // content::Provider
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& desc) override;

  // content::Ingester
  Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx,
                                                  const std::vector<content::WriterOpt>& opts) override;

  // content::IngestManager
  Result<content::Status> Status(const Context& ctx, const std::string& ref) override;
  // Ingest directories whose files are not all there yet are left out.
  Result<std::vector<content::Status>> ListStatuses(const Context& ctx,
                                                    std::span<const std::string> filters) override;
  // Removes the ingest whether or not a writer holds it.
  Result<void> Abort(const Context& ctx, const std::string& ref) override;

  // Calls fn with the ref of every ingest directory (unreadable ones are
  // logged and skipped); fn's error ends the walk.
  Result<void> WalkStatusRefs(const Context& ctx,
                              const std::function<Result<void>(const std::string&)>& fn) override;

  // Removes every directory under "ingest" that is not a whole ingest
  // (its "ref", "data", "startedat" and "updatedat" there and readable,
  // and "ref" naming the ref the directory is named after), logging each
  // once; whole ingests stay and resume as before. For start-up, before
  // any writer is opened: a directory whose set-up is under way elsewhere
  // is not whole either. A directory that cannot be read for another
  // reason than a missing file is logged and kept.
  Result<void> RemoveIncompleteIngests(const Context& ctx);

  const std::string& Root() const { return root_; }
  // Whether committed blobs are sealed with fs-verity.
  bool IntegritySupported() const { return integrity_supported_; }

 private:
  friend Result<std::unique_ptr<Store>> NewLabeledStore(const std::string& root, std::shared_ptr<LabelStore> ls);
  friend class LocalWriter;

  Store(std::string root, std::shared_ptr<LabelStore> ls, bool integrity)
      : root_(std::move(root)), ls_(std::move(ls)), integrity_supported_(integrity) {}

  Result<std::string> BlobPath(const digest::Digest& dgst) const;
  std::string IngestRoot(const std::string& ref) const;
  Result<void> EnsureIngestRoot();
  Result<void> TryLock(const std::string& ref);
  void Unlock(const std::string& ref);
  Result<content::Status> IngestStatus(const std::string& dir) const;
  // Why the ingest directory `name` is not a whole ingest; null when it is
  // one. An error other than a missing file fails.
  Result<Error> IncompleteIngest(const std::string& dir, std::string_view name) const;
  // Takes a turn at the ingest directory `dir` (see the thread-safety note
  // above); UnlockIngestDir gives it back.
  Result<void> LockIngestDir(const Context& ctx, const std::string& dir) { return ingest_dirs_.Lock(ctx, dir); }
  void UnlockIngestDir(const std::string& dir) { ingest_dirs_.Unlock(dir); }
  Result<std::unique_ptr<content::Writer>> NewWriter(const Context& ctx, const std::string& ref, int64_t total,
                                                     const digest::Digest& expected);

  // Constant after construction.
  const std::string root_;
  const std::shared_ptr<LabelStore> ls_;
  const bool integrity_supported_;

  std::mutex locks_mu_;
  std::map<std::string, Timestamp> locks_;  // guarded by locks_mu_: ref -> locked since

  // Per ingest directory (its path): held while files are made in it or
  // it is removed.
  kmutex::KeyMutex ingest_dirs_;

  std::once_flag ingest_root_once_;
  Error ingest_root_err_;  // written once under ingest_root_once_
};

// A store over root (created with mode 0755 when missing), without labels.
Result<std::unique_ptr<Store>> NewStore(const std::string& root);
// The same with an optional label store.
Result<std::unique_ptr<Store>> NewLabeledStore(const std::string& root, std::shared_ptr<LabelStore> ls);

// Opens a blob file as a ReaderAt that also offers a sequential Reader.
// A missing file: "blob not found: not found".
Result<std::unique_ptr<content::ReaderAt>> OpenReader(const std::string& path);

}  // namespace hullbay::local
