/*
 * Replaces a file by writing a temporary sibling and renaming it over the final path. New creates
 * the sibling and hands its descriptor to an AtomicFile, which owns both until the first Close or
 * Cancel. Those two take the lock exclusively and set a closed flag that is never reset, while
 * Read and Write share the lock and refuse once the flag is set.
 */
#include "pkg/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::atomicfile {
namespace {

using faultset::Wrapf;

class AtomicFile : public File {
 public:
  AtomicFile(std::string final_path, std::string tmp_path, int fd, bool sync)
      : final_path_(std::move(final_path)), tmp_path_(std::move(tmp_path)), fd_(fd), sync_(sync) {}
  ~AtomicFile() override {
    // Dropped without Close or Cancel: leave no temporary file behind.
    (void)Cancel();
  }

  Result<void> Cancel() override {
    // The exclusive lock waits for running Read and Write calls, so the descriptor number is not
    // closed, and perhaps reused by another open, underneath them.
    std::unique_lock l(closed_mu_);
    if (closed_) return Ok();
    closed_ = true;
    ::close(fd_);
    if (::unlink(tmp_path_.c_str()) < 0) return Fail(Error::PathError("remove", tmp_path_, errno));
    return Ok();
  }

  Result<void> Close() override {
    std::unique_lock l(closed_mu_);
    if (closed_) return Ok();
    closed_ = true;
    // Callers build their error before fail runs, so the unlink cannot disturb the errno they
    // captured.
    auto fail = [&](Error e) -> Result<void> {
      ::unlink(tmp_path_.c_str());
      return Fail(std::move(e));
    };
    // With syncing on, the content must reach the disk before the rename; otherwise a machine
    // crash could leave the final name on an incomplete file.
    if (sync_ && ::fsync(fd_) < 0) {
      // The close below may overwrite errno, so the cause of the failed fsync is saved first.
      int e = errno;
      ::close(fd_);
      return fail(Wrapf(Error::PathError("sync", tmp_path_, e), "failed to sync temp file {}",
                        gofmt::Quote(tmp_path_)));
    }
    if (::close(fd_) < 0) {
      return fail(Wrapf(Error::PathError("close", tmp_path_, errno), "failed to close temp file {}",
                        gofmt::Quote(tmp_path_)));
    }
    if (::rename(tmp_path_.c_str(), final_path_.c_str()) < 0) {
      int e = errno;
      return fail(Wrapf(Error::Errno(e), "failed to rename {} to {}", gofmt::Quote(tmp_path_),
                        gofmt::Quote(final_path_)));
    }
    if (!sync_) return Ok();
    // The rename itself must survive a crash too.
    std::string dir = pathutil::Dir(final_path_);
    // The rename has already happened here: an error below means its durability is unconfirmed,
    // yet the final path holds the new content.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Fail(Wrapf(Error::PathError("open", dir, errno), "failed to sync directory {}", gofmt::Quote(dir)));
    int r = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (r < 0) return Fail(Wrapf(Error::PathError("sync", dir, e), "failed to sync directory {}", gofmt::Quote(dir)));
    return Ok();
  }

  Result<size_t> Read(void* buf, size_t n) override {
    std::shared_lock l(closed_mu_);
    if (closed_) return Fail(ErrFileClosed());
    ssize_t r;
    do {
      r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(Error::PathError("read", tmp_path_, errno));
    return static_cast<size_t>(r);
  }

  Result<size_t> Write(const void* buf, size_t n) override {
    std::shared_lock l(closed_mu_);
    if (closed_) return Fail(ErrFileClosed());
    ssize_t r;
    do {
      r = ::write(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(Error::PathError("write", tmp_path_, errno));
    return static_cast<size_t>(r);
  }

 private:
  const std::string final_path_;
  const std::string tmp_path_;
  const int fd_;
  const bool sync_;  // constant after construction
  sync::RWLock closed_mu_;
  bool closed_ = false;
};

}  // namespace

const Error& ErrFileClosed() {
  static const Error& e = *new Error(Error::New("file is closed"));
  return e;
}

Result<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    size_t n = HB_TRY(Write(data.data(), data.size()));
    data.remove_prefix(n);
  }
  return Ok();
}

Result<std::unique_ptr<File>> New(const std::string& path, mode_t mode, Durability durability) {
  std::string name = fmt::format(".{}.tmp-XXXXXX", pathutil::Base(path));
  // Staying in the target's directory keeps the rename within one filesystem. "/run/a/state.json"
  // gives "/run/a/.state.json.tmp-XXXXXX", and mkostemp fills in the X's in place, so tmpl then
  // holds the real name.
  std::string tmpl = pathutil::Join({pathutil::Dir(path), name});
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return Fail(faultset::Wrap(Error::PathError("open", tmpl, errno), "failed to create temp file"));
  }
  // mkostemp creates the file with mode 0600; fchmod then sets the requested mode exactly, as the
  // umask does not apply to it.
  if (::fchmod(fd, mode) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(faultset::Wrap(Error::PathError("chmod", tmpl, e), "failed to change temp file permissions"));
  }
  return std::unique_ptr<File>(new AtomicFile(path, tmpl, fd, durability == Durability::kMachineCrash));
}

}  // namespace hullbay::atomicfile
