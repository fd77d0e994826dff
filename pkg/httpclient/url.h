// URL and Values: parsed URLs and query parameters with the encoding rules
// of the registry protocol's peers.
//
//   auto u = HB_TRY(httpclient::ParseURL("https://user:pw@reg:5000/v2/?a=1"));
//   u.Host;          // "reg:5000"
//   u.Hostname();    // "reg"
//   u.Query();       // {"a": ["1"]}
//   u.Redacted();    // "https://user:xxxxx@reg:5000/v2/?a=1"
//
// Values encode with their keys sorted and each key's values in order,
// bytes other than letters, digits and "-_.~" written as %XX and spaces as
// "+": the form token servers and registries expect.
//
// Thread-safety: plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"

namespace hullbay::httpclient {

// Query parameters: a key's values in the order added.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  Values() = default;
  Values(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) : m_(init) {}

  std::string Get(std::string_view key) const;
  void Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  void Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return m_.find(std::string(key)) != m_.end(); }
  // "a=1&b=2&b=3", keys sorted; "" when empty.
  std::string Encode() const;

  Map& Raw() { return m_; }
  const Map& Raw() const { return m_; }
  bool empty() const { return m_.empty(); }
  bool operator==(const Values&) const = default;

 private:
  Map m_;
};

// Parses "a=1&b=2". Pairs are separated by "&"; a pair holding ";" fails
// with "invalid semicolon separator in query"; a bad escape fails with
// `invalid URL escape "%zz"`. Every good pair is kept even when another
// fails (the first error is returned with them).
struct QueryParse {
  Values values;
  Error err;
};
QueryParse ParseQuery(std::string_view query);

// %XX escaping for a query component (spaces as "+").
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// %XX escaping for one path segment.
std::string PathEscape(std::string_view s);

struct URL {
  std::string Scheme;
  std::string Opaque;  // "mailto:x" style; rarely used
  // User information: username, and a password when has_password.
  std::string Username;
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;      // host or host:port; IPv6 in brackets
  std::string Path;      // decoded
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;
  std::string Fragment;

  // The host without port (IPv6 without brackets).
  std::string Hostname() const;
  // The port after the host's last ":", "" when none.
  std::string Port() const;
  // The path in escaped form ("/" when empty and the URL has a host).
  std::string EscapedPath() const;
  // The path and query, as a request line carries them.
  std::string RequestURI() const;
  Values Query() const { return ParseQuery(RawQuery).values; }
  std::string String() const;
  // String() with the password shown as "xxxxx".
  std::string Redacted() const;
  // Resolves a reference (e.g. a Location value) against this URL.
  Result<URL> Parse(std::string_view ref) const;
  bool IsAbs() const { return !Scheme.empty(); }
};

// The port a URL connects to: its own, else "80" for "http" and "443" for
// "https" (the scheme in any case), else "".
std::string EffectivePort(const URL& u);
// One origin: the same scheme and host name, both in any case, and the
// same effective port. Credentials learned for one origin go only to it.
bool SameOrigin(const URL& a, const URL& b);

// Parses an absolute or relative URL. Errors read
// `parse "<url>": <reason>` (e.g. `invalid port ":x" after host`).
Result<URL> ParseURL(std::string_view raw);

// Splits "host:port" ("[::1]:80" too). Fails with "missing port in
// address" when there is no port, and with "too many colons in address"
// for an unbracketed IPv6 address; the error text is
// "address <addr>: <reason>".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// The reason texts of SplitHostPort's failures, for callers that branch.
inline constexpr std::string_view kMissingPort = "missing port in address";

}  // namespace hullbay::httpclient
