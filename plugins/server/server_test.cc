#include "plugins/server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::server {
namespace {

TEST(SocketListener, LocalModeAndOwner) {
  testutil::TempDir tmp("hullbay-listener");
  const std::string& dir = tmp.path();
  std::string path = dir + "/sub/x.sock";
  auto l = SocketListener::Local(path, 0, 123);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 123u);
  ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0770u & ~mask);
  EXPECT_EQ(st.st_gid, 123u);
  EXPECT_FALSE(SocketListener::Local("/tmp/" + std::string(120, 'x'), 0, 0));
  // Shutdown wakes a blocked accept.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*l)->Shutdown();
  });
  auto r = (*l)->AcceptFd();
  waker.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::Is(r.error(), ErrListenerClosed()));
  l->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The wake-up eventfd is made before the listener: when it cannot be made the
// caller gets an error, never a listener whose Shutdown cannot wake Accept.
// A child process whose descriptor limit leaves room for the socket alone
// shows it.
TEST(SocketListener, NoWakeDescriptorIsAnError) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int next = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    close(next);
    rlimit rl{static_cast<rlim_t>(next + 1), static_cast<rlim_t>(next + 1)};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
    auto l = SocketListener::TCP("127.0.0.1:0");
    if (l) _exit(1);
    bool named = l.error().Text().find("eventfd: too many open files") != std::string::npos;
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    _exit(named ? 0 : 2);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: a listener without its wake-up descriptor; 2: another error";
}

std::string Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(HttpServer, Routes) {
  auto l = SocketListener::TCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  HttpServer srv({{"/v1/metrics", [](const std::string&, const std::string&) {
                     return HttpResponse{200, "text/plain; version=0.0.4", "m 1\n"};
                   }}});
  std::thread t([&] { EXPECT_TRUE(faultset::Is(srv.Serve(**l).error(), ErrListenerClosed())); });
  std::string ok = Get((*l)->Port(), "/v1/metrics");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("\r\n\r\nm 1\n"), std::string::npos);
  EXPECT_EQ(Get((*l)->Port(), "/nope").rfind("HTTP/1.1 404", 0), 0u);
  srv.Close();
  t.join();
}

// Sends `raw` as it is and returns everything the server answers.
// Sends raw and reads until the server closes; `connected` counts the
// connections made.
std::string Raw(int port, const std::string& raw, std::atomic<int>* connected = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  if (connected) ++*connected;
  size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Exactly the largest head, with no end: all of it is read before the answer,
// so the close after it is clean.
std::string TooLarge() {
  std::string s = "GET /v1/metrics HTTP/1.1\r\nX: ";
  s.resize(kMaxHttpHead, 'a');
  return s;
}

// Malformed, oversized or unusual requests get a proper status line and never
// take the server down.
TEST(HttpServer, OddRequests) {
  auto l = SocketListener::TCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  HttpServer srv({
      {"/v1/metrics", [](const std::string&, const std::string&) { return HttpResponse{200, "text/plain", "m 1\n"}; }},
      {"/unsupported", [](const std::string&, const std::string&) { return HttpResponse{501, "text/plain", "no\n"}; }},
      {"/throws", [](const std::string&, const std::string&) -> HttpResponse { throw std::runtime_error("boom"); }},
  });
  std::thread t([&] { EXPECT_TRUE(faultset::Is(srv.Serve(**l).error(), ErrListenerClosed())); });
  struct Case {
    std::string name, request, status_line;
    bool has_body;
  };
  const std::vector<Case> cases = {
      {"bare line feeds", "GET /v1/metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", true},
      {"query", "GET /v1/metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"head", "HEAD /v1/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"no version", "GET /v1/metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"garbage", "\x01\x02\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"absolute target", "GET http://x/v1/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"not http", "GET /v1/metrics FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"post", "POST /v1/metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"traversal", "GET /v1/metrics/../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"not implemented", "GET /unsupported HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", true},
      {"handler throws", "GET /throws HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error", true},
      {"head too large", TooLarge(), "HTTP/1.1 431 Request Header Fields Too Large", true},
  };
  for (const auto& c : cases) {
    std::string got = Raw((*l)->Port(), c.request);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << c.name << ": " << got;
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(head_end + 4 < got.size(), c.has_body) << c.name << ": " << got;
    if (!c.has_body) {
      EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << c.name << ": " << got;
    }
  }
  // Still serving after all of that.
  EXPECT_EQ(Get((*l)->Port(), "/v1/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  srv.Close();
  t.join();
}

// Close ends connections whose client never sends a complete head, without
// waiting for their head deadline; those beyond the cap, still in the listen
// backlog, end when the listener goes.
TEST(HttpServer, CloseEndsIdleConnections) {
  auto l = SocketListener::TCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  HttpServer srv({{"/v1/metrics", [](const std::string&, const std::string&) { return HttpResponse{}; }}});
  std::thread t([&] { EXPECT_TRUE(faultset::Is(srv.Serve(**l).error(), ErrListenerClosed())); });
  constexpr int kClients = kMaxHttpConns + 4;
  std::vector<std::string> answers(kClients, "not ended");
  std::atomic<int> ended{0}, connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i, port = (*l)->Port()] {
      answers[i] = Raw(port, "GET /v1/metrics HTTP/1.1\r\n", &connected);
      ++ended;
    });
  }
  // Every served slot holds an idle connection before Close, and the rest
  // wait in the backlog (a client thread that had not connected yet would
  // find no listener).
  while (srv.Serving() < kMaxHttpConns || connected.load() < kClients) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ended.load(), 0) << "a connection ended before Close";
  srv.Close();
  EXPECT_EQ(srv.Serving(), 0);
  t.join();
  l->reset();
  for (auto& c : clients) c.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i], "") << "client " << i << " was answered or never connected";
  }
}

}  // namespace
}  // namespace hullbay::server
