/*
 * Checks the debug endpoint at two levels: request heads passed straight to the static Respond,
 * and a running Serve reached over a unix socket. StatusLine and Body split an answer at its first
 * line end and its first blank line, and Exchange plays the client. The socket test runs Serve on
 * a second thread and stops it with Close from the main one. The last test covers the listeners
 * that DebugListener has to refuse.
 */
#include "pkg/shim/debug.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "pkg/shim/socket.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::shim {
namespace {

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Without a blank line the result is empty; the check is needed because npos + 4 would wrap round
// to offset 3.
std::string Body(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(DebugServerTest, Routes) {
  struct Case {
    std::string head;
    std::string status;
    std::string body_has;
  };
  std::vector<Case> cases = {
      {"GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "cmdline"},
      {"GET /debug/pprof/goroutine?debug=2 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "thread "},
      {"GET /debug/vars HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\"VmRSS\":"},
      {"GET /debug/pprof/cmdline HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "_test"},
      {"GET /debug/pprof/profile?seconds=30 HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", "not supported"},
      {"GET /elsewhere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
      {"POST /debug/vars HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /debug/vars\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string a = DebugServer::Respond(c.head);
    EXPECT_EQ(StatusLine(a), c.status);
    EXPECT_NE(Body(a).find(c.body_has), std::string::npos) << a;
    // The length is compared with the bytes that really follow the blank line, so a header that
    // disagrees with its body fails here.
    EXPECT_NE(a.find(fmt::format("Content-Length: {}\r\n", Body(a).size())), std::string::npos) << a;
  }
  // HEAD: the headers of GET without the body.
  std::string head = DebugServer::Respond("HEAD /debug/pprof/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(head), "");
}

// Sends one request and reads until the peer closes, so it relies on the server ending the
// connection after its answer. Failures come back as marker text, which then shows up in the
// caller's comparison.
std::string Exchange(const std::string& path, const std::string& request) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "<connect failed>";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "<send failed>";
  }
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out + "<timeout>";
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Served on a real socket, one connection after another; a client that
// sends nothing does not keep Close from ending Serve.
TEST(DebugServerTest, ServesUntilClosed) {
  testutil::TempDir dir;
  std::string path = dir.File("debug.sock");
  auto l = DebugListener(path, -1);
  HB_ASSERT_OK(l);
  DebugServer server;
  // Starts as a failure, so the final check passes only if Serve really returned Ok.
  Result<void> served = Fail(Error::New("not returned"));
  std::thread t([&, l = std::move(*l)]() mutable { served = server.Serve(std::move(l)); });
  for (int i = 0; i < 3; i++) {
    std::string a = Exchange(path, "GET /debug/vars HTTP/1.1\r\n\r\n");
    EXPECT_EQ(StatusLine(a), "HTTP/1.1 200 OK");
    EXPECT_NE(a.find("\"memstats\":{\"VmRSS\":"), std::string::npos) << a;
  }
  // A connection that never sends its request head.
  sys::UniqueFd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(idle.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Gives Serve time to accept the silent connection, while staying far below the 5 s allowed for
  // a head.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Close();
  // The join must come before served is read, as the other thread writes it.
  t.join();
  HB_EXPECT_OK(served);
}

TEST(DebugServerTest, ListenerChecks) {
  testutil::TempDir dir;
  // The slash and 106 letters make 107 bytes, one over the limit.
  Result<sys::UniqueFd> long_path = DebugListener("/" + std::string(106, 'a'), -1);
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().Text(), "\"/" + std::string(106, 'a') + "\": unix socket path too long (> 106)");
  // An inherited descriptor must be a listening socket.
  EXPECT_FALSE(DebugListener("", 1000));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A socketpair end is a valid socket, but connected rather than listening.
  EXPECT_FALSE(DebugListener("", pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace hullbay::shim
