// Median unary round trip of ferrow and of gRPC C++ over unix sockets, with
// 1 and 16 calls in flight, against the same Echo server process, in one run.
//
//   ferrow_vs_grpc [--seconds S]
// Prints one line per concurrency: both medians and their ratio
// (ferrow / gRPC; below 1 means ferrow is faster).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ferrow/ferrow.h"
#include "tests/ferrow/echo.ferrow.pb.h"
#include "tests/ferrow/echo.grpc.pb.h"

namespace hullbay {
namespace {

namespace echo = hullbay::testing::echo::v1;
using Clock = std::chrono::steady_clock;

// Runs `call` from `inflight` threads for `secs` seconds (after a warm-up)
// and returns the median latency in microseconds.
template <typename F>
double Median(int inflight, double secs, F&& call) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(inflight));
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < inflight; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (void)call();  // warm-up
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (!call()) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  if (failed) return -1;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  return all[all.size() / 2];
}

int Run(int argc, char** argv) {
  double secs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") secs = std::atof(argv[i + 1]);
  }
  char tmpl[] = "/tmp/ferrow-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string fsock = dir + "/f.sock", gsock = dir + "/g.sock";
  int p[2];
  if (::pipe(p) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::execl(ECHO_SERVER, ECHO_SERVER, "--ferrow", fsock.c_str(), "--grpc", gsock.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  char buf[6] = {};
  if (::read(p[0], buf, 6) != 6) {
    std::fprintf(stderr, "echo server did not start\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 1;
  }

  auto conn = ferrow::DialUnix(fsock);
  if (!conn) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 1;
  }
  auto client = ferrow::Client::New(std::move(*conn));
  auto fecho = echo::NewFERROWEchoClient(client);
  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel("unix:" + gsock, grpc::InsecureChannelCredentials(), args);
  auto gstub = echo::Echo::NewStub(channel);

  echo::EchoRequest req;
  req.set_text("ping");
  auto ferrow_call = [&] { return fecho->Unary(Context(), req).has_value(); };
  auto grpc_call = [&] {
    grpc::ClientContext ctx;
    echo::EchoResponse resp;
    return gstub->Unary(&ctx, req, &resp).ok();
  };

  std::printf("unary round trip over unix sockets, median of %.0f s per cell\n", secs);
  std::printf("%-10s %14s %14s %10s\n", "in flight", "ferrow (us)", "gRPC (us)", "ratio");
  int rc = 0;
  for (int inflight : {1, 16}) {
    double f = Median(inflight, secs, ferrow_call);
    double g = Median(inflight, secs, grpc_call);
    if (f < 0 || g < 0) {
      std::fprintf(stderr, "a %s call failed\n", f < 0 ? "ferrow" : "gRPC");
      rc = 1;
      break;
    }
    std::printf("%-10d %14.1f %14.1f %10.2f\n", inflight, f, g, f / g);
    std::fflush(stdout);
  }
  client->Close();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Run(argc, argv); }
