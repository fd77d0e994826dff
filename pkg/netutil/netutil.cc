/*
 * Does IPv4 subnet arithmetic, probes host ports, builds hosts and resolver text, removes iptables
 * rules and kills processes by environment entry. Addresses are held as 32-bit numbers in host
 * byte order, so masks and shifts work on them directly; conversion happens where text or kernel
 * data comes in. ParseSubnet and HostRoutes yield Subnet values that FirstFreeSubnet can compare,
 * and HostResolvConf returns text in the form ResolvConf reads as its host input. No state is kept
 * between calls: what is read from /proc, /etc or iptables is a snapshot.
 */
#include "pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/digest/digest.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/proc.h"

namespace hullbay::netutil {

namespace {

Error invalid(std::string text) { return Error::New(std::move(text), faultset::Kind::kInvalidArgument); }

// Quotes input for an error message. Only the first 200 bytes are kept, which bounds the message,
// and control bytes become escapes such as \x0a so that the message stays on one line.
std::string quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s.substr(0, 200)) {
    if (c == '"' || c == '\\') q += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(c));
      q += buf;
      continue;
    }
    q += c;
  }
  return q + "\"";
}

// The words of each line of a resolver file whose first word is `key`.
std::vector<std::vector<std::string>> linesWith(const std::string& text, const std::string& key) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    // The whole first word must equal the key. A key with nothing after it still adds an empty
    // list, so callers test for empty before they take element 0.
    if (!(words >> w) || w != key) continue;
    std::vector<std::string> rest;
    while (words >> w) {
      if (w[0] == '#' || w[0] == ';') break;
      rest.push_back(w);
    }
    out.push_back(std::move(rest));
  }
  return out;
}

// A socket bound to host_ip:port; -1 with errno set otherwise.
int bindSocket(const std::string& host_ip, int port, const std::string& protocol) {
  // Everything but "udp" is treated as TCP.
  const int type = protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host_ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host_ip.c_str(), &a->sin6_addr) != 1) {
      // inet_pton returns 0 for malformed text without setting errno, and callers read errno after
      // a -1.
      errno = EINVAL;
      return -1;
    }
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton rejects an empty string, so the wildcard address is filled in by hand.
    if (host_ip.empty()) {
      a->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, host_ip.c_str(), &a->sin_addr) != 1) {
      errno = EINVAL;
      return -1;
    }
    len = sizeof(*a);
  }
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A port in TIME_WAIT after a closed connection is not held by anyone.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // close may overwrite errno, and PortBound decides by the value bind left.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::string Subnet::String() const { return FormatIPv4(base) + "/" + std::to_string(prefix); }

bool Subnet::Overlaps(const Subnet& o) const {
  const int p = std::min(prefix, o.prefix);
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; it overlaps
  // everything.
  const uint32_t m = p == 0 ? 0 : ~uint32_t{0} << (32 - p);
  return (base & m) == (o.base & m);
}

Result<uint32_t> ParseIPv4(std::string_view text) {
  in_addr a{};
  std::string s(text);
  // inet_pton stops at the first NUL, so text with more bytes behind one would pass without the
  // explicit test.
  if (s.empty() || s.find('\0') != std::string::npos || ::inet_pton(AF_INET, s.c_str(), &a) != 1) {
    return Fail(invalid("invalid IPv4 address " + quote(text)));
  }
  return ntohl(a.s_addr);
}

std::string FormatIPv4(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." + std::to_string((addr >> 8) & 255) +
         "." + std::to_string(addr & 255);
}

bool IsIP(std::string_view text) {
  std::string s(text);
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsLoopback(std::string_view text) {
  if (auto v4 = ParseIPv4(text)) return (*v4 >> 24) == 127;
  std::string s(text);
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
}

Result<Subnet> ParseSubnet(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(invalid("invalid subnet " + quote(text) + ": want A.B.C.D/N"));
  auto addr = ParseIPv4(text.substr(0, slash));
  if (!addr) return Fail(invalid("invalid subnet " + quote(text) + ": not an IPv4 address"));
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // from_chars stops at the first character it can't use, so the end pointer must be checked as
  // well: "24x" parses as 24 but is refused.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || prefix < 0 || prefix > 32) {
    return Fail(invalid("invalid subnet " + quote(text) + ": the prefix length must be 0 to 32"));
  }
  Subnet s{*addr, prefix};
  s.base &= s.Mask();
  if (s.base != *addr) {
    return Fail(invalid("invalid subnet " + quote(text) + ": host bits are set (the network is " + s.String() + ")"));
  }
  return s;
}

