/*
 * Splits URL text into fields, prints the fields back as text and resolves references against a
 * base URL. Parsing decodes the escapes in the user info, host, path and fragment, while the query
 * stays as written until ParseQuery takes it apart; printing escapes the decoded fields again.
 * Which characters need an escape depends on the place they stand in, and one table of rules,
 * chosen by Mode, decides that for all printing. Failures come back as errors that quote the
 * offending text.
 */
#include "pkg/httpclient/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::httpclient {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters, digits and "-_.~" never need an escape. Other characters are escaped unless the mode
// lets them through, so control characters, '%' and bytes above 0x7F always are.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // These four would end or split the user info: a name "a:b" printed as it stands would
        // read back as user "a" with password "b".
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // '&', '=' and '+' have a meaning of their own inside a query, so all of this group is
        // escaped.
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned, as a negative char would index outside kHex. For 0xC3 the two
  // halves are 12 and 3, which gives "%C3".
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The mode matters only for '+',
// which stands for a space in query components.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so the
      // escape is cut short.
      if (i + 2 >= s.size()) {
        return Fail(faultset::Errorf("invalid URL escape {}", gofmt::Quote(s.substr(i))));
      }
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(faultset::Errorf("invalid URL escape {}", gofmt::Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error ParseError(std::string_view raw, const Error& cause) {
  return faultset::Wrapf(cause, "parse {}", gofmt::Quote(raw));
}

// Removes "." and ".." segments of an absolute path, keeping a trailing "/".
std::string RemoveDotSegments(std::string_view full) {
  if (full.empty()) return "";
  std::vector<std::string_view> out;
  // The leading slash is skipped here and written again below, so "a/b" and "/a/b" both give
  // "/a/b".
  size_t start = full[0] == '/' ? 1 : 0;
  bool trailing = false;
  while (true) {
    size_t slash = full.find('/', start);
    std::string_view seg = full.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      // A dot segment at the very end names a directory, so a slash must remain: "/a/b/.." gives
      // "/a/", not "/a".
      trailing = last;
    } else if (seg == "..") {
      // At the root there is nothing left to remove, so surplus ".." segments vanish: "/../a"
      // gives "/a".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      // Empty segments are kept. The one after a final slash is what preserves that slash: "/a/"
      // yields "a" and "", joined again as "/a/".
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string r;
  for (size_t i = 0; i < out.size(); i++) {
    r.push_back('/');
    r.append(out[i]);
  }
  if (trailing || r.empty()) r.push_back('/');
  return r;
}

// Expects the colon along with the port. Both "" and ":" pass, and the number's range is not
// checked.
bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port is checked on the raw text, before decoding, so an escaped colon in the name is not
// taken for the start of a port. Brackets and port stay part of the result; Hostname and Port
// separate them later.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    std::string_view port = host.substr(i + 1);
    if (!ValidPort(port)) return Fail(faultset::Errorf("invalid port {} after host", gofmt::Quote(port)));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view port = host.substr(i);
    if (!ValidPort(port)) return Fail(faultset::Errorf("invalid port {} after host", gofmt::Quote(port)));
  }
  return Unescape(host, Mode::kHost);
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

std::string Values::Get(std::string_view key) const {
  // A missing key and a key whose first value is empty both give "".
  auto it = m_.find(std::string(key));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Del(std::string_view key) { m_.erase(std::string(key)); }

// A key with several values is written once for each: "a" with "1" and "x y" gives "a=1&a=x+y".
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Keeps going after a bad pair: the pair is dropped, the first error is remembered and the good
// pairs are still returned. "a=1&b;c&d" gives a = "1" and d = "", together with the semicolon
// error.
QueryParse ParseQuery(std::string_view query) {
  QueryParse r;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!r.err) r.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) {
      if (!r.err) r.err = key.error();
      continue;
    }
    auto value = QueryUnescape(v);
    if (!value) {
      if (!r.err) r.err = value.error();
      continue;
    }
    r.values.Add(std::move(*key), std::move(*value));
  }
  return r;
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because '?', ':' and '/' inside it must not count for the steps below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(ParseError(raw, frag.error()));
    u.Fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(raw, Error::New("net/url: invalid control character in URL")));
  }
  if (rest.empty()) return u;
  // Scheme.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none; the colon check further down then
      // rejects it.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, Error::New("missing protocol scheme")));
      u.Scheme = std::string(rest.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  // A lone '?' at the end is remembered as a flag, since an empty RawQuery could not tell "x?"
  // from "x" when printing.
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // A scheme without a slash after it, as in "mailto:a", leaves the rest unparsed and undecoded
    // in Opaque.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // Without this check a relative path like "a_b:c" would be accepted, though its start reads
    // like a scheme.
    if (size_t colon = rest.find(':'); colon != std::string_view::npos &&
                                       (rest.find('/') == std::string_view::npos || colon < rest.find('/'))) {
      return Fail(ParseError(raw, Error::New("first path segment in URL cannot contain colon")));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' separates the host and the first ':' ends the user name, so "u:p:q@h" gives
    // user "u", password "p:q" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      u.HasUser = true;
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!user) return Fail(ParseError(raw, user.error()));
      u.Username = std::move(*user);
      if (colon != std::string_view::npos) {
        auto pw = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!pw) return Fail(ParseError(raw, pw.error()));
        u.Password = std::move(*pw);
        u.HasPassword = true;
      }
    }
    auto h = ParseHost(host);
    if (!h) return Fail(ParseError(raw, h.error()));
    u.Host = std::move(*h);
    rest = after;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(ParseError(raw, path.error()));
  u.Path = std::move(*path);
  return u;
}

