/*
 * Carries a transaction from its start on a private copy of the database meta to its commit or
 * rollback. Bucket calls go to the root bucket; page reads look at the transaction's own dirty
 * pages first and then at the mapping. A commit merges and spills nodes into dirty pages, writes
 * the free list and those pages, and then queues the new meta, so the meta is not queued before
 * the pages it refers to are written. Close ends both outcomes and clears db_, so whatever is
 * needed afterwards must be saved before it.
 */
#include "keeldb/tx.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "keeldb/db.h"
#include "keeldb/errors.h"
#include "keeldb/internal/freelist/freelist.h"
#include "keeldb/quote.h"

namespace hullbay::keeldb {

using common::Assert;
using common::Fatalf;
using common::kPageHeaderSize;
using common::kPgidNoFreelist;
using common::Pgid;
using common::Txid;

namespace {
// A steady clock, so setting the wall clock does not distort the durations. The value has meaning
// only as a difference between two calls.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Bounds the page walk, so that a branch page leading back to itself ends in an error instead of
// endless recursion.
constexpr int kMaxTreeDepth = 64;
}  // namespace

// The counters are loaded one at a time, so a copy taken while another thread counts may mix older
// and newer values.
TxStats& TxStats::operator=(const TxStats& o) {
  PageCount = o.PageCount.load();
  PageAlloc = o.PageAlloc.load();
  CursorCount = o.CursorCount.load();
  NodeCount = o.NodeCount.load();
  NodeDeref = o.NodeDeref.load();
  Rebalance = o.Rebalance.load();
  RebalanceTime = o.RebalanceTime.load();
  Split = o.Split.load();
  Spill = o.Spill.load();
  SpillTime = o.SpillTime.load();
  Write = o.Write.load();
  WriteTime = o.WriteTime.load();
  return *this;
}

void TxStats::add(const TxStats& o) {
  IncPageCount(o.GetPageCount());
  IncPageAlloc(o.GetPageAlloc());
  IncCursorCount(o.GetCursorCount());
  IncNodeCount(o.GetNodeCount());
  IncNodeDeref(o.GetNodeDeref());
  IncRebalance(o.GetRebalance());
  IncRebalanceTime(o.GetRebalanceTime());
  IncSplit(o.GetSplit());
  IncSpill(o.GetSpill());
  IncSpillTime(o.GetSpillTime());
  IncWrite(o.GetWrite());
  IncWriteTime(o.GetWriteTime());
}

// Takes the earlier snapshot as its argument: with PageAlloc at 12288 now and 4096 then, the
// result holds 8192.
TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d;
  d.PageCount = GetPageCount() - o.GetPageCount();
  d.PageAlloc = GetPageAlloc() - o.GetPageAlloc();
  d.CursorCount = GetCursorCount() - o.GetCursorCount();
  d.NodeCount = GetNodeCount() - o.GetNodeCount();
  d.NodeDeref = GetNodeDeref() - o.GetNodeDeref();
  d.Rebalance = GetRebalance() - o.GetRebalance();
  d.RebalanceTime = GetRebalanceTime() - o.GetRebalanceTime();
  d.Split = GetSplit() - o.GetSplit();
  d.Spill = GetSpill() - o.GetSpill();
  d.SpillTime = GetSpillTime() - o.GetSpillTime();
  d.Write = GetWrite() - o.GetWrite();
  d.WriteTime = GetWriteTime() - o.GetWriteTime();
  return d;
}

// The meta is copied, so later changes to it stay private until EnqueueCommit hands them over. The
// root bucket's header comes from that copy, which is why it is initialised after it.
Tx::Tx(keeldb::DB* db, bool writable) : writable_(writable), db_(db), root_(this, nullptr) {
  page_size_ = db->PageSizeBytes();
  // A writer builds on the newest commit, which may still be syncing.
  meta_ = writable ? *db->WriterBase() : *db->CurrentMeta();
  root_.FillPercent = common::kDefaultFillPercent;
  if (writable) root_.w_ = writer_states_.Make();
  root_.InitHeader(meta_.root);
  if (writable) {
    // A writer's id is one above the commit it builds on. The pages it frees are recorded under
    // this id, and a rollback names the same id to take them back.
    meta_.txid += 1;
  } else {
    data_ = db->Data();
    // The mapping and the file may differ in length, so the smaller value is the limit: 64 KiB
    // mapped over a 32 KiB file gives 32 KiB. These values are cached for readers; MappedPage asks
    // the database afresh, as the mapping can move under a writer.
    avail_ = std::min<uint64_t>(db->DataSize(), db->FileSizeHint());
    snapshot_ = db->SnapshotId();
  }
}

