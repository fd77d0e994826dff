/*
 * Turns log URIs into the stream configuration of a task and implements the IO objects a client
 * keeps. ParseURI splits a text into parts, URI::String composes them again, and the log creators
 * put that composed text into both output streams. BasicIO instead delegates to the wait group,
 * closers and cancel function it was given, so its behaviour rests on what the caller passes in.
 */
#include "pkg/cio/cio.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::cio {
namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit missing at the end of the text counts as invalid, so "%4" is an error. "%2F" gives
      // 2 * 16 + 15 = 47, which is '/'.
      int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(Error::New(fmt::format("invalid URL escape {}", gofmt::Quote(s.substr(i, 3)))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      // Only query keys and values are read this way; in a path '+' stands for itself.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The characters a path keeps unescaped: the unreserved ones and those with
// a meaning inside a path segment.
bool PathKeeps(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

class logURI final : public IO {
 public:
  explicit logURI(cio::Config c) : config_(std::move(c)) {}
  void Cancel() override {}
  Result<void> Close() override { return Ok(); }
  cio::Config Config() const override { return config_; }
  void Wait() override {}

 private:
  const cio::Config config_;
};

Creator logCreator(const URI& uri, bool terminal) {
  // The URI is rendered once here and the lambda keeps its own copy of the configuration, so the
  // creator does not depend on the lifetime of uri and may be called repeatedly, making a new
  // object each time.
  cio::Config c{.Terminal = terminal, .Stdin = "", .Stdout = uri.String(), .Stderr = uri.String()};
  return [c](const std::string&) -> Result<std::shared_ptr<IO>> { return std::make_shared<logURI>(c); };
}

}  // namespace

Result<void> FIFOSet::Close() const {
  if (close) return close();
  return Ok();
}

BasicIO::BasicIO(cio::Config config, std::optional<sync::WaitGroup> wg, std::vector<Closer> closers,
                 std::function<void()> cancel)
    : config_(std::move(config)), wg_(std::move(wg)), closers_(std::move(closers)), cancel_(std::move(cancel)) {}

void BasicIO::Cancel() {
  if (cancel_) cancel_();
}

Result<void> BasicIO::Close() {
  // No record of an earlier call is kept, so a second Close would run the closers again.
  std::vector<Error> errs;
  for (const auto& c : closers_) {
    if (!c) continue;
    if (auto r = c(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(faultset::Join(std::move(errs)));
}

void BasicIO::Wait() {
  if (wg_) wg_->Wait();
}

Result<std::shared_ptr<IO>> NullIO(const std::string&) {
  return std::make_shared<BasicIO>(cio::Config{}, std::nullopt, std::vector<BasicIO::Closer>{}, nullptr);
}

std::string URI::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) {
    if (!(omit_host && host.empty())) {
      if (!host.empty() || !path.empty()) out += "//";
      out += host;
    }
  }
  for (char c : path) {
    if (PathKeeps(c)) {
      out.push_back(c);
    } else {
      // A space becomes "%20". Escaping '%' and '?' matters most: parsing the result again would
      // otherwise read them as an escape or as the start of the query.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

namespace {

// "" or ":" followed by decimal digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, since no character after it can fail the test.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority (after any "user@"): a bracketed IPv6 address
// must be closed, and a port after the host is digits.
Result<void> CheckHost(std::string_view text, std::string_view authority) {
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  auto bad = [&](const std::string& why) {
    return Fail(Error::New(fmt::format("parse {}: {}", gofmt::Quote(text), why), faultset::Kind::kInvalidArgument));
  };
  std::string_view port;
  if (host.starts_with('[')) {
    // Colons inside the brackets belong to the address: "[::1]:80" leaves ":80" as the port, and
    // "[::1]80" is refused because "80" lacks the colon.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) return bad(fmt::format("invalid port {} after host", gofmt::Quote(port)));
  return Ok();
}

}  // namespace

Result<URI> ParseURI(std::string_view text) {
  URI u;
  std::string_view rest = text;
  // A scheme: letters, digits, "+-." starting with a letter, then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so "1a:b" ends up without one and is refused below
      // for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New(fmt::format("parse {}: missing protocol scheme", gofmt::Quote(text))));
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    u.raw_query = std::string(query);
    rest = rest.substr(0, q);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view kv = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      std::string k = HB_TRY(Unescape(kv.substr(0, eq), true));
      std::string v;
      if (eq != std::string_view::npos) v = HB_TRY(Unescape(kv.substr(eq + 1), true));
      // Repeated keys share one entry at the place of their first use: "a=1&b=2&a=3" gives a with
      // 1 and 3, then b with 2.
      auto it = std::find_if(u.query.begin(), u.query.end(), [&](auto& p) { return p.first == k; });
      if (it == u.query.end()) {
        u.query.push_back({k, {v}});
      } else {
        it->second.push_back(v);
      }
    }
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    u.host = std::string(rest.substr(0, slash));
    HB_CHECK(CheckHost(text, u.host));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (u.scheme.empty()) {
    // Only the text before the first slash is checked, so "/a:b" and "./a:b" are accepted as plain
    // paths.
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(Error::New(
          fmt::format("parse {}: first path segment in URL cannot contain colon", gofmt::Quote(text))));
    }
  } else {
    u.omit_host = true;
  }
  // Unescaping comes last, so "%2F" or "%3F" in the path cannot act as a separator.
  u.path = HB_TRY(Unescape(rest, false));
  return u;
}

Creator LogURI(const URI& uri) { return logCreator(uri, false); }
Creator TerminalLogURI(const URI& uri) { return logCreator(uri, true); }

}  // namespace hullbay::cio
