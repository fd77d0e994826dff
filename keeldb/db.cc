/*
 * Keeps a single-file page store mapped into memory: it opens, locks and grows the file, hands out
 * pages and transactions, and makes commits durable. Readers share mmaplock_ from begin to end,
 * while one writer at a time holds rwlock_. A commit is queued by EnqueueCommit; in AwaitDurable
 * one committer then syncs the whole queue and writes a single meta page for it. A failed round
 * also fails the commits queued behind it and marks the free list for a reload from the meta page
 * on disk. Where locks nest, the order is rwlock_, metalock_, mmaplock_.
 */
#include "keeldb/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "keeldb/internal/freelist/freelist.h"
#include "keeldb/quote.h"
#include "pkg/metrics/metrics.h"

namespace hullbay::keeldb {

using common::Assert;
using common::Meta;
using common::Page;
using common::Pgid;
using common::Txid;

namespace {

// 2^48 - 1 bytes. MmapSize refuses a request above this and cuts a rounded-up size down to it.
constexpr int64_t kMaxMapSize = 0xFFFFFFFFFFFF;
constexpr int64_t kMaxMmapStep = 1 << 30;
// Flock uses this twice: as the pause between attempts and as the margin by which it gives up
// before the timeout.
constexpr auto kFlockRetry = std::chrono::milliseconds(50);

// Bit 8 is the owner's read bit and bit 0 the others' execute bit, so 0644 becomes "-rw-r--r--".
// The leading dash is fixed; file type bits are not looked at.
std::string ModeString(uint32_t mode) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s.push_back((mode & (1u << (8 - i))) ? rwx[i] : '-');
  return s;
}

std::string Ptr(const void* p) { return p ? fmt::format("{}", p) : "0x0"; }

std::string Tag(const std::string& s) { return detail::PlatformTagged(s); }

// The page sizes this store works with: a power of two from 1 KiB to 64 KiB.
bool ValidPageSize(size_t ps) { return ps >= 1024 && ps <= 65536 && (ps & (ps - 1)) == 0; }

// Validate, plus what the checksum cannot vouch for (a record written by
// another program, or damage that kept the checksum): a valid page size and,
// once the file's page size is known (file_page_size > 0), that one. A record
// failing either counts as damaged, like a bad checksum.
Error ValidateMeta(const Meta* m, size_t file_page_size) {
  // An empty Error tests false, so callers read !ValidateMeta(...) as "this record is good".
  if (Error e = m->Validate()) return e;
  if (!ValidPageSize(m->page_size)) return ErrInvalid();
  if (file_page_size != 0 && m->page_size != file_page_size) return ErrInvalid();
  return Error();
}

// A file that was just created is only found again after a power loss once
// its directory entry is on disk too; without this the first commits could
// be fdatasync'ed into a file that no directory names.
Result<void> SyncParentDir(const std::string& path) {
  std::string dir = ".";
  // "a.db" gives ".", "/a.db" gives "/", and "/var/x/a.db" gives "/var/x".
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory the process may not open (search-only permission) cannot be
  // synced by it either; the file itself is still usable.
  if (fd < 0) return Ok();
  int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; nothing more can be done there.
  if (rc != 0 && e != EINVAL && e != EROFS) return Fail(Error::PathError("sync", dir, e));
  return Ok();
}

}  // namespace

// Steady clock, so a change of the wall clock cannot produce a negative wait. Only differences
// between two readings mean anything.
static int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Running totals of one handle. Writers and committers add to them without a common lock, hence
// the atomics; relaxed order is enough because no other data is published through them.
struct DB::Counters {
  std::atomic<int64_t> commits{0}, groups{0}, syncs{0}, sync_ns{0}, lock_wait_ns{0}, lock_held_ns{0},
      durable_wait_ns{0};
  // The process's metrics series of this file; null when it has no name.
  metrics::Counter* m_commits = nullptr;
  metrics::Counter* m_groups = nullptr;
  metrics::Counter* m_syncs = nullptr;
  metrics::Counter* m_sync_s = nullptr;
  metrics::Counter* m_lock_wait_s = nullptr;
  metrics::Counter* m_lock_held_s = nullptr;
  metrics::Counter* m_durable_wait_s = nullptr;

  static void Add(std::atomic<int64_t>& a, metrics::Counter* m, int64_t v) {
    a.fetch_add(v, std::memory_order_relaxed);
    if (m) m->Add(static_cast<double>(v));
  }
  static void AddNanos(std::atomic<int64_t>& a, metrics::Counter* m, int64_t ns) {
    a.fetch_add(ns, std::memory_order_relaxed);
    // The handle's own totals stay in nanoseconds while the metric is in seconds: 250,000,000 ns
    // is added as 0.25.
    if (m) m->Add(static_cast<double>(ns) / 1e9);
  }
};

// The families are made once per process and shared by its handles; each handle then picks its own
// series by the label value. The series pointers are kept in counters_, so counting a commit needs
// no label lookup. counters_ must exist before this is called.
void DB::RegisterMetrics(const std::string& name) {
  struct Families {
    metrics::CounterVec *commits, *groups, *syncs, *sync_s, *lock_wait_s, *lock_held_s, *durable_wait_s;
  };
  static Families f = [] {
    auto& reg = metrics::Default();
    auto make = [&](const char* n, const char* help) {
      auto v = metrics::NewCounterVec(n, help, {"db"});
      // Taken before the move, because Register takes over the unique_ptr. A null family later
      // gives a null series, which Add and AddNanos skip.
      metrics::CounterVec* raw = v.get();
      // A family of that name made elsewhere first: this file goes uncounted there.
      if (!reg.Register(std::move(v))) return static_cast<metrics::CounterVec*>(nullptr);
      return raw;
    };
    Families x{};
    x.commits = make("keeldb_commits_total", "Write transactions of the file that reached the sync queue.");
    x.groups = make("keeldb_sync_rounds_total", "Sync rounds of the file; each makes one or more commits durable.");
    x.syncs = make("keeldb_syncs_total", "fdatasync calls of the file's commits.");
    x.sync_s = make("keeldb_sync_seconds_total", "Time in the file's commit syncs.");
    x.lock_wait_s = make("keeldb_write_lock_wait_seconds_total", "Time writers waited for the file's write lock.");
    x.lock_held_s = make("keeldb_write_lock_held_seconds_total", "Time the file's write lock was held.");
    x.durable_wait_s =
        make("keeldb_durable_wait_seconds_total", "Time committers waited for their sync after the write lock.");
    return x;
  }();
  auto series = [&](metrics::CounterVec* v) { return v ? &v->WithLabelValues({name}) : nullptr; };
  counters_->m_commits = series(f.commits);
  counters_->m_groups = series(f.groups);
  counters_->m_syncs = series(f.syncs);
  counters_->m_sync_s = series(f.sync_s);
  counters_->m_lock_wait_s = series(f.lock_wait_s);
  counters_->m_lock_held_s = series(f.lock_held_s);
  counters_->m_durable_wait_s = series(f.durable_wait_s);
}

std::string Options::String() const {
  return fmt::format(
      "{{Timeout: {}, NoGrowSync: {}, NoFreelistSync: {}, PreLoadFreelist: {}, FreelistType: {}, "
      "ReadOnly: {}, MmapFlags: {:x}, InitialMmapSize: {}, PageSize: {}, MaxSize: {}, NoSync: {}, "
      "OpenFile: {}, Mlock: {}, Logger: {}, NoStatistics: {}}}",
      gofmt::FormatDuration(Timeout), NoGrowSync, NoFreelistSync, PreLoadFreelist, FreelistType, ReadOnly,
      MmapFlags, InitialMmapSize, PageSize, MaxSize, NoSync,
      OpenFile ? Ptr(reinterpret_cast<const void*>(&OpenFile)) : "0x0", Mlock,
      Ptr(Logger.get()), NoStatistics);
}

