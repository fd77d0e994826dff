// The tracing plug-ins as the daemon loads them (through the registry's
// catalog, in dependency order), exporting to loopback OTLP receivers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ferrow/ferrow.h"
#include "log/log.h"
#include "pkg/tracing/propagation.h"
#include "plugin/registry.h"
#include "plugins/tracing/log_hook.h"
#include "plugins/tracing/server_span.h"
#include "plugins/tracing/tracing.h"
#include "tests/tracing/otlp_receivers.h"

// Drives the three tracing plug-ins end to end against receivers on the local machine. A test sets
// OTEL_ variables, calls Load to initialise the plug-ins into the fixture's set, makes spans
// through the server-span helper, the global provider or a ferrow call, and then closes or flushes
// so that the export is finished before it looks at what the receiver got. The environment, the
// global provider and the global propagator are shared by the whole process, which is why the
// fixture saves and resets them. A test that loads more than once has to start each pass with a
// fresh plug-in set, and with the closed flag cleared if it has already closed.
extern char** environ;

namespace hullbay::tracingtest {
namespace {

namespace otrace = opentelemetry::proto::trace::v1;
namespace ocommon = opentelemetry::proto::common::v1;

// Serves both as the list handed to the catalog and as the load order the first test expects. Each
// URI is the plug-in's type, a dot and its id, so Get("io.hullbay.internal.v1", "tracing") finds
// the second entry.
const std::vector<std::string> kOrder = {"io.hullbay.tracing.processor.v1.otlp", "io.hullbay.internal.v1.tracing",
                                         "io.hullbay.ferrow.v1.otelferrow"};

// Returns the first attribute with this key as text, so integers and booleans can be compared as
// strings: an integer 0 becomes "0". The two bracketed results keep a missing key apart from one
// whose value has another type.
std::string Attr(const google::protobuf::RepeatedPtrField<ocommon::KeyValue>& attrs, std::string_view key) {
  for (const auto& kv : attrs) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    if (v.has_string_value()) return v.string_value();
    if (v.has_int_value()) return std::to_string(v.int_value());
    if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
    return "<other>";
  }
  return "<absent>";
}

// Protobuf holds the ids as raw bytes, while traceparent writes them in lower-case hex.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be read as unsigned, since they index the digit table. For 0xf3 the high half
  // is 15, giving 'f', and the low half is 3, giving '3'; a negative char would index before the
  // table.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Flattens requests, resources and scopes into one list, in the order received. The spans are
// copied, so the result stays valid after a temporary argument is gone.
std::vector<otrace::Span> Spans(const std::vector<Received>& got) {
  std::vector<otrace::Span> out;
  for (const auto& r : got) {
    for (const auto& rs : r.request.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) out.push_back(s);
      }
    }
  }
  return out;
}