std::vector<Subnet> HostRoutes() {
  std::vector<Subnet> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dst, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Little-endian hexadecimal of the network-order address.
    uint32_t d = static_cast<uint32_t>(std::stoul(dst, nullptr, 16));
    uint32_t m = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
    d = ntohl(d);
    m = ntohl(m);
    // A default route would overlap every candidate and leave FirstFreeSubnet nothing to return.
    if (m == 0) continue;  // the default route
    int prefix = 0;
    while (prefix < 32 && (m & (uint32_t{1} << (31 - prefix)))) ++prefix;
    out.push_back(Subnet{d & m, prefix});
  }
  return out;
}

Result<Subnet> FirstFreeSubnet(const Subnet& first, const Subnet& last, int prefix, const std::vector<Subnet>& taken) {
  if (prefix < 8 || prefix > 30) return Fail(invalid("prefix length " + std::to_string(prefix) + " out of range"));
  const uint64_t step = uint64_t{1} << (32 - prefix);
  for (uint64_t b = first.base; b <= last.base; b += step) {
    Subnet cand{static_cast<uint32_t>(b), prefix};
    cand.base &= cand.Mask();
    bool clash = false;
    for (const auto& t : taken) {
      if (cand.Overlaps(t)) {
        clash = true;
        break;
      }
    }
    if (!clash) return cand;
  }
  return Fail(Error::New("no free subnet between " + first.String() + " and " + last.String(),
                         faultset::Kind::kNotFound));
}

bool PortBound(const std::string& host_ip, int port, const std::string& protocol) {
  int fd = bindSocket(host_ip, port, protocol);
  if (fd >= 0) {
    ::close(fd);
    // Bound to every address, a port is also taken when something holds it
    // on one address only (bind with SO_REUSEADDR finds that); the other
    // way round is the wildcard holder's, found above.
    return false;
  }
  // Other failures, such as a malformed address or a lack of permission for a low port, also come
  // back as false; false does not promise that a later bind works.
  return errno == EADDRINUSE;
}

