/*
 * Keeps finished blobs under blobs/<algorithm>/<encoded digest> and unfinished ingests under
 * ingest/<hash of the ref>, where the files data, ref, startedat, updatedat and total hold an
 * ingest's state. The file system is the source of truth: Info, Walk and the status calls read it
 * anew each time, and a blob's times come from its file. Labels live outside it, in an optional
 * label store. Ref locks are held in memory in the Store object, while removals of an ingest
 * directory run under a lock on that directory. RemoveIncompleteIngests is meant to run at
 * start-up, before writers open.
 */
#include "plugins/content/local/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "internal/cleanup/cleanup.h"
#include "internal/fsverity/fsverity.h"
#include "log/log.h"
#include "pkg/filters/filters.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "plugins/content/local/files.h"

namespace hullbay::local {

using faultset::Wrap;
using faultset::Wrapf;

namespace {

// The ReaderAt of one blob: positional reads of its file, and the file's
// own position for the sequential view.
class SizeReaderAt final : public content::ReaderAt, public content::SequentialReader {
 public:
  // `size` is what stat reported when the blob was opened; it is not read again later.
  SizeReaderAt(ioutil::File fp, int64_t size) : fp_(std::move(fp)), size_(size) {}
  ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override { return fp_.ReadAt(buf, off); }
  int64_t Size() const override { return size_; }
  // Closing when the file is no longer valid counts as success, so a repeated Close does no harm.
  Result<void> Close() override {
    if (!fp_.Valid()) return Ok();
    return fp_.Close();
  }
  // The reader borrows fp_, so it must not outlive this object. It starts at the file's current
  // position without rewinding, so two readers from the same object would share one position.
  std::unique_ptr<ioutil::Reader> Reader() override { return std::make_unique<ioutil::LimitedReader>(&fp_, size_); }

 private:
  ioutil::File fp_;
  const int64_t size_;
};

// Entry names of a directory, in the directory's own order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // only a cleared errno tells the two apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      // Taken before closedir, which may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(Error::PathError("readdirent", dir, err));
      return names;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

// The total is optional, so a missing or unreadable file, or text that is not wholly a number in
// range, gives 0. "100" gives 100, but "100" followed by a newline gives 0, since parsing stops
// short of the end.
int64_t ReadTotal(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 10);
  if (ec != std::errc() || p != text->data() + text->size()) return 0;
  return v;
}

// The adapter holds a pointer to `st`, which must stay alive and unmoved while a filter uses it.
// Only the field "ref" is known; other fields are reported as absent.
filters::AdapterFunc AdaptStatus(const content::Status& st) {
  const content::Status* p = &st;
  return filters::AdapterFunc([p](std::span<const std::string> fieldpath) -> std::pair<std::string, bool> {
    if (fieldpath.empty()) return {"", false};
    if (fieldpath[0] == "ref") return {p->Ref, true};
    return {"", false};
  });
}

// The modification time serves as the creation time and the access time as the update time. Update
// writes the file's times to match this.
content::Info InfoFromStat(const digest::Digest& dgst, const struct stat& st, content::Labels labels) {
  content::Info info;
  info.Digest = dgst;
  info.Size = st.st_size;
  info.CreatedAt = files::ModTime(st);
  info.UpdatedAt = files::ATime(st);
  info.Labels = std::move(labels);
  return info;
}

}  // namespace

// Without a label store, labels come back empty and Update is refused.
Result<std::unique_ptr<Store>> NewStore(const std::string& root) { return NewLabeledStore(root, nullptr); }

Result<std::unique_ptr<Store>> NewLabeledStore(const std::string& root, std::shared_ptr<LabelStore> ls) {
  struct stat st {};
  if (::stat(root.c_str(), &st) < 0) {
    // Kept in a local, since errno may change while the error is being built.
    int err = errno;
    if (err != ENOENT) return Fail(Wrapf(Error::PathError("stat", root, err), "failed to stat {}", gofmt::Quote(root)));
    if (auto r = sys::MkdirAll(root, 0755); !r) {
      return Fail(Wrapf(r.error(), "failed to mkdir {}", gofmt::Quote(root)));
    }
  }
  // Stays false when the probe fails or says no; the store opens either way.
  bool integrity = false;
  if (auto probe = fsverity::IsSupported(root); probe) {
    integrity = *probe;
  } else {
    // Said once per process: on a file system without fs-verity every start
    // would repeat it, and it changes nothing but the extra check.
    static std::once_flag once;
    std::call_once(once, [&] {
      log::L()
          .WithError(probe.error())
          .WithField("path", root)
          .WithField("meaning", "blobs are stored without fs-verity sealing")
          .Warn("failed check for fsverity support");
    });
  }
  return std::unique_ptr<Store>(new Store(root, std::move(ls), integrity));
}

