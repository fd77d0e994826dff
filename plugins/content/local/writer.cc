// The write side of the local store: granting writers, creating or resuming
// ingest directories, and committing data files as blobs.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "internal/cleanup/cleanup.h"
#include "internal/fsverity/fsverity.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/pool.h"
#include "pkg/sync/wait_group.h"
#include "pkg/sys/fs.h"
#include "plugins/content/local/files.h"
#include "plugins/content/local/store.h"

namespace hullbay::local {

using faultset::Wrap;
using faultset::Wrapf;

// One open ingest. Driven by one thread at a time; holds its ref's lock
// from the grant until Close or Commit (or destruction, which closes).
class LocalWriter final : public content::Writer, public content::Syncer {
 public:
  LocalWriter(Store* s, std::string path, std::string ref, digest::Digester digester)
      : s_(s), path_(std::move(path)), ref_(std::move(ref)), digester_(std::move(digester)) {}
  ~LocalWriter() override { (void)Close(); }

  // Creates or resumes the ingest; on failure the caller unlocks the ref.
  Result<void> Setup(const Context& ctx, int64_t total);

  ioutil::IoResult Write(std::span<const char> buf) override;
  Result<void> Close() override;
  Result<void> Commit(const Context& ctx, int64_t size, const digest::Digest& expected,
                      const std::vector<content::Opt>& opts) override;
  digest::Digest Digest() override {
    // While the caller waits for the hash, the disk can take what was
    // written: the sync at commit then finds it there.
    if (fp_ && !Hashed()) StartWriteback(true);
    (void)AwaitHashed();
    return digester_.Digest();
  }
  Result<content::Status> Status() override;
  Result<void> Truncate(int64_t size) override;
  Result<void> Sync() override;

 private:
  // The stored status with Offset set to what was hashed from "data".
  Result<content::Status> ResumeStatus(int64_t total);
  std::string DataPath() const { return path_ + "/data"; }

  // Writes of at least this size are hashed behind the writes.
  static constexpr size_t kOverlapMin = 1 << 20;
  // Written data goes to the disk in steps of this size.
  static constexpr int64_t kWritebackStep = 8 << 20;

  // Starts writeback of what was written since the last request once a
  // step's worth is pending, or of whatever is pending when `now`.
  void StartWriteback(bool now = false);
  // Waits for the writeback request on its way, if any; before the file
  // is synced, truncated or closed.
  void AwaitWriteback() { writeback_.Wait(); }

  // Hashing runs behind the writes: a pool task reads back from the file
  // (from the page cache) what was written and feeds the digester, while
  // the writes go on. Writes never wait for SHA-256, and the two proceed
  // side by side on a busy machine. The task runs while it is behind.
  void HashBehind(int64_t upto);
  void HashLoop(int fd);
  // Waits until everything written is hashed; a read-back failure.
  Error AwaitHashed();
  bool Hashed() {
    std::lock_guard l(hash_mu_);
    return !hashing_ && hashed_ >= hash_target_;
  }