// Every OTEL_ variable is cleared for a test and restored after it, and the
// process-wide provider and propagator go back to their no-op defaults.
class TracingPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // Splits at the first '=' only, so a value that itself contains one survives: "OTEL_X=a=b"
      // is saved as "OTEL_X" and "a=b".
      if (kv.starts_with("OTEL_")) saved_.emplace_back(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    }
    // Removal waits for a second pass because unsetenv changes the table the first loop is
    // walking.
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
  }
  void TearDown() override {
    // Does nothing if the test has already closed the plug-ins, so they are not closed twice.
    CloseAll();
    tracing::SetGlobalTracerProvider(nullptr);
    tracing::SetGlobalPropagator(nullptr);
    for (char** e = environ; *e;) {
      std::string kv(*e);
      // This also catches variables the plug-ins set themselves, such as OTEL_SERVICE_NAME, and
      // not just those set by the test.
      if (kv.starts_with("OTEL_")) {
        ::unsetenv(kv.substr(0, kv.find('=')).c_str());
        // Starting again from the top still ends, because each restart follows the removal of one
        // variable.
        e = environ;  // the table changed under us
        continue;
      }
      ++e;
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // The last argument of 1 overwrites an earlier value, which tests that loop over cases rely on.
  void Set(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }

  // The daemon's walk: registry order from the catalog, Graph, then Init and
  // Add for each.
  void Load() {
    plugin::Registry reg;
    // An ASSERT in here returns from Load only, not from the calling test, so callers go on to
    // check the plug-ins they need.
    auto missing = plugin::RegisterCatalog(reg, kOrder);
    ASSERT_TRUE(missing.empty()) << "not linked: " << missing.front();
    for (const auto& r : reg.Graph()) {
      // Each plug-in is given the set as filled so far. As Graph puts dependencies first, the
      // processor is already there when the tracing plug-in starts.
      plugin::InitContext ic(Context(), &set_);
      // A plug-in that fails or skips is still added, with its error kept in Err(). Loading
      // therefore succeeds even then, and tests must check Err() themselves.
      auto p = plugin::Init(r, ic);
      ASSERT_TRUE(set_.Add(p));
    }
  }
  std::shared_ptr<plugin::Plugin> Get(const char* type, const char* id) { return set_.Get(type, id); }

  // Closes in reverse load order, so that a plug-in goes before the ones it depends on. Plug-ins
  // with an error, or whose instance is not a Closer, are passed over. Later calls return at once
  // until closed_ is cleared.
  void CloseAll() {
    if (closed_) return;
    closed_ = true;
    const auto& all = set_.GetAll();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (auto* c = dynamic_cast<plugin::Closer*>((*it)->RawInstance().get()); c && !(*it)->Err()) {
        close_results_.push_back(c->Close());
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  plugin::Set set_;
  bool closed_ = false;
  // Holds one result for each plug-in actually closed. With all three loaded that is a single
  // entry, which the looping tests check.
  std::vector<Result<void>> close_results_;
};

TEST_F(TracingPluginsTest, RegistrationsLoadInOrder) {
  Load();
  std::vector<std::string> uris;
  for (const auto& p : set_.GetAll()) uris.push_back(p->registration.URI());
  // No endpoint is set here, so this checks only registration and order, not whether the plug-ins
  // started without error.
  EXPECT_EQ(uris, kOrder);
  // The requirement names a plug-in type, without the "otlp" id.
  EXPECT_EQ(Get("io.hullbay.internal.v1", "tracing")->registration.requires_,
            std::vector<std::string>{"io.hullbay.tracing.processor.v1"});
}

TEST_F(TracingPluginsTest, HTTPExportOfAServerSpanWithLogEvent) {
  HTTPReceiver rx;
  // This general endpoint is a base address: the exporter adds /v1/traces to it, as the path check
  // below shows.
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(rx.Port()));
  // The value is percent-encoded, so %20 must reach the receiver as a space.
  Set("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20t0ken");
  Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  Load();
  ASSERT_FALSE(Get("io.hullbay.tracing.processor.v1", "otlp")->Err());
  ASSERT_FALSE(Get("io.hullbay.internal.v1", "tracing")->Err());
  ASSERT_FALSE(Get("io.hullbay.ferrow.v1", "otelferrow")->Err());
  ASSERT_NE(::getenv("OTEL_SERVICE_NAME"), nullptr);
  // The variable was cleared in SetUp, so this value was put there by loading the plug-ins.
  EXPECT_STREQ(::getenv("OTEL_SERVICE_NAME"), "hullbay");

  auto sink = std::make_shared<log::StringSink>();
  auto logger = log::Logger::New();
  logger->SetOutput(sink);
  // The hook does two jobs checked below: it adds trace_id to the log line and records the entry
  // as an event on the span.
  logger->AddHook(tracingplugin::NewLogHook({tracingplugin::WithTraceIDField(true)}));

  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent_id = "00f067aa0ba902b7";
  // The traceparent fields are version 00, a trace id of 32 hex digits, a parent span id of 16 and
  // flags 01, meaning sampled. The new span should join this trace and name that parent.
  context::MD incoming{{"traceparent", {"00-" + trace_id + "-" + parent_id + "-01"}}, {"baggage", {"tenant=blue"}}};
  auto [ctx, span] = tracingplugin::StartServerSpan(Context(), "/hullbay.services.version.v1.Version/Version", &incoming);
  ASSERT_TRUE(span.IsRecording());
  // The context ties the entry to the span. It is logged while the span is still open, so the
  // event is part of what gets exported.
  logger->NewEntry().WithContext(ctx).WithField("id", "c1").Info("handled");
  // What a call made from inside the handler would carry onwards.
  context::MD outgoing;
  tracing::MDCarrier carrier(&outgoing);
  tracing::GlobalPropagator()->Inject(ctx, carrier);
  // The 0 is the gRPC status code, which comes back as rpc.grpc.status_code.
  tracingplugin::FinishServerSpan(span, 0, Error());
  // Closing pushes out the finished span, so it must come after the span ends and before the
  // receiver is read.
  CloseAll();
  for (const auto& r : close_results_) EXPECT_TRUE(r) << r.error().Text();

  EXPECT_NE(sink->Contents().find("trace_id=" + trace_id), std::string::npos) << sink->Contents();
  ASSERT_EQ(outgoing["traceparent"].size(), 1u);
  // The 36 characters are "00-" (3), the trace id (32) and "-" (1). The span id that follows is
  // new for each run and is left out of the comparison.
  EXPECT_EQ(outgoing["traceparent"][0].substr(0, 36), "00-" + trace_id + "-");
  EXPECT_EQ(outgoing["baggage"], std::vector<std::string>{"tenant=blue"});

  auto got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/traces");
  EXPECT_EQ(got[0].headers["content-type"], "application/x-protobuf");
  EXPECT_EQ(got[0].headers["content-encoding"], "gzip");
  EXPECT_EQ(got[0].headers["authorization"], "Bearer t0ken");
  ASSERT_EQ(got[0].request.resource_spans_size(), 1u);
  const auto& rs = got[0].request.resource_spans(0);
  EXPECT_EQ(Attr(rs.resource().attributes(), "service.name"), "hullbay");
  auto spans = Spans(got);
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  // The method was passed with a leading slash, which the span name drops. The text before the
  // remaining slash becomes rpc.service and the text after it rpc.method.
  EXPECT_EQ(s.name(), "hullbay.services.version.v1.Version/Version");
  EXPECT_EQ(s.kind(), otrace::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(Hex(s.trace_id()), trace_id);
  EXPECT_EQ(Hex(s.parent_span_id()), parent_id);
  // Raw bytes are counted here, so 8 corresponds to 16 hex digits.
  EXPECT_EQ(s.span_id().size(), 8u);
  EXPECT_EQ(Attr(s.attributes(), "rpc.system"), "grpc");
  EXPECT_EQ(Attr(s.attributes(), "rpc.service"), "hullbay.services.version.v1.Version");
  EXPECT_EQ(Attr(s.attributes(), "rpc.method"), "Version");
  EXPECT_EQ(Attr(s.attributes(), "rpc.grpc.status_code"), "0");
  EXPECT_LE(s.start_time_unix_nano(), s.end_time_unix_nano());
  ASSERT_EQ(s.events_size(), 1);
  EXPECT_EQ(s.events(0).name(), "handled");
  EXPECT_EQ(Attr(s.events(0).attributes(), "id"), "c1");
  EXPECT_EQ(Attr(s.events(0).attributes(), "trace_id"), trace_id);
  EXPECT_EQ(Attr(s.events(0).attributes(), "level"), "info");

  // The body read by protoc alone, against the published field numbers:
  // request.resource_spans(1).scope_spans(2).spans(2) with name (5) and
  // kind (6) SERVER = 2, and resource(1).attributes(1).
  char path[] = "/tmp/otlp-body-XXXXXX";
  // mkstemp writes the chosen name over the X's, so path has to be a writable array.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // protoc reads plain protobuf bytes, so raw_body must hold the body after gunzip even though it
  // was sent compressed.
  ASSERT_EQ(::write(fd, got[0].raw_body.data(), got[0].raw_body.size()),
            static_cast<ssize_t>(got[0].raw_body.size()));
  ::close(fd);
  // Raw decoding needs no schema and prints field numbers instead of names, which makes it a check
  // that does not lean on the generated classes used above.
  std::string cmd = std::string(PROTOC) + " --decode_raw < " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string decoded;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) decoded.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(path);
  // Dropping spaces and newlines makes the match independent of protoc's indentation.
  std::string compact;
  for (char c : decoded) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  // Read from the outside in: resource_spans 1, resource 1, attributes 1, then the key in field 1
  // and the value in field 2, whose own field 1 is the string.
  EXPECT_NE(compact.find("1{1{1{1:\"service.name\"2{1:\"hullbay\"}}"), std::string::npos) << decoded;
  EXPECT_NE(compact.find("5:\"hullbay.services.version.v1.Version/Version\"6:2"), std::string::npos) << decoded;
}

TEST_F(TracingPluginsTest, GRPCExportOfATracedFerrowCall) {
  GRPCReceiver rx;
  // The general protocol is deliberately different from the traces one. The receiver speaks gRPC,
  // so the export arrives only if the traces setting wins.
  Set("OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf");
  Set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc");
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(rx.Port()));
  Set("OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=t1");
  Set("OTEL_SERVICE_NAME", "custom");
  Load();
  ASSERT_FALSE(Get("io.hullbay.internal.v1", "tracing")->Err());
  // A service name that is already set is kept, unlike in the HTTP test, where the default was
  // filled in.
  EXPECT_STREQ(::getenv("OTEL_SERVICE_NAME"), "custom");
  auto provider = std::dynamic_pointer_cast<tracingplugin::InterceptorProvider>(
      Get("io.hullbay.ferrow.v1", "otelferrow")->RawInstance());
  ASSERT_TRUE(provider);

  char tmpl[] = "/tmp/otlp-ferrow-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The same provider supplies the server and the client interceptor, so one call yields a span on
  // each side.
  auto server = *ferrow::Server::New({ferrow::WithUnaryServerInterceptor(provider->UnaryServerInterceptor())});
  server->Register("hullbay.test.Svc",
                   {{"Echo", [](const Context& ctx, const ferrow::Unmarshaler& um) -> Result<ferrow::MessagePtr> {
                       auto req = std::make_unique<::ferrow::KeyValue>();
                       // Decodes the request into req, which is then handed back as the reply;
                       // release passes ownership to the MessagePtr.
                       HB_CHECK(um(req.get()));
                       return ferrow::MessagePtr(req.release());
                     }}});
  auto l = ferrow::ListenUnix(dir + "/s.sock");
  ASSERT_TRUE(l);
  // The thread holds server by reference, so it must be joined before server goes out of scope.
  // The listener is moved in, and moved on again to Serve, which is why the lambda is mutable.
  std::thread serve([&server, l = std::move(*l)]() mutable { (void)server->Serve(Context(), std::move(l)); });
  auto client = ferrow::Client::New(*ferrow::DialUnix(dir + "/s.sock"),
                                    {ferrow::WithUnaryClientInterceptor(provider->UnaryClientInterceptor())});
  ::ferrow::KeyValue req, resp;
  req.set_key("k");
  // The result is checked only after the thread is joined: a failing ASSERT here would return
  // while the thread is still joinable, and its destructor would end the process.
  auto r = client->Call(Context(), "hullbay.test.Svc", "Echo", &req, &resp);
  // The client goes first, then the server's Close lets Serve return so that the join can finish.
  client->Close();
  (void)server->Close();
  serve.join();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error().Text();

  CloseAll();
  auto got = rx.WaitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].headers["x-tenant"], "t1");
  EXPECT_EQ(Attr(got[0].request.resource_spans(0).resource().attributes(), "service.name"), "custom");
  auto spans = Spans(got);
  // Both pointers refer into spans, which must not be changed while they are in use.
  const otrace::Span* srv = nullptr;
  const otrace::Span* cli = nullptr;
  for (const auto& s : spans) {
    if (s.kind() == otrace::Span::SPAN_KIND_SERVER) srv = &s;
    if (s.kind() == otrace::Span::SPAN_KIND_CLIENT) cli = &s;
  }
  ASSERT_TRUE(srv && cli) << spans.size();
  EXPECT_EQ(srv->name(), "hullbay.test.Svc/Echo");
  EXPECT_EQ(Attr(srv->attributes(), "rpc.system"), "ferrow");
  EXPECT_EQ(Attr(srv->attributes(), "rpc.method"), "Echo");
  EXPECT_EQ(srv->trace_id(), cli->trace_id());
  // Together with the shared trace id this shows that the client's span context travelled with the
  // ferrow call and became the server span's parent.
  EXPECT_EQ(srv->parent_span_id(), cli->span_id());
}

