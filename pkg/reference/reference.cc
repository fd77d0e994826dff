#include "pkg/reference/reference.h"

#include <algorithm>
#include <vector>

#include "internal/lazyregexp/lazyregexp.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::reference {

const Error& ErrInvalid() {
  static const Error e = Error::New("invalid reference");
  return e;
}
const Error& ErrHostnameRequired() {
  static const Error e = Error::New("hostname required");
  return e;
}
const Error& ErrObjectRequired() {
  static const Error e = Error::New("object required");
  return e;
}

std::string Spec::Hostname() const {
  auto i = Locator.find('/');
  return i == std::string::npos ? Locator : Locator.substr(0, i);
}

digest::Digest Spec::Digest() const {
  auto i = Object.find('@');
  return i == std::string::npos ? digest::Digest() : digest::Digest(Object.substr(i + 1));
}

std::string Spec::String() const {
  if (Object.empty()) return Locator;
  // The leading "@" kept by Parse tells a bare digest from a tag: "@sha256:..." is appended as it
  // is, "v1@sha256:..." gets a ":" in front.
  if (Object[0] == '@') return Locator + Object;
  return Locator + ":" + Object;
}

namespace {

// The part of URL parsing a reference goes through: "dummy://" + s split
// into authority and path, with the checks and decoding that standard URL
// parsing applies to those two parts. Messages are those of URL errors.
struct URLParts {
  std::string host;
  std::string path;
};

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; a bad escape is reported with the three bytes it starts.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%2" i is 1 and i + 2 equals the size 3, so it
    // fails and reports "%2".
    if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail(Error::New("invalid URL escape " + gofmt::Quote(bad)));
    }
    // For "%2F" this gives 2 << 4 | 15 = 47, the "/" character.
    out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

bool HostCharAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// Includes "@" because ParseURL splits at the last one, which leaves earlier ones in the userinfo.
bool UserinfoCharAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

Result<std::string> ParseHost(std::string_view host) {
  std::string_view port_part;
  if (host.starts_with("[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    port_part = host.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') {
      return Fail(Error::New("invalid port " + gofmt::Quote(port_part) + " after host"));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Keeps the colon, so ":" without digits passes as an empty port, while the ":tag" of
    // "app:tag" is refused as a bad one.
    port_part = host.substr(colon);
  }
  if (!port_part.empty()) {
    for (char c : port_part.substr(1)) {
      if (c < '0' || c > '9') return Fail(Error::New("invalid port " + gofmt::Quote(port_part) + " after host"));
    }
  }
  for (char c : host) {
    if (!HostCharAllowed(c)) {
      return Fail(Error::New("invalid character " + gofmt::Quote(std::string_view(&c, 1)) + " in host name"));
    }
  }
  return Unescape(host);
}

Result<URLParts> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error::New("net/url: invalid control character in URL"));
    }
  }
  std::string_view rest = raw.substr(std::string_view("dummy://").size());
  // The order matters: the fragment goes first because it may hold a "?", and both go before the
  // path is looked for, since a "/" inside them starts no path. The fragment is decoded only to
  // reject bad escapes.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    HB_TRY(Unescape(rest.substr(hash + 1)));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view authority = rest;
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  URLParts out;
  std::string_view hostpart = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!UserinfoCharAllowed(c)) return Fail(Error::New("net/url: invalid userinfo"));
    }
    hostpart = authority.substr(at + 1);
  }
  out.host = HB_TRY(ParseHost(hostpart));
  out.path = HB_TRY(Unescape(path));
  return out;
}

const lazyregexp::Regexp& SplitRe() {
  static lazyregexp::Regexp re("[:@]");
  return re;
}

}  // namespace

Result<Spec> Parse(std::string_view s) {
  if (s.find("://") != std::string_view::npos) return Fail(ErrInvalid());
  std::string raw = "dummy://" + std::string(s);
  auto u = ParseURL(raw);
  if (!u) return Fail(Error::New("parse " + gofmt::Quote(raw) + ": " + u.error().Text()));
  if (u->host.empty()) return Fail(ErrHostnameRequired());

  std::string path = u->path;
  std::string object;
  // The path is already decoded here, so an escaped ":" or "@" also cuts, and the first one wins:
  // "/app:v1@sha256:..." gives path "/app" and object "v1@sha256:...".
  if (auto m = SplitRe().FindStringIndex(path)) {
    object = path.substr(m->first);
    path.resize(m->first);
    if (!object.empty() && object[0] == ':') object.erase(0, 1);
  }
  size_t start = 0;
  // Compares whole elements, so "..a" is allowed, and runs before Join tidies the path. With <=
  // the empty element after a final "/" is visited too.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return Fail(ErrInvalid());
    start = end + 1;
  }
  return Spec{pathutil::Join({u->host, path}), std::move(object)};
}

Error ExplainForm(std::string_view ref, Error err) {
  auto spec = Parse(ref);
  bool well_formed = spec && !spec->Object.empty();
  if (well_formed) {
    std::string host = spec->Hostname();
    // Without the min, a locator that is only a host, such as "localhost" (9 characters, offset
    // 10), would make substr throw.
    std::string_view repo = std::string_view(spec->Locator).substr(std::min(host.size() + 1, spec->Locator.size()));
    // Upper case is refused in the repository alone, so "REG.example/app:1" is well formed; the
    // ":" test catches the empty port that ParseHost lets through.
    well_formed = spec->Locator.size() > host.size() + 1 && !host.ends_with(':') &&
                  std::none_of(repo.begin(), repo.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  }
  if (well_formed) return err;
  return faultset::Wrapf(std::move(err), "invalid reference {} (expected {})", gofmt::Quote(ref),
                         kExpectedForm);
}

}  // namespace hullbay::reference
