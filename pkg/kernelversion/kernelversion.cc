/*
 * Reads two leading numbers out of the kernel's release text and compares them with a minimum.
 * Parse wraps the bare causes from ParseImpl and Number in one message that quotes the input.
 * Running feeds it the uname release, and GreaterEqualThan hands the remembered result to AtLeast.
 */
#include "pkg/kernelversion/kernelversion.h"

#include <sys/utsname.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::kernelversion {
namespace {

// Reads a decimal number at the front of *s. The causes mirror a scanner's
// wording.
Result<uint64_t> Number(std::string_view* s) {
  if (s->empty()) return Fail(Error::New("unexpected EOF"));
  size_t i = 0;
  uint64_t v = 0;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9') {
    uint64_t d = static_cast<uint64_t>((*s)[i] - '0');
    // Checked before multiplying, because unsigned arithmetic wraps silently: after
    // 1844674407370955161 a digit 5 still fits exactly, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return Fail(Error::New("value out of range"));
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return Fail(Error::New("expected integer"));
  s->remove_prefix(i);
  return v;
}

Result<KernelVersion> ParseImpl(std::string_view s) {
  KernelVersion v;
  v.Kernel = HB_TRY(Number(&s));
  if (s.empty()) return Fail(Error::New("unexpected EOF"));
  if (s.front() != '.') return Fail(Error::New("input does not match format"));
  s.remove_prefix(1);
  v.Major = HB_TRY(Number(&s));
  return v;
}

}  // namespace

std::string KernelVersion::String() const {
  if (Kernel == 0 && Major == 0) return "";
  return fmt::format("{}.{}", Kernel, Major);
}

Result<KernelVersion> Parse(std::string_view release) {
  auto v = ParseImpl(release);
  if (!v) return Fail(faultset::Wrapf(v.error(), "failed to parse kernel version {}", gofmt::Quote(release)));
  return v;
}

bool AtLeast(const KernelVersion& running, const KernelVersion& minimum) {
  // Major counts only between equal Kernel numbers, so 6.1 passes a minimum of 5.10 although 1 is
  // less than 10.
  if (running.Kernel != minimum.Kernel) return running.Kernel > minimum.Kernel;
  return running.Major >= minimum.Major;
}

Result<KernelVersion> Running() {
  // A function-local static is initialized once even when several threads arrive together; the
  // others wait for it.
  static const Result<KernelVersion> cached = []() -> Result<KernelVersion> {
    struct utsname u {};
    if (::uname(&u) < 0) return Fail(Error::Errno(errno));
    return Parse(u.release);
  }();
  return cached;
}

Result<bool> GreaterEqualThan(const KernelVersion& minimum) {
  auto running = Running();
  if (!running) return Fail(running.error());
  return AtLeast(*running, minimum);
}

}  // namespace hullbay::kernelversion
