// first_calls: the functions the long-running shim calls, in the order of
// their first call. bench/shim/hot_symbols.sh turns them into the shim's
// link order (cmd/hullbay-shim-runc-v2/hot_symbols.txt).
//
// It stands in for the shim: shim_memory runs it as `--shim`. Beside its own
// file it finds "<self>.target" (the shim to run) and "<self>.syms" (lines
// "<hex address> <name>": the function entries of that shim, from nm), and it
// writes "<self>.calls". It runs the shim's start action under ptrace and
// follows every child. When a descendant executes the shim again (the
// long-running shim), a breakpoint goes on every function entry; each one
// hit is recorded, restored and the thread resumed, so every function costs
// one stop. Children that execute other programs (runc) are let go.
//
// The tracer itself runs in a detached process, so the start action's caller
// sees the start action end as usual.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Tracer {
  std::string target;
  std::map<unsigned long, std::string> names;  // entry -> name
  std::map<unsigned long, unsigned char> original;  // entry -> byte under the breakpoint
  std::set<unsigned long> hit;
  std::FILE* out = nullptr;
  pid_t first = 0;  // the start action (runs unpatched)
  std::set<pid_t> tracees;

  bool ReadByte(pid_t pid, unsigned long addr, unsigned char* b) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::pread(fd, b, 1, static_cast<off_t>(addr)) == 1;
    ::close(fd);
    return ok;
  }
  bool WriteByte(pid_t pid, unsigned long addr, unsigned char b) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, &b, 1, static_cast<off_t>(addr)) == 1;
    ::close(fd);
    return ok;
  }

  // A breakpoint on every entry: the text is read, patched and written back
  // in one piece.
  void Instrument(pid_t pid) {
    if (names.empty()) return;
    unsigned long lo = names.begin()->first, hi = names.rbegin()->first + 1;
    std::vector<unsigned char> text(hi - lo);
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, text.data(), text.size(), static_cast<off_t>(lo)) != static_cast<ssize_t>(text.size())) {
      std::perror("first_calls: read text");
      std::exit(1);
    }
    for (const auto& [addr, name] : names) {
      original[addr] = text[addr - lo];
      text[addr - lo] = 0xcc;
    }
    if (::pwrite(fd, text.data(), text.size(), static_cast<off_t>(lo)) != static_cast<ssize_t>(text.size())) {
      std::perror("first_calls: write text");
      std::exit(1);
    }
    ::close(fd);
  }

  // A SIGTRAP: if it is one of ours, record the function, take the
  // breakpoint out of this process's memory (threads share it; a forked
  // child has its own copy) and run the instruction again.
  bool Trap(pid_t pid) {
    user_regs_struct regs;
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    unsigned long addr = regs.rip - 1;
    auto it = original.find(addr);
    if (it == original.end()) return false;
    unsigned char b = 0;
    if (ReadByte(pid, addr, &b) && b == 0xcc) WriteByte(pid, addr, it->second);
    if (hit.insert(addr).second) {
      std::fprintf(out, "%s\n", names[addr].c_str());
      std::fflush(out);
    }
    regs.rip = addr;
    ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    return true;
  }

  void Loop() {
    bool instrumented = false;
    while (!tracees.empty()) {
      int st = 0;
      pid_t pid = ::waitpid(-1, &st, __WALL);
      if (pid < 0) break;
      if (WIFEXITED(st) || WIFSIGNALED(st)) {
        tracees.erase(pid);
        continue;
      }
      if (!WIFSTOPPED(st)) continue;
      tracees.insert(pid);
      int sig = WSTOPSIG(st);
      int event = st >> 16;
      int deliver = 0;
      if (event == PTRACE_EVENT_EXEC) {
        if (pid != first) {
          if (!instrumented && ReadLink("/proc/" + std::to_string(pid) + "/exe") == target) {
            Instrument(pid);
            instrumented = true;
          } else {
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            tracees.erase(pid);
            continue;
          }
        }
      } else if (event == 0 && sig == SIGTRAP) {
        if (!Trap(pid)) deliver = sig;
      } else if (event == 0) {
        deliver = sig;
      }
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string self = ReadLink("/proc/self/exe");
  Tracer t;
  {
    std::ifstream f(self + ".target");
    std::getline(f, t.target);
    std::ifstream syms(self + ".syms");
    std::string addr, name;
    while (syms >> addr >> name) t.names.emplace(std::stoul(addr, nullptr, 16), name);
  }
  if (t.target.empty() || t.names.empty()) {
    std::fprintf(stderr, "first_calls: %s.target or %s.syms missing\n", self.c_str(), self.c_str());
    return 2;
  }
  int go[2];
  if (::pipe(go) != 0) return 2;
  pid_t shim = ::fork();
  if (shim == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(127);
    ::close(go[0]);
    argv[0] = t.target.data();
    ::execv(t.target.c_str(), argv);
    _exit(127);
  }
  ::close(go[0]);
  pid_t tracer = ::fork();
  if (tracer == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // The caller reads the start action's output to its end: keep none of it.
    int log = ::open((self + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(log >= 0 ? log : null, 2);
    t.out = std::fopen((self + ".calls").c_str(), "a");
    if (!t.out || ::ptrace(PTRACE_SEIZE, shim, nullptr,
                           reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                                                     PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC))) != 0) {
      std::perror("first_calls: seize");
      _exit(1);
    }
    t.first = shim;
    t.tracees.insert(shim);
    if (::write(go[1], "g", 1) != 1) _exit(1);
    ::close(go[1]);
    t.Loop();
    _exit(0);
  }
  ::close(go[1]);
  int st = 0;
  while (::waitpid(shim, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