// A transaction dropped without Commit or Rollback ends here as a rollback; otherwise it would
// stay registered with the database, and a writer would keep later writers out.
Tx::~Tx() {
  if (!Closed()) {
    managed_ = false;
    NonPhysicalRollback();
  }
}

int64_t Tx::ID() const {
  if (db_ == nullptr) return -1;
  return static_cast<int64_t>(meta_.txid);
}

// meta_.pgid is the first page id past those in use, so a value of 10 with 4096-byte pages gives
// 40960 bytes. Works after Close too, since the meta is kept.
int64_t Tx::Size() const { return static_cast<int64_t>(meta_.pgid * page_size_); }

keeldb::Cursor Tx::Cursor() { return root_.Cursor(); }

BucketStructure Tx::Inspect() { return root_.Inspect(); }

keeldb::Bucket* Tx::Bucket(std::string_view name) { return root_.GetBucket(name); }

Result<keeldb::Bucket*> Tx::CreateBucket(std::string_view name) { return root_.CreateBucket(name); }

Result<keeldb::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_.CreateBucketIfNotExists(name);
}

Result<void> Tx::DeleteBucket(std::string_view name) { return root_.DeleteBucket(name); }

Result<void> Tx::MoveBucket(std::string_view name, keeldb::Bucket* src, keeldb::Bucket* dst) {
  // A null source or destination stands for the root bucket.
  if (src == nullptr) src = &root_;
  if (dst == nullptr) dst = &root_;
  return src->MoveBucket(name, dst);
}

Result<void> Tx::ForEach(
    const std::function<Result<void>(std::string_view, keeldb::Bucket*)>& fn) {
  if (Closed()) return Fail(ErrTxClosed());
  return root_.ForEach([&](std::string_view k, std::string_view) -> Result<void> {
    return fn(k, root_.GetBucket(k));
  });
}

// The transaction owns the node, so callers link nodes by plain pointers and do not delete them.
detail::Node* Tx::NewNode() {
  return nodes_owned_.Make();
}

keeldb::Bucket* Tx::NewBucket() {
  // Readers get no writer state, matching what the constructor does for the root bucket.
  return buckets_owned_.Make(this, writable_ ? writer_states_.Make() : nullptr);
}

// Finds a page in the mapping and sets limit to its full length with overflow. The bounds are
// tested twice: first for the header, because the overflow count is read from it, then for the
// whole page.
const common::Page* Tx::MappedPage(Pgid id, size_t* limit) const {
  const uint8_t* data = db_->Data();
  Assert(data != nullptr, "page {}: database is not mapped", id);
  uint64_t avail = std::min<uint64_t>(db_->DataSize(), db_->FileSizeHint());
  uint64_t off = id * page_size_;
  // The id is bounded first because id * page_size_ could wrap around and pass the second test.
  // Below 2^48, pages of up to 64 KiB keep the product within 64 bits.
  if (id >= (uint64_t{1} << 48) || off + kPageHeaderSize > avail) {
    Fatalf("assertion failed: page {} lies beyond the mapped file ({} bytes)", id, avail);
  }
  auto* p = reinterpret_cast<const common::Page*>(data + off);
  // An overflow of 2 with 4096-byte pages gives (2 + 1) * 4096 = 12288 bytes.
  uint64_t len = (uint64_t{p->overflow} + 1) * page_size_;
  if (off + len > avail) {
    Fatalf("assertion failed: page {} with overflow {} lies beyond the mapped file ({} bytes)", id,
           p->overflow, avail);
  }
  *limit = len;
  return p;
}

const common::Page* Tx::GetPageSlow(Pgid id, size_t* limit) const {
  const common::Page* p;
  // Dirty pages come first: until they are written, the mapping does not hold this transaction's
  // version of them. A transaction without dirty pages skips the lookup.
  if (!pages_.empty()) {
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      p = reinterpret_cast<const common::Page*>(it->second.buf);
      *limit = it->second.size;
      p->FastCheck(id);
      return p;
    }
  }
  p = MappedPage(id, limit);
  p->FastCheck(id);
  return p;
}

