/*
 * Sorts user-written mount options into the pieces a mount call needs, and shortens long overlay
 * layer lists. ParseMountOptions looks each word up in a flag table and turns it into flag bits,
 * the loop or id-map fields, or leftover data. CompactLowerdirOption uses FindOverlayLowerdirs and
 * LongestCommonPrefix to move the shared parent directory out of lowerdir, while OptionsSize and
 * PageSize supply numbers to judge the length by. The redaction functions work on copies of option
 * text. Nothing here mounts anything, and the only state kept is the page size.
 */
#include "core/mount/options.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::mount {

namespace {

// One option word and its effect: clear tells whether the word removes the bits or sets them, as
// "rw" removes MS_RDONLY.
struct FlagRow {
  std::string_view name;
  bool clear;
  uint64_t bits;
};

// The option words that are mount flags. "defaults" has no bits: it falls
// through to the data string like any word not listed here.
constexpr std::array<FlagRow, 25> kFlagTable{{
    {"async", true, MS_SYNCHRONOUS},
    {"atime", true, MS_NOATIME},
    {"bind", false, MS_BIND},
    {"defaults", false, 0},
    {"dev", true, MS_NODEV},
    {"diratime", true, MS_NODIRATIME},
    {"dirsync", false, MS_DIRSYNC},
    {"exec", true, MS_NOEXEC},
    {"mand", false, MS_MANDLOCK},
    {"noatime", false, MS_NOATIME},
    {"nodev", false, MS_NODEV},
    {"nodiratime", false, MS_NODIRATIME},
    {"noexec", false, MS_NOEXEC},
    {"nomand", true, MS_MANDLOCK},
    {"norelatime", true, MS_RELATIME},
    {"nostrictatime", true, MS_STRICTATIME},
    {"nosuid", false, MS_NOSUID},
    {"rbind", false, MS_BIND | MS_REC},
    {"relatime", false, MS_RELATIME},
    {"remount", false, MS_REMOUNT},
    {"ro", false, MS_RDONLY},
    {"rw", true, MS_RDONLY},
    {"strictatime", false, MS_STRICTATIME},
    {"suid", true, MS_NOSUID},
    {"sync", false, MS_SYNCHRONOUS},
}};

const FlagRow* FindFlag(std::string_view word) {
  for (const FlagRow& r : kFlagTable) {
    if (r.name == word) return &r;
  }
  return nullptr;
}

bool IsSecretKey(std::string_view key) {
  return key == "password" || key == "passwd" || key == "pass" || key == "secret" || key == "token";
}

std::string RedactWord(std::string_view word) {
  size_t eq = word.find('=');
  // The text before the first "=" decides, and the key stays visible: "token=abc" becomes
  // "token=<redacted>".
  if (eq == std::string_view::npos || !IsSecretKey(word.substr(0, eq))) return std::string(word);
  return std::string(word.substr(0, eq + 1)) + "<redacted>";
}

}  // namespace

Result<ParsedOptions> ParseMountOptions(const std::vector<std::string>& options) {
  ParsedOptions p;
  for (const std::string& o : options) {
    // Checked first, since such a word would otherwise land in the data like any unknown one.
    if (o.starts_with(kInternalOptionPrefix)) {
      return Fail(Error::New("internal mount option " + gofmt::Quote(o) +
                                 " was not consumed by the mount manager",
                             faultset::Kind::kInvalidArgument));
    }
    if (const FlagRow* r = FindFlag(o); r != nullptr && r->bits != 0) {
      // Words apply in order and the last one wins: "ro", "rw" ends with MS_RDONLY clear, "rw",
      // "ro" with it set.
      if (r->clear) {
        p.flags &= ~r->bits;
      } else {
        p.flags |= r->bits;
      }
    } else if (o == "loop") {
      p.loop = true;
    } else if (o.starts_with("uidmap=")) {
      p.uid_mapping = o.substr(7);
    } else if (o.starts_with("gidmap=")) {
      p.gid_mapping = o.substr(7);
    } else {
      p.data.push_back(o);
    }
  }
  return p;
}