  Store* const s_;
  std::optional<ioutil::File> fp_;  // absent once closed or committed
  const std::string path_;          // the ingest directory
  const std::string ref_;
  int64_t offset_ = 0;
  int64_t written_back_ = 0;  // data below this offset is on its way to the disk
  // Something changed the data file since it was last synced: Sync and
  // Commit sync it only then (the store's writer is synced before its
  // commit, and the commit's own sync would find nothing to flush).
  bool dirty_ = true;
  sync::WaitGroup writeback_;  // one while a writeback request runs on the pool
  int64_t total_ = 0;
  std::mutex hash_mu_;
  std::condition_variable hash_cv_;  // the task stopped
  int64_t hash_target_ = 0;          // guarded by hash_mu_; the file's bytes below it are to be hashed
  int64_t hashed_ = 0;               // guarded by hash_mu_
  bool hashing_ = false;             // guarded by hash_mu_; the task runs and owns digester_
  Error hash_err_;                   // guarded by hash_mu_; reading back failed
  digest::Digester digester_;
  Timestamp started_at_;
  Timestamp updated_at_;
};

namespace {

// Feeds the whole file into the digester through a pooled buffer; the
// count hashed, with the read error that stopped it if any.
ioutil::CopyResult HashFile(ioutil::File& f, digest::Digester& dg) {
  ioutil::BufferPool::Buffer buf = files::HashPool().Get();
  std::span<char> b = buf.span();
  ioutil::CopyResult res;
  for (;;) {
    ioutil::IoResult rr = f.Read(b);
    if (rr.n > 0) {
      dg.Write(std::string_view(b.data(), rr.n));
      res.n += static_cast<int64_t>(rr.n);
    }
    if (rr.err) {
      if (!faultset::Is(rr.err, ioutil::ErrEOF())) res.err = rr.err;
      return res;
    }
  }
}

Error ClosedWriter() { return Wrap(faultset::ErrFailedPrecondition(), "cannot write to closed writer"); }

}  // namespace

Result<std::unique_ptr<content::Writer>> Store::Writer(const Context& ctx,
                                                       const std::vector<content::WriterOpt>& opts) {
  content::WriterOpts wopts;
  for (const auto& opt : opts) HB_CHECK(opt(wopts));
  if (wopts.Ref.empty()) return Fail(Wrap(faultset::ErrInvalidArgument(), "ref must not be empty"));
  HB_CHECK(TryLock(wopts.Ref));
  auto w = NewWriter(ctx, wopts.Ref, wopts.Desc.Size, wopts.Desc.Digest);
  if (!w) Unlock(wopts.Ref);
  return w;
}

Result<std::unique_ptr<content::Writer>> Store::NewWriter(const Context& ctx, const std::string& ref, int64_t total,
                                                          const digest::Digest& expected) {
  if (!expected.empty()) {
    auto p = BlobPath(expected);
    if (!p) return Fail(Wrap(p.error(), "calculating expected blob path for writer"));
    struct stat st {};
    if (::stat(p->c_str(), &st) == 0) return Fail(Wrapf(faultset::ErrAlreadyExists(), "content {}", expected));
  }
  digest::Algorithm alg = digest::Canonical();
  if (!expected.empty() && expected.Algorithm().Available()) alg = expected.Algorithm();

  HB_CHECK(EnsureIngestRoot());
  auto w = std::make_unique<LocalWriter>(this, IngestRoot(ref), ref, alg.Digester());
  if (auto r = w->Setup(ctx, total); !r) return Fail(r.error());
  return std::unique_ptr<content::Writer>(std::move(w));
}

Result<void> LocalWriter::Setup(const Context& ctx, int64_t total) {
  // The directory is made (or resumed) whole before an Abort of the ref can
  // remove it, and not while one is removing it.
  HB_CHECK(s_->LockIngestDir(ctx, path_));
  cleanup::Deferred unlock([&] { s_->UnlockIngestDir(path_); });
  bool resumed = false;
  if (::mkdir(path_.c_str(), 0755) < 0) {
    if (errno != EEXIST) return Fail(Error::PathError("mkdir", path_, errno));
    auto st = ResumeStatus(total);
    if (st) {
      resumed = true;
      offset_ = st->Offset;
      total_ = st->Total;
      started_at_ = st->StartedAt;
      updated_at_ = st->UpdatedAt;
    } else {
      log::G(ctx).Infof("failed to resume the status from path {}: {}. will recreate them", path_, st.error());
      digester_.Reset();
    }
  }
  if (!resumed) {
    offset_ = 0;
    total_ = total > 0 ? total : 0;
    started_at_ = Timestamp::Now();
    updated_at_ = started_at_;
    HB_CHECK(files::WriteFile(path_ + "/ref", ref_, 0666));
    HB_CHECK(files::WriteTimestampFile(path_ + "/startedat", started_at_));
    HB_CHECK(files::WriteTimestampFile(path_ + "/updatedat", updated_at_));
    if (total > 0) {
      HB_CHECK(files::WriteFile(path_ + "/total", std::to_string(total), 0666));
    } else if (::unlink((path_ + "/total").c_str()) < 0 && errno != ENOENT) {
      // A recreated ingest must not keep the total of the one it replaces.
      return Fail(Error::PathError("remove", path_ + "/total", errno));
    }
  }

  // Read and write: the hashing reads back what was written.
  int flags = O_RDWR | O_CREAT | (resumed ? 0 : O_TRUNC);
  auto fp = ioutil::File::Open(DataPath(), flags, 0666);
  if (!fp) return Fail(Wrap(fp.error(), "failed to open data file"));
  ioutil::SeekResult sr = fp->Seek(offset_, ioutil::Whence::kStart);
  if (sr.err) {
    (void)fp->Close();
    return Fail(Wrap(sr.err, "could not seek to current write offset"));
  }
  fp_ = std::move(*fp);
  written_back_ = offset_;
  hashed_ = hash_target_ = offset_;
  return Ok();
}

Result<content::Status> LocalWriter::ResumeStatus(int64_t total) {
  auto st = s_->IngestStatus(path_);
  if (!st) return Fail(Wrap(st.error(), "failed reading status of resume write"));
  if (st->Ref != ref_) return Fail(Error::New(fmt::format("ref key does not match: {} != {}", ref_, st->Ref)));
  if (total > 0 && st->Total > 0 && st->Total != total) {
    return Fail(Error::New(fmt::format("provided total differs from status: {} != {}", total, st->Total)));
  }
  auto fp = HB_TRY(ioutil::File::Open(DataPath(), O_RDONLY));
  ioutil::CopyResult hashed = HashFile(fp, digester_);
  (void)fp.Close();
  st->Offset = hashed.n;
  if (hashed.err) return Fail(hashed.err);
  return st;
}

ioutil::IoResult LocalWriter::Write(std::span<const char> buf) {
  if (!fp_) return {0, ClosedWriter()};
  {
    std::lock_guard l(hash_mu_);
    if (hash_err_) return {0, Wrap(hash_err_, "failed to hash ingest data")};
  }
  ioutil::IoResult wr = fp_->Write(buf);
  if (wr.n > 0) {
    dirty_ = true;
    offset_ += static_cast<int64_t>(wr.n);
    // A short write leaves the file holding what was written, and that is
    // what gets hashed: the digest matches the file whatever happened.
    if (buf.size() >= kOverlapMin) {
      HashBehind(offset_);
    } else {
      std::unique_lock l(hash_mu_);
      if (!hashing_ && hashed_ == offset_ - static_cast<int64_t>(wr.n)) {
        // Small, with nothing behind: hashed here, as it comes.
        l.unlock();
        digester_.Write(std::string_view(buf.data(), wr.n));
        l.lock();
        hashed_ = hash_target_ = offset_;
      } else {
        l.unlock();
        HashBehind(offset_);
      }
    }
    StartWriteback();
  }
  updated_at_ = Timestamp::Now();
  return wr;
}

void LocalWriter::HashBehind(int64_t upto) {
  {
    std::lock_guard l(hash_mu_);
    hash_target_ = upto;
    if (hashing_ || hashed_ >= hash_target_) return;
    hashing_ = true;
  }
  // With no thread to be had, this thread hashes now.
  sync::Pool::Shared().SubmitOrRun([this, fd = fp_->Fd()] { HashLoop(fd); });
}

void LocalWriter::HashLoop(int fd) {
  // The file stays open while the task runs: whatever closes it waits.
  ioutil::BufferPool::Buffer buf = files::HashPool().Get();
  std::span<char> b = buf.span();
  for (;;) {
    int64_t from = 0;
    size_t n = 0;
    {
      std::lock_guard l(hash_mu_);
      if (hashed_ >= hash_target_) {
        hashing_ = false;
        hash_cv_.notify_all();
        return;
      }
      from = hashed_;
      n = static_cast<size_t>(std::min<int64_t>(hash_target_ - hashed_, static_cast<int64_t>(b.size())));
    }
    ssize_t got;
    do {
      got = ::pread(fd, b.data(), n, from);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      std::lock_guard l(hash_mu_);
      hash_err_ = got < 0 ? Error::PathError("read", DataPath(), errno) : Wrap(ioutil::ErrUnexpectedEOF(), DataPath());
      hashing_ = false;
      hash_cv_.notify_all();
      return;
    }
    digester_.Write(std::string_view(b.data(), static_cast<size_t>(got)));
    std::lock_guard l(hash_mu_);
    hashed_ += got;
  }
}

Error LocalWriter::AwaitHashed() {
  std::unique_lock l(hash_mu_);
  hash_cv_.wait(l, [&] { return !hashing_; });
  return hash_err_;
}

void LocalWriter::StartWriteback(bool now) {
  // Hands what was written to the disk as it comes, so that the sync at
  // commit finds little left to do instead of the whole blob. Best effort:
  // an I/O error surfaces at that sync all the same. The request runs on a
  // pool thread, one at a time: starting writeback waits while the disk's
  // queue is full, and that must hold up neither the writes nor what feeds
  // them. Data written meanwhile goes with the next request.
  int64_t pending = offset_ - written_back_;
  if (pending <= 0 || (!now && pending < kWritebackStep) || writeback_.Count() > 0) return;
  int fd = fp_->Fd();
  int64_t from = written_back_, n = offset_ - written_back_;
  written_back_ = offset_;
  writeback_.Add(1);
  sync::Pool::Shared().SubmitOrRun([fd, from, n, done = writeback_]() mutable {
    (void)::sync_file_range(fd, from, n, SYNC_FILE_RANGE_WRITE);
    done.Done();
  });
}

Result<content::Status> LocalWriter::Status() {
  content::Status st;
  st.Ref = ref_;
  st.Offset = offset_;
  st.Total = total_;
  st.StartedAt = started_at_;
  st.UpdatedAt = updated_at_;
  return st;
}

Result<void> LocalWriter::Truncate(int64_t size) {
  if (size != 0) return Fail(Error::New("Truncate: unsupported size"));
  if (!fp_) return Fail(ClosedWriter());
  AwaitWriteback();
  (void)AwaitHashed();
  offset_ = 0;
  written_back_ = 0;
  dirty_ = true;
  digester_.Reset();
  {
    std::lock_guard l(hash_mu_);
    hashed_ = hash_target_ = 0;
    hash_err_ = Error();
  }
  ioutil::SeekResult sr = fp_->Seek(0, ioutil::Whence::kStart);
  if (sr.err) return Fail(sr.err);
  if (::ftruncate(fp_->Fd(), 0) < 0) return Fail(Error::PathError("truncate", DataPath(), errno));
  return Ok();
}

Result<void> LocalWriter::Sync() {
  if (!fp_) return Ok();
  AwaitWriteback();
  if (!dirty_) return Ok();
  HB_CHECK(fp_->Sync());
  dirty_ = false;
  return Ok();
}

Result<void> LocalWriter::Close() {
  if (!fp_) return Ok();
  AwaitWriteback();
  (void)AwaitHashed();
  (void)Sync();
  Result<void> res = fp_->Close();
  fp_.reset();
  {
    // Taken in turn with an Abort: after one, the directory is gone and the
    // file is not written; during one, it would be left behind alone.
    // Close has no context of its own, and the turn is a short one.
    if (s_->LockIngestDir(Context(), path_)) {
      (void)files::WriteTimestampFile(path_ + "/updatedat", updated_at_);
      s_->UnlockIngestDir(path_);
    }
  }
  s_->Unlock(ref_);
  return res;
}

Result<void> LocalWriter::Commit(const Context& ctx, int64_t size, const digest::Digest& expected,
                                 const std::vector<content::Opt>& opts) {
  content::Info base;
  for (const auto& opt : opts) {
    if (auto r = opt(base); !r) {
      // The writer takes no more data after Commit, whatever the outcome.
      (void)Close();
      return Fail(r.error());
    }
  }
  if (!fp_) return Fail(Wrap(faultset::ErrFailedPrecondition(), "cannot commit on closed writer"));
  AwaitWriteback();
  if (Error e = AwaitHashed()) {
    (void)Close();
    return Fail(Wrap(e, "failed to hash ingest data"));
  }
  ioutil::File fp = std::move(*fp_);
  fp_.reset();
  struct UnlockOnExit {
    Store* s;
    const std::string& ref;
    ~UnlockOnExit() { s->Unlock(ref); }
  } unlock{s_, ref_};

  if (dirty_) {
    if (auto r = fp.Sync(); !r) {
      (void)fp.Close();
      return Fail(Wrap(r.error(), "sync failed"));
    }
  }
  struct stat fi {};
  int stat_err = ::fstat(fp.Fd(), &fi) < 0 ? errno : 0;
  Result<void> closed = fp.Close();
  if (stat_err != 0) return Fail(Wrap(Error::PathError("stat", DataPath(), stat_err), "stat on ingest file failed"));
  if (!closed) return Fail(Wrap(closed.error(), "failed to close ingest file"));

  if (size > 0 && size != fi.st_size) {
    return Fail(Wrapf(faultset::ErrFailedPrecondition(), "unexpected commit size {}, expected {}", fi.st_size, size));
  }

  digest::Digest dgst = digester_.Digest();
  digest::Algorithm want = expected.Algorithm();
  if (!expected.empty() && want != digester_.Algorithm() && want.Available()) {
    auto start = std::chrono::steady_clock::now();
    auto rf = ioutil::File::Open(DataPath(), O_RDONLY);
    if (!rf) return Fail(Wrapf(rf.error(), "failed to open ingest data for re-hashing to {}", want));
    digester_ = want.Digester();
    ioutil::CopyResult hashed = HashFile(*rf, digester_);
    (void)rf->Close();
    if (hashed.err) return Fail(Wrapf(hashed.err, "failed to re-hash ingest data to {}", want));
    dgst = digester_.Digest();
    auto took = std::chrono::steady_clock::now() - start;
    if (took > std::chrono::milliseconds(250)) {
      log::G(ctx)
          .WithField("digest", dgst.String())
          .WithField("duration", took)
          .Warn("commit for blob required expensive re-hash");
    }
  }

  if (!expected.empty() && expected != dgst) {
    return Fail(Wrapf(faultset::ErrFailedPrecondition(), "unexpected commit digest {}, expected {}", dgst, expected));
  }

  const std::string target = HB_TRY(s_->BlobPath(dgst));
  const std::string target_dir = pathutil::Dir(target);
  HB_CHECK(sys::MkdirAll(target_dir, 0755));

  auto remove_ingest = [&] {
    if (auto r = sys::RemoveAll(path_); !r) {
      log::G(ctx).WithError(r.error()).WithField("ref", ref_).WithField("path", path_).Error(
          "failed to remove ingest directory");
    }
  };
  auto already_exists = [&] {
    remove_ingest();
    return Fail(Wrapf(faultset::ErrAlreadyExists(), "content {}", dgst));
  };

  struct stat tst {};
  if (::lstat(target.c_str(), &tst) == 0) return already_exists();

  // No-replace, so that of two writers committing the same bytes at once
  // exactly one wins and the other reports already-exists.
  const std::string data = DataPath();
  if (::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) < 0) {
    int err = errno;
    if (err == EEXIST) return already_exists();
    if (err != EINVAL && err != ENOSYS) return Fail(Error::PathError("rename", data + " " + target, err));
    // File systems without the flag: a plain rename (the check above
    // already ran).
    if (::rename(data.c_str(), target.c_str()) < 0) {
      return Fail(Error::PathError("rename", data + " " + target, errno));
    }
  }
  HB_CHECK(files::SyncDir(target_dir));

  if (s_->IntegritySupported()) {
    if (auto r = fsverity::Enable(target); !r) {
      log::G(ctx).Warnf("failed to enable integrity for blob {}: {}", target, r.error());
    }
  }

  Timestamp now = Timestamp::Now();
  struct timespec times[2] = {{now.Unix(), now.Nanos()}, {now.Unix(), now.Nanos()}};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) < 0) {
    log::G(ctx)
        .WithError(Error::PathError("chtimes", target, errno))
        .WithField("digest", dgst.String())
        .Error("failed to change file time to commit time");
  }

  remove_ingest();

  if (s_->ls_ && !base.Labels.empty()) {
    if (auto r = s_->ls_->Set(dgst, base.Labels); !r) {
      log::G(ctx).WithError(r.error()).WithField("digest", dgst.String()).Error("failed to set labels");
    }
  }

  if (::chmod(target.c_str(), fi.st_mode & 0444) < 0) {
    log::G(ctx).WithError(Error::PathError("chmod", target, errno)).WithField("ref", ref_).Error(
        "failed to make readonly");
  }
  return Ok();
}

}  // namespace hullbay::local
