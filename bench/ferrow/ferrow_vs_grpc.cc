// Median unary round trip of ferrow and of gRPC C++ over unix sockets, with
// 1 and 16 calls in flight, against the same Echo server process, in one run.
// Beside them, the floor: a bare ping-pong over a unix stream socket with a
// peer process, the ping as long as ferrow's request frame and the pong as
// long as its answer frame. With one call in flight the three take turns in
// short slices, so that the load of a shared machine touches them alike.
//
//   ferrow_vs_grpc [--seconds S] [--inflight N] [--only ferrow|grpc|floor] [--server PATH]
// (--inflight and --only measure one cell alone, for a profiler; the count of
// calls made goes to standard error; --server runs another build's echo
// server, so that two builds can be compared in turns.)
// Prints one line per concurrency: both medians and their ratio
// (ferrow / gRPC; below 1 means ferrow is faster), and the floor with
// ferrow's ratio to it, also taken round by round.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "bench/ferrow/echo_server.h"
#include "ferrow/ferrow.h"
#include "tests/ferrow/echo.ferrow.pb.h"
#include "tests/ferrow/echo.grpc.pb.h"

namespace hullbay {
namespace {

namespace echo = hullbay::testing::echo::v1;
using Clock = std::chrono::steady_clock;

// The median of latencies in microseconds.
double MedianOf(std::vector<double> all) {
  if (all.empty()) return -1;
  std::fprintf(stderr, "%zu calls measured\n", all.size());
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  return all[all.size() / 2];
}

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
  return MedianOf(std::move(all));
}

// One call in flight for each of `calls` in turn, in `slices` rounds that
// together last about `secs` seconds per call kind, so that every kind sees
// the same load on a shared machine. Returns each kind's median (-1 when a
// call failed); *rounds, when given, gets each kind's median of every round.
std::vector<double> InterleavedMedians(double secs, int slices, const std::vector<std::function<bool()>>& calls,
                                       std::vector<std::vector<double>>* rounds = nullptr) {
  std::vector<std::vector<double>> lat(calls.size());
  if (rounds) rounds->assign(calls.size(), {});
  std::vector<bool> failed(calls.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    for (int i = 0; i < 200; ++i) (void)calls[k]();  // warm-up
  }
  const auto slice = std::chrono::duration<double>(secs / slices);
  for (int r = 0; r < slices; ++r) {
    for (size_t k = 0; k < calls.size(); ++k) {
      if (failed[k]) continue;
      const size_t from = lat[k].size();
      auto end = Clock::now() + slice;
      while (true) {
        auto t0 = Clock::now();
        if (t0 >= end) break;
        if (!calls[k]()) {
          failed[k] = true;
          break;
        }
        lat[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (rounds && lat[k].size() > from) {
        std::vector<double> r(lat[k].begin() + static_cast<long>(from), lat[k].end());
        std::nth_element(r.begin(), r.begin() + static_cast<long>(r.size() / 2), r.end());
        (*rounds)[k].push_back(r[r.size() / 2]);
      }
    }
  }
  std::vector<double> out;
  for (size_t k = 0; k < calls.size(); ++k) out.push_back(failed[k] ? -1 : MedianOf(std::move(lat[k])));
  return out;
}

// Reads exactly n bytes; false on end-of-file or error.
bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteExactly(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The floor's peer: a forked process that answers every `ping`-byte
// message with `pong` bytes over a socket pair.
class SocketFloor {
 public:
  SocketFloor(size_t ping, size_t pong) : out_(ping, 'x'), in_(pong) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      std::vector<char> in(ping), out(pong, 'x');
      while (ReadExactly(sv[1], in.data(), ping) && WriteExactly(sv[1], out.data(), pong)) {
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~SocketFloor() {
    if (fd_ >= 0) ::close(fd_);  // the peer sees end-of-file and exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Call() {
    return fd_ >= 0 && WriteExactly(fd_, out_.data(), out_.size()) && ReadExactly(fd_, in_.data(), in_.size());
  }

 private:
  std::vector<char> out_, in_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

int Run(int argc, char** argv) {
  double secs = 3;
  std::vector<int> cells = {1, 16};
  std::string only;
  std::string server_program = ECHO_SERVER;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") secs = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--inflight") cells = {std::atoi(argv[i + 1])};
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--server") server_program = argv[i + 1];
  }
  auto server = benchecho::EchoServer::Start(server_program.c_str(), true);
  if (!server) return 1;
  const std::string fsock = server->FerrowSocket(), gsock = server->GrpcSocket();
  auto conn = ferrow::DialUnix(fsock);
  if (!conn) return 1;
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

  // The frames of one call, as ferrow writes them: a 10-byte header, then
  // the Request envelope one way and the Response envelope the other.
  size_t ping_bytes, pong_bytes;
  {
    ferrow::Request fr;
    fr.set_service("hullbay.testing.echo.v1.Echo");
    fr.set_method("Unary");
    fr.set_payload(req.SerializeAsString());
    ping_bytes = ferrow::kHeaderSize + fr.ByteSizeLong();
    echo::EchoResponse answer;
    answer.set_text(req.text());
    ferrow::Response fa;
    fa.set_payload(answer.SerializeAsString());
    pong_bytes = ferrow::kHeaderSize + fa.ByteSizeLong();
  }

  std::printf("unary round trip over unix sockets, median of %.0f s per cell\n", secs);
  std::printf("%-10s %14s %14s %10s\n", "in flight", "ferrow (us)", "gRPC (us)", "ratio");
  int rc = 0;
  SocketFloor floor(ping_bytes, pong_bytes);
  for (int inflight : cells) {
    double f, g, fl = -1;
    std::vector<std::vector<double>> rounds;
    if (inflight == 1) {
      // The lone call: ferrow, gRPC and the floor take turns in short
      // slices, so a change in the machine's load touches all three alike.
      std::vector<std::function<bool()>> calls;
      if (only.empty() || only == "ferrow") calls.push_back(ferrow_call);
      if (only.empty() || only == "grpc") calls.push_back(grpc_call);
      if (only.empty() || only == "floor") calls.push_back([&] { return floor.Call(); });
      auto m = InterleavedMedians(secs, 20, calls, &rounds);
      size_t k = 0;
      f = only.empty() || only == "ferrow" ? m[k++] : 1;
      g = only.empty() || only == "grpc" ? m[k++] : 1;
      fl = only.empty() || only == "floor" ? m[k++] : -1;
      if (fl < 0 && (only.empty() || only == "floor")) {
        std::fprintf(stderr, "a ping-pong of the floor failed\n");
        rc = 1;
        break;
      }
    } else {
      f = only == "grpc" || only == "floor" ? 1 : Median(inflight, secs, ferrow_call);
      g = only == "ferrow" || only == "floor" ? 1 : Median(inflight, secs, grpc_call);
    }
    if (f < 0 || g < 0) {
      std::fprintf(stderr, "a %s call failed\n", f < 0 ? "ferrow" : "gRPC");
      rc = 1;
      break;
    }
    std::printf("%-10d %14.1f %14.1f %10.2f\n", inflight, f, g, f / g);
    if (fl > 0) {
      std::printf("%-10s %14.1f %14s %10s   (bare socket ping-pong, %zu/%zu bytes; ferrow/floor %.2f)\n", "floor",
                  fl, "", "", ping_bytes, pong_bytes, f / fl);
      if (only.empty() && rounds.size() == 3 && rounds[0].size() == rounds[2].size() && !rounds[0].empty()) {
        // Each round's ferrow median against the floor's of the same round:
        // a load that drifts during the run touches both sides of a ratio.
        std::vector<double> r;
        for (size_t i = 0; i < rounds[0].size(); ++i) r.push_back(rounds[0][i] / rounds[2][i]);
        std::sort(r.begin(), r.end());
        std::printf("%-10s %14s %14s %10s   (ferrow/floor of each round: median %.2f, middle half %.2f-%.2f)\n", "", "",
                    "", "", r[r.size() / 2], r[r.size() / 4], r[r.size() * 3 / 4]);
      }
    }
    std::fflush(stdout);
  }
  client->Close();
  server->Stop();
  return rc;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Run(argc, argv); }
