// 1 GiB through the shim's stdout copier (the runc-side pipe copied into a
// named pipe) against `cat` relaying the same kind of pipe into the same
// named pipe. The producer (`head -c`) and the consumer (a reader of the
// named pipe) are the same for both; the ratio compares the relays.
// Then 256 MiB of 65-byte lines through the copier of a foreground
// container's log (a "file" URI in the log line format that also passes
// the output on to the named pipe) against `tee -a` doing the same with
// a plain log file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/hullbay-shim-runc-v2/process/io.h"
#include "pkg/logfmt/logfmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"

using namespace hullbay;

namespace {

constexpr uint64_t kTotal = 1ull << 30;

// Reads the named pipe until it ends; the bytes read.
uint64_t Drain(int fd) {
  static char buf[1 << 16];
  uint64_t n = 0;
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<uint64_t>(r);
  }
  return n;
}

constexpr uint64_t kLogTotal = 256ull << 20;

process::Cmd Producer() {
  process::Cmd c;
  c.args = {"head", "-c", std::to_string(kTotal), "/dev/zero"};
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

// Lines of 64 characters and a newline.
process::Cmd LineProducer() {
  process::Cmd c;
  c.args = {"sh", "-c", "yes 0123456789012345678901234567890123456789012345678901234567890123 | head -c " +
                            std::to_string(kLogTotal)};
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

double Shim(const std::string& dir) {
  std::string out = dir + "/out", err = dir + "/err";
  ::mkfifo(out.c_str(), 0600);
  ::mkfifo(err.c_str(), 0600);
  int rfd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int efd = ::open(err.c_str(), O_RDONLY | O_NONBLOCK);
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  auto pio = runcshim::process::CreateIO(ctx, "bench", 0, 0, stdio::Stdio{"", out, err, false});
  if (!pio) {
    std::fprintf(stderr, "create io: %s\n", pio.error().Text().c_str());
    std::exit(1);
  }
  sync::WaitGroup wg;
  if (auto r = (*pio)->Copy(ctx, wg); !r) {
    std::fprintf(stderr, "copy: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  ::fcntl(rfd, F_SETFL, 0);
  auto start = std::chrono::steady_clock::now();
  uint64_t got = 0;
  std::thread reader([&] { got = Drain(rfd); });
  process::Cmd c = Producer();
  (*pio)->IO()->Set(c);
  auto p = process::Process::Start(c);
  if (auto* sc = dynamic_cast<runcdriver::StartCloser*>((*pio)->IO())) (void)sc->CloseAfterStart();
  (void)(*p)->WaitStatus(Context());
  wg.Wait();
  // The copier closed its write end; the reader sees the end once the
  // copier's own read handle is gone too.
  reader.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*pio)->Close();
  ::close(rfd);
  ::close(efd);
  if (got != kTotal) std::fprintf(stderr, "shim: got %llu bytes\n", static_cast<unsigned long long>(got));
  return kTotal / secs / 1e6;
}

// The foreground road: the log written in the format, each chunk then
// passed on to the named pipe.
double ShimLog(const std::string& dir) {
  std::string out = dir + "/lout", err = dir + "/lerr", log = dir + "/ctr.log";
  ::mkfifo(out.c_str(), 0600);
  ::mkfifo(err.c_str(), 0600);
  int rfd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int efd = ::open(err.c_str(), O_RDONLY | O_NONBLOCK);
  ::fcntl(rfd, F_SETFL, 0);
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  auto pio = runcshim::process::CreateIO(
      ctx, "bench", 0, 0, stdio::Stdio{"", logfmt::FileLogURI(log, out), logfmt::FileLogURI(log, err), false});
  if (!pio) {
    std::fprintf(stderr, "create io: %s\n", pio.error().Text().c_str());
    std::exit(1);
  }
  sync::WaitGroup wg;
  if (auto r = (*pio)->Copy(ctx, wg); !r) {
    std::fprintf(stderr, "copy: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  uint64_t got = 0;
  std::thread reader([&] { got = Drain(rfd); });
  process::Cmd c = LineProducer();
  (*pio)->IO()->Set(c);
  auto p = process::Process::Start(c);
  if (auto* sc = dynamic_cast<runcdriver::StartCloser*>((*pio)->IO())) (void)sc->CloseAfterStart();
  (void)(*p)->WaitStatus(Context());
  wg.Wait();
  reader.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*pio)->Close();
  ::close(rfd);
  ::close(efd);
  ::unlink(log.c_str());
  if (got != kLogTotal) std::fprintf(stderr, "shim log: got %llu bytes\n", static_cast<unsigned long long>(got));
  return kLogTotal / secs / 1e6;
}

// `tee -a` into a plain log and on to the named pipe.
double Tee(const std::string& dir) {
  std::string out = dir + "/tee", log = dir + "/tee.log";
  ::mkfifo(out.c_str(), 0600);
  int rfd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int wfd = ::open(out.c_str(), O_WRONLY);
  ::fcntl(rfd, F_SETFL, 0);
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) std::exit(1);
  auto start = std::chrono::steady_clock::now();
  uint64_t got = 0;
  std::thread reader([&] { got = Drain(rfd); });
  process::Cmd tee;
  tee.args = {"tee", "-a", log};
  tee.env = {"PATH=/usr/bin:/bin"};
  tee.stdin_ = process::Stdio::Fd(pfd[0]);
  tee.stdout_ = process::Stdio::Fd(wfd);
  auto tp = process::Process::Start(tee);
  ::close(pfd[0]);
  ::close(wfd);
  process::Cmd prod = LineProducer();
  prod.stdout_ = process::Stdio::Fd(pfd[1]);
  auto pp = process::Process::Start(prod);
  ::close(pfd[1]);
  (void)(*pp)->WaitStatus(Context());
  (void)(*tp)->WaitStatus(Context());
  reader.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(rfd);
  ::unlink(log.c_str());
  if (got != kLogTotal) std::fprintf(stderr, "tee: got %llu bytes\n", static_cast<unsigned long long>(got));
  return kLogTotal / secs / 1e6;
}

double Cat(const std::string& dir) {
  std::string out = dir + "/cat";
  ::mkfifo(out.c_str(), 0600);
  int rfd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int wfd = ::open(out.c_str(), O_WRONLY);
  ::fcntl(rfd, F_SETFL, 0);
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) std::exit(1);
  auto start = std::chrono::steady_clock::now();
  uint64_t got = 0;
  std::thread reader([&] { got = Drain(rfd); });
  process::Cmd cat;
  cat.args = {"cat"};
  cat.env = {"PATH=/usr/bin:/bin"};
  cat.stdin_ = process::Stdio::Fd(pfd[0]);
  cat.stdout_ = process::Stdio::Fd(wfd);
  auto cp = process::Process::Start(cat);
  ::close(pfd[0]);
  ::close(wfd);
  process::Cmd prod = Producer();
  prod.stdout_ = process::Stdio::Fd(pfd[1]);
  auto pp = process::Process::Start(prod);
  ::close(pfd[1]);
  (void)(*pp)->WaitStatus(Context());
  (void)(*cp)->WaitStatus(Context());
  reader.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(rfd);
  if (got != kTotal) std::fprintf(stderr, "cat: got %llu bytes\n", static_cast<unsigned long long>(got));
  return kTotal / secs / 1e6;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/hullbay-iocopy-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  double shim = Shim(dir);
  double cat = Cat(dir);
  std::printf("stdout copier: %.0f MB/s\n", shim);
  std::printf("cat relay:     %.0f MB/s\n", cat);
  std::printf("ratio copier/cat: %.2f\n", shim / cat);
  double shim_log = ShimLog(dir);
  double tee = Tee(dir);
  std::printf("log copier (formatted log + pipe): %.0f MB/s\n", shim_log);
  std::printf("tee -a (plain log + pipe):         %.0f MB/s\n", tee);
  std::printf("ratio log copier/tee: %.2f\n", shim_log / tee);
  std::string cleanup = "rm -rf " + dir;
  (void)!std::system(cleanup.c_str());
  return 0;
}