// Reads the whole file into a string; a file that cannot be opened yields an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// gRPC collectors on a unix socket and behind TLS with a certificate given
// by OTEL_EXPORTER_OTLP_CERTIFICATE.
TEST_F(TracingPluginsTest, GRPCOverUnixSocketAndTLS) {
  char tmpl[] = "/tmp/otlp-grpc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    // Being a destructor, this removes the directory and the private key even when an ASSERT
    // leaves the test early.
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  struct Case {
    const char* name;
    bool tls;
    bool trusted;
  };
  // The order matters, since variables carry over from one case to the next: the untrusted case
  // has to remove the certificate set by the case before it.
  for (const Case& c : {Case{"unix", false, true}, Case{"tls", true, true}, Case{"tls-untrusted", true, false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<GRPCReceiver> rx;
    if (c.tls) {
      rx = std::make_unique<GRPCReceiver>("", ReadFile(dir + "/key.pem"), ReadFile(dir + "/cert.pem"));
      Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://127.0.0.1:" + std::to_string(rx->Port()));
      if (c.trusted) {
        Set("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", dir + "/cert.pem");
      } else {
        // The system's roots do not know our certificate: nothing may arrive.
        ::unsetenv("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE");
        // The value is in milliseconds and keeps the export that cannot succeed short. It stays
        // set afterwards, which does no harm because this is the last case.
        Set("OTEL_EXPORTER_OTLP_TIMEOUT", "500");
      }
    } else {
      rx = std::make_unique<GRPCReceiver>("unix:" + dir + "/otlp.sock");
      Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "unix:" + dir + "/otlp.sock");
    }
    Set("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
    // Add would otherwise meet the plug-ins of the previous case, and CloseAll would return at
    // once with closed_ still true.
    set_ = plugin::Set();
    closed_ = false;
    close_results_.clear();
    Load();
    ASSERT_FALSE(Get("io.hullbay.tracing.processor.v1", "otlp")->Err());
    // Uses the global provider that Load has just installed, so the span goes to this case's
    // receiver.
    auto [ctx, span] = tracing::StartSpan(Context(), c.name);
    span.End();
    CloseAll();
    ASSERT_EQ(close_results_.size(), 1u);
    if (!c.trusted) {
      // CloseAll has already returned, so the export attempt is over and there is nothing to wait
      // for.
      EXPECT_TRUE(rx->All().empty());
      // Drops this case's closed provider before the next Load installs its own.
      tracing::SetGlobalTracerProvider(nullptr);
      continue;
    }
    EXPECT_TRUE(close_results_[0]) << close_results_[0].error().Text();
    auto spans = Spans(rx->WaitFor(1));
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name(), c.name);
    tracing::SetGlobalTracerProvider(nullptr);
  }
}

// HTTPS with the collector's certificate given by
// OTEL_EXPORTER_OTLP_CERTIFICATE; without it the certificate is refused.
TEST_F(TracingPluginsTest, HTTPSWithCertificate) {
  char tmpl[] = "/tmp/otlp-https-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Trusted runs first, so the second pass also shows that removing the variable takes effect on a
  // new load.
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    // Each pass has its own receiver and port, so nothing received in the trusted pass can be
    // counted in the other.
    HTTPReceiver rx(dir + "/key.pem", dir + "/cert.pem");
    Set("OTEL_EXPORTER_OTLP_ENDPOINT", "https://127.0.0.1:" + std::to_string(rx.Port()));
    if (trusted) {
      Set("OTEL_EXPORTER_OTLP_CERTIFICATE", dir + "/cert.pem");
    } else {
      ::unsetenv("OTEL_EXPORTER_OTLP_CERTIFICATE");
    }
    set_ = plugin::Set();
    closed_ = false;
    close_results_.clear();
    Load();
    // Holds in both passes: a certificate that will be refused does not stop the plug-in from
    // loading, and shows only when a span is exported.
    ASSERT_FALSE(Get("io.hullbay.tracing.processor.v1", "otlp")->Err());
    auto [ctx, span] = tracing::StartSpan(Context(), "secure");
    span.End();
    CloseAll();
    if (trusted) {
      auto spans = Spans(rx.WaitFor(1));
      ASSERT_EQ(spans.size(), 1u);
      EXPECT_EQ(spans[0].name(), "secure");
    } else {
      EXPECT_TRUE(rx.All().empty());
    }
    tracing::SetGlobalTracerProvider(nullptr);
  }
}

