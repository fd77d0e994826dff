/*
 * Keeps one descriptor in an atomic where -1 means closed. Read and WriteSome load it once per
 * call, and Write loops over WriteSome. Close and the destructor swap in -1, so only one caller
 * ever gets the number to close.
 */
#include "pkg/sys/file.h"

#include <unistd.h>

#include <cerrno>

namespace hullbay::sys {

const Error& ErrFileClosed() {
  // Never deleted, so the reference stays valid during static destruction.
  static const Error& e = *new Error(Error::New("file already closed"));
  return e;
}

File::~File() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

namespace {
Error Closed(std::string_view op, const std::string& name) {
  return faultset::Wrap(ErrFileClosed(), std::string(op) + " " + name);
}
}  // namespace

Result<size_t> File::Read(void* buf, size_t n) {
  int fd = Fd();
  if (fd < 0) return Fail(Closed("read", name_));
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::PathError("read", name_, errno));
  }
}

Result<size_t> File::WriteSome(const void* buf, size_t n) {
  int fd = Fd();
  if (fd < 0) return Fail(Closed("write", name_));
  while (true) {
    ssize_t r = ::write(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::PathError("write", name_, errno));
  }
}

Result<size_t> File::Write(const void* buf, size_t n, size_t* written) {
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  // After a short write the rest follows: with n = 10 and 4 bytes taken, the next call gets p + 4
  // and 6.
  while (done < n) {
    auto r = WriteSome(p + done, n - done);
    if (!r) {
      if (written) *written = done;
      return Fail(r.error());
    }
    done += *r;
  }
  if (written) *written = done;
  return done;
}

Result<void> File::Close() {
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return Fail(Closed("close", name_));
  // EINTR counts as closed: Linux has already freed the number, and a retry could close another
  // thread's new descriptor.
  if (::close(fd) < 0 && errno != EINTR) return Fail(Error::PathError("close", name_, errno));
  return Ok();
}

}  // namespace hullbay::sys