// Gets a buffer for count adjoining pages and lets the database assign the page id. Entering the
// buffer in pages_ is what makes it visible to GetPageSlow and gets it written by WritePages.
Result<common::Page*> Tx::Allocate(size_t count) {
  size_t size = count * page_size_;
  auto* buf = reinterpret_cast<uint8_t*>(page_arena_.Allocate(size));
  auto r = db_->AllocatePages(this, count, buf);
  if (!r) {
    db_->Logger()->Errorf("allocating failed, txid: {}, count: {}, error: {}", meta_.txid, count,
                          r.error().Text());
    return r;
  }
  common::Page* p = *r;
  pages_[p->id] = DirtyPage{buf, size};
  stats_.IncPageCount(static_cast<int64_t>(count));
  stats_.IncPageAlloc(static_cast<int64_t>(count * page_size_));
  return p;
}

// Frees the page under this transaction's id, so that NonPhysicalRollback can undo it.
void Tx::FreePage(const common::Page* p) {
  Txid txid = meta_.txid;
  bool loaded = db_->WithFreelist([&](freelist::Interface& fl) { fl.Free(txid, p); });
  Assert(loaded, "free page {}: no free list loaded", p->id);
}

// Walks the tree below pgid, parents before children. The stack is the path from the starting page
// to the current one, so the depth passed to fn is 0 for the starting page. fn must leave the
// stack as it found it.
void Tx::ForEachPage(Pgid pgid,
                     const std::function<void(const common::Page*, int, std::vector<Pgid>&)>& fn) {
  std::vector<Pgid> stack;
  stack.reserve(16);
  stack.push_back(pgid);
  ForEachPageInternal(stack, fn);
}

void Tx::ForEachPageInternal(
    std::vector<Pgid>& stack,
    const std::function<void(const common::Page*, int, std::vector<Pgid>&)>& fn) {
  // Tested before the page is read: a path of 64 pages passes, the 65th is fatal.
  if (stack.size() > kMaxTreeDepth) {
    Fatalf("assertion failed: page {}: tree deeper than {} levels", stack.back(), kMaxTreeDepth);
  }
  size_t limit;
  const common::Page* p = GetPage(stack.back(), &limit);
  fn(p, static_cast<int>(stack.size()) - 1, stack);
  if (p->IsBranchPage()) {
    for (uint16_t i = 0; i < p->count; i++) {
      stack.push_back(p->BranchPgid(i, limit));
      ForEachPageInternal(stack, fn);
      stack.pop_back();
    }
  }
}

Result<void> Tx::Commit() {
  bool log = db_ != nullptr && db_->HasLogger();
  // Logger and id are taken up front because CommitInternal closes the transaction, after which
  // db_ is null and ID returns -1.
  std::shared_ptr<keeldb::Logger> logger = log ? db_->Logger() : nullptr;
  int64_t id = ID();
  if (log) logger->Debugf("Committing transaction {}", id);
  Assert(!managed_, "managed tx commit not allowed");
  Result<void> r;
  if (Closed()) {
    r = Fail(ErrTxClosed());
  } else if (!writable_) {
    r = Fail(ErrTxNotWritable());
  } else {
    r = CommitInternal();
  }
  if (log) {
    if (!r) {
      logger->Errorf("Committing transaction failed: {}", r.error().Text());
    } else {
      logger->Debugf("Committing transaction {} successfully", id);
    }
  }
  return r;
}

void CheckInto(Tx* tx, const CheckConfig& cfg, const std::function<void(Error)>& report);