// Binding to port 0 lets the kernel choose. The socket is closed before the return, so the number
// is free at that moment but not reserved for the caller.
Result<int> FreePort(const std::string& host_ip, const std::string& protocol) {
  int fd = bindSocket(host_ip, 0, protocol);
  if (fd < 0) return Fail(Error::SyscallError("bind", errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int port = -1;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  int e = errno;
  ::close(fd);
  if (port < 0) return Fail(Error::SyscallError("getsockname", e));
  return port;
}

std::string HostsFile(const HostsEntries& e) {
  std::string s;
  s += "127.0.0.1\tlocalhost localhost.localdomain localhost4 localhost4.localdomain4\n";
  s += "::1\tlocalhost localhost.localdomain localhost6 localhost6.localdomain6\n";
  for (const auto& [name, ip] : e.extra) s += ip + "\t" + name + "\n";
  std::string names = e.hostname;
  if (!e.name.empty() && e.name != e.hostname) names += " " + e.name;
  for (const auto& a : e.addresses) {
    if (!names.empty()) s += a + "\t" + names + "\n";
  }
  if (!e.host_gateway.empty()) s += e.host_gateway + "\thost.containers.internal\n";
  return s;
}

// Servers, search domains and options are each settled separately: an explicit list replaces the
// host's, an empty one falls back to it. first_servers and first_search come ahead of either.
std::string ResolvConf(const ResolvConfInput& in) {
  std::vector<std::string> servers = in.first_servers;
  if (!in.servers.empty()) {
    servers.insert(servers.end(), in.servers.begin(), in.servers.end());
  } else {
    for (const auto& l : linesWith(in.host, "nameserver")) {
      // A loopback address means a different machine end in another network namespace, so the
      // host's local resolver would not be reached through it.
      if (!l.empty() && !IsLoopback(l[0])) servers.push_back(l[0]);
    }
  }
  std::vector<std::string> search = in.first_search;
  if (!in.search.empty()) {
    search.insert(search.end(), in.search.begin(), in.search.end());
  } else {
    // The last search line counts, as the resolver reads the file.
    auto lines = linesWith(in.host, "search");
    auto domains = linesWith(in.host, "domain");
    // Any search line beats the domain lines, wherever they stand in the file. An empty last
    // search line adds nothing and still keeps domain from being used.
    if (!lines.empty()) {
      search.insert(search.end(), lines.back().begin(), lines.back().end());
    } else if (!domains.empty() && !domains.back().empty()) {
      search.push_back(domains.back()[0]);
    }
  }
  std::vector<std::string> options = in.options;
  if (options.empty()) {
    for (const auto& l : linesWith(in.host, "options")) options.insert(options.end(), l.begin(), l.end());
  }
  std::string s;
  if (!search.empty()) {
    s += "search";
    for (const auto& d : search) s += " " + d;
    s += "\n";
  }
  for (const auto& n : servers) s += "nameserver " + n + "\n";
  if (!options.empty()) {
    s += "options";
    for (const auto& o : options) s += " " + o;
    s += "\n";
  }
  return s;
}

std::string HostResolvConf() {
  auto text = sys::ReadFile("/etc/resolv.conf");
  std::string host = text ? *text : "";
  // Stays true when the file can't be read or names no server, so the systemd file is tried in
  // those cases as well. If that can't be read either, the first text is returned.
  bool only_loopback = true;
  for (const auto& l : linesWith(host, "nameserver")) {
    if (!l.empty() && !IsLoopback(l[0])) only_loopback = false;
  }
  if (only_loopback) {
    // A local stub resolver: its upstream servers are the ones to give.
    if (auto up = sys::ReadFile("/run/systemd/resolve/resolv.conf")) return *up;
  }
  return host;
}

Result<std::pair<std::string, std::string>> ParseAddHost(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(invalid("invalid --add-host " + quote(text) + ": want NAME:IP"));
  }
  // Splitting at the first colon keeps IPv6 addresses whole: "db:fd00::1" gives "db" and
  // "fd00::1".
  std::string name(text.substr(0, colon)), ip(text.substr(colon + 1));
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return Fail(invalid("invalid --add-host " + quote(text) + ": the name may hold letters, digits, '-', '.' and '_'"));
    }
  }
  if (!IsIP(ip)) return Fail(invalid("invalid --add-host " + quote(text) + ": " + quote(ip) + " is not an IP address"));
  return std::pair{name, ip};
}

// Splits a line of iptables-save output into arguments, undoing quotes and backslashes so that a
// comment with blanks stays one argument when the rule is passed back to iptables.
std::vector<std::string> SplitRuleLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Marks a word even if nothing is between the quotes, so "" yields an empty argument instead
      // of vanishing and shifting the rest.
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

namespace {

process::Cmd iptablesCmd(std::vector<std::string> args) {
  process::Cmd cmd;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  return cmd;
}

}  // namespace

// The name depends only on the network and container ID, in that order, so the chain can be found
// again without a record of it. With 24 characters of the digest it is 28 long, the most iptables
// accepts for a chain name.
std::string MasqueradeChain(std::string_view network, std::string_view container_id) {
  std::string input(network);
  input += container_id;
  return "CNI-" + std::string(digest::kSHA512.FromBytes(input).Encoded().substr(0, 24));
}

