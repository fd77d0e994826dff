/*
 * Reads the mount table of the calling process and turns each line into an Info. GetMounts loads
 * the whole text, then Parse splits it, runs ParseLine on each line and asks the filter whether to
 * skip the entry and whether to stop. The filter makers return closures that own their arguments,
 * so they can outlive the caller's strings.
 */
#include "pkg/mountinfo/mountinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fd.h"

namespace hullbay::mountinfo {

namespace {

// True when `p` is `prefix` or lies below it.
bool AtOrBelow(std::string_view p, std::string_view prefix) {
  // The character after the prefix must be a slash, so "/run/ab" is not below "/run/a". One
  // trailing slash is dropped first, which makes "/run/a/" match "/run/a" itself.
  if (prefix == "/") return true;
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return p.starts_with(prefix) && (p.size() == prefix.size() || p[prefix.size()] == '/');
}

// Cuts the next space-separated field off the front of line. An empty result means the line is
// used up, which ParseLine relies on to detect missing fields.
std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view f = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return f;
}

bool ToInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The number must fill the whole field: "12x" and an empty field both fail.
  return ec == std::errc() && p == s.data() + s.size();
}

Result<Info> ParseLine(std::string_view line) {
  auto bad = [&](std::string_view why) {
    return Fail(Error::New("parsing mountinfo line " + gofmt::Quote(line) + ": " + std::string(why)));
  };
  // The fields are consumed from this copy, so errors can still quote the full line.
  std::string_view rest = line;
  Info info;
  if (!ToInt(NextField(rest), &info.ID)) return bad("bad mount id");
  if (!ToInt(NextField(rest), &info.Parent)) return bad("bad parent id");
  std::string_view dev = NextField(rest);
  size_t colon = dev.find(':');
  if (colon == std::string_view::npos || !ToInt(dev.substr(0, colon), &info.Major) ||
      !ToInt(dev.substr(colon + 1), &info.Minor)) {
    return bad("bad device number");
  }
  std::string_view root = NextField(rest);
  std::string_view mountpoint = NextField(rest);
  std::string_view options = NextField(rest);
  // Fields run out from the left, so a present options field proves that root and mount point were
  // there too.
  if (options.empty()) return bad("too few fields");
  info.Root = Unescape(root);
  info.Mountpoint = Unescape(mountpoint);
  info.Options = std::string(options);
  bool separator = false;
  // The number of optional fields varies, from none upwards, so they are collected, joined by
  // single spaces, until the lone "-".
  for (std::string_view f = NextField(rest); !f.empty(); f = NextField(rest)) {
    if (f == "-") {
      separator = true;
      break;
    }
    if (!info.Optional.empty()) info.Optional += ' ';
    info.Optional += f;
  }
  if (!separator) return bad("no separator");
  std::string_view fstype = NextField(rest);
  std::string_view source = NextField(rest);
  std::string_view vfs = NextField(rest);
  if (fstype.empty()) return bad("too few fields after the separator");
  info.FSType = Unescape(fstype);
  info.Source = Unescape(source);
  info.VFSOptions = std::string(vfs);
  return info;
}

}  // namespace

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        // Three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Values
        // above 255, such as "\777" = 511, and incomplete escapes are copied as they stand.
        int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
        if (v < 256) {
          out += static_cast<char>(v);
          i += 3;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

Filter PrefixFilter(std::string prefix) {
  return [prefix = std::move(prefix)](const Info& m) { return Verdict{!AtOrBelow(m.Mountpoint, prefix), false}; };
}

Filter SingleEntryFilter(std::string mountpoint) {
  return [mp = std::move(mountpoint)](const Info& m) {
    // Stops at the first match in table order, so a later mount on the same point is not returned.
    if (m.Mountpoint == mp) return Verdict{false, true};
    return Verdict{true, false};
  };
}

Filter FSTypeFilter(std::vector<std::string> types) {
  return [types = std::move(types)](const Info& m) {
    return Verdict{std::find(types.begin(), types.end(), m.FSType) == types.end(), false};
  };
}

Filter ParentsFilter(std::string path) {
  // The arguments are swapped against PrefixFilter: for "/a/b" this keeps the mounts at "/", "/a"
  // and "/a/b".
  return [path = std::move(path)](const Info& m) { return Verdict{!AtOrBelow(path, m.Mountpoint), false}; };
}

Result<std::vector<Info>> Parse(std::string_view text, const Filter& filter) {
  std::vector<Info> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    // One malformed line fails the whole call, but lines after a stop are not parsed at all.
    Info info = HB_TRY(ParseLine(line));
    Verdict v = filter ? filter(info) : Verdict{};
    // Skip and stop are separate, so the entry that ends the walk can still be kept.
    if (!v.skip) out.push_back(std::move(info));
    if (v.stop) break;
  }
  return out;
}

Result<std::vector<Info>> GetMounts(const Filter& filter) {
  const char* path = "/proc/self/mountinfo";
  sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::PathError("open", path, errno));
  std::string text;
  char buf[65536];
  // Reads on until a read returns 0, since one read may give only part of the table and cut a line
  // in two.
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return Parse(text, filter);
}

}  // namespace hullbay::mountinfo