// The free page and free list figures describe a moment, so they are taken from this snapshot as
// they are. Only the running totals are subtracted: TxN 120 against an earlier 100 gives 20.
// OpenTxN is reported as 0, and a null other returns the snapshot unchanged.
keeldb::Stats Stats::Sub(const keeldb::Stats* other) const {
  if (other == nullptr) return *this;
  keeldb::Stats d;
  d.FreePageN = FreePageN;
  d.PendingPageN = PendingPageN;
  d.FreeAlloc = FreeAlloc;
  d.FreelistInuse = FreelistInuse;
  d.TxN = TxN - other->TxN;
  d.TxStats = TxStats.Sub(other->TxStats);
  d.OpenTxN = 0;
  return d;
}

// ---- Open / Close ------------------------------------------------------

Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options) {
  std::unique_ptr<DB> db(new DB());
  // Set before anything can fail: CloseInternal returns at once when this is false, so a failing
  // Open would otherwise skip the cleanup in fail().
  db->opened_ = true;
  Options defaults;
  const Options& o = options != nullptr ? *options : defaults;

  db->NoSync = o.NoSync;
  db->NoGrowSync = o.NoGrowSync;
  db->MmapFlags = o.MmapFlags;
  db->NoFreelistSync = o.NoFreelistSync;
  db->PreLoadFreelist = o.PreLoadFreelist;
  db->FreelistType = o.FreelistType;
  db->Mlock = o.Mlock;
  db->MaxSize = o.MaxSize;
  db->MaxBatchSize = 1000;
  db->MaxBatchDelay = std::chrono::milliseconds(10);
  // 16 MiB. Grow and the MaxSize check in AllocatePages use it as the step by which a larger file
  // grows.
  db->AllocSize = 0x1000000;
  if (!o.NoStatistics) db->stats_.emplace();
  db->counters_ = std::make_unique<DB::Counters>();
  if (!o.MetricsName.empty()) db->RegisterMetrics(o.MetricsName);

  if (o.Logger != nullptr) {
    db->logger_ = o.Logger;
    db->user_logger_ = o.Logger != DiscardLogger();
  } else {
    db->logger_ = DiscardLogger();
  }
  Logger& log = *db->logger_;
  const bool user_logger = db->user_logger_;
  if (user_logger) {
    log.Infof("Opening db file ({}) with mode {} and with options: {}", path, ModeString(mode),
              options ? o.String() : "{}");
  }
  auto finish = [&](Result<std::unique_ptr<DB>> r) -> Result<std::unique_ptr<DB>> {
    if (user_logger) {
      if (!r) {
        log.Errorf("Opening keeldb db ({}) failed: {}", path, r.error().Text());
      } else {
        log.Infof("Opening keeldb db ({}) successfully", path);
      }
    }
    return r;
  };
  // Releases the lock, the mapping and the file right here. The destructor's later Close then
  // finds opened_ false and does nothing more.
  auto fail = [&](const Error& e) {
    (void)db->CloseInternal();
    return finish(Fail(e));
  };

  int flags = O_RDWR;
  if (o.ReadOnly) {
    db->read_only_ = true;
    flags = O_RDONLY;
  } else {
    // A writable handle loads the free list during Open whatever the option says; the option
    // matters for read-only handles only.
    db->PreLoadFreelist = true;
    flags |= O_CREAT;
  }
  db->open_file_ = o.OpenFile ? o.OpenFile : OpenFileFunc(OpenOSFile);
  auto f = db->open_file_(path, flags, mode);
  if (!f) {
    log.Errorf("failed to open db file ({}): {}", path, f.error().Text());
    return fail(f.error());
  }
  db->file_ = std::move(*f);
  db->path_ = db->file_->Name();

  // The lock comes before the size check below. Otherwise two processes could both see an empty
  // file and both run Init on it.
  if (auto r = db->Flock(!db->read_only_, o.Timeout); !r) {
    log.Errorf("failed to lock db file ({}), readonly: {}, error: {}", path, db->read_only_,
               r.error().Text());
    return fail(r.error());
  }
  // WriteAt refuses to write until this is set, and Init below needs it.
  db->write_at_set_ = true;
  db->page_size_ = o.PageSize != 0 ? static_cast<size_t>(o.PageSize)
                                   : static_cast<size_t>(common::DefaultPageSize());
  // A page size no meta page may carry would make a file that never opens.
  if (!ValidPageSize(db->page_size_)) {
    Error e = faultset::Wrapf(faultset::ErrInvalidArgument(), "page size {} is not a power of two from 1024 to 65536",
                              db->page_size_);
    log.Errorf("failed to open db file ({}): {}", path, e.Text());
    return fail(e);
  }

  auto st = db->file_->Stat();
  if (!st) {
    log.Errorf("failed to get db file's stats ({}): {}", path, st.error().Text());
    return fail(st.error());
  }
  db->file_size_ = static_cast<uint64_t>(st->size);
  if (st->size == 0) {
    if (auto r = db->Init(); !r) {
      log.Errorf("failed to initialize db file ({}): {}", path, r.error().Text());
      return fail(r.error());
    }
    if (auto r = db->NoSync ? Result<void>() : SyncParentDir(db->path_); !r) {
      log.Errorf("failed to sync the directory of db file ({}): {}", path, r.error().Text());
      return fail(r.error());
    }
  } else {
    // An existing file decides its own page size; the option only serves as the fallback inside
    // GetPageSize.
    auto ps = db->GetPageSize();
    if (!ps) {
      log.Errorf("failed to get page size from db file ({}): {}", path, ps.error().Text());
      return fail(ps.error());
    }
    db->page_size_ = static_cast<size_t>(*ps);
  }

  if (auto r = db->Mmap(o.InitialMmapSize); !r) {
    log.Errorf("failed to map db file ({}): {}", path, r.error().Text());
    return fail(r.error());
  }

  if (db->PreLoadFreelist) db->LoadFreelist();
  {
    // Commits start from the meta page that is current now. SyncGroup writes into the other slot,
    // so meta_slot_ must name the one holding this state.
    const Meta* cur = db->CurrentMeta();
    db->durable_txid_ = cur->txid;
    db->meta_slot_ = cur == db->meta1_ ? 1 : 0;
  }

  if (db->read_only_) return finish(std::move(db));

  // The file was last written without a stored free list, but this handle is meant to keep one. A
  // write transaction with no changes is committed so that the list gets stored.
  if (!db->NoFreelistSync && !db->CurrentMeta()->IsFreelistPersisted()) {
    auto tx = db->Begin(true);
    Result<void> r = tx ? (*tx)->Commit() : Result<void>(Fail(tx.error()));
    if (!r) {
      log.Errorf("starting readwrite transaction failed: {}", r.error().Text());
      return fail(r.error());
    }
  }
  return finish(std::move(db));
}

DB::~DB() { (void)Close(); }

// Blocks until the running writer and the open read transactions have ended, since they hold
// rwlock_ and mmaplock_. Calling it from inside a transaction on the same thread would therefore
// wait forever. A second call finds opened_ false and returns Ok.
Result<void> DB::Close() {
  rwlock_.Lock();
  {
    // Commits queued before the lock was had finish their syncs first.
    std::unique_lock l(sync_mu_);
    sync_cv_.wait(l, [&] { return !syncing_ && sync_queue_.empty(); });
  }
  metalock_.lock();
  mmaplock_.lock();
  auto r = CloseInternal();
  mmaplock_.unlock();
  metalock_.unlock();
  rwlock_.Unlock();
  return r;
}