Store::~Store() = default;

// The digest is validated first because its algorithm and encoded part become path components.
// With root "/r", a digest sha256:<hex> gives /r/blobs/sha256/<hex>.
Result<std::string> Store::BlobPath(const digest::Digest& dgst) const {
  if (auto v = dgst.Validate(); !v) {
    return Fail(Wrapf(faultset::ErrInvalidArgument(), "cannot calculate blob path from invalid digest: {}", v.error()));
  }
  return pathutil::JoinAll(root_, "blobs", dgst.Algorithm().String(), dgst.Encoded());
}

// Hashing the ref gives a single path component whatever the ref contains, slashes included. The
// hash cannot be turned back, which is why the directory also holds a "ref" file with the text.
std::string Store::IngestRoot(const std::string& ref) const {
  return pathutil::JoinAll(root_, "ingest", digest::FromBytes(ref).Encoded());
}

// Makes the directory on first need, so a store that never ingests has none; the listing calls
// therefore accept its absence. The attempt is made once per Store: a failure is remembered and
// returned by later calls too.
Result<void> Store::EnsureIngestRoot() {
  std::call_once(ingest_root_once_, [this] {
    auto r = sys::MkdirAll(pathutil::JoinAll(root_, "ingest"), 0777);
    if (!r) ingest_root_err_ = r.error();
  });
  if (ingest_root_err_) return Fail(ingest_root_err_);
  return Ok();
}

// Does not wait: if the ref is held, the caller gets an unavailable error that says since when.
// The table is in memory, so it keeps apart only users of this Store object.
Result<void> Store::TryLock(const std::string& ref) {
  std::lock_guard<std::mutex> l(locks_mu_);
  auto it = locks_.find(ref);
  if (it != locks_.end()) {
    return Fail(Wrapf(faultset::ErrUnavailable(), "ref {} locked for {} (since {})", ref,
                      gofmt::FormatDuration(timestamp::Since(it->second)), it->second.String()));
  }
  locks_.emplace(ref, Timestamp::Now());
  return Ok();
}

// Erases the entry without checking who took it, so only the caller whose TryLock succeeded may
// call this.
void Store::Unlock(const std::string& ref) {
  std::lock_guard<std::mutex> l(locks_mu_);
  locks_.erase(ref);
}

Result<content::Info> Store::Info(const Context& ctx, const digest::Digest& dgst) {
  auto p = BlobPath(dgst);
  if (!p) return Fail(Wrap(p.error(), "calculating blob info path"));
  auto st = files::Stat(*p);
  if (!st) {
    if (faultset::IsErrno(st.error(), ENOENT)) return Fail(Wrapf(faultset::ErrNotFound(), "content {}", dgst));
    return Fail(st.error());
  }
  content::Labels labels;
  if (ls_) labels = HB_TRY(ls_->Get(dgst));
  return InfoFromStat(dgst, *st, std::move(labels));
}

Result<std::unique_ptr<content::ReaderAt>> OpenReader(const std::string& path) {
  auto st = files::Stat(path);
  if (!st) {
    if (faultset::IsErrno(st.error(), ENOENT)) return Fail(Wrap(faultset::ErrNotFound(), "blob not found"));
    return Fail(st.error());
  }
  auto fp = ioutil::File::Open(path, O_RDONLY);
  if (!fp) {
    // The blob can be deleted between the stat and the open, so a missing file is mapped to
    // not-found here as well.
    if (faultset::IsErrno(fp.error(), ENOENT)) return Fail(Wrap(faultset::ErrNotFound(), "blob not found"));
    return Fail(fp.error());
  }
  return std::unique_ptr<content::ReaderAt>(std::make_unique<SizeReaderAt>(std::move(*fp), st->st_size));
}