// Up to the queued meta, a failure ends in RollbackAfterFailure. From Close onwards nothing can be
// rolled back here, and a failed sync is just reported.
Result<void> Tx::CommitInternal() {
  keeldb::Logger& logger = *db_->Logger();
  int64_t start = NowNanos();
  // Merging comes before spilling, so that pages are written from the merged nodes.
  root_.Rebalance();
  if (stats_.GetRebalance() > 0) stats_.IncRebalanceTime(NowNanos() - start);

  // Remembers the high-water mark before spilling and the free list allocate pages; a higher mark
  // later means that the file may have to grow.
  Pgid opgid = meta_.pgid;

  start = NowNanos();
  if (auto r = root_.Spill(); !r) {
    logger.Errorf("spilling data onto dirty pages failed: {}", r.error().Text());
    RollbackAfterFailure();
    return r;
  }
  stats_.IncSpillTime(NowNanos() - start);

  // Spilling writes changed nodes to new pages, so the root may have moved and the meta must
  // follow it.
  meta_.root.root = root_.Root();

  // The old list's page is freed before the new list is written, so that the new list includes it.
  if (meta_.freelist != kPgidNoFreelist) {
    size_t limit;
    FreePage(MappedPage(meta_.freelist, &limit));
  }

  if (db_->NoFreelistSync) {
    meta_.freelist = kPgidNoFreelist;
  } else if (auto r = CommitFreelist(); !r) {
    RollbackAfterFailure();
    logger.Errorf("committing freelist failed: {}", r.error().Text());
    return r;
  }

  if (meta_.pgid > opgid) {
    // Asks for one page more than the mark: a mark of 10 with 4096-byte pages gives 11 * 4096 =
    // 45056 bytes.
    if (auto r = db_->Grow(static_cast<int64_t>((meta_.pgid + 1) * page_size_)); !r) {
      logger.Errorf("growing db size failed, pgid: {}, pagesize: {}, error: {}", meta_.pgid,
                    page_size_, r.error().Text());
      RollbackAfterFailure();
      return r;
    }
  }

  // The pages past the high-water mark; nothing refers to them, so a
  // failure here leaves the commit as it was.
  if (auto r = db_->PrepareAhead(meta_.pgid * page_size_); !r) {
    RollbackAfterFailure();
    return r;
  }

  start = NowNanos();
  if (auto r = WritePages(); !r) {
    logger.Errorf("writing data failed: {}", r.error().Text());
    RollbackAfterFailure();
    return r;
  }

  // Runs after WritePages, which has emptied pages_, so the check reads the tree through the
  // mapping. The meta is not queued yet, so a tree with errors stops the process before it is
  // published.
  if (db_->StrictMode) {
    std::vector<std::string> msgs;
    CheckInto(this, CheckConfig{}, [&](Error e) { msgs.push_back(e.Text()); });
    if (!msgs.empty()) {
      std::string all;
      for (size_t i = 0; i < msgs.size(); i++) {
        if (i) all += "\n";
        all += msgs[i];
      }
      common::Fatal("check fail: " + all);
    }
  }

  auto ticket = db_->EnqueueCommit(meta_);
  if (!ticket) {
    logger.Errorf("writeMeta failed: {}", ticket.error().Text());
    RollbackAfterFailure();
    return Fail(ticket.error());
  }
  stats_.IncWrite(1);
  // Covers the page writes, the strict check and the queueing, but not the wait for the sync.
  stats_.IncWriteTime(NowNanos() - start);

  // Handlers and database pointer are saved because Close clears db_ and the handlers run after
  // it.
  std::vector<std::function<void()>> handlers = std::move(commit_handlers_);
  keeldb::DB* db = db_;
  // The next writer may begin on top of this commit while it is synced.
  Close();
  if (auto r = db->AwaitDurable(*ticket); !r) {
    db->Logger()->Errorf("writeMeta failed: {}", r.error().Text());
    return r;
  }
  // Reached when the commit is durable; a failed sync drops the handlers. The transaction has
  // ended by now, so a handler may begin a write transaction of its own.
  for (auto& h : handlers) h();
  return Ok();
}

Result<void> Tx::CommitFreelist() {
  size_t est = 0;
  db_->WithFreelist([&](freelist::Interface& fl) { est = fl.EstimatedWritePageSize(); });
  // Rounds up with room to spare: an estimate of 5000 bytes gets two 4096-byte pages, and so does
  // one of exactly 4096. Allocation comes before Write because it can take pages off the list that
  // is about to be stored.
  common::Page* p = HB_TRY(Allocate(est / page_size_ + 1));
  db_->WithFreelist([&](freelist::Interface& fl) { fl.Write(p); });
  meta_.freelist = p->id;
  return Ok();
}