// Does the teardown without taking the transaction locks: Close already holds them, and a failing
// Open has no other users yet. Each step runs even if an earlier one failed, and the first error
// is the one returned.
Result<void> DB::CloseInternal() {
  if (!opened_) return Ok();
  opened_ = false;
  {
    std::lock_guard l(freelist_mu_);
    freelist_.reset();
  }
  write_at_set_ = false;
  Error first;
  if (auto r = MunmapInternal(); !r && !first) first = r.error();
  std::unique_lock file_lock(file_mu_);  // waits for a Sync under way
  if (file_) {
    // A read-only handle skips the explicit unlock; its shared flock goes away when the descriptor
    // is closed.
    if (!read_only_) {
      if (auto r = Funlock(); !r && !first) first = faultset::Wrap(r.error(), "keel.Close(): funlock error");
    }
    if (auto r = file_->Close(); !r && !first) first = faultset::Wrap(r.error(), "db file close");
    file_.reset();
  }
  path_.clear();
  if (first) return Fail(first);
  return Ok();
}

// Polls with a non-blocking flock, because a blocking one could not honour a timeout. Writers ask
// for an exclusive lock and read-only handles for a shared one, so several read-only processes can
// open the file together. A timeout of zero or less waits without limit.
Result<void> DB::Flock(bool exclusive, std::chrono::nanoseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (true) {
    if (::flock(file_->Fd(), how) == 0) return Ok();
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Fail(Error::Errno(e));
    // Gives up when one more pause would pass the deadline. With a timeout of 1 s, the first
    // refused attempt after 950 ms returns ErrTimeout.
    if (timeout.count() > 0 && std::chrono::steady_clock::now() - start > timeout - kFlockRetry) {
      return Fail(ErrTimeout());
    }
    std::this_thread::sleep_for(kFlockRetry);
  }
}

Result<void> DB::Funlock() {
  if (::flock(file_->Fd(), LOCK_UN) != 0) return Fail(Error::Errno(errno));
  return Ok();
}

// Lays out a new file of four pages: meta pages 0 and 1, an empty free list in page 2 and an empty
// leaf in page 3 as the root bucket. With 4096-byte pages that is one write of 16384 bytes. It is
// synced even when NoSync is set.
Result<void> DB::Init() {
  size_t ps = page_size_;
  std::vector<uint8_t> buf(ps * 4, 0);
  for (Pgid i = 0; i < 2; i++) {
    auto* p = reinterpret_cast<Page*>(buf.data() + i * ps);
    p->id = i;
    p->flags = common::kMetaPageFlag;
    Meta* m = p->GetMeta();
    m->magic = common::kMagic;
    m->version = common::kVersion;
    m->page_size = static_cast<uint32_t>(ps);
    m->freelist = 2;
    m->root = common::InBucket{3, 0};
    // The high water mark, the first page id not yet in use: pages 0 to 3 are taken.
    m->pgid = 4;
    // The two metas get txids 0 and 1, so CurrentMeta has a clear winner in a new file: page 1.
    m->txid = i;
    // Has to come last, since the checksum is computed from the fields set above.
    m->checksum = m->Sum64();
  }
  auto* fl = reinterpret_cast<Page*>(buf.data() + 2 * ps);
  fl->id = 2;
  fl->flags = common::kFreelistPageFlag;
  auto* leaf = reinterpret_cast<Page*>(buf.data() + 3 * ps);
  leaf->id = 3;
  leaf->flags = common::kLeafPageFlag;
  if (auto r = WriteAt(buf.data(), buf.size(), 0); !r) {
    logger_->Errorf("writeAt failed: {}", r.error().Text());
    return r;
  }
  if (auto r = Fdatasync(); !r) {
    logger_->Error(Tag(fmt::format("fdatasync failed: {}", r.error().Text())));
    return r;
  }
  return Ok();
}

// Finds the page size before it is known where the second meta page lies. Page 0 is tried first,
// as its meta is always 16 bytes into the file. If that one is damaged, every offset where a
// second page could start is probed.
Result<int> DB::GetPageSize() {
  std::vector<uint8_t> buf(4096);
  bool readable = false;
  auto r = file_->ReadAt(buf.data(), buf.size(), 0);
  if (r && *r == buf.size()) {
    readable = true;
    auto* m = reinterpret_cast<const Meta*>(buf.data() + 16);
    if (!ValidateMeta(m, 0)) return static_cast<int>(m->page_size);
  }
  auto st = file_->Stat();
  if (st) {
    int64_t fsize = st->size;
    // Probes 1 KiB, 2 KiB, 4 KiB and so on up to 16 MiB, stopping near the end of the file. In a
    // file of 4 KiB pages with a damaged page 0, the third probe, at 4096, finds the second meta.
    for (int i = 0; i <= 14; i++) {
      int64_t off = int64_t{1024} << i;
      if (off >= fsize - 1024) break;
      auto rr = file_->ReadAt(buf.data(), buf.size(), off);
      if (!rr) continue;
      // A short read is accepted only when it ends exactly at the end of the file.
      bool good = *rr == buf.size() || static_cast<int64_t>(*rr) == fsize - off;
      if (!good) continue;
      readable = true;
      if (*rr < 16 + sizeof(Meta)) continue;
      auto* m = reinterpret_cast<const Meta*>(buf.data() + 16);
      if (!ValidateMeta(m, 0)) return static_cast<int>(m->page_size);
    }
  }
  // The file can be read but holds no valid meta. The configured size is returned, and Mmap then
  // makes the final check of both meta pages.
  if (readable) return static_cast<int>(page_size_);
  return Fail(ErrInvalid());
}

// A file shorter than two pages is refused: the second meta page would lie past its end, and
// touching a mapping there raises SIGBUS.
Result<int64_t> DB::FileSize() {
  auto st = file_->Stat();
  if (!st) return Fail(faultset::Wrap(st.error(), "file stat error"));
  if (st->size < static_cast<int64_t>(2 * page_size_)) {
    return Fail(faultset::Errorf("file size too small {}", st->size));
  }
  return st->size;
}

// Up to 1 GiB the size is the next power of two, starting at 32 KiB; above that it is the next
// multiple of 1 GiB. So 100,000 bytes map as 131,072 and 1.5 GiB maps as 2 GiB. Doubling keeps
// remaps rare while a file is small, which matters because each remap has to wait for readers.
Result<int64_t> DB::MmapSize(int64_t size) const {
  for (int i = 15; i <= 30; i++) {
    if (size <= (int64_t{1} << i)) return int64_t{1} << i;
  }
  if (size > kMaxMapSize) return Fail(Error::New("mmap too large"));
  int64_t sz = size;
  if (int64_t rem = sz % kMaxMmapStep; rem > 0) sz += kMaxMmapStep - rem;
  int64_t ps = static_cast<int64_t>(page_size_);
  if (sz % ps != 0) sz = ((sz / ps) + 1) * ps;
  if (sz > kMaxMapSize) sz = kMaxMapSize;
  return sz;
}

// Locks only the part of the mapping that the file backs. The mapping is usually longer than the
// file, and pages past the file's end cannot be brought into memory.
Result<void> DB::MlockRange(int64_t file_size) {
  size_t n = std::min<size_t>(static_cast<size_t>(file_size), datasz_);
  if (data_ == nullptr || n == 0) return Ok();
  if (::mlock(data_, n) != 0) {
    int e = errno;
    logger_->Error(Tag(fmt::format("mlock failed, fileSize: {}, db.datasz: {}, error: {}", file_size,
                                   datasz_, Error::Errno(e).Text())));
    return Fail(faultset::Wrap(Error::Errno(e), "mlock error"));
  }
  return Ok();
}

Result<void> DB::MunlockRange(int64_t file_size) {
  size_t n = std::min<size_t>(static_cast<size_t>(file_size), datasz_);
  if (data_ == nullptr || n == 0) return Ok();
  if (::munlock(data_, n) != 0) {
    int e = errno;
    logger_->Error(Tag(fmt::format("munlock failed, fileSize: {}, db.datasz: {}, error: {}",
                                   file_size, datasz_, Error::Errno(e).Text())));
    return Fail(faultset::Wrap(Error::Errno(e), "munlock error"));
  }
  return Ok();
}

