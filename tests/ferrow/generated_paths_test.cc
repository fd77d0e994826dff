// The generated ferrow server code over a real unix socket, in process: a
// unary call goes the direct way when the server has no interceptor and
// through the Method form when it has one, and both answer alike (values,
// deadline, metadata, error kinds, undecodable requests, large messages).
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/ferrow.h"
#include "pkg/testutil/testutil.h"
#include "tests/ferrow/echo.ferrow.pb.h"
#include "tests/ferrow/echo_service.h"

namespace hullbay {
namespace {

namespace echo = hullbay::testing::echo::v1;
using namespace std::chrono_literals;

// The tests here call only Unary, so the stream methods return an empty success.
class Echo : public echo::FERROWEchoService {
 public:
  Result<echo::EchoResponse> Unary(const Context& ctx, const echo::EchoRequest& req) override {
    auto r = testing::EchoUnary(ctx, req, ferrow::GetMetadataValue(ctx, "hullbay-namespace-ferrow").value_or(""));
    if (!r) return Fail(errgrpc::ToGRPC(r.error()));
    return r;
  }
  Result<void> ServerStream(const Context&, const echo::EchoRequest&, echo::FERROWEcho_ServerStreamServer&) override {
    return Ok();
  }
  Result<echo::EchoResponse> ClientStream(const Context&, echo::FERROWEcho_ClientStreamServer&) override {
    return echo::EchoResponse();
  }
  Result<void> Bidi(const Context&, echo::FERROWEcho_BidiServer&) override { return Ok(); }
};

// One server with its client; `intercepted` puts a pass-through interceptor
// in front of the methods, which answers "swap" itself.
struct Served {
  // The service is registered before serving starts, and the listener is made on this thread
  // before the dial, so connecting does not depend on how soon the serving thread runs.
  explicit Served(bool intercepted) {
    std::vector<ferrow::ServerOpt> opts;
    if (intercepted) {
      // The interceptor keeps a pointer to this object, so a Served must stay where it was built
      // for as long as its server runs.
      opts.push_back(ferrow::WithUnaryServerInterceptor(
          [this](const Context& ctx, const ferrow::Unmarshaler& um, const ferrow::UnaryServerInfo& info,
                 const ferrow::Method& m) -> Result<ferrow::MessagePtr> {
            ++intercepted_calls;
            EXPECT_EQ(info.full_method, "/hullbay.testing.echo.v1.Echo/Unary");
            echo::EchoRequest peek;
            // Decodes into a message of its own; the method can still decode the request again
            // through um. If decoding fails here, the call goes on to the method, whose error then
            // reaches the client.
            if (um(&peek) && peek.text() == "swap") {
              auto out = std::make_unique<echo::EchoResponse>();
              out->set_text("swapped by the interceptor");
              return ferrow::MessagePtr(std::move(out));
            }
            return m(ctx, um);
          }));
    }
    server = *ferrow::Server::New(std::move(opts));
    echo::RegisterFERROWEchoService(*server, std::make_shared<Echo>());
    auto l = ferrow::ListenUnix(dir.File("s.sock"));
    EXPECT_TRUE(l) << l.error().Text();
    serve = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(Context(), std::move(l)); });
    client = ferrow::Client::New(*ferrow::DialUnix(dir.File("s.sock")));
    echo_client = echo::NewFERROWEchoClient(client);
  }
  // Serve has to end before the thread can be joined, and the join must happen before the members
  // it uses are destroyed.
  ~Served() {
    client->Close();
    (void)server->Shutdown(Context());
    serve.join();
  }
  // Declared first and so destroyed last: the directory with the socket outlives the server and
  // the client.
  testutil::TempDir dir{"ferrow-generated"};
  std::shared_ptr<ferrow::Server> server;
  std::shared_ptr<ferrow::Client> client;
  std::unique_ptr<echo::FERROWEchoClient> echo_client;
  std::thread serve;
  int intercepted_calls = 0;
};

struct Case {
  const char* name;
  // A function rather than a value, so that a deadline starts to run when its case is called and
  // not when the list is built.
  std::function<Context()> ctx;
  std::function<void(echo::EchoRequest&)> req;
  // Checks the answer; `intercepted` tells which server gave it.
  std::function<void(const Result<echo::EchoResponse>&, bool intercepted)> check;
};

