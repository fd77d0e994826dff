// ferrow_echo_server: serves the Echo service over ferrow and, optionally,
// over gRPC, on unix sockets, until SIGTERM (graceful shutdown) or SIGKILL.
//
//   ferrow_echo_server --ferrow PATH [--grpc PATH] [--same-user] [--mode 0666]
// Prints "ready" on standard output once both sockets listen, and
// "in flight TEXT" when a unary ferrow call that asks to be held up arrives.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/grpc_status.h"
#include "ferrow/ferrow.h"
#include "tests/ferrow/echo.ferrow.pb.h"
#include "tests/ferrow/echo.grpc.pb.h"
#include "tests/ferrow/echo_service.h"

namespace hullbay {
namespace {

namespace echo = hullbay::testing::echo::v1;

// A call without this metadata key gives an empty namespace, which is echoed back as such rather
// than treated as an error.
std::string NamespaceOf(const Context& ctx) {
  return ferrow::GetMetadataValue(ctx, "hullbay-namespace-ferrow").value_or("");
}

// Handlers that can fail on request turn their error into a status with errgrpc::ToGRPC before it
// leaves, which lets the client get the kind back with errgrpc::ToNative.
class FerrowEcho : public echo::FERROWEchoService {
 public:
  Result<echo::EchoResponse> Unary(const Context& ctx, const echo::EchoRequest& req) override {
    // A call that is held up says so, so that a test can act while it is
    // surely in flight.
    if (req.sleep_ms() > 0) {
      std::printf("in flight %s\n", req.text().c_str());
      // Standard output is fully buffered when it is a pipe, so without the flush a reader waiting
      // for this line would not see it while the call is held up.
      std::fflush(stdout);
    }
    auto r = testing::EchoUnary(ctx, req, NamespaceOf(ctx));
    if (!r) return Fail(errgrpc::ToGRPC(r.error()));
    return r;
  }
  Result<void> ServerStream(const Context& ctx, const echo::EchoRequest& req,
                            echo::FERROWEcho_ServerStreamServer& stream) override {
    // One message goes out per byte of the text: "hello" gives five, with seq 0 to 4, and an empty
    // text gives none.
    for (size_t i = 0; i < req.text().size(); ++i) {
      echo::EchoResponse m;
      m.set_text(req.text().substr(i, 1));
      m.set_seq(static_cast<int64_t>(i));
      HB_CHECK(stream.Send(m));
    }
    // Checked only after the loop, so a failing stream still delivers its messages before the
    // status.
    if (req.fail_kind()) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::SentinelOf(static_cast<faultset::Kind>(req.fail_kind())),
                                                 "stream failed")));
    }
    return Ok();
  }
  // Joins the texts in order of arrival and answers once the client has closed its side; seq
  // carries the number of messages, so "a", "b", "c" give "abc" and 3.
  Result<echo::EchoResponse> ClientStream(const Context& ctx, echo::FERROWEcho_ClientStreamServer& stream) override {
    echo::EchoResponse out;
    int64_t n = 0;
    while (true) {
      auto m = stream.Recv();
      if (!m) {
        // ErrEOF is the normal end of the client's messages. Another error ends the call without
        // an answer.
        if (faultset::Is(m.error(), ferrow::ErrEOF())) break;
        return Fail(m.error());
      }
      if (m->sleep_ms() > 0) ctx.WaitFor(std::chrono::milliseconds(m->sleep_ms()));
      out.mutable_text()->append(m->text());
      ++n;
    }
    out.set_seq(n);
    return out;
  }
  // Answers each message before reading the next, so a client may alternate Send and Recv. seq
  // starts at 0 for each stream.
  Result<void> Bidi(const Context& ctx, echo::FERROWEcho_BidiServer& stream) override {
    for (int64_t seq = 0;; ++seq) {
      auto m = stream.Recv();
      if (!m) {
        if (faultset::Is(m.error(), ferrow::ErrEOF())) return Ok();
        return Fail(m.error());
      }
      echo::EchoResponse out;
      out.set_text(m->text());
      out.set_seq(seq);
      HB_CHECK(stream.Send(out));
    }
  }
};