TEST_F(TracingPluginsTest, RetriesWhenTheCollectorAsksToTryLater) {
  HTTPReceiver rx;
  // The first request is answered with 503 and is not counted as received, so the single request
  // found below is the retry.
  rx.FailFirst({503});
  // The endpoint meant for traces alone is used as given, with no /v1/traces added.
  Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:" + std::to_string(rx.Port()) + "/custom/path");
  Load();
  auto closer = std::dynamic_pointer_cast<tracingplugin::TracingCloser>(
      Get("io.hullbay.internal.v1", "tracing")->RawInstance());
  ASSERT_TRUE(closer);
  auto [ctx, span] = tracing::StartSpan(Context(), "retried");
  span.End();
  // Flushing while the provider is still open must cover the refusal and the retry, and succeed
  // only once the span is delivered.
  ASSERT_TRUE(closer->Provider()->ForceFlush(Context()));
  auto got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/custom/path");
  ASSERT_EQ(Spans(got).size(), 1u);
  EXPECT_EQ(Spans(got)[0].name(), "retried");
}

// A collector that never answers must not hold up the daemon's stop beyond
// the shutdown deadline (the test would run into its time-out otherwise).
TEST_F(TracingPluginsTest, ShutdownDoesNotWaitForADeadCollector) {
  for (const char* protocol : {"http/protobuf", "grpc"}) {
    SCOPED_TRACE(protocol);
    BlackHole hole;
    Set("OTEL_EXPORTER_OTLP_PROTOCOL", protocol);
    Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(hole.Port()));
    // This is 600000 ms, or ten minutes, so the export's own time-out cannot be what ends the wait
    // in CloseAll.
    Set("OTEL_EXPORTER_OTLP_TIMEOUT", "600000");
    set_ = plugin::Set();
    closed_ = false;
    close_results_.clear();
    Load();
    ASSERT_FALSE(Get("io.hullbay.internal.v1", "tracing")->Err());
    auto [ctx, span] = tracing::StartSpan(Context(), "lost");
    span.End();
    CloseAll();
    // Only the fact that closing returned is checked, not its outcome, as the span cannot be
    // delivered.
    EXPECT_EQ(close_results_.size(), 1u);
    tracing::SetGlobalTracerProvider(nullptr);
  }
}

