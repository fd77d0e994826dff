/*
 * Turns platform specifiers such as "linux/arm64/v8" into Platform records and back, and folds
 * aliases onto canonical names. Parse splits the text at slashes, takes the first part apart with
 * a regular expression, decodes its percent escapes, and then lets the number of parts decide how
 * architecture and variant are filled in. Parse and Normalize share the alias rules of NormalizeOS
 * and NormalizeArch, but Parse adjusts some arm variants afterwards, so the two can give different
 * records. Format and FormatAll write the fields as they stand, and DefaultSpec describes the
 * host.
 */
#include "platforms/platforms.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "internal/lazyregexp/lazyregexp.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "platforms/cpuinfo.h"

namespace hullbay::platforms {
namespace {

using faultset::ErrInvalidArgument;
using faultset::Wrapf;
using detail::Lower;
using detail::TrimSpace;

// Group 1 is the OS, group 2 the version and group 3 the features with their leading "+":
// "windows(10.0+win32k)" gives "windows", "10.0" and "+win32k". The version may be empty, but a
// "+" needs at least one character after it.
const lazyregexp::Regexp& OSAndVersionRe() {
  static const lazyregexp::Regexp re(R"(^([A-Za-z0-9_-]+)(?:\(([A-Za-z0-9_.%-]*)((?:\+[A-Za-z0-9_.%-]+)*)\))?$)");
  return re;
}

const lazyregexp::Regexp& ComponentRe() {
  static const lazyregexp::Regexp re(R"(^[A-Za-z0-9_.-]+$)");
  return re;
}

// Parse consults this list and the next one for one-part specifiers, to decide whether the word is
// an OS or an architecture. Longer specifiers aren't checked, so "foo/bar" parses. Entries must be
// lower case, as the names are lowered before the lookup.
constexpr std::array<std::string_view, 17> kKnownOS = {
    "aix",     "android", "darwin",  "dragonfly", "freebsd", "hurd",    "illumos", "ios",     "js",
    "linux",   "nacl",    "netbsd",  "openbsd",   "plan9",   "solaris", "windows", "zos"};

constexpr std::array<std::string_view, 24> kKnownArch = {
    "386",      "amd64",       "amd64p32", "arm",      "armbe",  "arm64",   "arm64be", "loong64",
    "mips",     "mipsle",      "mips64",   "mips64le", "mips64p32", "mips64p32le", "ppc", "ppc64",
    "ppc64le",  "riscv",       "riscv64",  "s390",     "s390x",  "sparc",   "sparc64", "wasm"};

bool IsKnownOS(std::string_view os) { return std::ranges::find(kKnownOS, os) != kKnownOS.end(); }
bool IsKnownArch(std::string_view arch) { return std::ranges::find(kKnownArch, arch) != kKnownArch.end(); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked IsHex. Digits sort below letters in ASCII, and setting bit 0x20
// lowers a letter: 'B' becomes 'b', which gives 11.
int Unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Percent-decoding with the rules of a URL path segment: "+" stays "+".
Result<std::string> DecodeOSOption(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the "%". In "a%2" the sign is at index 1 and 1 + 2 reaches the size
    // 3, so it fails before reading past the end; substr clips the quoted text to "%2".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Fail(Error::New("invalid URL escape " + gofmt::Quote(s.substr(i, 3))));
    }
    out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
    // Together with the loop's own step this passes the whole escape, so decoded text isn't
    // decoded again: "%252B" gives "%2B".
    i += 2;
  }
  return out;
}

// Escapes the characters that have a meaning in a specifier. "%" must be among them, or a literal
// "%2B" in a version would come back as "+".
std::string EncodeOSOption(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '+': out += "%2B"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '/': out += "%2F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// `s` is the features text without its leading "+".
Result<std::vector<std::string>> ParseOSFeatures(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splitting comes before decoding, so "win32k+a%2Bb" gives the two features "win32k" and "a+b"
  // and not three. Order and duplicates are kept.
  for (;;) {
    size_t end = s.find('+', start);
    std::string_view raw = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto f = DecodeOSOption(TrimSpace(raw));
    if (!f) return Fail(Wrapf(f.error(), "invalid os feature {}", gofmt::Quote(raw)));
    out.push_back(std::move(*f));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string FormatOSFeatures(const std::vector<std::string>& features) {
  if (features.empty()) return {};
  // Sorting a copy leaves the caller's list alone and puts equal features side by side, so
  // comparing with the last one written finds duplicates: {"b", "a", "b", ""} gives "a+b".
  std::vector<std::string> sorted = features;
  if (!std::ranges::is_sorted(sorted)) std::ranges::sort(sorted);
  std::string out;
  const std::string* last = nullptr;
  for (const auto& f : sorted) {
    if (f.empty() || (last != nullptr && *last == f)) continue;
    if (!out.empty()) out.push_back('+');
    out += EncodeOSOption(f);
    last = &f;
  }
  return out;
}

// Returns at most n parts for n of 1 or more, and the last part keeps any remaining separators:
// "linux/a/b/c/d" with n = 4 ends in "c/d". Empty text gives one empty part, so the result is
// never empty. The parts are views into the caller's text.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

std::string NormalizeOS(std::string_view os) {
  if (os.empty()) return "linux";
  std::string out = Lower(os);
  if (out == "macos") out = "darwin";
  return out;
}

// Both inputs are lowered first, so the comparisons below need only lower-case spellings. An
// architecture without a rule keeps its lowered variant.
std::pair<std::string, std::string> NormalizeArch(std::string_view arch_in, std::string_view variant_in) {
  std::string arch = Lower(arch_in);
  std::string variant = Lower(variant_in);
  if (arch == "i386") return {"386", ""};
  if (arch == "x86_64" || arch == "x86-64" || arch == "amd64") {
    if (variant == "v1") variant.clear();
    return {"amd64", variant};
  }
  if (arch == "aarch64" || arch == "arm64") {
    // v8 is the baseline of arm64 and is written as no variant, so that "arm64" and "arm64/v8"
    // normalise to equal records. Parse puts it back for three-part specifiers.
    if (variant == "8" || variant == "v8" || variant == "v8.0") {
      variant.clear();
    } else if (variant == "9" || variant == "9.0" || variant == "v9.0") {
      variant = "v9";
    }
    return {"arm64", variant};
  }
  // These two names already imply a variant, so the given one is ignored: "armel" with "v7" is
  // still v6.
  if (arch == "armhf") return {"arm", "v7"};
  if (arch == "armel") return {"arm", "v6"};
  if (arch == "arm") {
    if (variant.empty() || variant == "7") {
      variant = "v7";
    } else if (variant == "5" || variant == "6" || variant == "8") {
      variant = "v" + variant;
    }
    return {"arm", variant};
  }
  return {arch, variant};
}

Platform Normalize(Platform p) {
  p.OS = NormalizeOS(p.OS);
  std::tie(p.Architecture, p.Variant) = NormalizeArch(p.Architecture, p.Variant);
  if (!p.OSFeatures.empty()) {
    // std::unique removes only adjacent duplicates, so the sort has to come first.
    std::ranges::sort(p.OSFeatures);
    p.OSFeatures.erase(std::unique(p.OSFeatures.begin(), p.OSFeatures.end()), p.OSFeatures.end());
  }
  return p;
}

Result<Platform> Parse(std::string_view specifier) {
  if (specifier.find('*') != std::string_view::npos) {
    return Fail(Wrapf(ErrInvalidArgument(), "{}: wildcards not yet supported", gofmt::Quote(specifier)));
  }
  // The limit is one more than the three valid parts, so that a surplus part is seen and rejected
  // by the default case below.
  std::vector<std::string_view> parts = SplitN(specifier, '/', 4);
  Platform p;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (i == 0) {
      std::vector<std::string> m = OSAndVersionRe().FindStringSubmatch(part);
      if (m.empty()) {
        return Fail(Wrapf(ErrInvalidArgument(),
                          "{} is an invalid OS component of {}: OSAndVersion specifier component must match {}",
                          gofmt::Quote(part), gofmt::Quote(specifier), gofmt::Quote(OSAndVersionRe().String())));
      }
      p.OS = NormalizeOS(m[1]);
      auto version = DecodeOSOption(m[2]);
      if (!version) {
        return Fail(Wrapf(version.error(), "{} has an invalid OS version {}", gofmt::Quote(specifier),
                          gofmt::Quote(m[2])));
      }
      p.OSVersion = std::move(*version);
      if (!m[3].empty()) {
        // Group 3 starts with "+", which ParseOSFeatures doesn't expect.
        auto features = ParseOSFeatures(std::string_view(m[3]).substr(1));
        if (!features) return Fail(Wrapf(features.error(), "{} has invalid OS features", gofmt::Quote(specifier)));
        p.OSFeatures = std::move(*features);
      }
    } else if (!ComponentRe().MatchString(part)) {
      return Fail(Wrapf(ErrInvalidArgument(),
                        "{} is an invalid component of {}: platform specifier component must match {}",
                        gofmt::Quote(part), gofmt::Quote(specifier), gofmt::Quote(ComponentRe().String())));
    }
  }

  switch (parts.size()) {
    case 1:
      if (IsKnownOS(p.OS)) {
        // An OS alone means this host's architecture.
        p.Architecture = std::string(HostArchitecture());
        p.Variant.clear();
        return p;
      }
      // The word was no known OS, so the whole part is tried as an architecture. Any parentheses
      // are still in it, which is why "amd64(1.0)" is refused.
      std::tie(p.Architecture, p.Variant) = NormalizeArch(parts[0], "");
      // NormalizeArch fills in v7 for a bare "arm". It is removed again here, so "arm" and "armhf"
      // leave the variant empty while "armel" keeps v6.
      if (p.Architecture == "arm" && p.Variant == "v7") p.Variant.clear();
      if (IsKnownArch(p.Architecture)) {
        // Replaces the architecture word that the loop stored as the OS.
        p.OS = "linux";
        return p;
      }
      return Fail(Wrapf(ErrInvalidArgument(), "{}: unknown operating system or architecture",
                        gofmt::Quote(specifier)));
    case 2:
      std::tie(p.Architecture, p.Variant) = NormalizeArch(parts[1], "");
      if (p.Architecture == "arm" && p.Variant == "v7") p.Variant.clear();
      return p;
    case 3:
      std::tie(p.Architecture, p.Variant) = NormalizeArch(parts[1], parts[2]);
      // The variant part can't be empty, as ComponentRe wants at least one character. An empty
      // variant here therefore means that NormalizeArch cleared a spelling of v8, and an explicit
      // one is kept: "linux/arm64/8" gives "v8".
      if (p.Architecture == "arm64" && p.Variant.empty()) p.Variant = "v8";
      return p;
    default:
      return Fail(Wrapf(ErrInvalidArgument(), "{}: cannot parse platform specifier", gofmt::Quote(specifier)));
  }
}

Result<std::vector<Platform>> ParseAll(std::span<const std::string> specifiers) {
  std::vector<Platform> out;
  out.reserve(specifiers.size());
  for (const auto& s : specifiers) {
    auto p = Parse(s);
    if (!p) return Fail(Wrapf(p.error(), "invalid platform {}", s));
    out.push_back(std::move(*p));
  }
  return out;
}

std::string Format(const Platform& p) {
  if (p.OS.empty()) return "unknown";
  return pathutil::Join({p.OS, p.Architecture, p.Variant});
}

std::string FormatAll(const Platform& p) {
  if (p.OS.empty()) return "unknown";
  std::string os = p.OS;
  if (!p.OSVersion.empty() || !p.OSFeatures.empty()) {
    std::string version = EncodeOSOption(p.OSVersion);
    std::string features = FormatOSFeatures(p.OSFeatures);
    // Checked after formatting because a list of empty features formats to nothing, and "linux()"
    // would be written otherwise.
    if (!version.empty() || !features.empty()) {
      os += "(" + version;
      if (!features.empty()) os += "+" + features;
      os += ")";
    }
  }
  return pathutil::Join({os, p.Architecture, p.Variant});
}

// Chosen at compile time, so a 32-bit build reports its own architecture even on a 64-bit kernel.
// The little-endian tests must precede the plain ones for the same processor, which would match
// both byte orders.
std::string_view HostArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
#error "unsupported architecture: add its platform name here"
#endif
}

Platform DefaultSpec() {
  Platform p;
  p.OS = "linux";
  p.Architecture = std::string(HostArchitecture());
  // Only arm images are told apart by variant; elsewhere the kernel has
  // nothing to say and asking it would only produce noise.
  if (p.Architecture == "arm" || p.Architecture == "arm64") p.Variant = detail::CPUVariant();
  return p;
}

// Skipping Normalize matters on arm64, where it would drop the "v8" from the text.
std::string DefaultString() { return FormatAll(DefaultSpec()); }

}  // namespace hullbay::platforms
