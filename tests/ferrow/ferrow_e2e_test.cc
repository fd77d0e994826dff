// ferrow between two processes over real unix sockets: calls and streams,
// deadlines and metadata, error kinds (also over gRPC), a raw-frame peer, the
// same-user check, a killed server and a graceful shutdown.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/grpc_status.h"
#include "ferrow/ferrow.h"
#include "pkg/testutil/testutil.h"
#include "tests/ferrow/echo.ferrow.pb.h"
#include "tests/ferrow/echo.grpc.pb.h"

namespace hullbay {
namespace {

namespace echo = hullbay::testing::echo::v1;
using namespace std::chrono_literals;

// Runs a program, optionally capturing its standard output.
struct Proc {
  // -1 stands for no process and no pipe. Wait puts both fields back to it, so a Kill after a Wait
  // does nothing.
  pid_t pid = -1;
  int out = -1;

  static Proc Start(std::vector<std::string> argv) {
    int p[2];
    // O_CLOEXEC closes both pipe ends in programs started later, while the copy dup2 makes on
    // descriptor 1 stays open. Without it another child could hold the write end, and ReadAll
    // would not see the end of output when this child exits.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Proc pr;
    pr.pid = ::fork();
    if (pr.pid == 0) {
      ::dup2(p[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    pr.out = p[0];
    return pr;
  }
  // Reads byte by byte so that nothing after the newline is taken from the pipe and a later read
  // finds the next line whole. At end of output it returns what it has, which may be empty.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Returns once the write end is closed. Call it before Wait, which closes the pipe; a child with
  // much output could also block on a full pipe while it is being waited for.
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // Returns the raw waitpid status, to be read with WIFEXITED and WEXITSTATUS, or 0 when there is
  // no process to wait for.
  int Wait() {
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return st;
  }
  void Kill() {
    // The guard matters: kill with pid -1 would signal every process the caller is allowed to
    // signal.
    if (pid > 0) ::kill(pid, SIGKILL);
    Wait();
  }
};

// Each test calls StartServer itself, since the server's flags differ between tests. TearDown
// kills whatever server is still running.
class EchoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ferrow_sock_ = dir_ + "/echo.sock";
    grpc_sock_ = dir_ + "/echo-grpc.sock";
  }
  void TearDown() override {
    // The client is null when the test ended before a connection was made.
    if (client_) client_->Close();
    server_.Kill();
  }
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{ECHO_SERVER, "--ferrow", ferrow_sock_, "--grpc", grpc_sock_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = Proc::Start(argv);
    // Waiting for this line means that the socket is listening before the dial below.
    ASSERT_EQ(server_.ReadLine(), "ready");
    auto conn = ferrow::DialUnix(ferrow_sock_);
    ASSERT_TRUE(conn) << conn.error().Text();
    client_ = ferrow::Client::New(std::move(*conn));
    echo_ = echo::NewFERROWEchoClient(client_);
  }

  testutil::TempDir tmp_{"ferrow-e2e"};
  std::string dir_, ferrow_sock_, grpc_sock_;
  Proc server_;
  std::shared_ptr<ferrow::Client> client_;
  std::unique_ptr<echo::FERROWEchoClient> echo_;
};

TEST_F(EchoE2E, ConcurrentCallsCarryDeadlineAndNamespace) {
  StartServer();
  ferrow::MD md;
  ferrow::MDSet(md, "hullbay-namespace-ferrow", {"testns"});
  // One context with the metadata serves all threads; each call derives its own deadline from it.
  Context base = ferrow::AttachMetadata(Context(), md);
  std::vector<std::future<std::string>> fs;
  for (int t = 0; t < 16; ++t) {
    // Each worker returns the text of its first problem, or an empty string after 50 good calls.
    // In all, 16 threads send 800 calls over one client, and the unique "t-i" text shows up an
    // answer delivered to the wrong caller.
    fs.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      for (int i = 0; i < 50; ++i) {
        auto [ctx, cancel] = base.WithTimeout(60s);
        context::ScopedCancel sc(cancel);
        echo::EchoRequest req;
        req.set_text(fmt::format("{}-{}", t, i));
        auto r = echo_->Unary(ctx, req);
        if (!r) return r.error().Text();
        if (r->text() != req.text()) return "wrong answer " + r->text();
        if (r->namespace_() != "testns") return "namespace " + r->namespace_();
        // The server sees what is left of the 60 s, so the value must be above 0 and at most
        // 60'000'000'000 ns.
        if (r->remaining_nano() <= 0 || r->remaining_nano() > 60'000'000'000) {
          return fmt::format("remaining {}", r->remaining_nano());
        }
      }
      return "";
    }));
  }
  for (auto& f : fs) EXPECT_EQ(f.get(), "");
  // Without a deadline nothing arrives.
  echo::EchoRequest req;
  auto r = echo_->Unary(Context(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->remaining_nano(), 0);
  EXPECT_EQ(r->namespace_(), "");
}

TEST_F(EchoE2E, EveryKindOfStream) {
  StartServer();
  echo::EchoRequest req;
  req.set_text("hello");
  auto ss = echo_->ServerStream(Context(), req);
  ASSERT_TRUE(ss);
  std::string got;
  while (true) {
    auto m = (*ss)->Recv();
    if (!m) {
      EXPECT_TRUE(faultset::Is(m.error(), ferrow::ErrEOF())) << m.error().Text();
      break;
    }
    got += m->text();
  }
  EXPECT_EQ(got, "hello");

  auto cs = echo_->ClientStream(Context());
  ASSERT_TRUE(cs);
  for (std::string p : {"a", "b", "c"}) {
    echo::EchoRequest m;
    m.set_text(p);
    ASSERT_TRUE((*cs)->Send(m));
  }
  // The server answers only when its Recv reports the end of the messages, so without CloseSend
  // the Recv below would keep waiting.
  ASSERT_TRUE((*cs)->CloseSend());
  auto joined = (*cs)->Recv();
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->text(), "abc");
  EXPECT_EQ(joined->seq(), 3);

