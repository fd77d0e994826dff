#include "plugins/server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace hullbay::server {
namespace {

TEST(SocketListener, LocalModeAndOwner) {
  char t[] = "/tmp/hullbay-listener-XXXXXX";
  std::string dir = mkdtemp(t);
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
  std::filesystem::remove_all(dir);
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

}  // namespace
}  // namespace hullbay::server
