/*
 * Finds the arm variant of a machine, such as "v8" or "v7", by scanning a cpuinfo file for one key
 * and, when no line has it, by reading the uname machine name. GetCPUVariant joins the two
 * sources: either one yields a short string, which a single table then folds onto the final names.
 * A not-found error alone opens the fallback; a file that can't be opened or read ends the probe.
 * CPUVariant runs this once against the running kernel and keeps the answer in static storage
 * shared by later callers.
 */
#include "platforms/cpuinfo.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace hullbay::platforms::detail {
namespace {

// A cpuinfo line is short; anything longer than this is not a cpuinfo file.
constexpr size_t kMaxLine = 64 * 1024;

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain ASCII arithmetic keeps the result independent of the locale and leaves the length
    // unchanged, which EqualFold's size test relies on.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text, so it is valid no longer than that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> GetCPUInfo(std::string_view path, std::string_view key) {
  std::string p(path);
  FILE* f = std::fopen(p.c_str(), "re");
  if (f == nullptr) return Fail(Error::PathError("open", p, errno));
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  char* buf = nullptr;
  size_t cap = 0;
  // getline may move the buffer when it grows, so this holds the address of the pointer and frees
  // whatever it points to at the end.
  struct Freer {
    char** b;
    ~Freer() { std::free(*b); }
  } freer{&buf};
  for (;;) {
    // getline returns -1 at end of file as well as on a read error. ferror tells them apart, and
    // clearing errno first keeps a stale code out of the message.
    errno = 0;
    ssize_t n = ::getline(&buf, &cap, f);
    if (n < 0) {
      if (std::ferror(f)) return Fail(Error::PathError("read", p, errno != 0 ? errno : EIO));
      break;
    }
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kMaxLine) return Fail(Error::New("reading " + p + ": line too long"));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!EqualFold(TrimSpace(line.substr(0, colon)), key)) continue;
    std::string_view rest = line.substr(colon + 1);
    // A second colon ends the value: "  7 : extra" gives "7". The copy is needed because the view
    // points into the buffer freed on return.
    return std::string(TrimSpace(rest.substr(0, rest.find(':'))));
  }
  return Fail(faultset::Wrapf(faultset::ErrNotFound(), "getCPUInfo for pattern {}", key));
}

Result<std::string> GetMachineArch() {
  struct utsname u;
  if (::uname(&u) != 0) return Fail(Error::Errno(errno));
  return std::string(u.machine, strnlen(u.machine, sizeof(u.machine)));
}

Result<std::string> GetCPUVariantFromArch(std::string_view arch_in) {
  std::string arch = Lower(arch_in);
  if (arch == "aarch64") return std::string("8");
  // Five characters guarantee a character after the "v": "armv7l" gives "v7", while a bare "armv"
  // falls through to the error. An unlisted character, as in "armvXl", is a successful "unknown".
  if (arch.size() >= 5 && arch.starts_with("armv")) {
    std::string_view v = std::string_view(arch).substr(3, 2);
    if (v == "v8") return std::string("8");
    if (v == "v7") return std::string("7");
    if (v == "v6") return std::string("6");
    if (v == "v5") return std::string("5");
    if (v == "v4") return std::string("4");
    if (v == "v3") return std::string("3");
    return std::string("unknown");
  }
  // The kind is declared on the message itself: the text puts the kind's
  // name after a comma, not at the end.
  return Fail(Error::New("getCPUVariantFromArch invalid arch: " + arch + ", " +
                             faultset::ErrInvalidArgument().Text(),
                         faultset::Kind::kInvalidArgument));
}

Result<std::string> GetCPUVariant(std::string_view cpuinfo_path,
                                  const std::function<Result<std::string>()>& machine_arch) {
  std::string variant;
  auto info = GetCPUInfo(cpuinfo_path, "Cpu architecture");
  if (info) {
    variant = std::move(*info);
  } else if (faultset::IsNotFound(info.error())) {
    // Kernels that write no such line (some arm64 builds) still name the
    // machine.
    auto arch = machine_arch();
    // Only the cause's text goes into the new error, so its kind is lost to callers.
    if (!arch) return Fail(faultset::Errorf("failure getting machine architecture: {}", arch.error().Text()));
    auto v = GetCPUVariantFromArch(*arch);
    if (!v) return Fail(faultset::Errorf("failure getting CPU variant from machine architecture: {}", v.error().Text()));
    variant = std::move(*v);
  } else {
    return Fail(faultset::Errorf("failure getting CPU variant: {}", info.error().Text()));
  }

  // Both sources meet here: cpuinfo may say "AArch64" or "7M", the machine name gives a bare digit
  // or "unknown". Values outside the table become "unknown" rather than an error.
  std::string v = Lower(variant);
  if (v == "8" || v == "aarch64") return std::string("v8");
  if (v == "7" || v == "7m" || v == "?(12)" || v == "?(13)" || v == "?(14)" || v == "?(15)" || v == "?(16)" ||
      v == "?(17)") {
    return std::string("v7");
  }
  if (v == "6" || v == "6tej") return std::string("v6");
  if (v == "5" || v == "5t" || v == "5te" || v == "5tej") return std::string("v5");
  if (v == "4" || v == "4t") return std::string("v4");
  if (v == "3") return std::string("v3");
  return std::string("unknown");
}

const std::string& CPUVariant() {
  static std::once_flag once;
  static std::string variant;
  // A failed probe also completes the once call, so it isn't retried and the variant stays empty.
  // Concurrent first callers wait here, and nothing writes the string afterwards.
  std::call_once(once, [] {
    auto v = GetCPUVariant("/proc/cpuinfo", GetMachineArch);
    if (v) {
      variant = std::move(*v);
      return;
    }
    log::L().Errorf("Error getCPUVariant for OS {}: {}", "linux", v.error().Text());
  });
  return variant;
}

}  // namespace hullbay::platforms::detail