TEST_F(TracingPluginsTest, SkipsAndFailures) {
  // Each case gives the variables to set, the exact error text of the processor and of the tracing
  // plug-in, and which of the three error kinds both must report.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    std::string otlp_err;
    std::string tracing_err;
    bool skip;
    bool invalid;
    bool not_implemented;
  };
  // Skips and a bad OTEL_SDK_DISABLED give the same text in both plug-ins, while other processor
  // errors reach the tracing plug-in with "failed to get tracing processors: " in front. The kind
  // of error must survive that prefix. The cases other than the first set an endpoint, so a
  // missing one cannot be the reason for their result.
  const Case cases[] = {
      {"no endpoint", {}, "skip plugin: tracing endpoint not configured", "skip plugin: tracing endpoint not configured",
       true, false, false},
      {"disabled",
       {{"OTEL_SDK_DISABLED", "true"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}},
       "skip plugin: tracing disabled by env OTEL_SDK_DISABLED=true",
       "skip plugin: tracing disabled by env OTEL_SDK_DISABLED=true", true, false, false},
      {"disabled yes",
       {{"OTEL_SDK_DISABLED", "yes"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}},
       "invalid value for OTEL_SDK_DISABLED: parsing \"yes\": invalid syntax: invalid argument",
       "invalid value for OTEL_SDK_DISABLED: parsing \"yes\": invalid syntax: invalid argument", false, true, false},
      {"console exporter",
       {{"OTEL_TRACES_EXPORTER", "console"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:1"}},
       "unsupported traces exporter \"console\": invalid argument",
       "failed to get tracing processors: unsupported traces exporter \"console\": invalid argument", false, true,
       false},
      {"json protocol",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}},
       "OpenTelemetry protocol \"http/json\" : not implemented",
       "failed to get tracing processors: OpenTelemetry protocol \"http/json\" : not implemented", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.vars) Set(k, v);
    // No CloseAll is needed between cases, because plug-ins with an error are not closed.
    set_ = plugin::Set();
    Load();
    auto otlp = Get("io.hullbay.tracing.processor.v1", "otlp");
    auto tr = Get("io.hullbay.internal.v1", "tracing");
    ASSERT_TRUE(otlp->Err() && tr->Err());
    EXPECT_EQ(otlp->Err().Text(), c.otlp_err);
    EXPECT_EQ(tr->Err().Text(), c.tracing_err);
    for (const auto* p : {otlp.get(), tr.get()}) {
      EXPECT_EQ(plugin::IsSkipPlugin(p->Err()), c.skip);
      EXPECT_EQ(faultset::IsInvalidArgument(p->Err()), c.invalid);
      EXPECT_EQ(faultset::IsNotImplemented(p->Err()), c.not_implemented);
    }
    // The ferrow plug-in loads without error even when tracing is skipped or fails.
    EXPECT_FALSE(Get("io.hullbay.ferrow.v1", "otelferrow")->Err());
    // Nothing was installed and the service name was left unset.
    EXPECT_EQ(tracing::GlobalTracerProvider(), tracing::NoopTracerProvider());
    EXPECT_EQ(::getenv("OTEL_SERVICE_NAME"), nullptr);
    // Clears this case's variables so that they cannot affect the next one.
    for (const auto& [k, v] : c.vars) ::unsetenv(k);
  }
}

}  // namespace
}  // namespace hullbay::tracingtest