size_t OptionsSize(const std::vector<std::string>& options) {
  size_t n = 0;
  for (const auto& o : options) n += o.size();
  return n;
}

std::pair<int, std::vector<std::string>> FindOverlayLowerdirs(const std::vector<std::string>& options) {
  constexpr std::string_view kPrefix = "lowerdir=";
  for (size_t i = 0; i < options.size(); ++i) {
    if (!options[i].starts_with(kPrefix)) continue;
    std::vector<std::string> dirs;
    std::string_view rest = std::string_view(options[i]).substr(kPrefix.size());
    while (true) {
      size_t colon = rest.find(':');
      // When no colon is left, substr takes the whole rest, so "/a:/b" gives "/a" and "/b", and an
      // empty value gives one empty name.
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return {static_cast<int>(i), std::move(dirs)};
  }
  return {-1, {}};
}

std::string LongestCommonPrefix(const std::vector<std::string>& strings) {
  if (strings.empty()) return "";
  if (strings.size() == 1) return strings[0];
  // What the smallest and largest strings share, every string sorted between them shares too, so
  // one comparison is enough. "/s/1/fs", "/s/10/fs" and "/s/2/fs" give "/s/".
  auto [lo, hi] = std::minmax_element(strings.begin(), strings.end());
  size_t n = 0;
  while (n < lo->size() && n < hi->size() && (*lo)[n] == (*hi)[n]) ++n;
  return lo->substr(0, n);
}

// Returns the directory the shortened names are relative to, and the new options; an empty
// directory means the options are unchanged. "lowerdir=/s/11:/s/10" gives "/s/" and
// "lowerdir=11:10", which resolves only with "/s/" as the working directory.
std::pair<std::string, std::vector<std::string>> CompactLowerdirOption(
    const std::vector<std::string>& options) {
  auto [idx, dirs] = FindOverlayLowerdirs(options);
  if (idx < 0 || dirs.size() <= 1) return {"", options};
  std::string prefix = LongestCommonPrefix(dirs);
  if (prefix.empty()) return {"", options};
  // The common text can end inside a name: "/s/11" and "/s/10" share "/s/1", so it is cut back to
  // the last slash.
  size_t slash = prefix.rfind('/');
  std::string parent = slash == std::string::npos ? "." : pathutil::Clean(prefix.substr(0, slash));
  // "/" covers a prefix that is only "/" too: Clean("") would give ".".
  if (slash == 0) parent = "/";
  if (parent == "/" || parent == ".") return {"", options};
  std::string common = parent + "/";
  std::string lower = "lowerdir=";
  for (size_t i = 0; i < dirs.size(); ++i) {
    // A directory spelled with repeated separators ("/s//1") shares the
    // text prefix but not the cleaned parent: cutting it would leave an
    // absolute path naming another directory.
    if (dirs[i].size() <= common.size() || !dirs[i].starts_with(common) || dirs[i][common.size()] == '/') {
      return {"", options};
    }
    if (i > 0) lower += ':';
    lower.append(dirs[i], common.size());
  }
  std::vector<std::string> out;
  out.reserve(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    if (static_cast<int>(i) != idx) out.push_back(options[i]);
  }
  out.push_back(std::move(lower));
  return {std::move(common), std::move(out)};
}

size_t PageSize() {
  static const size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

std::string RedactData(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  // Ends after the word with no comma behind it, so empty words and their commas are kept: "a,,b"
  // stays "a,,b".
  while (true) {
    size_t comma = data.find(',');
    out += RedactWord(data.substr(0, comma));
    if (comma == std::string_view::npos) break;
    out += ',';
    data.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> RedactOptions(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back(RedactWord(o));
  return out;
}

}  // namespace hullbay::mount
