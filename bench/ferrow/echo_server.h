// The echo server the ferrow benchmarks call, in a process of its own: its
// sockets sit in a fresh temporary directory, it is ready once it has written
// its six-byte line, and Stop (or the destructor) ends it gracefully, so that
// a profiler around it writes its data, killing it should it not end within
// five seconds, and removes the directory.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hullbay::benchecho {

class EchoServer {
 public:
  // Serves ferrow on "<dir>/f.sock", and gRPC on "<dir>/g.sock" when grpc is
  // set. Null (with a line on stderr) when it does not start.
  static std::unique_ptr<EchoServer> Start(const char* program, bool grpc) {
    char tmpl[] = "/tmp/ferrow-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return nullptr;
    std::unique_ptr<EchoServer> s(new EchoServer(tmpl));
    std::vector<std::string> args{program, "--ferrow", s->FerrowSocket()};
    if (grpc) args.insert(args.end(), {"--grpc", s->GrpcSocket()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (::pipe(p) != 0) return nullptr;
    s->pid_ = ::fork();
    if (s->pid_ == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    // The read end stays open while the server runs: whatever it writes later
    // must not kill it with SIGPIPE.
    s->out_ = p[0];
    char buf[6] = {};
    if (::read(p[0], buf, 6) != 6) {
      std::fprintf(stderr, "echo server did not start\n");
      return nullptr;
    }
    return s;
  }

  ~EchoServer() { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      bool reaped = false;
      for (int i = 0; i < 500 && !reaped; ++i) {
        reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) ::usleep(10000);
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  pid_t Pid() const { return pid_; }
  std::string FerrowSocket() const { return dir_ + "/f.sock"; }
  std::string GrpcSocket() const { return dir_ + "/g.sock"; }

 private:
  explicit EchoServer(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace hullbay::benchecho