// The pointers are cleared even when munmap fails, so nothing uses the old mapping afterwards. The
// cached current meta is dropped first because it points into that mapping. Having no mapping
// counts as success.
Result<void> DB::MunmapInternal() {
  ForgetCurrentMeta();
  if (data_ == nullptr) {
    meta0_ = meta1_ = nullptr;
    return Ok();
  }
  int rc = ::munmap(data_, datasz_);
  int e = errno;
  size_t old = datasz_;
  data_ = nullptr;
  datasz_ = 0;
  meta0_ = meta1_ = nullptr;
  if (rc != 0) {
    logger_->Error(Tag(fmt::format("munmap failed, db.datasz: {}, error: {}", old, Error::Errno(e).Text())));
    return Fail(faultset::Wrap(Error::Errno(e), "unmap error"));
  }
  return Ok();
}

// Maps the file, or replaces the mapping with a larger one. The exclusive mmaplock_ waits for all
// open read transactions, as they read straight from the old mapping; a long reader therefore
// holds up a writer that needs more room.
Result<void> DB::Mmap(int64_t min_size) {
  mmaplock_.lock();
  std::unique_lock<hullbay::sync::RWLock> unlock(mmaplock_, std::adopt_lock);

  auto s = FileSize();
  if (!s) {
    logger_->Errorf("getting file size failed: {}", s.error().Text());
    return Fail(s.error());
  }
  // The mapping may reach past the end of the file, leaving room to grow without a remap. Bytes
  // there must not be read until the file has been extended over them.
  auto size = MmapSize(std::max(*s, min_size));
  if (!size) {
    logger_->Errorf("getting map size failed: {}", size.error().Text());
    return Fail(size.error());
  }
  if (Mlock) HB_CHECK(MunlockRange(*s));
  // The running writer may still hold references into the old mapping, so this must happen before
  // the unmap. During Open there is no writer and it is skipped.
  if (rwtx_ != nullptr) rwtx_->RootBucket()->Dereference();
  HB_CHECK(MunmapInternal());

  // Mapped read-only; changes go through WriteAt on the file and show up here because the mapping
  // is shared.
  void* addr = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_SHARED | MmapFlags,
                      file_->Fd(), 0);
  if (addr == MAP_FAILED) {
    int e = errno;
    logger_->Error(Tag(fmt::format("mmap failed, size: {}, error: {}", *size, Error::Errno(e).Text())));
    return Fail(Error::Errno(e));
  }
  auto undo = [&](Error e) -> Result<void> {
    if (auto u = MunmapInternal(); !u) {
      return Fail(faultset::Errorf("{}; rollback unmap also failed: {}", e.Text(), u.error().Text()));
    }
    return Fail(e);
  };
  data_ = static_cast<uint8_t*>(addr);
  datasz_ = static_cast<size_t>(*size);
  // Only a hint about the access pattern, so a kernel without madvise is tolerated.
  if (::madvise(addr, datasz_, MADV_RANDOM) != 0 && errno != ENOSYS) {
    return undo(faultset::Errorf("madvise: {}", Error::Errno(errno).Text()));
  }
  if (Mlock) {
    if (auto r = MlockRange(*s); !r) return undo(r.error());
  }
  uint64_t fs = static_cast<uint64_t>(*s);
  if (fs > file_size_.load()) file_size_.store(fs, std::memory_order_release);
  // The meta record follows the 16-byte page header. With 4096-byte pages the two records sit at
  // offsets 16 and 4112.
  meta0_ = reinterpret_cast<const Meta*>(data_ + 16);
  meta1_ = reinterpret_cast<const Meta*>(data_ + page_size_ + 16);
  ForgetCurrentMeta();
  // One damaged meta page is tolerated, since the other still describes a whole state. Only two
  // bad ones make the mapping fail.
  Error e0 = ValidateMeta(meta0_, page_size_);
  Error e1 = ValidateMeta(meta1_, page_size_);
  if (e0 && e1) {
    logger_->Errorf("both meta pages are invalid, meta0: {}, meta1: {}", e0.Text(), e1.Text());
    return undo(e0);
  }
  return Ok();
}