// The order is part of the test. The cases run one after another against one server, and "after an
// error" and "small after large" look for traces of the case just before them.
std::vector<Case> Cases() {
  auto background = [] { return Context(); };
  return {
      {"plain", background, [](auto& r) { r.set_text("hi"); },
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         EXPECT_EQ(a->text(), "hi");
         EXPECT_EQ(a->remaining_nano(), 0);
         EXPECT_EQ(a->namespace_(), "");
       }},
      {"deadline", [] { return Context().WithTimeout(30s).first; }, [](auto& r) { r.set_text("d"); },
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         EXPECT_GT(a->remaining_nano(), 0);
         // The server can only see the 30 s or less; a larger value would mean the deadline was
         // changed on its way.
         EXPECT_LE(a->remaining_nano(), std::chrono::nanoseconds(30s).count());
       }},
      {"metadata", [] { return ferrow::AttachMetadata(Context(), {{"hullbay-namespace-ferrow", {"ns1"}}}); },
       [](auto& r) { r.set_text("m"); },
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         EXPECT_EQ(a->namespace_(), "ns1");
       }},
      {"error kind", background,
       [](auto& r) {
         // This text is not needed for the failure. It is there so that the next case can tell
         // whether the server kept it.
         r.set_text("left over");
         r.set_fail_kind(static_cast<int32_t>(faultset::Kind::kNotFound));
       },
       [](const auto& a, bool) {
         ASSERT_FALSE(a);
         const errgrpc::Status* st = errgrpc::FromError(a.error());
         // FromError gives null for an error that carries no status, so this is checked before the
         // fields are read.
         ASSERT_NE(st, nullptr);
         EXPECT_EQ(st->code, errgrpc::kNotFound);
         EXPECT_EQ(st->message, "echo failed: not found");
       }},
      // The same thread decodes into the same request again: nothing of the
      // last one may be left.
      {"after an error", background, [](auto&) {},
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         // The request is empty. A decoder that merged into a message it had not cleared would
         // answer "left over" or fail again with the old kind.
         EXPECT_EQ(a->text(), "");
       }},
      {"large request", background, [](auto& r) { r.set_text(std::string(100000, 'q')); },
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         EXPECT_EQ(a->text(), std::string(100000, 'q'));
       }},
      {"small after large", background, [](auto& r) { r.set_text("s"); },
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         // Remains of the 100000 bytes from the case before would make this longer than one byte.
         EXPECT_EQ(a->text(), "s");
       }},
      {"large answer", background, [](auto& r) { r.set_reply_size(200000); },
       [](const auto& a, bool) {
         ASSERT_TRUE(a) << a.error().Text();
         // The request carries only the number; the service makes the 200000 bytes, so this tests
         // a large message in the answer's direction alone.
         EXPECT_EQ(a->text(), std::string(200000, 'e'));
       }},
      {"interceptor answers", background, [](auto& r) { r.set_text("swap"); },
       [](const auto& a, bool intercepted) {
         ASSERT_TRUE(a) << a.error().Text();
         // The one case in which the two servers differ on purpose: it proves that the interceptor
         // can answer without the method being run.
         EXPECT_EQ(a->text(), intercepted ? "swapped by the interceptor" : "swap");
       }},
  };
}

class GeneratedPaths : public ::testing::TestWithParam<bool> {};

TEST_P(GeneratedPaths, AnswersAlikeWithAndWithoutInterceptor) {
  const bool intercepted = GetParam();
  Served s(intercepted);
  int calls = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    echo::EchoRequest req;
    c.req(req);
    c.check(s.echo_client->Unary(c.ctx(), req), intercepted);
    ++calls;
  }
  // With the interceptor, each of the nine calls must pass through it exactly once; the direct
  // server must leave the count at 0.
  EXPECT_EQ(s.intercepted_calls, intercepted ? calls : 0);
}