// Drops the port and the brackets: "h:80" gives "h" and "[a:b]:80" gives "a:b".
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // A colon before the closing bracket belongs to the address, so "[a:b]" has no port.
    if (end == std::string_view::npos || colon < end) return "";
  }
  return std::string(h.substr(colon + 1));
}

namespace {
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string EffectivePort(const URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  std::string scheme = LowerASCII(u.Scheme);
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

bool SameOrigin(const URL& a, const URL& b) {
  return LowerASCII(a.Scheme) == LowerASCII(b.Scheme) && LowerASCII(a.Hostname()) == LowerASCII(b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

std::string URL::EscapedPath() const { return Escape(Path, Mode::kPath); }

std::string URL::RequestURI() const {
  std::string r = Opaque.empty() ? EscapedPath() : Opaque;
  // A request line needs a target, so a URL without a path asks for "/".
  if (r.empty()) r = "/";
  if (ForceQuery || !RawQuery.empty()) r += "?" + RawQuery;
  return r;
}

namespace {
std::string Render(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
      if (!u.Host.empty() || !u.Path.empty() || u.HasUser) out += "//";
      if (u.HasUser) {
        out += Escape(u.Username, Mode::kUserPassword);
        if (u.HasPassword) out += ":" + (redact ? std::string("xxxxx") : Escape(u.Password, Mode::kUserPassword));
        out += "@";
      }
      out += Escape(u.Host, Mode::kHost);
    }
    std::string path = u.EscapedPath();
    // Keeps host and path apart: host "h" with path "x" would otherwise print as "hx".
    if (!path.empty() && path[0] != '/' && !u.Host.empty()) out += "/";
    out += path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  if (!u.Fragment.empty()) out += "#" + Escape(u.Fragment, Mode::kFragment);
  return out;
}
}  // namespace

std::string URL::String() const { return Render(*this, false); }
std::string URL::Redacted() const { return Render(*this, true); }

Result<URL> URL::Parse(std::string_view ref_text) const {
  URL ref = HB_TRY(ParseURL(ref_text));
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // A reference with its own scheme, host or user info takes nothing more from the base than a
  // missing scheme.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    url.Path = RemoveDotSegments(ref.Path);
    if (ref.Path.empty()) url.Path = "";
    return url;
  }
  if (!ref.Opaque.empty()) return url;
  // A reference that is empty or just a fragment points into the same document, so it keeps the
  // base's query. "?x=1" keeps the path but brings its own query.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) url.Fragment = Fragment;
  }
  url.Host = Host;
  url.HasUser = HasUser;
  url.Username = Username;
  url.Password = Password;
  url.HasPassword = HasPassword;
  std::string full;
  if (ref.Path.empty()) {
    full = Path;
  } else if (ref.Path[0] != '/') {
    size_t i = Path.rfind('/');
    // The last segment of the base is replaced: "/a/b/c" with "../d" becomes "/a/b/../d" and then
    // "/a/d".
    full = (i == std::string::npos ? std::string() : Path.substr(0, i + 1)) + ref.Path;
  } else {
    full = ref.Path;
  }
  url.Path = RemoveDotSegments(full);
  return url;
}

// The last colon starts the port, which may be empty and is not checked for digits. A host with
// colons of its own must be in brackets, which are removed: "[a:b]:80" gives "a:b" and "80".
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    return Fail(faultset::Errorf("address {}: {}", hostport, why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(kMissingPort);
  HostPort hp;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(kMissingPort);
    // The port colon must follow the bracket directly. In "[a]:1:2" the last colon comes later, so
    // there are too many; in "[a:b]x" it lies inside the brackets, so the port is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err("too many colons in address");
      return addr_err("missing port in address");
    }
    hp.host = std::string(hostport.substr(1, end - 1));
  } else {
    hp.host = std::string(hostport.substr(0, i));
    if (hp.host.find(':') != std::string::npos) return addr_err("too many colons in address");
  }
  if (hostport.find('[', 1) != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.find(']', i) != std::string_view::npos) return addr_err("unexpected ']' in address");
  hp.port = std::string(hostport.substr(i + 1));
  return hp;
}

}  // namespace hullbay::httpclient