void DB::ForgetCurrentMeta() {
  // One counter for the whole process, so snapshot ids are not shared between handles or reused
  // after a remap.
  static std::atomic<uint64_t> next_snapshot_id{1};
  current_meta_.store(nullptr, std::memory_order_release);
  snapshot_id_.store(next_snapshot_id.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

// Picks the valid meta with the higher txid and caches it until ForgetCurrentMeta. With txids 10
// and 11 and a damaged page 1, the state of txid 10 is used. The file must be mapped when the
// cache is empty, and two invalid pages end the process.
const Meta* DB::CurrentMeta() const {
  if (const Meta* m = current_meta_.load(std::memory_order_acquire)) [[likely]] return m;
  const Meta* a = meta0_;
  const Meta* b = meta1_;
  if (meta1_->txid > meta0_->txid) std::swap(a, b);
  const Meta* m = nullptr;
  if (!ValidateMeta(a, page_size_)) {
    m = a;
  } else if (!ValidateMeta(b, page_size_)) {
    m = b;
  } else {
    common::Fatal("keel.DB.meta(): invalid meta pages");
  }
  current_meta_.store(m, std::memory_order_release);
  return m;
}

// ---- pages, growth, writes -----------------------------------------------

Result<Page*> DB::AllocatePages(Tx* tx, size_t count, uint8_t* buf) {
  // The page is built in the caller's buffer, because the mapping cannot be written. overflow
  // counts the pages after the first: a run of 3 pages stores 2.
  auto* p = reinterpret_cast<Page*>(buf);
  p->overflow = static_cast<uint32_t>(count - 1);

  Pgid id = 0;
  Txid txid = tx->Meta()->txid;
  WithFreelist([&](freelist::Interface& fl) { id = fl.Allocate(txid, count); });
  // Id 0 means the free list had no run of that length; page 0 is a meta page and is never handed
  // out. The run is then taken at the high water mark.
  if (id != 0) {
    p->id = id;
    return p;
  }
  id = tx->Meta()->pgid;
  p->id = id;
  // Byte size needed, with one page to spare. For pgid 4, count 1 and 4096-byte pages this is (4 +
  // 1 + 1) * 4096 = 24576.
  int64_t m = static_cast<int64_t>((id + count + 1) * page_size_);
  if (MaxSize > 0) {
    auto z = MmapSize(m);
    if (!z) return Fail(faultset::Wrap(z.error(), "mmap size calculation error"));
    // Estimates how far the file would grow. A need of 24576 bytes maps as 32 KiB, less than
    // AllocSize, so 32 KiB is compared with MaxSize. A need of 20 MiB maps as 32 MiB, so 20 + 16 =
    // 36 MiB is compared.
    int64_t grow_to = AllocSize < *z ? m + AllocSize : *z;
    if (grow_to > MaxSize) {
      logger_->Error(Tag(fmt::format("maximum db size reached, minSize: {} (allocSize: {}), db.MaxSize: {}",
                                     m, grow_to, MaxSize)));
      return Fail(ErrMaxSizeReached());
    }
  }
  if (m >= static_cast<int64_t>(datasz_)) {
    if (auto r = Mmap(m); !r) return Fail(faultset::Errorf("mmap allocate error: {}", r.error().Text()));
  }
  // Moved only after the size check and the remap have succeeded, so a failed allocation leaves
  // the transaction's high water mark as it was.
  tx->MutableMeta()->pgid += count;
  return p;
}

// Extends the file ahead of the writes so that its size does not change with every commit. With
// NoGrowSync the writes themselves extend it.
Result<void> DB::Grow(int64_t size) {
  auto f = FileSize();
  if (!f) {
    logger_->Errorf("getting file size failed: {}", f.error().Text());
    return Fail(f.error());
  }
  if (size <= *f) return Ok();
  if (NoGrowSync || read_only_) return Ok();
  // A small file is extended to the whole mapping, a larger one to 16 MiB beyond the need. With a
  // 32 KiB mapping the file becomes 32 KiB; with a 64 MiB mapping and a need of 40 MiB it becomes
  // 56 MiB.
  int64_t t = static_cast<int64_t>(datasz_) <= AllocSize ? static_cast<int64_t>(datasz_) : size + AllocSize;
  if (auto r = file_->Truncate(t); !r) {
    logger_->Error(Tag(fmt::format("truncating file failed, size: {}, db.datasz: {}, error: {}", t,
                                   datasz_, r.error().Text())));
    return Fail(faultset::Errorf("file resize error: {}", r.error().Text()));
  }
  // A full sync rather than Fdatasync, so the new length is on disk before commits rely on it.
  if (auto r = file_->Sync(); !r) {
    logger_->Error(Tag(fmt::format("syncing file failed, db.datasz: {}, error: {}", datasz_, r.error().Text())));
    return Fail(faultset::Errorf("file sync error: {}", r.error().Text()));
  }
  if (Mlock) {
    Result<void> r = MunlockRange(*f);
    if (r) r = MlockRange(t);
    if (!r) return Fail(faultset::Errorf("mlock/munlock error: {}", r.error().Text()));
  }
  NoteWritten(static_cast<uint64_t>(t));
  return Ok();
}

// Writes zeros over the stretch of file that starts at end, so that later commits overwrite blocks
// that already exist. Nothing at or past end may be in use, as it would be erased. With end at 5
// MiB in a 16 MiB file, 5 to 6 MiB is zeroed, and calls with an end below 6 MiB then return at
// once.
Result<void> DB::PrepareAhead(uint64_t end) {
  // 256 pages of 4 KiB: a stretch costs one block allocation at the next
  // sync instead of one per commit that takes a page at the end.
  constexpr uint64_t kStretch = uint64_t{1} << 20;
  if (NoSync || NoGrowSync || read_only_ || end < prepared_end_) return Ok();
  uint64_t from = std::max(end, prepared_end_);
  // Only inside the file: growing it stays Grow's business.
  uint64_t to = std::min(from + kStretch, file_size_.load(std::memory_order_acquire));
  if (to <= from) return Ok();
  // Never freed: a writer may still commit while the process exits.
  static const void* zeros = std::calloc(1, kStretch);
  if (zeros == nullptr) return Fail(Error::Errno(ENOMEM));
  // In pieces of kWriteUnit: the commits that take these pages rewrite
  // them one at a time.
  for (uint64_t off = from; off < to;) {
    // The first piece stops at the next multiple of kWriteUnit, so the following pieces start
    // aligned.
    uint64_t n = std::min<uint64_t>(to - off, kWriteUnit - off % kWriteUnit);
    if (auto r = file_->WriteAt(zeros, static_cast<size_t>(n), static_cast<int64_t>(off)); !r) {
      logger_->Errorf("preparing pages failed, offset: {}, size: {}, error: {}", off, n, r.error().Text());
      return r;
    }
    off += n;
  }
  prepared_end_ = to;
  return Ok();
}

// Raises file_size_ to end but never lowers it. A failed exchange reloads cur, so the loop stops
// as soon as another thread has stored a larger value. It needs no lock, which lets a writer and a
// sync round report at the same time.
void DB::NoteWritten(uint64_t end) {
  uint64_t cur = file_size_.load(std::memory_order_relaxed);
  while (end > cur && !file_size_.compare_exchange_weak(cur, end, std::memory_order_release)) {
  }
}

// Works only between Open and CloseInternal; outside that it returns ErrDatabaseNotOpen.
// file_size_ is raised only after the write has succeeded.
Result<void> DB::WriteAt(const void* buf, size_t n, int64_t off) {
  if (!write_at_set_ || !file_) return Fail(ErrDatabaseNotOpen());
  HB_CHECK(file_->WriteAt(buf, n, off));
  NoteWritten(static_cast<uint64_t>(off) + n);
  return Ok();
}

Result<void> DB::WriteAtV(const iovec* pieces, int count, int64_t off) {
  if (!write_at_set_ || !file_) return Fail(ErrDatabaseNotOpen());
  HB_CHECK(file_->WriteAtV(pieces, count, off));
  uint64_t end = static_cast<uint64_t>(off);
  for (int i = 0; i < count; i++) end += pieces[i].iov_len;
  NoteWritten(end);
  return Ok();
}

Result<void> DB::Fdatasync() {
  if (!file_) return Fail(ErrDatabaseNotOpen());
  return file_->Fdatasync();
}


void CheckBucketPages(Tx* tx, keeldb::Bucket* b, std::unordered_map<Pgid, const Page*>& reachable,
                      const std::unordered_map<Pgid, bool>& freed, const KVStringer& kv,
                      const std::function<void(Error)>& report);

// Rebuilds the free list by walking the buckets from the root: whatever the walk does not reach is
// free. It opens its own read transaction, so the caller must not hold metalock_ or mmaplock_
// exclusively. Any problem found ends the process, because a partial walk would report live pages
// as free.
common::Pgids DB::FreePages() {
  auto tx = BeginTx();
  if (!tx) common::Fatal("freepages: failed to open read only tx");
  std::unordered_map<Pgid, const Page*> reachable;
  std::unordered_map<Pgid, bool> freed;
  std::vector<std::string> problems;
  CheckBucketPages(tx->get(), (*tx)->RootBucket(), reachable, freed, HexKVStringer(),
                   [&](Error e) { problems.push_back(e.Text()); });
  if (!problems.empty()) common::Fatalf("freepages: failed to get all reachable pages ({})", problems[0]);
  Pgid hwm = (*tx)->Meta()->pgid;
  if (!(*tx)->Rollback()) common::Fatal("freepages: failed to rollback tx");
  common::Pgids ids;
  // Starts at 2 because the two meta pages are never free, and stops before the high water mark,
  // past which pages were never handed out.
  for (Pgid i = 2; i < hwm; i++) {
    if (!reachable.contains(i)) ids.push_back(i);
  }
  return ids;
}

void DB::LoadFreelist() {
  // Runs once per handle however many callers arrive; ReloadFreelist handles later refreshes.
  std::call_once(freelist_load_, [&] {
    std::unique_ptr<freelist::Interface> fl = FreelistType == kFreelistMapType
                                                  ? freelist::NewHashMapFreelist()
                                                  : freelist::NewArrayFreelist();
    const Meta* m = CurrentMeta();
    if (!m->IsFreelistPersisted()) {
      fl->Init(FreePages());
    } else {
      uint64_t avail = std::min<uint64_t>(datasz_, file_size_.load());
      uint64_t off = m->freelist * page_size_;
      // The 16-byte page header must lie inside the file before p->overflow can be read from it.
      // The full length is checked once it is known.
      Assert(off + 16 <= avail, "freelist page {} lies beyond the mapped file", m->freelist);
      auto* p = reinterpret_cast<const Page*>(data_ + off);
      // A list that does not fit in one page continues in the pages after it: overflow 2 means 3
      // pages.
      uint64_t limit = (uint64_t{p->overflow} + 1) * page_size_;
      Assert(off + limit <= avail, "freelist page {} lies beyond the mapped file", m->freelist);
      // The meta checksum does not cover the free list: a damaged entry naming
      // a meta page, a page past the high water mark or a page twice would
      // later hand one page to two owners and silently corrupt the tree. A
      // read-only handle never allocates: it keeps such a list for Check to
      // report.
      if (!read_only_ && p->IsFreelistPage()) {
        auto listed = p->FreelistPageIds(limit);
        // Sorted in a copy, since the mapping is read-only. Sorting puts equal ids side by side,
        // so comparing neighbours is enough to find a page listed twice.
        common::Pgids ids(listed.begin(), listed.end());
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size(); i++) {
          Assert(ids[i] >= 2 && ids[i] < m->pgid, "freelist page {} lists page {} outside 2..{}",
                 m->freelist, ids[i], m->pgid);
          Assert(i == 0 || ids[i] != ids[i - 1], "freelist page {} lists page {} twice",
                 m->freelist, ids[i]);
        }
      }
      fl->Read(p, limit);
    }
    size_t free_count = fl->FreeCount();
    {
      // The list is filled before freelist_mu_ is taken, as FreePages above begins a read
      // transaction that goes through WithFreelist itself. Here only the finished list is put in
      // place.
      std::lock_guard l(freelist_mu_);
      freelist_ = std::move(fl);
    }
    if (stats_) {
      std::unique_lock l(statlock_);
      stats_->FreePageN = static_cast<int64_t>(free_count);
    }
  });
}

// ---- transactions --------------------------------------------------------

void DB::LogBegin(bool writable, const Error* failed) {
  // failed has three meanings: null means the transaction is about to start, a set error means it
  // could not, and an empty error means it did.
  if (!user_logger_) return;
  if (failed == nullptr) {
    logger_->Debugf("Starting a new transaction [writable: {}]", writable);
  } else if (*failed) {
    logger_->Errorf("Starting a new transaction [writable: {}] failed: {}", writable, failed->Text());
  } else {
    logger_->Debugf("Starting a new transaction [writable: {}] successfully", writable);
  }
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  LogBegin(writable, nullptr);
  auto r = writable ? BeginRWTx() : BeginTx();
  Error e = r ? Error() : r.error();
  LogBegin(writable, &e);
  return r;
}

// Takes the locks and registers the reader; make() builds the Tx where the
// caller wants it.
template <typename Make>
Result<Tx*> DB::BeginRead(Make&& make) {
  // metalock_ is held until the reader is registered. A writer also takes it before releasing
  // pending pages, so no page can be freed between reading the meta and announcing its txid. The
  // shared mmaplock_ is kept until RemoveTx and pins the mapping.
  metalock_.lock();
  mmaplock_.lock_shared();
  if (!opened_) {
    mmaplock_.unlock_shared();
    metalock_.unlock();
    return Fail(ErrDatabaseNotOpen());
  }
  if (data_ == nullptr) {
    mmaplock_.unlock_shared();
    metalock_.unlock();
    return Fail(ErrInvalidMapping());
  }
  // make() must return a Tx that the caller owns; here it is only registered. Both checks above
  // come first, so on failure make() is never called and no lock stays held.
  Tx* tx = make();
  Txid id = tx->Meta()->txid;
  WithFreelist([&](freelist::Interface& fl) { fl.AddReadonlyTXID(id); });
  metalock_.unlock();
  if (stats_) {
    std::unique_lock l(statlock_);
    stats_->TxN++;
    stats_->OpenTxN++;
  }
  return tx;
}

Result<std::unique_ptr<Tx>> DB::BeginTx() {
  std::unique_ptr<Tx> tx;
  HB_CHECK(BeginRead([&] {
    tx.reset(new Tx(this, false));
    return tx.get();
  }));
  return tx;
}

// On success rwlock_ stays held until EndWriteTx, which makes this the only writer. On failure
// both locks are released here.
Result<std::unique_ptr<Tx>> DB::BeginRWTx() {
  if (read_only_) return Fail(ErrDatabaseReadOnly());
  int64_t asked = MonoNanos();
  rwlock_.Lock();
  // Kept for EndWriteTx, which derives the time the lock was held from it.
  write_locked_at_ = MonoNanos();
  Counters::AddNanos(counters_->lock_wait_ns, counters_->m_lock_wait_s, write_locked_at_ - asked);
  Txid durable;
  bool reset;
  {
    std::lock_guard l(sync_mu_);
    reset = needs_reset_ && opened_;
    durable = durable_txid_;
  }
  // A sync round failed since the last writer: start from the disk's state.
  if (reset) ResetWriterState();
  metalock_.lock();
  if (!opened_) {
    rwlock_.Unlock();
    metalock_.unlock();
    return Fail(ErrDatabaseNotOpen());
  }
  if (data_ == nullptr) {
    rwlock_.Unlock();
    metalock_.unlock();
    return Fail(ErrInvalidMapping());
  }
  {
    std::lock_guard l(sync_mu_);
    writer_epoch_ = epoch_;
    durable = durable_txid_;
  }
  std::unique_ptr<Tx> tx(new Tx(this, true));
  rwtx_ = tx.get();
  // Pages freed by commits not yet on disk stay pending: the state on
  // disk (and the one being synced) may still refer to them.
  WithFreelist([&](freelist::Interface& fl) { fl.ReleasePendingPages(durable); });
  metalock_.unlock();
  return tx;
}

void DB::RemoveTx(Tx* tx) {
  // Released before metalock_ is taken. Close holds metalock_ while it waits for mmaplock_, so a
  // reader that kept its share here would deadlock with it.
  mmaplock_.unlock_shared();
  {
    std::lock_guard l(metalock_);
    Txid id = tx->Meta()->txid;
    WithFreelist([&](freelist::Interface& fl) { fl.RemoveReadonlyTXID(id); });
  }
  if (stats_) {
    std::unique_lock l(statlock_);
    stats_->OpenTxN--;
    stats_->TxStats.add(tx->Stats());
  }
}

// Everything needed from the transaction and the free list is copied before rwlock_ is released,
// because the next writer may change the list at once. For the same reason rwtx_ is cleared and
// write_locked_at_ is read while the lock is still held.
void DB::EndWriteTx(Tx* tx) {
  size_t free_count = 0, pending = 0, est = 0;
  WithFreelist([&](freelist::Interface& fl) {
    free_count = fl.FreeCount();
    pending = fl.PendingCount();
    est = fl.EstimatedWritePageSize();
  });
  TxStats ts = tx->Stats();
  rwtx_ = nullptr;
  Counters::AddNanos(counters_->lock_held_ns, counters_->m_lock_held_s, MonoNanos() - write_locked_at_);
  rwlock_.Unlock();
  if (stats_) {
    std::unique_lock l(statlock_);
    stats_->FreePageN = static_cast<int64_t>(free_count);
    stats_->PendingPageN = static_cast<int64_t>(pending);
    stats_->FreeAlloc = static_cast<int64_t>((free_count + pending) * page_size_);
    stats_->FreelistInuse = static_cast<int64_t>(est);
    stats_->TxStats.add(ts);
  }
}

// Runs fn in a managed transaction: it may not commit or roll back itself.
// A writable one commits when fn succeeds; everything else rolls back.
Result<void> DB::RunManaged(bool writable, const TxFunc& fn) {
  // Reads take the path without a heap allocation; the rest of this method handles writes.
  if (!writable) return ViewInPlace(fn);
  auto t = HB_TRY(Begin(writable));
  t->SetManaged(true);
  Result<void> r;
  try {
    r = fn(*t);
  } catch (...) {
    // The managed mark must be off before the transaction can be ended, here and on the normal
    // path. Rolling back before the rethrow releases the write lock.
    t->SetManaged(false);
    (void)t->Rollback();
    throw;
  }
  t->SetManaged(false);
  if (!r) {
    (void)t->Rollback();
    return r;
  }
  return writable ? t->Commit() : t->Rollback();
}

// RunManaged for a read transaction that lives on this stack: nothing but
// fn can reach it, and it ends here.
Result<void> DB::ViewInPlace(const TxFunc& fn) {
  LogBegin(false, nullptr);
  std::optional<Tx> slot;
  // The Tx is built inside slot while BeginRead holds the locks. If BeginRead fails, slot stays
  // empty and there is nothing to roll back.
  auto begun = BeginRead([&] { return &slot.emplace(this, false); });
  Error e = begun ? Error() : begun.error();
  LogBegin(false, &e);
  if (!begun) return Fail(begun.error());
  Tx& t = *slot;
  t.SetManaged(true);
  Result<void> r;
  try {
    r = fn(t);
  } catch (...) {
    t.SetManaged(false);
    (void)t.Rollback();
    throw;
  }
  t.SetManaged(false);
  if (!r) {
    (void)t.Rollback();
    return r;
  }
  return t.Rollback();
}

Result<void> DB::Update(const TxFunc& fn) { return RunManaged(true, fn); }

Result<void> DB::View(const TxFunc& fn) { return RunManaged(false, fn); }

// ---- batches -------------------------------------------------------------

struct BatchState {
  // One caller's function and the promise its thread waits on. Each call that joins a batch gets
  // exactly one reply.
  struct Call {
    TxFunc fn;
    std::promise<Error> reply;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Set when the batch is full, which wakes the leader early, or by the leader when
  // its wait is over.
  bool triggered = false;
  std::vector<std::shared_ptr<Call>> calls;
};

namespace {
// Turns an exception into an Error, because the function runs on the leader's thread: an escaping
// exception would leave the other callers without a reply.
Error SafelyCall(const TxFunc& fn, Tx& tx) {
  try {
    auto r = fn(tx);
    return r ? Error() : r.error();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("panic: unknown exception");
  }
}
}  // namespace

// Joins concurrent calls into one write transaction, so they share a commit. The first caller of a
// batch becomes its leader, waits up to MaxBatchDelay for company and runs everything; the others
// block on their reply. fn may run more than once, so effects outside the transaction must
// tolerate repeats.
Result<void> DB::Batch(TxFunc fn) {
  auto call = std::make_shared<BatchState::Call>();
  call->fn = fn;
  std::future<Error> reply = call->reply.get_future();
  std::shared_ptr<BatchState> b;
  bool leader = false;
  {
    std::lock_guard l(batch_mu_);
    // A full batch may still be waiting for its leader to pick it up, so the next caller starts a
    // new one and leads it. With a MaxBatchSize of 1 or less every call gets its own batch and
    // does not wait.
    if (!batch_ || static_cast<int>(batch_->calls.size()) >= MaxBatchSize) {
      batch_ = std::make_shared<BatchState>();
      leader = true;
    }
    b = batch_;
    b->calls.push_back(call);
    if (static_cast<int>(b->calls.size()) >= MaxBatchSize) {
      std::lock_guard bl(b->mu);
      b->triggered = true;
      b->cv.notify_all();
    }
  }
  if (leader) {
    {
      std::unique_lock bl(b->mu);
      if (MaxBatchDelay.count() > 0) {
        b->cv.wait_for(bl, MaxBatchDelay, [&] { return b->triggered; });
      }
      b->triggered = true;
    }
    RunBatch(b);
  }
  Error e = reply.get();
  // This call failed inside the batch, so it runs again alone and its caller gets its own result.
  // An exception that SafelyCall had turned into an Error reaches the caller as an exception this
  // time.
  if (faultset::Is(e, ErrBatchRetry())) return Update(fn);
  if (e) return Fail(e);
  return Ok();
}

// Runs all calls in one transaction. When one fails, the whole transaction rolls back, that call
// is taken out and the rest start over, so one bad call cannot fail its neighbours.
void DB::RunBatch(const std::shared_ptr<BatchState>& b) {
  std::vector<std::shared_ptr<BatchState::Call>> calls;
  {
    std::lock_guard l(batch_mu_);
    // Detached under batch_mu_, so no caller can join after the list is copied. If a newer batch
    // has already taken its place, that one is left alone.
    if (batch_ == b) batch_.reset();
    calls = b->calls;
  }
  while (!calls.empty()) {
    int failed = -1;
    auto r = Update([&](Tx& tx) -> Result<void> {
      for (size_t i = 0; i < calls.size(); i++) {
        if (Error e = SafelyCall(calls[i]->fn, tx)) {
          failed = static_cast<int>(i);
          return Fail(e);
        }
      }
      return Ok();
    });
    if (failed >= 0) {
      auto c = calls[static_cast<size_t>(failed)];
      // The last call fills the gap: if B fails in A, B, C, D, the next try runs A, D, C. Order
      // within a batch is therefore not kept.
      calls[static_cast<size_t>(failed)] = calls.back();
      calls.pop_back();
      c->reply.set_value(ErrBatchRetry());
      continue;
    }
    // No function failed, so r is the result of the begin or commit and holds for every remaining
    // call.
    Error e = r ? Error() : r.error();
    for (auto& c : calls) c->reply.set_value(e);
    break;
  }
}

// ---- group commit --------------------------------------------------------

struct DB::CommitTicket {
  // The state this commit makes current, copied because the ticket is read after the transaction
  // has given up the write lock.
  Meta meta;
  bool done = false;  // guarded by sync_mu_
  Error err;          // guarded by sync_mu_
};

// Puts a commit in line for the next sync round. Call it while still holding the write lock:
// writer_epoch_ belongs to the running writer, and queue order must follow commit order. A changed
// epoch means that a round failed while this transaction ran, so the commits it builds on are gone
// and it is refused.
Result<std::shared_ptr<DB::CommitTicket>> DB::EnqueueCommit(const Meta& meta) {
  std::lock_guard l(sync_mu_);
  if (writer_epoch_ != epoch_) {
    return Fail(faultset::Wrap(sync_failure_, "an earlier commit this transaction builds on failed"));
  }
  auto t = std::make_shared<CommitTicket>();
  t->meta = meta;
  sync_queue_.push_back(t);
  // The newest queued state, which runs ahead of CurrentMeta() until a round has written it.
  writer_meta_ = meta;
  Counters::Add(counters_->commits, counters_->m_commits, 1);
  return t;
}

// Returns once the ticket's round has ended. There is no sync thread: a waiting committer that
// finds no round under way runs one for everybody queued, while the others sleep on sync_cv_.
// Commits arriving during a round gather for the next, so the number of syncs falls as load rises.
Result<void> DB::AwaitDurable(const std::shared_ptr<CommitTicket>& ticket) {
  int64_t t0 = MonoNanos();
  std::unique_lock l(sync_mu_);
  while (!ticket->done) {
    if (syncing_) {
      sync_cv_.wait(l);
      continue;
    }
    // No round under way: this committer syncs everything queued so far.
    syncing_ = true;
    // Never empty: a ticket that is not done while no round runs is still in the queue, so
    // group.back() is valid.
    std::vector<std::shared_ptr<CommitTicket>> group(sync_queue_.begin(), sync_queue_.end());
    sync_queue_.clear();
    l.unlock();
    // The last meta is enough, as each commit builds on the ones before it. With txids 7, 8 and 9
    // queued, only the meta of 9 is written and durable_txid_ becomes 9.
    Error e = SyncGroup(group.back()->meta);
    Counters::Add(counters_->groups, counters_->m_groups, 1);
    l.lock();
    if (!e) {
      durable_txid_ = group.back()->meta.txid;
      for (auto& t : group) t->done = true;
    } else {
      // Every commit of the round failed, and so did every commit queued
      // behind it (each builds on the ones before); writers under way fail
      // when they queue, and the next one starts from the disk's state.
      epoch_++;
      needs_reset_ = true;
      sync_failure_ = e;
      for (auto& t : group) {
        t->done = true;
        t->err = e;
      }
      for (auto& t : sync_queue_) {
        t->done = true;
        t->err = faultset::Wrap(e, "an earlier commit this transaction builds on failed");
      }
      sync_queue_.clear();
      // ResetWriterState takes sync_mu_ itself. syncing_ stays true meanwhile, so no other round
      // starts. The write lock is only tried, because Close holds it while waiting for syncing_ to
      // clear, and blocking here would deadlock.
      l.unlock();
      // No writer under way: put the free list back now, so that the file
      // checks clean before the next one begins.
      if (rwlock_.TryLock()) {
        ResetWriterState();
        rwlock_.Unlock();
      }
      l.lock();
    }
    syncing_ = false;
    sync_cv_.notify_all();
  }
  Error e = ticket->err;
  l.unlock();
  Counters::AddNanos(counters_->durable_wait_ns, counters_->m_durable_wait_s, MonoNanos() - t0);
  if (e) return Fail(e);
  return Ok();
}

// Makes a round durable in two steps: data pages, then the meta page that refers to them, each
// followed by its own sync. Only the committer that set syncing_ may call it, which is why
// meta_slot_ needs no lock. NoSync leaves out both syncs but not the meta write.
Error DB::SyncGroup(const Meta& last) {
  auto sync = [&]() -> Result<void> {
    int64_t t0 = MonoNanos();
    auto r = Fdatasync();
    Counters::Add(counters_->syncs, counters_->m_syncs, 1);
    Counters::AddNanos(counters_->sync_ns, counters_->m_sync_s, MonoNanos() - t0);
    return r;
  };
  // The data pages of every commit of the round first: a meta page must
  // never reach the disk before the pages it refers to.
  if (!NoSync) {
    if (auto r = sync(); !r) {
      logger_->Error(detail::PlatformTagged("fdatasync failed: " + r.error().Text()));
      return r.error();
    }
  }
  // Into the slot that does not hold the newest meta page: the state on
  // disk stays whole while this page is written. (A round may skip txids,
  // so the slot is not the txid's parity.)
  const int slot = 1 - meta_slot_;
  std::vector<uint8_t> buf(page_size_, 0);
  Meta m = last;
  m.Write(buf.data());
  // Set after Write so that the page id names the slot really used.
  reinterpret_cast<Page*>(buf.data())->id = static_cast<Pgid>(slot);
  const int64_t off = static_cast<int64_t>(slot) * static_cast<int64_t>(page_size_);
  // The slot's previous contents, put back if the new meta page cannot be
  // made durable: a commit that reports failure must not become current.
  // Read from the file, not the mapping: the next writer may remap it.
  std::vector<uint8_t> previous(page_size_, 0);
  if (auto rd = file_->ReadAt(previous.data(), page_size_, off); !rd || *rd != page_size_) {
    Error e = rd ? faultset::Errorf("short read of meta page {}", slot) : rd.error();
    logger_->Errorf("reading meta page failed, pgid: {}, error: {}", slot, e.Text());
    return e;
  }
  {
    std::lock_guard l(metalock_);
    // The cached meta is dropped under metalock_, which BeginRead holds while it builds a Tx, so
    // no reader starts from a half-written page. The next CurrentMeta call looks at both pages
    // again.
    ForgetCurrentMeta();
    if (auto r = WriteAt(buf.data(), page_size_, off); !r) {
      logger_->Errorf("writeAt failed, pgid: {}, pageSize: {}, error: {}", slot, page_size_, r.error().Text());
      return r.error();
    }
  }
  if (!NoSync) {
    if (auto r = sync(); !r) {
      logger_->Error(detail::PlatformTagged("fdatasync failed: " + r.error().Text()));
      // The put-back page must reach the disk too: left in the page cache
      // only, a crash could still bring up the commit reported failed.
      Result<void> restored;
      {
        std::lock_guard l(metalock_);
        ForgetCurrentMeta();
        restored = WriteAt(previous.data(), page_size_, off);
      }
      if (restored) restored = Fdatasync();
      if (!restored) {
        logger_->Errorf("restoring the previous meta page failed, pgid: {}, error: {}", slot,
                        restored.error().Text());
      }
      return r.error();
    }
  }
  // Switched only on success. After a failed round the next one writes to the same slot and leaves
  // the last durable meta page untouched.
  meta_slot_ = slot;
  return Error();
}

// Returns the writer's side to the last durable commit: the queued meta is forgotten, the free
// list undoes what came after durable and is then reloaded from the current meta page. The caller
// must hold rwlock_, since a running writer uses the same state.
void DB::ResetWriterState() {
  Txid durable;
  {
    std::lock_guard l(sync_mu_);
    if (!needs_reset_) return;
    // Tested and cleared under one lock, so the reset happens once even though both the failed
    // round and the next writer try it.
    needs_reset_ = false;
    durable = durable_txid_;
  }
  writer_meta_.reset();
  if (data_ == nullptr) return;
  WithFreelist([&](freelist::Interface& fl) { fl.RollbackAfter(durable); });
  ReloadFreelist();
}

// Cleans up after a write transaction that could not finish. Reloading before the queue is empty
// would read a meta page older than the commits still waiting, and pages they had taken would look
// free again.
void DB::RestoreFreelistAfterFailure(Txid txid) {
  {
    // The rounds under way decide what the base state is.
    std::unique_lock l(sync_mu_);
    sync_cv_.wait(l, [&] { return !syncing_ && sync_queue_.empty(); });
  }
  WithFreelist([&](freelist::Interface& fl) { fl.Rollback(txid); });
  bool reset;
  {
    std::lock_guard l(sync_mu_);
    reset = needs_reset_;
  }
  if (reset) {
    ResetWriterState();
    return;
  }
  if (data_ == nullptr) return;
  // Everything queued is on disk now: the base is the current state.
  ReloadFreelist();
}

// Reloads the free pages from the current meta page: from the persisted
// freelist page when there is one, otherwise by walking the file.
void DB::ReloadFreelist() {
  const Meta* cur = CurrentMeta();
  // FreePages begins a read transaction, so it is called before WithFreelist rather than inside
  // it.
  if (!cur->IsFreelistPersisted()) {
    common::Pgids ids = FreePages();
    WithFreelist([&](freelist::Interface& fl) { fl.NoSyncReload(ids); });
  } else {
    uint64_t off = cur->freelist * page_size_;
    auto* p = reinterpret_cast<const Page*>(data_ + off);
    size_t limit = (size_t{p->overflow} + 1) * page_size_;
    WithFreelist([&](freelist::Interface& fl) { fl.Reload(p, limit); });
  }
}

// The totals are loaded one after another while commits go on, so they may differ by a commit or a
// round. Commits divided by Groups gives the average batch: 30 commits in 10 rounds is 3 per sync
// round.
keeldb::CommitStats DB::CommitStats() const {
  keeldb::CommitStats s;
  if (!counters_) return s;
  s.Commits = counters_->commits.load();
  s.Groups = counters_->groups.load();
  s.Syncs = counters_->syncs.load();
  s.SyncNanos = counters_->sync_ns.load();
  s.LockWaitNanos = counters_->lock_wait_ns.load();
  s.LockHeldNanos = counters_->lock_held_ns.load();
  s.DurableWaitNanos = counters_->durable_wait_ns.load();
  return s;
}

// ---- the rest ------------------------------------------------------------

Result<void> DB::Sync() {
  // Shared, so several Sync calls can run side by side, while CloseInternal takes file_mu_
  // exclusively and cannot close the file under them.
  std::shared_lock file_lock(file_mu_);
  if (user_logger_) logger_->Debugf("Syncing keeldb db ({})", path_);
  auto r = Fdatasync();
  if (user_logger_) {
    if (!r) {
      logger_->Error(Tag(fmt::format("syncing keeldb db ({}) failed: {}", path_, r.error().Text())));
    } else {
      logger_->Debugf("Syncing keeldb db ({}) successfully", path_);
    }
  }
  return r;
}

// Returns a copy made under the lock, or all zeros when the handle was opened with NoStatistics.
keeldb::Stats DB::Stats() const {
  if (!stats_) return {};
  std::shared_lock l(statlock_);
  return *stats_;
}

// Hands out the raw address of the mapping. It holds only until the next remap or Close, so keep a
// read transaction open while using it.
keeldb::Info DB::Info() const {
  Assert(data_ != nullptr, "database file isn't correctly mapped");
  return keeldb::Info{data_, static_cast<int>(page_size_)};
}

std::string DB::String() const { return "DB<" + gofmt::Quote(path_) + ">"; }
std::string DB::GoString() const { return "keel.DB{path:" + gofmt::Quote(path_) + "}"; }

}  // namespace hullbay::keeldb