Result<std::unique_ptr<content::ReaderAt>> Store::ReaderAt(const Context& ctx, const oci::Descriptor& desc) {
  auto p = BlobPath(desc.Digest);
  if (!p) return Fail(Wrap(p.error(), "calculating blob path for ReaderAt"));
  auto ra = OpenReader(*p);
  if (!ra) return Fail(Wrapf(ra.error(), "blob {} expected at {}", desc.Digest, *p));
  return ra;
}

// Removes the blob's path alone; the label store is not called.
Result<void> Store::Delete(const Context& ctx, const digest::Digest& dgst) {
  auto p = BlobPath(dgst);
  if (!p) return Fail(Wrap(p.error(), "calculating blob path for delete"));
  return sys::RemoveAll(*p);
}

// An empty `fieldpaths` replaces the whole label set. Paths of the form "labels.<key>" change
// single keys, and "labels" anywhere in the list makes it a full replacement, whatever else is
// named.
Result<content::Info> Store::Update(const Context& ctx, const content::Info& info,
                                    std::span<const std::string> fieldpaths) {
  if (!ls_) return Fail(Wrap(faultset::ErrFailedPrecondition(), "update not supported on immutable content store"));
  auto p = BlobPath(info.Digest);
  if (!p) return Fail(Wrap(p.error(), "calculating blob path for update"));
  auto st = files::Stat(*p);
  if (!st) {
    if (faultset::IsErrno(st.error(), ENOENT)) return Fail(Wrapf(faultset::ErrNotFound(), "content {}", info.Digest));
    return Fail(st.error());
  }

  content::Labels partial;
  bool replace_all = fieldpaths.empty();
  for (const std::string& path : fieldpaths) {
    if (path.starts_with("labels.")) {
      // 7 is the length of "labels.", so "labels.a.b" gives the key "a.b".
      std::string key = path.substr(7);
      auto it = info.Labels.find(key);
      // A key named in the paths but absent from info.Labels is passed with an empty value, which
      // a label store takes as a request to remove it.
      partial[key] = it == info.Labels.end() ? std::string() : it->second;
      continue;
    }
    if (path == "labels") {
      replace_all = true;
      continue;
    }
    // Returned before the label store is called, so one bad path means that no label changes.
    return Fail(Wrapf(faultset::ErrInvalidArgument(), "cannot update {} field on content info {}", gofmt::Quote(path),
                      gofmt::Quote(info.Digest.String())));
  }

  content::Labels labels;
  if (replace_all) {
    HB_CHECK(ls_->Set(info.Digest, info.Labels));
    labels = info.Labels;
  } else {
    labels = HB_TRY(ls_->Update(info.Digest, partial));
  }

  Timestamp now = Timestamp::Now();
  // Access time first, then modification time. The old modification time is written back because
  // it stands for the creation time.
  struct timespec times[2] = {{now.Unix(), now.Nanos()}, st->st_mtim};
  if (::utimensat(AT_FDCWD, p->c_str(), times, 0) < 0) {
    // Only a warning, since the labels are already stored by now.
    log::G(ctx).WithError(Error::PathError("chtimes", *p, errno)).Warnf("could not change access time for {}", info.Digest);
  }
  content::Info out = InfoFromStat(info.Digest, *st, std::move(labels));
  // `st` was read before the times were changed, so its access time is out of date.
  out.UpdatedAt = now;
  return out;
}

