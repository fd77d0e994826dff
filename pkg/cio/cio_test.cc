#include "pkg/cio/cio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hullbay::cio {
namespace {

TEST(CIO, Edges) {
  // Closers: the first of two fails; both run, the failure comes back alone.
  {
    std::vector<std::string> ran;
    BasicIO io(Config{}, std::nullopt,
               {[&]() -> Result<void> {
                  ran.push_back("first");
                  return Fail(Error::New("first failed"));
                },
                [&]() -> Result<void> {
                  ran.push_back("second");
                  return Ok();
                }},
               nullptr);
    auto r = io.Close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "first failed");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  }
  // Two failures are joined in order.
  {
    BasicIO io(Config{}, std::nullopt,
               {[] { return Result<void>(Fail(Error::New("a"))); }, [] { return Result<void>(Fail(Error::New("b"))); }},
               nullptr);
    auto r = io.Close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "a\nb");
  }
  // No closers, no wait group, no cancel: nothing to do, no error.
  {
    BasicIO io(Config{}, std::nullopt, {}, nullptr);
    EXPECT_TRUE(io.Close());
    io.Wait();
    io.Cancel();
  }
  // Wait follows the wait group; Cancel calls the cancel function.
  {
    sync::WaitGroup wg;
    wg.Add(1);
    std::atomic<bool> cancelled{false};
    BasicIO io(Config{}, wg, {}, [&] { cancelled = true; });
    std::jthread t([wg]() mutable { wg.Done(); });
    io.Wait();
    EXPECT_EQ(wg.Count(), 0);
    io.Cancel();
    EXPECT_TRUE(cancelled);
  }
  // NullIO: an empty configuration.
  {
    auto io = NullIO("ignored");
    ASSERT_TRUE(io);
    EXPECT_EQ((*io)->Config(), Config{});
    EXPECT_TRUE((*io)->Close());
  }
  // LogURI and TerminalLogURI of a file URI: stdout and stderr hold the URI.
  {
    auto u = ParseURI("file:///var/log/web%201.log");
    ASSERT_TRUE(u);
    auto io = LogURI(*u)("web");
    ASSERT_TRUE(io);
    EXPECT_EQ((*io)->Config(), (Config{false, "", "file:///var/log/web%201.log", "file:///var/log/web%201.log"}));
    EXPECT_TRUE((*io)->Close());
    (*io)->Wait();
    (*io)->Cancel();
    auto tio = TerminalLogURI(*u)("web");
    ASSERT_TRUE(tio);
    EXPECT_EQ((*tio)->Config(), (Config{true, "", "file:///var/log/web%201.log", "file:///var/log/web%201.log"}));
  }
  // A FIFO set closes through its function; without one, Close succeeds.
  {
    int calls = 0;
    FIFOSet set(Config{false, "/a/in", "/a/out", ""}, [&]() -> Result<void> {
      ++calls;
      return Ok();
    });
    EXPECT_TRUE(set.Close());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(set.Stdout, "/a/out");
    EXPECT_TRUE(FIFOSet().Close());
  }
}

TEST(CIO, ParseAndCompose) {
  struct Case {
    std::string in;
    std::string scheme, host, path;
    std::vector<std::pair<std::string, std::vector<std::string>>> query;
    std::string composed;
  } cases[] = {
      {"/run/io/stdout", "", "", "/run/io/stdout", {}, "/run/io/stdout"},
      {"fifo:///run/io/stdout", "fifo", "", "/run/io/stdout", {}, "fifo:///run/io/stdout"},
      {"file:///var/log/c%201.log", "file", "", "/var/log/c 1.log", {}, "file:///var/log/c%201.log"},
      {"FILE:/var/log/x.log", "file", "", "/var/log/x.log", {}, "file:/var/log/x.log"},
      {"binary:///opt/log/driver?tag=web&x", "binary", "", "/opt/log/driver", {{"tag", {"web"}}, {"x", {""}}},
       "binary:///opt/log/driver?tag=web&x"},
      {"binary://host/d?a=1&a=2", "binary", "host", "/d", {{"a", {"1", "2"}}}, "binary://host/d?a=1&a=2"},
  };
  for (const auto& c : cases) {
    auto u = ParseURI(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
    EXPECT_EQ(u->String(), c.composed) << c.in;
  }
  struct Bad {
    std::string in, text;
  } bad[] = {
      {":x", "parse \":x\": missing protocol scheme"},
      {"a:b/c", ""},  // a scheme, then an opaque path: accepted
      {"ab/c:d", ""},
      {"file:///x%zz", "invalid URL escape \"%zz\""},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1/log", "parse \"http://[::1/log\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"binary://h:8x/d", "parse \"binary://h:8x/d\": invalid port \":8x\" after host"},
      {"binary://u@h:x", "parse \"binary://u@h:x\": invalid port \":x\" after host"},
      {"http://[::1]", ""},
      {"http://[::1]:80/log", ""},
      {"binary://u:p@h:8080/d", ""},
      {"binary://h:/d", ""},
  };
  for (const auto& b : bad) {
    auto u = ParseURI(b.in);
    if (b.text.empty()) {
      EXPECT_TRUE(u) << b.in;
    } else {
      ASSERT_FALSE(u) << b.in;
      EXPECT_EQ(u.error().Text(), b.text);
      if (b.text.starts_with("parse ") && b.text.find("host") != std::string::npos) {
        EXPECT_TRUE(faultset::IsInvalidArgument(u.error())) << b.in;
      }
    }
  }
}

}  // namespace
}  // namespace hullbay::cio