// Empties pages_ into a list sorted by page id, so that neighbours in the file become neighbours
// in the list and can share a write. The buffers stay in the page arena.
Result<void> Tx::WritePages() {
  std::vector<std::pair<Pgid, DirtyPage>> pages;
  pages.reserve(pages_.size());
  for (auto& [id, dp] : pages_) pages.emplace_back(id, std::move(dp));
  pages_.clear();
  std::sort(pages.begin(), pages.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // Pages that follow each other in the file go out in one gathered write,
  // when a commit writes many, but never more than kWriteUnit bytes per
  // call: the page cache keeps what one call wrote in folios as large as
  // the write (up to 2 MiB), and every later commit that rewrites one page
  // of such a folio pays for all of it (the write walks the folio's blocks,
  // the sync's writeback and write-protecting the mapping walk it again).
  // Small commits write page by page: a small synced commit measured
  // slower with gathered writes.
  const size_t max_run = pages.size() >= 64 ? kWriteUnit : 1;
  std::vector<iovec> run;
  uint64_t run_offset = 0, run_bytes = 0;
  // Writes the collected run, if there is one, and starts afresh. The write statistic counts
  // calls, so a run of many pages adds one.
  auto flush = [&]() -> Result<void> {
    if (run.empty()) return Ok();
    auto r = db_->WriteAtV(run.data(), static_cast<int>(run.size()), static_cast<int64_t>(run_offset));
    if (!r) {
      db_->Logger()->Errorf("writeAt failed, offset: {}: {}", run_offset, r.error().Text());
      return r;
    }
    stats_.IncWrite(1);
    run.clear();
    run_bytes = 0;
    return Ok();
  };
  for (auto& [id, dp] : pages) {
    auto* p = reinterpret_cast<common::Page*>(dp.buf);
    size_t size = (size_t{p->overflow} + 1) * page_size_;
    uint64_t offset = id * page_size_;
    // The pending run goes out first, which keeps the writes in file order. A page of two and a
    // half units then takes three writes, the last one short.
    if (size > kWriteUnit) {
      // A page with overflow: in pieces of at most kWriteUnit.
      HB_CHECK(flush());
      size_t written = 0;
      while (written < size) {
        size_t n = std::min(size - written, kWriteUnit);
        auto r = db_->WriteAt(dp.buf + written, n, static_cast<int64_t>(offset + written));
        if (!r) {
          db_->Logger()->Errorf("writeAt failed, offset: {}: {}", offset + written, r.error().Text());
          return r;
        }
        stats_.IncWrite(1);
        written += n;
      }
      continue;
    }
    // A page joins the run if it starts where the run ends: one page of 4096 bytes at 8192 must be
    // followed by offset 12288. With max_run at 1 no second page fits, which gives the
    // page-by-page writes of small commits.
    if (!run.empty() && (run_offset + run_bytes != offset || run_bytes + size > max_run)) {
      HB_CHECK(flush());
    }
    if (run.empty()) run_offset = offset;
    run.push_back({dp.buf, size});
    run_bytes += size;
  }
  // Synced with the other commits of its round (DB::AwaitDurable).
  return flush();
}

Result<void> Tx::Rollback() {
  Assert(!managed_, "managed tx rollback not allowed");
  if (Closed()) return Fail(ErrTxClosed());
  NonPhysicalRollback();
  return Ok();
}

// Takes back this transaction's changes to the free list in memory. Its dirty pages have not been
// written, so the file needs no repair.
void Tx::NonPhysicalRollback() {
  if (Closed()) return;
  if (writable_) {
    Txid txid = meta_.txid;
    db_->WithFreelist([&](freelist::Interface& fl) { fl.Rollback(txid); });
  }
  Close();
}

// For a commit that failed partway: by then the old free list page may have been freed and new
// pages allocated, so the database is asked to restore the list.
void Tx::RollbackAfterFailure() {
  if (Closed()) return;
  if (writable_) db_->RestoreFreelistAfterFailure(meta_.txid);
  Close();
}

// A second call does nothing. The database is told first, while the transaction's state is still
// whole; db_ is cleared after that.
void Tx::Close() {
  if (Closed()) return;
  if (writable_) {
    db_->EndWriteTx(this);
  } else {
    db_->RemoveTx(this);
  }
  db_ = nullptr;
  pages_.clear();
  root_.Reset();
}

Result<void> Tx::Copy(const Writer& w) {
  HB_CHECK(WriteTo(w));
  return Ok();
}

// Writes a complete database file as this transaction sees it and returns the bytes written. Two
// meta pages are built from the transaction's meta, and the rest is read from the file up to the
// transaction's high-water mark. Needs an open transaction.
Result<int64_t> Tx::WriteTo(const Writer& w) {
  File* src = db_->GetFile();
  std::unique_ptr<File> own;
  // The extra open flags get a descriptor of their own, leaving the shared one unchanged. The path
  // may name another file by now, so device and inode are both compared: inode numbers are unique
  // only within one file system. A mismatch falls back to the open file with a warning, while a
  // failed open is returned.
  if (WriteFlag != 0) {
    auto f = db_->GetOpenFile()(db_->Path(), O_RDONLY | WriteFlag, 0);
    if (!f) return Fail(f.error());
    auto s1 = (*f)->Stat();
    auto s2 = src->Stat();
    Error cmp;
    if (!s1) {
      cmp = faultset::Wrapf(s1.error(), "failed to get fileInfo of the first file ({})", (*f)->Name());
    } else if (!s2) {
      cmp = faultset::Wrapf(s2.error(), "failed to get fileInfo of the second file ({})", src->Name());
    } else if (s1->dev != s2->dev || s1->ino != s2->ino) {
      cmp = Error::New("the files are not the same");
    }
    if (cmp) {
      if (auto c = (*f)->Close(); !c) {
        db_->Logger()->Errorf("failed to close the file ({}): {}", db_->Path(), c.error().Text());
      }
      db_->Logger()->Warningf("The underlying file has changed, so reuse the already opened file ({}): {}",
                              db_->Path(), cmp.Text());
    } else {
      own = std::move(*f);
      src = own.get();
    }
  }
  // A lambda, so that its early returns still reach the closing of the extra descriptor below.
  auto result = [&]() -> Result<int64_t> {
    int64_t n = 0;
    std::vector<uint8_t> buf(page_size_, 0);
    auto* page = reinterpret_cast<common::Page*>(buf.data());
    page->flags = common::kMetaPageFlag;
    common::Meta* m = page->GetMeta();
    *m = meta_;
    page->id = 0;
    m->checksum = m->Sum64();
    if (auto r = w(buf.data(), buf.size()); !r) {
      return Fail(faultset::Errorf("meta 0 copy: {}", r.error().Text()));
    }
    n += static_cast<int64_t>(buf.size());
    page->id = 1;
    // The second meta is one transaction older, for example 41 after 42, so the first one counts
    // as the newest. The checksum is computed again because the id has changed.
    m->txid -= 1;
    m->checksum = m->Sum64();
    if (auto r = w(buf.data(), buf.size()); !r) {
      return Fail(faultset::Errorf("meta 1 copy: {}", r.error().Text()));
    }
    n += static_cast<int64_t>(buf.size());
    int64_t off = static_cast<int64_t>(page_size_ * 2);
    // Fixed by the transaction's meta, so pages added by later commits are left out.
    int64_t end = Size();
    std::vector<uint8_t> chunk(1 << 20);
    while (off < end) {
      size_t want = static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(chunk.size())));
      auto got = src->ReadAt(chunk.data(), want, off);
      if (!got) return Fail(got.error());
      // Short reads are fine, as the loop advances by what it got. Zero bytes before the end would
      // repeat forever, so that is an error.
      if (*got == 0) return Fail(Error::New("unexpected EOF"));
      HB_CHECK(w(chunk.data(), *got));
      n += static_cast<int64_t>(*got);
      off += static_cast<int64_t>(*got);
    }
    return n;
  }();
  if (own) {
    auto c = own->Close();
    // A failed close is reported only after a good copy, so it does not hide an earlier error.
    if (result && !c) return Fail(c.error());
  }
  return result;
}