  auto bidi = echo_->Bidi(Context());
  ASSERT_TRUE(bidi);
  for (int i = 0; i < 5; ++i) {
    echo::EchoRequest m;
    m.set_text(std::to_string(i));
    ASSERT_TRUE((*bidi)->Send(m));
    // Reading each answer before the next Send checks that the server replies message by message
    // and not only at the end.
    auto back = (*bidi)->Recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), std::to_string(i));
    EXPECT_EQ(back->seq(), i);
  }
  ASSERT_TRUE((*bidi)->CloseSend());
  EXPECT_TRUE(faultset::Is((*bidi)->Recv().error(), ferrow::ErrEOF()));

  // A failing server stream delivers its messages, then the status.
  req.set_fail_kind(static_cast<int>(faultset::Kind::kNotFound));
  auto failing = echo_->ServerStream(Context(), req);
  ASSERT_TRUE(failing);
  int n = 0;
  while (true) {
    auto m = (*failing)->Recv();
    if (!m) {
      // The status comes from Recv in the place where a successful stream gives ErrEOF.
      EXPECT_TRUE(faultset::IsNotFound(errgrpc::ToNative(m.error()))) << m.error().Text();
      break;
    }
    ++n;
  }
  // The request still holds "hello", so five messages come before the failure.
  EXPECT_EQ(n, 5);
}

TEST_F(EchoE2E, ErrorKindsSurviveFerrowAndGrpc) {
  StartServer();
  auto channel = grpc::CreateChannel("unix:" + grpc_sock_, grpc::InsecureChannelCredentials());
  auto gstub = echo::Echo::NewStub(channel);
  // Walks the numeric values between the two kinds, so a kind added outside this range would not
  // be tested.
  for (int k = static_cast<int>(faultset::Kind::kInvalidArgument); k <= static_cast<int>(faultset::Kind::kCanceled);
       ++k) {
    auto kind = static_cast<faultset::Kind>(k);
    // The server wraps the sentinel, which puts its own words first: kNotFound gives "echo failed:
    // not found".
    std::string want = "echo failed: " + faultset::SentinelOf(kind).Text();
    echo::EchoRequest req;
    req.set_fail_kind(k);

    auto fr = echo_->Unary(Context(), req);
    ASSERT_FALSE(fr);
    Error fe = errgrpc::ToNative(fr.error());
    EXPECT_TRUE(faultset::IsKind(fe, kind)) << "ferrow " << fe.Text();
    EXPECT_EQ(fe.Text(), want);

    grpc::ClientContext gctx;
    echo::EchoResponse gresp;
    grpc::Status gs = gstub->Unary(&gctx, req, &gresp);
    // The gRPC status is brought into the same native form as the ferrow error, so both are held
    // to the same kind and text.
    Error ge = errgrpc::ToNative(errgrpc::FromGrpcStatus(gs));
    EXPECT_TRUE(faultset::IsKind(ge, kind)) << "grpc " << ge.Text();
    EXPECT_EQ(ge.Text(), want);
  }
  // The other direction: what a client would send back as a status keeps its
  // kind through both representations.
  for (int k = static_cast<int>(faultset::Kind::kInvalidArgument); k <= static_cast<int>(faultset::Kind::kCanceled);
       ++k) {
    auto kind = static_cast<faultset::Kind>(k);
    Error local = faultset::Wrap(faultset::SentinelOf(kind), "client side");
    // Read from the inside out: native error, errgrpc status, grpc::Status, then the same steps
    // back.
    Error back = errgrpc::ToNative(errgrpc::FromGrpcStatus(errgrpc::ToGrpcStatus(errgrpc::ToGRPC(local))));
    EXPECT_TRUE(faultset::IsKind(back, kind));
    EXPECT_EQ(back.Text(), local.Text());
  }
}

