// CPU that ferrow spends while it has (almost) nothing to do: a daemon keeps
// one connection per task, mostly idle or holding one long call (a task's
// Wait), and serves a call now and then.
//
//   ferrow_idle [--seconds S] [--conns N]
// Starts the echo server and N client connections in this process, then
// measures the CPU time (user + system, from /proc/<pid>/stat) of the client
// process and of the server process over S seconds in three phases:
//   idle   every connection idle after a burst of 100 calls each;
//   long   every connection with one call in flight that lasts the phase;
//   sparse every connection making one quick call each 100 ms.
// Prints one line per phase with both CPU times in milliseconds and per
// second, and the count of threads of each process at the end of the phase.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/ferrow/echo_server.h"
#include "ferrow/ferrow.h"
#include "tests/ferrow/echo.ferrow.pb.h"

namespace hullbay {
namespace {

namespace echo = hullbay::testing::echo::v1;

// utime + stime of a process, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Threads(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

int Run(int argc, char** argv) {
  double secs = 10;
  int nconns = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") secs = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--conns") nconns = std::atoi(argv[i + 1]);
  }
  auto server = benchecho::EchoServer::Start(ECHO_SERVER, false);
  if (!server) return 1;
  const std::string fsock = server->FerrowSocket();
  const pid_t pid = server->Pid();
  std::vector<std::shared_ptr<ferrow::Client>> clients;
  std::vector<std::unique_ptr<echo::FERROWEchoClient>> stubs;
  for (int i = 0; i < nconns; ++i) {
    auto conn = ferrow::DialUnix(fsock);
    if (!conn) {
      std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
      return 1;
    }
    clients.push_back(ferrow::Client::New(std::move(*conn)));
    stubs.push_back(echo::NewFERROWEchoClient(clients.back()));
  }
  echo::EchoRequest quick;
  quick.set_text("ping");
  const pid_t self = ::getpid();
  auto measure = [&](const char* name, auto&& during) {
    double c0 = CpuMs(self), s0 = CpuMs(pid);
    auto t0 = std::chrono::steady_clock::now();
    during();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double c = CpuMs(self) - c0, s = CpuMs(pid) - s0;
    std::printf("%-7s client %7.0f ms (%6.1f ms/s, %3d threads)   server %7.0f ms (%6.1f ms/s, %3d threads)\n", name,
                c, c / wall, Threads(self), s, s / wall, Threads(pid));
    std::fflush(stdout);
  };
  std::printf("CPU time over %.0f s with %d connections (user + system)\n", secs, nconns);
  bool failed = false;

  for (auto& st : stubs) {
    for (int i = 0; i < 100; ++i) failed |= !st->Unary(Context(), quick).has_value();
  }
  measure("idle", [&] { std::this_thread::sleep_for(std::chrono::duration<double>(secs)); });

  {
    auto [ctx, cancel] = Context().WithCancel();
    echo::EchoRequest hold;
    hold.set_text("hold");
    hold.set_sleep_ms(static_cast<int64_t>((secs + 60) * 1000));
    std::vector<std::thread> ts;
    for (auto& st : stubs) ts.emplace_back([&, s = st.get(), c = ctx] { (void)s->Unary(c, hold); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every call reached the server
    measure("long", [&] { std::this_thread::sleep_for(std::chrono::duration<double>(secs)); });
    cancel();
    for (auto& t : ts) t.join();
  }

  measure("sparse", [&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& st : stubs) failed |= !st->Unary(Context(), quick).has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  for (auto& c : clients) c->Close();
  stubs.clear();
  clients.clear();
  server->Stop();
  if (failed) std::fprintf(stderr, "a quick call failed\n");
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Run(argc, argv); }
