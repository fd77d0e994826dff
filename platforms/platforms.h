// platforms: the operating-system and processor combinations that images,
// snapshotters, runtimes and plug-ins target.
//
// A Platform is the platform object of the OCI image specification. Its
// text form, the specifier, is os[(version+feature+...)][/arch[/variant]]:
// "linux", "linux/arm64/v8", "windows(10.0.17763+win32k)/amd64". Parsing
// folds the usual aliases onto one name (x86_64 -> amd64, aarch64 -> arm64,
// armhf -> arm/v7, macos -> darwin); Normalize does the same for records
// that come from elsewhere. Inside the parentheses "%" escapes ("%2B" for
// "+") let versions and features hold "+", "(", ")", "/" and "%".
//
// The host default is "linux" on the architecture this program was compiled
// for; on arm and arm64 hosts its variant is read from the kernel once per
// process.
//
// Matching candidates against wanted platforms: see platforms/compare.h.
//
// Thread-safety: everything here works on values and may be called from any
// thread; the host variant is computed once under a once-only guard.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace hullbay::platforms {

struct Platform {
  std::string Architecture;              // "architecture": "amd64", "arm64", ...
  std::string OS;                        // "os": "linux", "windows", ...
  std::string OSVersion;                 // "os.version": dotted numbers on Windows
  std::vector<std::string> OSFeatures;  // "os.features": "win32k", ...
  std::string Variant;                   // "variant": "v7", "v8.2", ...

  bool operator==(const Platform&) const = default;
};

// Parses a specifier. The one-component form accepts a known operating
// system (the architecture becomes the host's) or a known architecture (the
// OS becomes "linux"). Failures are invalid-argument errors naming the
// specifier, except bad percent escapes in a version or feature.
Result<Platform> Parse(std::string_view specifier);
// Parses each text in order; the first failure ends it with
// "invalid platform <text>: <error>".
Result<std::vector<Platform>> ParseAll(std::span<const std::string> specifiers);

// "os/arch/variant" with empty elements left out; "unknown" without an OS.
std::string Format(const Platform& p);
// Like Format, with the OS version and the (sorted, de-duplicated, escaped)
// features in parentheses after the OS when there are any.
std::string FormatAll(const Platform& p);

// Folds OS, architecture and variant onto their canonical names and sorts
// the features without duplicates. The OS version is kept as given.
Platform Normalize(Platform p);

// The architecture this program was compiled for ("amd64", "arm64", ...).
std::string_view HostArchitecture();
// The host platform: "linux", the compiled-for architecture and, on arm and
// arm64, the CPU variant read from the kernel (empty when that fails).
Platform DefaultSpec();
// FormatAll of DefaultSpec(), not normalised ("linux/amd64",
// "linux/arm64/v8").
std::string DefaultString();

// The canonical names behind Normalize.
std::string NormalizeOS(std::string_view os);
// Returns {architecture, variant}.
std::pair<std::string, std::string> NormalizeArch(std::string_view arch, std::string_view variant);

}  // namespace hullbay::platforms