Result<void> Store::Walk(const Context& ctx, const content::WalkFunc& fn, std::span<const std::string> filter_texts) {
  filters::FilterPtr filter = HB_TRY(filters::ParseAll(filter_texts));
  const std::string root = pathutil::JoinAll(root_, "blobs");
  HB_CHECK(files::Lstat(root));

  // Everything below an algorithm directory is reported as a blob of that
  // algorithm, depth first in lexical order.
  std::function<Result<void>(const std::string&, const digest::Algorithm&)> walk_dir =
      [&](const std::string& dir, const digest::Algorithm& alg) -> Result<void> {
    auto names = HB_TRY(ReadDirNames(dir));
    // readdir gives no fixed order; sorting makes the walk repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      struct stat st = HB_TRY(files::Lstat(path));
      digest::Digest dgst = digest::Digest::NewDigestFromEncoded(alg, name);
      if (auto v = dgst.Validate(); !v) {
        // Corruption or files the layout does not know: say so, but still
        // show them to the caller.
        log::L().WithError(v.error()).WithField("path", path).Error("invalid digest for blob path");
      }
      content::Labels labels;
      if (ls_) labels = HB_TRY(ls_->Get(dgst));
      content::Info info = InfoFromStat(dgst, st, std::move(labels));
      // An error from `fn` ends the whole walk and is returned to the caller.
      if (filter->Match(content::AdaptInfo(info))) HB_CHECK(fn(info));
      // A directory is reported first and entered afterwards. The status comes from lstat, so a
      // symbolic link to a directory is not followed.
      if (S_ISDIR(st.st_mode)) HB_CHECK(walk_dir(path, alg));
    }
    return Ok();
  };

  auto algs = HB_TRY(ReadDirNames(root));
  std::sort(algs.begin(), algs.end());
  for (const std::string& name : algs) {
    std::string path = root + "/" + name;
    struct stat st = HB_TRY(files::Lstat(path));
    digest::Algorithm alg(name);
    // Stray files and directories not named after an available algorithm are passed over silently.
    if (!S_ISDIR(st.st_mode) || !alg.Available()) continue;
    HB_CHECK(walk_dir(path, alg));
  }
  return Ok();
}

// A missing file other than "total" gives a not-found error, which ListStatuses takes to mean that
// the ingest is vanishing or not yet set up. A timestamp that does not parse is a different error
// and is not skipped there.
Result<content::Status> Store::IngestStatus(const std::string& dir) const {
  auto data = files::Stat(dir + "/data");
  if (!data) return Fail(files::NotFoundIfMissing(data.error()));
  auto ref = files::ReadFile(dir + "/ref");
  if (!ref) return Fail(files::NotFoundIfMissing(ref.error()));
  auto started = files::ReadFileTimestamp(dir + "/startedat");
  if (!started) return Fail(Wrap(started.error(), "could not read startedat"));
  auto updated = files::ReadFileTimestamp(dir + "/updatedat");
  if (!updated) return Fail(Wrap(updated.error(), "could not read updatedat"));

  content::Status st;
  st.Ref = std::move(*ref);
  // The size of the data file is the offset: after "hello" was written, a resumed writer continues
  // at 5.
  st.Offset = data->st_size;
  st.Total = ReadTotal(dir + "/total");
  st.StartedAt = *started;
  // Writes since the last Close show only in the data file's time.
  st.UpdatedAt = std::max(*updated, files::ModTime(*data));
  return st;
}

Result<content::Status> Store::Status(const Context& ctx, const std::string& ref) {
  return IngestStatus(IngestRoot(ref));
}

Result<std::vector<content::Status>> Store::ListStatuses(const Context& ctx,
                                                         std::span<const std::string> filter_texts) {
  const std::string dir = pathutil::JoinAll(root_, "ingest");
  auto names = ReadDirNames(dir);
  if (!names) {
    if (faultset::IsErrno(names.error(), ENOENT)) return std::vector<content::Status>{};
    return Fail(names.error());
  }
  // Parsed only once the directory has been read, so without an ingest directory a malformed
  // filter goes unreported and the list is empty.
  filters::FilterPtr filter = HB_TRY(filters::ParseAll(filter_texts));
  std::vector<content::Status> out;
  for (const std::string& name : *names) {
    auto st = IngestStatus(dir + "/" + name);
    if (!st) {
      // Files vanished or the ingest is still being set up.
      if (faultset::IsNotFound(st.error())) continue;
      return Fail(st.error());
    }
    // The match must come before the move, as the adapter points into *st.
    if (filter->Match(AdaptStatus(*st))) out.push_back(std::move(*st));
  }
  return out;
}

// Reads nothing but "ref", so it also reports ingests whose other files are missing. An unreadable
// ref is logged and passed over, while an error from `fn` stops the walk.
Result<void> Store::WalkStatusRefs(const Context& ctx, const std::function<Result<void>(const std::string&)>& fn) {
  const std::string dir = pathutil::JoinAll(root_, "ingest");
  auto names = ReadDirNames(dir);
  if (!names) {
    if (faultset::IsErrno(names.error(), ENOENT)) return Ok();
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name + "/ref";
    auto ref = files::ReadFile(path);
    if (!ref) {
      log::G(ctx).WithError(ref.error()).WithField("path", path).Error("failed to read ingest ref");
      continue;
    }
    HB_CHECK(fn(*ref));
  }
  return Ok();
}

