// Published ports: -p's forms, and the label that keeps them.
#include <charconv>

#include "cmd/hullbayctl/networks/store.h"

namespace hullbay::hullbayctl::networks {

namespace netportsimpl {

// Quotes at most the first 200 bytes of the mapping, so a very long argument cannot flood the
// message.
Error badPort(const std::string& text, const std::string& why) {
  return Error::New("invalid port mapping " + JSONQuote(text.substr(0, 200)) + ": " + why,
                    faultset::Kind::kInvalidArgument);
}

// "80" or "8000-8010": first and last.
Result<std::pair<int, int>> parseRange(const std::string& all, const std::string& r) {
  auto num = [&](const std::string& s) -> Result<int> {
    int v = -1;
    // The parse must reach the end of s, so "80x" is no number. For a value too big for int,
    // from_chars still moves p past the digits, so 99999999999 is reported as out of range.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    const bool digits = !s.empty() && p == s.data() + s.size();
    if (digits && (ec == std::errc::result_out_of_range || (ec == std::errc() && (v < 1 || v > 65535)))) {
      return Fail(badPort(all, "port " + JSONQuote(s) + " is out of range: want 1 to 65535"));
    }
    if (!digits || ec != std::errc()) return Fail(badPort(all, JSONQuote(s) + " is not a port number"));
    return v;
  };
  // The first dash splits: "8000-" leaves an empty second part and "1-2-3" leaves "2-3"; num
  // refuses both.
  size_t dash = r.find('-');
  if (dash == std::string::npos) {
    int v = HB_TRY(num(r));
    return std::pair{v, v};
  }
  int a = HB_TRY(num(r.substr(0, dash))), b = HB_TRY(num(r.substr(dash + 1)));
  if (b < a) return Fail(badPort(all, "range " + JSONQuote(r) + " ends before it starts"));
  return std::pair{a, b};
}

}  // namespace netportsimpl

using namespace netportsimpl;

// Peels the text from the outside in: the protocol after the last '/', then a bracketed IPv6
// address, then the rest by its colons. For 8000-8002:80-82, i runs from 0 to 2 and pairs 8000
// with 80, 8001 with 81 and 8002 with 82.
Result<std::vector<Port>> ParsePublish(const std::string& text) {
  std::string rest = text;
  std::string proto = "tcp";
  if (size_t slash = rest.rfind('/'); slash != std::string::npos) {
    proto = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (proto != "tcp" && proto != "udp" && proto != "sctp") {
      return Fail(badPort(text, "unknown protocol " + JSONQuote(proto) + ": want tcp, udp or sctp"));
    }
  }
  std::string ip;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find("]:");
    if (close == std::string::npos) return Fail(badPort(text, "want [IPv6]:HOSTPORT:CONTAINERPORT"));
    ip = rest.substr(1, close - 1);
    rest = rest.substr(close + 2);
    // Brackets ask for both port fields, so [::1]:80 is refused; with the host port left open it
    // is written [::1]::80.
    if (rest.find(':') == std::string::npos) return Fail(badPort(text, "want [IPv6]:HOSTPORT:CONTAINERPORT"));
    rest = ":" + rest;  // IP given: the two parts left are host and container
  }
  std::vector<std::string> parts;  // empty ones kept: "127.0.0.1::80"
  {
    size_t start = 0;
    for (;;) {
      size_t c = rest.find(':', start);
      parts.push_back(rest.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
  }
  std::string host, cont;
  if (parts.size() == 1) {
    cont = parts[0];
  } else if (parts.size() == 2) {
    host = parts[0];
    cont = parts[1];
  } else if (parts.size() == 3) {
    // After a bracketed address, parts[0] is the empty string put in front above and must not
    // replace it.
    if (ip.empty()) ip = parts[0];
    host = parts[1];
    cont = parts[2];
  } else {
    return Fail(badPort(text, "want [IP:][HOSTPORT:]CONTAINERPORT[/PROTOCOL]"));
  }
  if (!ip.empty() && !netutil::IsIP(ip)) return Fail(badPort(text, JSONQuote(ip) + " is not an IP address"));
  // Two spellings of "every address" become one, so that comparing Ports treats them as equal.
  if (ip == "0.0.0.0") ip.clear();
  auto [c0, c1] = HB_TRY(parseRange(text, cont));
  std::vector<Port> out;
  if (host.empty()) {
    for (int p = c0; p <= c1; ++p) out.push_back(Port{ip, 0, p, proto});
    return out;
  }
  auto [h0, h1] = HB_TRY(parseRange(text, host));
  if (h1 - h0 != c1 - c0) return Fail(badPort(text, "the host and container ranges differ in length"));
  for (int i = 0; i <= c1 - c0; ++i) out.push_back(Port{ip, h0 + i, c0 + i, proto});
  return out;
}

// Host ports must be chosen first: ParsePortsLabel drops an entry with host port 0. An empty
// address still gets its colon, as in ":8080:80/tcp", which ParsePublish reads back as three parts
// without an IP.
std::string FormatPorts(const std::vector<Port>& ports) {
  std::string s;
  for (const auto& p : ports) {
    if (!s.empty()) s += ',';
    s += (p.host_ip.find(':') != std::string::npos ? "[" + p.host_ip + "]" : p.host_ip) + ":" +
         std::to_string(p.host_port) + ":" + std::to_string(p.container_port) + "/" + p.protocol;
  }
  return s;
}

std::vector<Port> ParsePortsLabel(const std::string& text) {
  std::vector<Port> out;
  for (const auto& item : SplitList(text)) {
    auto p = ParsePublish(item);
    // An entry that does not parse is left out without an error; the rest of the label still
    // counts.
    if (p) out.insert(out.end(), p->begin(), p->end());
  }
  return out;
}

std::string PortsText(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(kPortsLabel);
  if (it == labels.end()) return "";
  std::string s;
  for (const auto& p : ParsePortsLabel(it->second)) {
    if (!s.empty()) s += ", ";
    std::string ip = p.host_ip.empty() ? "0.0.0.0" : p.host_ip;
    if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
    s += ip + ":" + std::to_string(p.host_port) + "->" + std::to_string(p.container_port) + "/" + p.protocol;
  }
  return s;
}

}  // namespace hullbay::hullbayctl::networks