TEST_P(GeneratedPaths, UndecodableRequestIsCodeInternal) {
  const bool intercepted = GetParam();
  Served s(intercepted);
  // Field 1 of EchoRequest is a string: bytes that are not UTF-8 do not
  // decode as one.
  google::protobuf::BytesValue bad;
  // BytesValue also has its value in field 1, and bytes and string have the same wire form. The
  // server therefore gets a well-formed field whose content is not valid text.
  bad.set_value("\xff\xfe");
  echo::EchoResponse resp;
  // The generated client takes only an EchoRequest, so the call is made by service and method
  // name, which allows a message of another type.
  auto r = s.client->Call(Context(), "hullbay.testing.echo.v1.Echo", "Unary", &bad, &resp);
  ASSERT_FALSE(r);
  const errgrpc::Status* st = errgrpc::FromError(r.error());
  ASSERT_NE(st, nullptr) << r.error().Text();
  EXPECT_EQ(st->code, errgrpc::kInternal);
  if (intercepted) {
    // The interceptor's own decoding failed first and it went on.
    EXPECT_EQ(s.intercepted_calls, 1);
  }
  // Both paths must give the same text: behind the interceptor the method decodes again and fails
  // just as the direct path does.
  EXPECT_EQ(st->message, "ferrow: error unmarshalling payload: proto: cannot parse invalid wire-format data");
  // The connection serves the next call.
  echo::EchoRequest req;
  req.set_text("next");
  auto next = s.echo_client->Unary(Context(), req);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->text(), "next");
}

// Runs each TEST_P above twice, with false named "Direct" and true named "Intercepted".
INSTANTIATE_TEST_SUITE_P(Server, GeneratedPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Intercepted" : "Direct"; });

// A call served while another one of the same request type runs on the same
// thread decodes into a message of its own.
TEST(ServeUnary, NestedCallKeepsTheOuterRequest) {
  echo::EchoRequest outer, inner;
  outer.set_text("outer");
  inner.set_text("inner");
  std::string out;
  auto r = ferrow::ServeUnary<echo::EchoRequest>(
      outer.SerializeAsString(), &out, [&](const echo::EchoRequest& req) -> Result<echo::EchoResponse> {
        // The inner call writes to a buffer of its own, which leaves the outer answer's buffer
        // alone.
        std::string inner_out;
        auto ir = ferrow::ServeUnary<echo::EchoRequest>(
            inner.SerializeAsString(), &inner_out, [](const echo::EchoRequest& r2) -> Result<echo::EchoResponse> {
              echo::EchoResponse a;
              a.set_text(r2.text());
              return a;
            });
        EXPECT_TRUE(ir);
        echo::EchoResponse inner_answer;
        EXPECT_TRUE(inner_answer.ParseFromString(inner_out));
        EXPECT_EQ(inner_answer.text(), "inner");
        echo::EchoResponse a;
        // Read only after the inner call has finished. If both calls decoded into one message kept
        // per thread, this would now be "inner".
        a.set_text(req.text());
        return a;
      });
  ASSERT_TRUE(r) << r.error().Text();
  echo::EchoResponse answer;
  ASSERT_TRUE(answer.ParseFromString(out));
  EXPECT_EQ(answer.text(), "outer");
}

// The answer is appended after what the buffer holds; a handler's error
// leaves the error as it is.
TEST(ServeUnary, AppendsTheAnswerOrPassesTheError) {
  echo::EchoRequest req;
  req.set_text("x");
  // Four bytes that stand for data already in the buffer; the answer must start at offset 4 and
  // leave them unchanged.
  std::string out = "room";
  auto ok = ferrow::ServeUnary<echo::EchoRequest>(req.SerializeAsString(), &out, [](const echo::EchoRequest& r) {
    echo::EchoResponse a;
    a.set_text(r.text());
    return Result<echo::EchoResponse>(std::move(a));
  });
  ASSERT_TRUE(ok);
  echo::EchoResponse answer;
  ASSERT_TRUE(answer.ParseFromString(out.substr(4)));
  EXPECT_EQ(out.substr(0, 4), "room");
  EXPECT_EQ(answer.text(), "x");
  // The buffer still holds the first answer here, so only the returned error is checked.
  auto failed = ferrow::ServeUnary<echo::EchoRequest>(req.SerializeAsString(), &out, [](const echo::EchoRequest&) {
    return Result<echo::EchoResponse>(Fail(faultset::Wrap(faultset::ErrCanceled(), "gone")));
  });
  ASSERT_FALSE(failed);
  // The handler's wrapped error comes back with its cause intact; ServeUnary does not turn it into
  // a status.
  EXPECT_TRUE(faultset::Is(failed.error(), faultset::ErrCanceled()));
}

}  // namespace
}  // namespace hullbay