Result<void> Store::Abort(const Context& ctx, const std::string& ref) {
  // Not while a writer's set-up or Close makes files there: the removal
  // would take some of them and leave the rest in a directory it cannot
  // remove, an ingest without its "ref" that nothing lists or removes.
  const std::string dir = IngestRoot(ref);
  HB_CHECK(LockIngestDir(ctx, dir));
  // Releases the directory on every return path, after RemoveAll has finished.
  cleanup::Deferred unlock([&] { UnlockIngestDir(dir); });
  return sys::RemoveAll(dir);
}

// Has three outcomes: a failed Result means the check itself could not be done, a set Error gives
// the reason the ingest is incomplete, and an empty Error means it is whole. "total" is not
// checked, because ReadTotal copes without it.
Result<Error> Store::IncompleteIngest(const std::string& dir, std::string_view name) const {
  auto ref = files::ReadFile(dir + "/ref");
  if (!ref) {
    // Only ENOENT proves that a file is missing. Other errors, such as a denied read, must not
    // lead to the removal of an ingest that may be whole.
    if (!faultset::IsErrno(ref.error(), ENOENT)) return Fail(ref.error());
    return files::NotFoundIfMissing(ref.error());
  }
  // An empty or cut "ref" (the file is not synced when it is written)
  // names another directory: no writer resumes this one and Abort of its
  // ref removes another.
  if (digest::FromBytes(*ref).Encoded() != name) {
    return Error::New(fmt::format("ref {} does not name this directory", gofmt::QuoteCut(*ref)));
  }
  if (auto data = files::Stat(dir + "/data"); !data) {
    if (!faultset::IsErrno(data.error(), ENOENT)) return Fail(data.error());
    return files::NotFoundIfMissing(data.error());
  }
  for (const char* file : {"startedat", "updatedat"}) {
    const std::string path = dir + "/" + file;
    auto text = files::ReadFile(path);
    if (!text) {
      if (!faultset::IsErrno(text.error(), ENOENT)) return Fail(text.error());
      return files::NotFoundIfMissing(text.error());
    }
    // IngestStatus would fail on such a file, and with it the whole of ListStatuses, so a bad
    // timestamp counts as incomplete.
    if (auto t = Timestamp::Parse(*text); !t) return Wrapf(t.error(), "could not parse timestamp file {}", path);
  }
  return Error();
}

// One directory that cannot be checked or removed does not stop the others from being handled, but
// failing to lock one ends the scan.
Result<void> Store::RemoveIncompleteIngests(const Context& ctx) {
  const std::string dir = pathutil::JoinAll(root_, "ingest");
  auto names = ReadDirNames(dir);
  if (!names) {
    if (faultset::IsErrno(names.error(), ENOENT)) return Ok();
    return Fail(names.error());
  }
  Error first;
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    auto st = files::Lstat(path);
    // Only directories are ingests; anything else is not the store's.
    if (!st || !S_ISDIR(st->st_mode)) continue;
    HB_CHECK(LockIngestDir(ctx, path));
    // Declared inside the loop body, so the lock is released at the end of each round, also on
    // `continue`.
    cleanup::Deferred unlock([&] { UnlockIngestDir(path); });
    auto why = IncompleteIngest(path, name);
    if (!why) {
      log::G(ctx).WithError(why.error()).WithField("path", path).Warn("could not check ingest directory, kept");
      continue;
    }
    // An empty reason means a whole ingest, which stays for a writer to resume.
    if (!*why) continue;
    if (auto r = sys::RemoveAll(path); !r) {
      log::G(ctx).WithError(r.error()).WithField("path", path).Error("failed to remove incomplete ingest");
      // The first removal error is kept for the caller; later ones appear only in the log.
      if (!first) first = r.error();
      continue;
    }
    log::G(ctx).WithError(*why).WithField("path", path).Warn("removed incomplete ingest");
  }
  if (first) return Fail(first);
  return Ok();
}

}  // namespace hullbay::local