TEST_F(EchoE2E, KilledServerFailsEveryPendingCall) {
  StartServer();
  std::vector<std::future<Result<echo::EchoResponse>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      echo::EchoRequest req;
      // Far longer than the test needs, so no call can be answered before the server is killed.
      req.set_sleep_ms(30000);
      return echo_->Unary(Context(), req);
    }));
  }
  std::this_thread::sleep_for(300ms);
  server_.Kill();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), ferrow::ErrClosed())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "ferrow: closed");
  }
  // A call made after the connection is lost fails in the same way; the client does not dial
  // again.
  echo::EchoRequest req;
  EXPECT_TRUE(faultset::Is(echo_->Unary(Context(), req).error(), ferrow::ErrClosed()));
}

TEST_F(EchoE2E, GracefulShutdownAnswersTheCallInFlight) {
  StartServer();
  // Runs on another thread because this one must read the server's output and send the signal
  // while the call is waiting.
  auto call = std::async(std::launch::async, [this] {
    echo::EchoRequest req;
    req.set_text("last");
    req.set_sleep_ms(1000);
    return echo_->Unary(Context(), req);
  });
  // The server has the call before it is told to stop.
  ASSERT_EQ(server_.ReadLine(), "in flight last");
  ::kill(server_.pid, SIGTERM);
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text(), "last");
  // Exit status 0 shows that the server ran its shutdown to the end; death by the signal would
  // fail WIFEXITED.
  int st = server_.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(EchoE2E, RawFramePeerGetsTheProtocolAnswers) {
  StartServer();
  Proc py = Proc::Start({"/usr/bin/python3", VIOLATIONS_PY, ferrow_sock_, PY_DIR});
  std::string out = py.ReadAll();
  int st = py.Wait();
  // The script must both exit with 0 and print its closing line; its whole output is shown if
  // either is missing.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("all violation answers match"), std::string::npos) << out;
}

TEST_F(EchoE2E, AnotherUserIsRefused) {
  // Root is needed for setpriv to change to another user id below.
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  ::chmod(dir_.c_str(), 0755);
  // Mode 0666 lets other users connect to the socket, so that a refusal comes from the same-user
  // check and not from file permissions.
  StartServer({"--same-user", "--mode", "0666"});
  Proc same = Proc::Start({ECHO_CLIENT, ferrow_sock_});
  std::string out = same.ReadAll();
  same.Wait();
  // The control case: the same server answers a client that runs under its own user.
  EXPECT_EQ(out, "ok\n");
  // The build tree may sit where the other user cannot reach it: run a copy.
  std::string client_copy = dir_ + "/echo_client";
  std::filesystem::copy_file(ECHO_CLIENT, client_copy);
  ::chmod(client_copy.c_str(), 0755);
  Proc other = Proc::Start({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", client_copy,
                            ferrow_sock_});
  out = other.ReadAll();
  int st = other.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out;
  // There is no "dial: " prefix: connecting works, and the refusal shows as a closed connection at
  // the first call.
  EXPECT_EQ(out, "ferrow: closed\n");
}

}  // namespace
}  // namespace hullbay