// Works table by table: reads the saved rules, sorts them into ours and others, deletes ours, then
// removes the chains they led to. A rule is ours if its line contains `needle`, or if it sits in a
// CNI- chain and matches one of `ips`. The result counts deleted rules, not chains.
Result<int> RemoveRules(const Context& ctx, const std::string& needle, const std::vector<std::string>& ips,
                        const std::vector<std::string>& own_chains) {
  int removed = 0;
  // Rules that name the attachment are the nat table's (masquerading, port
  // forwarding); rules by address the filter table's too.
  std::vector<const char*> tables{"nat"};
  if (!ips.empty()) tables.push_back("filter");
  for (const char* table : tables) {
    auto saved = process::Run(ctx, iptablesCmd({"iptables-save", "-t", table}));
    if (!saved) return Fail(saved.error());
    std::istringstream in(saved->stdout_data);
    std::string line;
    std::vector<std::vector<std::string>> rules;
    std::vector<std::string> targets;
    if (std::string_view(table) == "nat") targets = own_chains;
    std::set<std::string> present;                // the table's chains
    std::set<std::string> shared;  // chains that other rules jump to too
    auto jumpsTo = [](const std::vector<std::string>& args) {
      std::vector<std::string> out;
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if ((args[i] == "-j" || args[i] == "-g") && args[i + 1].starts_with("CNI-")) out.push_back(args[i + 1]);
      }
      return out;
    };
    while (std::getline(in, line)) {
      // A chain line such as ":CNI-abc - [0:0]" yields "CNI-abc".
      if (line.starts_with(":")) present.insert(line.substr(1, line.find(' ') - 1));
      if (!line.starts_with("-A ")) continue;
      auto args = SplitRuleLine(line);
      bool ours = !needle.empty() && line.find(needle) != std::string::npos;
      // Address matches are limited to CNI- chains so that an administrator's own rule for the
      // same address is left alone. iptables-save writes a single host with /32.
      if (!ours && args.size() > 1 && args[1].starts_with("CNI-")) {
        for (size_t i = 0; i + 1 < args.size() && !ours; ++i) {
          if (args[i] != "-s" && args[i] != "-d") continue;
          for (const auto& ip : ips) ours = ours || args[i + 1] == ip + "/32";
        }
      }
      if (!ours) {
        // A chain that a remaining rule jumps to must survive, even if one of our rules jumps
        // there too.
        for (auto& t : jumpsTo(args)) shared.insert(std::move(t));
        continue;
      }
      for (auto& t : jumpsTo(args)) targets.push_back(std::move(t));
      rules.push_back(std::move(args));
    }
    for (auto& args : rules) {
      // -D takes the same specification as -A, so the saved rule is replayed with only the verb
      // changed. This comes before the chain removal, as iptables refuses to delete a chain that
      // is still referenced.
      args[0] = "-D";
      std::vector<std::string> cmd{"iptables", "-w", "-t", table};
      cmd.insert(cmd.end(), args.begin(), args.end());
      if (process::Run(ctx, iptablesCmd(cmd))) ++removed;
    }
    // A chain of its own that only these rules reached: emptied and gone
    // (a chain something else still jumps to refuses -X, and stays).
    for (const auto& chain : targets) {
      // The plug-ins' shared chains stay whatever jumps to them.
      if (!present.count(chain) || shared.count(chain) || chain.starts_with("CNI-HOSTPORT-") || chain == "CNI-FORWARD" ||
          chain == "CNI-ADMIN") {
        continue;
      }
      (void)process::Run(ctx, iptablesCmd({"iptables", "-w", "-t", table, "-F", chain}));
      (void)process::Run(ctx, iptablesCmd({"iptables", "-w", "-t", table, "-X", chain}));
    }
  }
  return removed;
}

// Sends SIGKILL to each process whose environment holds exactly `entry`, except this process and
// those whose command name is in `spare`, then waits up to `limit` for them to exit.
int KillProcessesWithEnv(const std::string& entry, const std::vector<std::string>& spare,
                         std::chrono::milliseconds limit) {
  std::vector<int> pidfds;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are entirely a positive number are processes; "self" or "net" stop here.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // The pidfd first: what is read and signalled afterwards is that
    // process, even if the number is reused meanwhile.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string env = sys::ReadProcFile(dir + "/environ");
    bool match = false;
    for (size_t at = 0; at < env.size();) {
      size_t z = env.find('\0', at);
      if (z == std::string::npos) z = env.size();
      // environ is a run of NUL-terminated strings, and comparing whole ones keeps "ID=1" from
      // matching "ID=10".
      if (std::string_view(env).substr(at, z - at) == entry) match = true;
      at = z + 1;
    }
    std::string comm = sys::ReadProcFile(dir + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The kernel cuts comm to 15 characters, so a longer name in `spare` would not match.
    for (const auto& s : spare) match = match && comm != s;
    if (!match || ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
      ::close(fd);
      continue;
    }
    pidfds.push_back(fd);
  }
  ::closedir(d);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int fd : pidfds) {
    for (;;) {
      // One deadline covers all processes, so the wait does not grow with their number. The
      // remainder is worked out again after an interrupted poll, and once it is used up the poll
      // returns at once.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // A pidfd becomes readable when its process has exited.
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
  }
  // Counts the processes signalled, including those that had not exited by the deadline.
  return static_cast<int>(pidfds.size());
}

}  // namespace hullbay::netutil
