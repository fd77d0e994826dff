// Test helper: a server program (a Python script, docker-registry, ...)
// started for one test and stopped with it. The program writes the port it
// bound to a file (or is given a port chosen here); Start waits for it.
//
//   auto srv = HB_TRY(ScriptServer::Start({"/usr/bin/python3", script, "{port_file}"}));
//   srv->Port();
//
// "{port_file}" in an argument is replaced by the path of the port file.
// The destructor kills the server's process group and reaps it.
//
// Thread-safety: owned by one test.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "pkg/process/process.h"

namespace hullbay::httpclient::testing {

// A loopback port free at the moment of the call.
inline Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Errno(e));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once something accepts connections on 127.0.0.1:port.
inline bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ScriptServer {
 public:
  // Starts args; the port comes from "{port_file}" when an argument holds
  // it, else `port` must be given and is waited for.
  static Result<std::unique_ptr<ScriptServer>> Start(std::vector<std::string> args, int port = 0,
                                                     std::vector<std::string> extra_env = {},
                                                     std::string log_file = "") {
    auto s = std::unique_ptr<ScriptServer>(new ScriptServer());
    char tmpl[] = "/tmp/hullbay-port-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return Fail(Error::Errno(errno));
    ::close(fd);
    ::unlink(tmpl);
    s->port_file_ = tmpl;
    bool uses_file = false;
    for (auto& a : args) {
      if (auto p = a.find("{port_file}"); p != std::string::npos) {
        a.replace(p, 11, s->port_file_);
        uses_file = true;
      }
    }
    process::Cmd cmd;
    cmd.args = std::move(args);
    cmd.env = process::EnvironWith(extra_env);
    cmd.new_process_group = true;
    if (!log_file.empty()) {
      s->log_fd_ = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (s->log_fd_ >= 0) {
        cmd.stdout_ = process::Stdio::Fd(s->log_fd_);
        cmd.stderr_ = process::Stdio::Fd(s->log_fd_);
      }
    }
    s->proc_ = HB_TRY(process::Process::Start(cmd));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (s->proc_->Exited()) break;
      if (uses_file) {
        std::ifstream in(s->port_file_);
        int p = 0;
        if (in >> p && p > 0) {
          s->port_ = p;
          return s;
        }
      } else if (PortOpen(port)) {
        s->port_ = port;
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail(Error::New("test server did not start: " + cmd.args[0]));
  }

  ~ScriptServer() {
    if (proc_) {
      (void)proc_->SignalGroup(SIGKILL);
      (void)proc_->WaitStatus(Context());
    }
    ::unlink(port_file_.c_str());
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  ScriptServer() = default;
  std::unique_ptr<process::Process> proc_;
  std::string port_file_;
  int port_ = 0;
  int log_fd_ = -1;
};

}  // namespace hullbay::httpclient::testing
