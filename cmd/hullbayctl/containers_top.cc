// `top`: /proc of the container's processes read on the host and shown as
// the container sees them.
#include "cmd/hullbayctl/containers_top.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "client/client.h"
#include "client/handles.h"
#include "client/spec_opts.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/output.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/proc.h"

namespace hullbay::hullbayctl {
namespace containers_top {

// What /proc tells of one process.
struct Proc {
  uint32_t host_pid = 0;
  // One PID for each nested PID namespace, so the last entry is the process's PID in its innermost
  // one. A status line "NSpid: 4711 12" gives {4711, 12}: the host sees 4711 and the container 12.
  std::vector<uint32_t> nspid;  // outermost first
  uint32_t host_ppid = 0;
  uint32_t ruid = 0, euid = 0, rgid = 0, egid = 0;
  std::string comm, args, state;
  int64_t pgrp = 0, nice = 0, tty_nr = 0;
  // The two CPU times and the start time are in clock ticks, vsize is in bytes and rss_pages in
  // memory pages. View and the descriptors convert them.
  uint64_t utime = 0, stime = 0, starttime = 0, vsize = 0, rss_pages = 0;
  bool ok = false;  // false: the process ended before it was read
};

// Reads from wherever the stream stands up to its end or the first word that is not a number, so
// the caller must have consumed the key already. A line with no numbers gives an empty vector.
std::vector<uint32_t> numbers(std::istringstream& in) {
  std::vector<uint32_t> out;
  uint32_t v;
  while (in >> v) out.push_back(v);
  return out;
}

// Combines three files of /proc/PID: status for the IDs, stat for the counters and cmdline for the
// arguments. The process can end between the reads, so the result counts only if ok is set, which
// happens at the very end.
Proc readProc(uint32_t pid) {
  Proc p;
  p.host_pid = pid;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream status(sys::ReadProcFile(dir + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    if (key == "Uid:") {
      // The line lists the real, effective, saved and filesystem IDs in that order, and only the
      // first two are used.
      f >> p.ruid >> p.euid;
    } else if (key == "Gid:") {
      f >> p.rgid >> p.egid;
    } else if (key == "PPid:") {
      f >> p.host_ppid;
    } else if (key == "NSpid:") {
      p.nspid = numbers(f);
    }
  }
  // The fields after the command's parentheses (the command may hold any
  // character, a ")" too).
  std::string stat = sys::ReadProcFile(dir + "/stat");
  // Searching for the last ")" keeps a command that contains one whole: "7 (a) b) S 1" gives the
  // command "a) b" and leaves "S 1" for the fields.
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return p;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // f[0] is field 3 (state) of proc(5).
  auto field = [&](size_t n) -> std::string { return n - 3 < f.size() ? f[n - 3] : "0"; };
  // field() takes the numbering of proc(5) and must not be asked for less than 3. A field the
  // kernel did not supply reads as "0", so the conversions below never see an empty string.
  p.state = field(3);
  p.pgrp = std::atoll(field(5).c_str());
  p.tty_nr = std::atoll(field(7).c_str());
  p.utime = std::strtoull(field(14).c_str(), nullptr, 10);
  p.stime = std::strtoull(field(15).c_str(), nullptr, 10);
  p.nice = std::atoll(field(19).c_str());
  p.starttime = std::strtoull(field(22).c_str(), nullptr, 10);
  p.vsize = std::strtoull(field(23).c_str(), nullptr, 10);
  p.rss_pages = std::strtoull(field(24).c_str(), nullptr, 10);
  // Every argument followed by a space, as podman shows it; a kernel
  // thread's (no arguments) is its name in brackets.
  std::string cmdline = sys::ReadProcFile(dir + "/cmdline");
  for (char& ch : cmdline) {
    if (ch == '\0') ch = ' ';
  }
  p.args = cmdline.empty() ? "[" + p.comm + "]" : cmdline;
  // A set ok also promises that nspid has at least one entry. View::pid and the sort in top call
  // back() on it, which is undefined for an empty vector.
  p.ok = !p.nspid.empty();
  return p;
}

// Nanoseconds since boot, the clock of /proc/PID/stat's start times.
int64_t sinceBoot() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ttyName(int64_t tty_nr) {
  // The kernel reports 0 for a process without a controlling terminal.
  if (tty_nr == 0) return "?";
  unsigned maj = major(static_cast<dev_t>(tty_nr)), min = minor(static_cast<dev_t>(tty_nr));
  // Pseudo-terminals occupy eight major numbers with 256 terminals counted for each: major 137
  // with minor 5 is (137 - 136) * 256 + 5, shown as pts/261.
  if (maj >= 136 && maj <= 143) return "pts/" + std::to_string((maj - 136) * 256 + min);
  // Major 4 is shared: minors below 64 are virtual consoles and the rest are serial lines, so
  // minor 65 is ttyS1.
  if (maj == 4 && min < 64) return "tty" + std::to_string(min);
  if (maj == 4) return "ttyS" + std::to_string(min - 64);
  return "?";
}

// What the rows need beside the process itself.
struct View {
  std::string root;  // the container's root as the host reaches it
  size_t depth = 0;  // NSpid entries of a process in the container's namespace
  std::map<uint32_t, Proc> by_host_pid;
  int64_t now_ns = 0;  // since boot
  long ticks = 100;
  long page_kb = 4;
  std::map<std::pair<uint32_t, bool>, std::string> names;  // (id, group) -> name

  // Looks an ID up once and remembers the text, including the plain number used when the lookup
  // fails or finds no name. The group flag is part of the key because user 0 and group 0 may have
  // different names. Filling this cache is why the cells take a View that is not const.
  std::string name(uint32_t id, bool group) {
    auto key = std::make_pair(id, group);
    if (auto it = names.find(key); it != names.end()) return it->second;
    auto n = client::LookupIDName(root, id, group);
    std::string text = n && *n ? **n : std::to_string(id);
    names[key] = text;
    return text;
  }
  std::string pid(const Proc& p) const { return std::to_string(p.nspid.back()); }
  std::string ppid(const Proc& p) const {
    // A parent outside the container's namespace (the runtime's) is 0.
    auto it = by_host_pid.find(p.host_ppid);
    // Only a parent at the container's own depth has a PID that means something there. With depth
    // 2, a parent with NSpid "4711 12" is shown as 12, while one with the single entry "900" goes
    // on to the fallback below and ends as 0.
    if (it != by_host_pid.end() && it->second.nspid.size() == depth) return std::to_string(it->second.nspid.back());
    std::istringstream status(sys::ReadProcFile("/proc/" + std::to_string(p.host_ppid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream f(line.substr(6));
      auto ns = numbers(f);
      // The check for an empty list matters when depth is 0, since an empty list would then match
      // and back() would have nothing to return.
      if (ns.size() == depth && !ns.empty()) return std::to_string(ns.back());
    }
    return "0";
  }
  std::chrono::nanoseconds elapsed(const Proc& p) const {
    // Ticks become nanoseconds through the length of one tick: at 100 ticks a second that is
    // 10,000,000 ns, so a start time of 500 is 5 seconds after boot.
    int64_t started = static_cast<int64_t>(p.starttime) * (1000000000 / ticks);
    return std::chrono::nanoseconds(std::max<int64_t>(0, now_ns - started));
  }
  std::chrono::nanoseconds cpu(const Proc& p) const {
    return std::chrono::nanoseconds(static_cast<int64_t>((p.utime + p.stime) * (1000000000 / ticks)));
  }
};

struct Descriptor {
  std::string header;
  std::function<std::string(View&, const Proc&)> cell;
};

// The map is built once and never changed, so pointers to its entries stay valid for the life of
// the program; top keeps such pointers as its columns. The user and group columns use the
// effective IDs, and ruser and rgroup the real ones.
const std::map<std::string, Descriptor>& descriptors() {
  static const std::map<std::string, Descriptor> d = {
      {"args", {"COMMAND", [](View&, const Proc& p) { return p.args; }}},
      {"comm", {"COMMAND", [](View&, const Proc& p) { return p.comm; }}},
      {"etime", {"ELAPSED", [](View& v, const Proc& p) { return gofmt::FormatDuration(v.elapsed(p)); }}},
      {"group", {"GROUP", [](View& v, const Proc& p) { return v.name(p.egid, true); }}},
      {"hgroup", {"HGROUP", [](View&, const Proc& p) { return std::to_string(p.egid); }}},
      {"hpid", {"HPID", [](View&, const Proc& p) { return std::to_string(p.host_pid); }}},
      {"huser", {"HUSER", [](View&, const Proc& p) { return std::to_string(p.euid); }}},
      {"nice", {"NI", [](View&, const Proc& p) { return std::to_string(p.nice); }}},
      {"pcpu",
       {"%CPU",
        [](View& v, const Proc& p) {
          // This is the average over the whole life of the process, not its current load: 3
          // seconds of CPU time in 60 seconds gives 5.000. Several busy threads can push it above
          // 100. A process with no elapsed time yet shows 0.000 and avoids a division by zero.
          double el = std::chrono::duration<double>(v.elapsed(p)).count();
          double c = std::chrono::duration<double>(v.cpu(p)).count();
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.3f", el > 0 ? 100 * c / el : 0.0);
          return std::string(buf);
        }}},
      {"pgid", {"PGID", [](View&, const Proc& p) { return std::to_string(p.pgrp); }}},
      {"pid", {"PID", [](View& v, const Proc& p) { return v.pid(p); }}},
      {"ppid", {"PPID", [](View& v, const Proc& p) { return v.ppid(p); }}},
      {"rgroup", {"RGROUP", [](View& v, const Proc& p) { return v.name(p.rgid, true); }}},
      {"rss", {"RSS", [](View& v, const Proc& p) { return std::to_string(p.rss_pages * v.page_kb); }}},
      {"ruser", {"RUSER", [](View& v, const Proc& p) { return v.name(p.ruid, false); }}},
      {"state", {"STATE", [](View&, const Proc& p) { return p.state; }}},
      {"time", {"TIME", [](View& v, const Proc& p) { return gofmt::FormatDuration(v.cpu(p)); }}},
      {"tty", {"TTY", [](View&, const Proc& p) { return ttyName(p.tty_nr); }}},
      {"user", {"USER", [](View& v, const Proc& p) { return v.name(p.euid, false); }}},
      {"vsz", {"VSZ", [](View&, const Proc& p) { return std::to_string(p.vsize / 1024); }}},
  };
  return d;
}

// podman's aliases of some descriptors.
std::string canonical(const std::string& d) {
  static const std::map<std::string, std::string> alias = {
      {"%C", "pcpu"}, {"%G", "group"}, {"%P", "ppid"}, {"%U", "user"}, {"%a", "args"}, {"%c", "comm"},
      {"%g", "rgroup"}, {"%n", "nice"}, {"%p", "pid"}, {"%r", "pgid"}, {"%t", "etime"}, {"%u", "ruser"},
      {"%x", "time"}, {"%y", "tty"}, {"%z", "vsz"}};
  auto it = alias.find(d);
  // An unknown word comes back unchanged, so the error in top names it as the user typed it.
  return it == alias.end() ? d : it->second;
}

// Settles the columns first, so a misspelt descriptor fails before a client is asked for. It then
// finds the running task, reads every process into a View, and only after that renders the cells.
Result<int> top(Env& env, const std::string& ref, const std::vector<std::string>& args) {
  // Descriptors may come as words or as one comma-separated list.
  std::vector<std::string> wanted;
  for (const auto& a : args) {
    std::stringstream in(a);
    for (std::string w; std::getline(in, w, ',');) {
      // Empty pieces are dropped, so "user,,pid" gives two columns, and an argument of only commas
      // ends up with the default set below.
      if (!w.empty()) wanted.push_back(canonical(w));
    }
  }
  if (wanted.empty()) wanted = {"user", "pid", "ppid", "pcpu", "etime", "tty", "time", "args"};
  std::vector<const Descriptor*> cols;
  for (const auto& w : wanted) {
    auto it = descriptors().find(w);
    if (it == descriptors().end()) {
      return Fail(Error::New("unknown descriptor: " + gofmt::QuoteCut(w), faultset::Kind::kInvalidArgument));
    }
    cols.push_back(&it->second);
  }

  auto c = HB_TRY(env.Client());
  auto ctr = HB_TRY(FindContainer(env, *c, ref));
  auto task = ctr->Task(env.Ctx(), nullptr);
  // A missing task is not reported here: it falls through to the message below, which a stopped
  // task shares because the next step replaces it with an error.
  if (!task && !faultset::IsNotFound(task.error())) return Fail(task.error());
  if (task) {
    auto st = HB_TRY((*task)->Status(env.Ctx()));
    if (st.Status == client::kStatusStopped) task = Fail(Error::New("stopped"));
  }
  if (!task) return Fail(Error::New("top can only be used on running containers"));
  auto pids = HB_TRY((*task)->Pids(env.Ctx()));

  View v;
  // The path goes through the task's main process, whose root is the container's own, so names
  // come from the container's files and not from the host's.
  v.root = "/proc/" + std::to_string((*task)->Pid()) + "/root";
  // sysconf returns -1 on failure, and ticks is used as a divisor, so both values are kept at 1 or
  // more.
  v.ticks = std::max(1L, ::sysconf(_SC_CLK_TCK));
  v.page_kb = std::max(1L, ::sysconf(_SC_PAGESIZE) / 1024);
  std::vector<Proc> procs;
  for (const auto& p : pids) {
    Proc pr = readProc(p.Pid);
    if (!pr.ok) continue;
    v.by_host_pid[pr.host_pid] = pr;
    // The main process sets the depth because others may sit in PID namespaces nested inside the
    // container and have longer lists. If it could not be read, the first process that could be
    // stands in for it.
    if (p.Pid == (*task)->Pid()) v.depth = pr.nspid.size();
    procs.push_back(std::move(pr));
  }
  if (v.depth == 0 && !procs.empty()) v.depth = procs.front().nspid.size();
  // Orders the rows by the PID the container sees. This relies on the loop above having skipped
  // each process without NSpid entries.
  std::sort(procs.begin(), procs.end(),
            [](const Proc& a, const Proc& b) { return a.nspid.back() < b.nspid.back(); });
  v.now_ns = sinceBoot();

  std::vector<std::string> header;
  for (const auto* d : cols) header.push_back(d->header);
  Table t(header);
  for (const auto& p : procs) {
    std::vector<std::string> row;
    // Cells run only once the View is complete: the parent column needs the whole process map and
    // the final depth, and the time columns need now_ns.
    for (const auto* d : cols) row.push_back(d->cell(v, p));
    t.Add(std::move(row));
  }
  t.Print(std::cout);
  return 0;
}

}  // namespace containers_top

void AddTopCommand(CLI::App& app, Env& env) {
  struct Opts {
    std::string id;
    std::vector<std::string> descriptors;
  };
  // Parsing fills these options after this function has returned, so they are shared with the
  // callback and then with the action, which keeps them alive until it runs.
  auto o = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("top", "List the processes of a container as it sees them");
  cmd->add_option("ID", o->id, "The container")->required();
  cmd->add_option("DESCRIPTOR", o->descriptors,
                  "Columns: args comm etime group hgroup hpid huser nice pcpu pgid pid ppid rgroup rss ruser state "
                  "time tty user vsz (default: user pid ppid pcpu etime tty time args)");
  cmd->callback([&env, o] {
    env.SetAction([o](Env& e) { return containers_top::top(e, o->id, o->descriptors); });
  });
}

}  // namespace hullbay::hullbayctl