// Replaces what is at path. The writer callback keeps the offset itself, because File writes at
// explicit positions. After a failure the first error is returned and a partial file may remain.
Result<void> Tx::CopyFile(const std::string& path, uint32_t mode) {
  auto f = HB_TRY(db_->GetOpenFile()(path, O_RDWR | O_CREAT | O_TRUNC, mode));
  int64_t off = 0;
  auto r = WriteTo([&](const void* data, size_t n) -> Result<void> {
    HB_CHECK(f->WriteAt(data, n, off));
    off += static_cast<int64_t>(n);
    return Ok();
  });
  // A copy reported as made must survive a crash like a commit does.
  if (r) {
    if (auto s = f->Sync(); !s) r = Fail(s.error());
  }
  if (!r) {
    (void)f->Close();
    return Fail(r.error());
  }
  return f->Close();
}

Result<std::optional<common::PageInfo>> Tx::Page(Pgid id) {
  if (Closed()) return Fail(ErrTxClosed());
  // An id past the high-water mark is no error: the result is just empty.
  if (id >= meta_.pgid) return std::optional<common::PageInfo>();
  bool freed = false;
  if (!db_->WithFreelist([&](freelist::Interface& fl) { freed = fl.Freed(id); })) {
    return Fail(ErrFreePagesNotLoaded());
  }
  size_t limit;
  const common::Page* p = MappedPage(id, &limit);
  common::PageInfo info;
  info.ID = static_cast<int64_t>(id);
  info.Count = p->count;
  info.OverflowCount = p->overflow;
  // The free list decides first, since a freed page can still carry the type it had in use.
  info.Type = freed ? "free" : p->Typ();
  return std::optional<common::PageInfo>(info);
}

}  // namespace hullbay::keeldb