class GrpcEcho final : public echo::Echo::Service {
 public:
  grpc::Status Unary(grpc::ServerContext* gctx, const echo::EchoRequest* req, echo::EchoResponse* resp) override {
    Context ctx;
    context::CancelFunc cancel;
    auto deadline = gctx->deadline();
    // gRPC reports a call without a deadline as time_point::max(). Turning that into a timeout
    // would make the answer carry a huge remaining time instead of none.
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      std::tie(ctx, cancel) = Context().WithTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    std::string ns;
    auto md = gctx->client_metadata();
    // The gRPC key differs from the one NamespaceOf reads. The value is a string_ref, which need
    // not end in a null byte, so it is copied by length.
    if (auto it = md.find("hullbay-namespace"); it != md.end()) ns.assign(it->second.data(), it->second.size());
    auto r = testing::EchoUnary(ctx, *req, ns);
    cancel();
    if (!r) return errgrpc::ToGrpcStatus(errgrpc::ToGRPC(r.error()));
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
};

// Shared by the serving thread and the shutdown code; it is set before that thread starts.
std::shared_ptr<ferrow::Server> g_server;

}  // namespace

int RunEchoServer(int argc, char** argv) {
  std::string ferrow_path, grpc_path;
  bool same_user = false;
  int mode = 0660;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that lacks its value fails the bounds test and falls through to the usage message.
    if (a == "--ferrow" && i + 1 < argc) {
      ferrow_path = argv[++i];
    } else if (a == "--grpc" && i + 1 < argc) {
      grpc_path = argv[++i];
    } else if (a == "--same-user") {
      same_user = true;
    } else if (a == "--mode" && i + 1 < argc) {
      // Read as octal, like chmod: "0666" becomes read and write for everybody, while the default
      // 0660 leaves out other users.
      mode = static_cast<int>(std::strtol(argv[++i], nullptr, 8));
    } else {
      std::fprintf(stderr, "usage: %s --ferrow PATH [--grpc PATH] [--same-user] [--mode 0666]\n", argv[0]);
      return 2;
    }
  }
  // Signals are taken on one thread; workers start with them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the mask, so this comes before anything that may start one. Otherwise a
  // SIGTERM could reach a worker with the default action and end the process without a graceful
  // shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<ferrow::ServerOpt> opts;
  if (same_user) opts.push_back(ferrow::WithServerHandshaker(ferrow::RequireSameUser()));
  auto srv = ferrow::Server::New(std::move(opts));
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  g_server = *srv;
  echo::RegisterFERROWEchoService(*g_server, std::make_shared<FerrowEcho>());
  auto l = ferrow::ListenUnix(ferrow_path, mode);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    return 1;
  }
  // Serving has its own thread because this one goes on to start gRPC and then waits for a signal.
  // The lambda is mutable so that it can move the listener out.
  std::thread serve([l = std::move(*l)]() mutable { (void)g_server->Serve(Context(), std::move(l)); });

  std::unique_ptr<grpc::Server> gsrv;
  GrpcEcho gecho;
  if (!grpc_path.empty()) {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + grpc_path, grpc::InsecureServerCredentials());
    b.RegisterService(&gecho);
    gsrv = b.BuildAndStart();
    if (!gsrv) {
      std::fprintf(stderr, "grpc server failed to start\n");
      return 1;
    }
  }
  // Printed only after both start-up steps, since a parent process takes this line as leave to
  // connect.
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  // Takes SIGTERM and SIGINT alike; both lead to the same shutdown.
  sigwait(&set, &sig);
  if (gsrv) gsrv->Shutdown();
  (void)g_server->Shutdown(Context());
  // Shutdown has to come first so that Serve ends; a std::thread that is still joinable when
  // destroyed terminates the process.
  serve.join();
  return 0;
}

}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::RunEchoServer(argc, argv); }
