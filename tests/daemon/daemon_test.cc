// End-to-end tests of the hullbay daemon: the real program, started as root
// with a temporary root, state and sockets, talked to by independent
// clients (python grpcio, the ferrow client, curl-like HTTP, runc).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/task.pb.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "services/ferrow/events/v1/events.pb.h"
#include "tests/daemonutil/daemonutil.h"

// Runs the built daemon and its subcommands as separate processes and judges them by what comes
// out: exit status, exact error text, log lines, file modes, sockets and replies to a Python
// client. Tests that need a running daemon create a Daemon under the fixture's directory, wait for
// readiness, talk to it over its sockets and then stop it, since several checks read the log or
// the notify socket after the exit. The command tests need no daemon: they write small TOML files
// and compare the printed result. Small helpers turn modes, metrics text, protobuf events and
// scheduler files into values that can be compared.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace daemonutil = hullbay::daemonutil;
using nlohmann::json;

const char* kHullbay = hullbay::daemonutil::HullbayBinary();
const char* kClient = DAEMON_CLIENT_PY;
const char* kReceiver = OTLP_RECEIVER_PY;

using daemonutil::Daemon;
using daemonutil::FreePort;
using daemonutil::NotifySocket;
using daemonutil::Output;
using daemonutil::Proc;
using daemonutil::ReadFile;
using daemonutil::RunProgram;

// Each test gets a fresh fixture and so a directory of its own; roots, sockets and logs of two
// tests do not meet.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal. The directory comes out with mode 0700, which matters to the test that connects as
    // another user.
    char t[] = "/tmp/hullbay-e2e-XXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override {
    // Runs after the test body's locals are gone, a Daemon among them, and must print the log
    // before the next line deletes it.
    if (HasFailure()) std::cerr << "daemon log:\n" << ReadFile(dir_ + "/daemon.log") << "\n";
    fs::remove_all(dir_);
  }
  // Runs one scenario of the Python client and parses its standard output as JSON. A failing
  // client is recorded but does not stop the test: the caller gets a null value, on which a later
  // get<std::string>() throws.
  json Client(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }
  std::string dir_;
};

// lstat looks at a symbolic link itself and not at its target. The mask keeps the setuid, setgid
// and sticky bits as well, so an unexpected one fails the comparison. A path that is missing gives
// 0, which matches none of the modes expected here.
mode_t Mode(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The type URL is set by hand because PackFrom would put "type.googleapis.com/" before the name,
// while the subscriber test expects the bare name back.
std::string TaskExitAny(const std::string& container) {
  hullbay::events::TaskExit e;
  e.set_container_id(container);
  e.set_id("p1");
  google::protobuf::Any any;
  any.set_type_url("hullbay.events.TaskExit");
  any.set_value(e.SerializeAsString());
  return any.SerializeAsString();
}

// A Prometheus text exposition checker: comments, then samples
// `name{labels} value`, every sample of a family declared by # TYPE.
::testing::AssertionResult ValidPrometheusText(const std::string& text) {
  // Optional labels with backslash escapes in their values, one space, then a number, Inf or NaN.
  // A sample followed by a timestamp does not match.
  static const std::regex kSample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*)?\})? ([-+]?([0-9.]+([eE][-+]?[0-9]+)?|Inf|NaN))$)");
  static const std::regex kType(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  static const std::regex kHelp(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*$)");
  // Filled as the lines go by, so a family's # TYPE line has to come before its samples.
  std::set<std::string> families;
  std::istringstream in(text);
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kType)) {
      families.insert(m[1]);
    } else if (std::regex_match(line, kHelp)) {
    } else if (std::regex_match(line, m, kSample)) {
      std::string name = m[1];
      bool known = families.count(name) > 0;
      // Histograms and summaries are declared under the bare name: after "# TYPE rpc_seconds
      // histogram" the sample rpc_seconds_bucket is known, because cutting the 7 characters of
      // "_bucket" leaves a declared family. The size test keeps the subtraction from wrapping on
      // names shorter than the suffix.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        std::string s(suffix);
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
            families.count(name.substr(0, name.size() - s.size()))) {
          known = true;
        }
      }
      if (!known) return ::testing::AssertionFailure() << "sample of undeclared family: " << line;
      ++samples;
    } else {
      // An empty line, or a comment that is neither HELP nor TYPE, ends up here too.
      return ::testing::AssertionFailure() << "bad line: " << line;
    }
  }
  // An empty page has no bad line and would otherwise pass.
  if (samples == 0) return ::testing::AssertionFailure() << "no samples";
  return ::testing::AssertionSuccess();
}

// One daemon goes through all the blocks, and their order matters. The metrics block expects the
// one Version call made by "info"; a second call placed before it would raise the count to 2 and
// fail the match, which is why the later "version" call comes after it. The shutdown checks come
// last, as they need the whole log.
TEST_F(DaemonTest, ServesAndStopsInOrder) {
  Daemon d(dir_, "");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  // Printed as a figure only; no limit is set on it, since it depends on the machine.
  auto ready_after = std::chrono::steady_clock::now() - d.Started();
  std::string rss;
  {
    std::istringstream st(ReadFile("/proc/" + std::to_string(d.Pid()) + "/status"));
    std::string line;
    while (std::getline(st, line)) {
      // Cuts the 6 characters of "VmRSS:" and keeps the blanks after them, so the output below
      // adds none of its own.
      if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
    }
  }
  std::cout << "[ figures  ] start-up to READY=1: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ready_after).count()
            << " ms; RSS after start:" << rss << "\n";

  // Directories and sockets with their modes.
  EXPECT_EQ(Mode(dir_ + "/root"), 0700u);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // modes then follow the mask: 0711 stays 0711 under 022 and becomes 0710 under 027. The root
  // directory and the sockets are expected with fixed modes whatever the mask is.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Mode(dir_ + "/state"), 0711u & ~mask);
  EXPECT_EQ(Mode(d.Socket()), 0660u);
  EXPECT_EQ(Mode(d.Socket() + ".ferrow"), 0660u);
  EXPECT_TRUE(S_ISSOCK(fs::status(d.Socket()).type() == fs::file_type::socket ? S_IFSOCK : 0));
  EXPECT_EQ(Mode(dir_ + "/opt/bin"), 0711u & ~mask);

  // Version, health and introspection to an independent client.
  json info = Client({"info", d.Socket()});
  EXPECT_EQ(info["version"], "2.4.3");
  EXPECT_EQ(info["revision"].get<std::string>().size(), 40u);
  EXPECT_EQ(info["health"], 1);  // SERVING
  EXPECT_EQ(info["health_version"], "NOT_FOUND");
  EXPECT_EQ(info["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(info["pid"], d.Pid());
  EXPECT_EQ(info["bad_filter"], "INVALID_ARGUMENT");
  // Compared as a whole, so the file must hold the identifier that is served and nothing else, not
  // even a newline.
  EXPECT_EQ(ReadFile(dir_ + "/root/io.hullbay.grpc.v1.introspection/uuid"), info["uuid"].get<std::string>());
  // A plug-in that is not listed leaves its flag false, so both checks also demand presence:
  // "events" without an error, and "grpc-tcp" shown with the error that kept it from starting.
  bool saw_events = false, saw_tcp_skip = false;
  for (const auto& p : info["plugins"]) {
    if (p["id"] == "events" && p["type"] == "io.hullbay.grpc.v1") saw_events = p["init_err"].is_null();
    if (p["id"] == "grpc-tcp") saw_tcp_skip = !p["init_err"].is_null() && p["init_err"]["code"] == 2;
  }
  EXPECT_TRUE(saw_events);
  EXPECT_TRUE(saw_tcp_skip);
  // Every built-in registration made it into the program (none dropped by
  // the linker).
  std::vector<std::string> uris;
  for (const auto& p : info["plugins"]) uris.push_back(p["type"].get<std::string>() + "." + p["id"].get<std::string>());
  const std::vector<std::string> want = {
      "io.hullbay.internal.v1.opt", "io.hullbay.warning.v1.deprecations", "io.hullbay.event.v1.exchange",
      "io.hullbay.server.v1.metrics", "io.hullbay.tracing.processor.v1.otlp", "io.hullbay.internal.v1.tracing",
      "io.hullbay.ferrow.v1.otelferrow", "io.hullbay.grpc.v1.events", "io.hullbay.grpc.v1.introspection",
      "io.hullbay.grpc.v1.version", "io.hullbay.grpc.v1.healthcheck", "io.hullbay.server.v1.ferrow",
      "io.hullbay.metrics.v1.grpc-prometheus", "io.hullbay.metrics.v1.grpc-otel", "io.hullbay.server.v1.grpc",
      "io.hullbay.server.v1.grpc-tcp", "io.hullbay.http.v1.pprof", "io.hullbay.server.v1.debug"};
  for (const auto& w : want) EXPECT_NE(std::find(uris.begin(), uris.end(), w), uris.end()) << w;

  // A ferrow client of another user is refused: by the socket's mode, and by
  // the handshake even when the mode would let it in.
  {
    // The child reports through its exit status: 0 for the expected EACCES, 1 if it got connected,
    // 2 for another error, 3 if it could not change user. It leaves by _exit so that the exit
    // handlers and buffered output copied from the test program do not run twice.
    pid_t child = fork();
    if (child == 0) {
      // The group goes first: once the user is changed, the process has no right left to change
      // its group.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string path = d.Socket() + ".ferrow";
      std::memcpy(a.sun_path, path.c_str(), path.size());
      _exit(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : (errno == EACCES ? 0 : 2));
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;

    // The socket and both directories above it are opened up, since the 0700 of the test directory
    // alone would stop the other user. Now the connection itself succeeds and the refusal has to
    // come from the handshake.
    ASSERT_EQ(chmod((d.Socket() + ".ferrow").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir_).c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0777), 0);
    child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      auto conn = hullbay::ferrow::DialUnix(d.Socket() + ".ferrow");
      // A status of its own, so that a failed dial is not taken for the refusal that is tested.
      if (!conn) _exit(4);
      auto client = hullbay::ferrow::Client::New(std::move(*conn));
      hullbay::services::events::ferrow::v1::ForwardRequest req;
      google::protobuf::Empty resp;
      auto [ctx, cancel] = hullbay::Context().WithTimeout(std::chrono::seconds(5));
      auto r = client->Call(ctx, "hullbay.services.events.ferrow.v1.Events", "Forward", &req, &resp);
      cancel();
      // Inverted on purpose: the child succeeds when the call fails.
      _exit(r ? 1 : 0);
    }
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    // The modes are put back before the later blocks use the same daemon.
    chmod((d.Socket() + ".ferrow").c_str(), 0660);
    chmod(dir_.c_str(), 0700);
  }

  // Events: `hullbay publish` and ferrow Forward reach gRPC subscribers,
  // filtered by topic, namespace and event fields; a stalled subscriber
  // delays nobody.
  {
    // Conditions joined by commas must all hold, while separate filters are alternatives: the
    // subscriber wants c1's exits in n1, or anything in n2. It ends after 2 envelopes; "stall"
    // asks for a further subscription that is not read.
    Proc sub = Proc::Start({"/usr/bin/python3", kClient, "subscribe", d.Socket(), "2", "stall",
                            "topic==\"/tasks/exit\",namespace==n1,event.container_id==c1", "namespace==n2"},
                           {});
    // Publishing must wait for this line, as an event sent before the subscription stands could be
    // missed.
    ASSERT_EQ(sub.ReadErrLine(20000), "ready");
    // Each call runs the command to its end, so the envelopes are sent in the order written here.
    // The serialised event is its standard input.
    auto publish = [&](const std::string& ns, const std::string& topic, const std::string& container) {
      auto r = RunProgram({kHullbay, "publish", "--address", d.Socket(), "--namespace", ns, "--topic", topic},
                   TaskExitAny(container));
      EXPECT_EQ(r.status, 0) << r.err;
    };
    publish("n1", "/tasks/exit", "c2");   // wrong container
    publish("n3", "/tasks/exit", "c1");   // wrong namespace
    publish("n1", "/tasks/other", "c1");  // wrong topic
    // Over ferrow, as a shim forwards: first enough unwanted envelopes to
    // fill the stalled subscription's stream window, then the wanted one.
    auto conn = hullbay::ferrow::DialUnix(d.Socket() + ".ferrow");
    ASSERT_TRUE(conn);
    auto client = hullbay::ferrow::Client::New(std::move(*conn));
    auto forward = [&](const std::string& ns, const std::string& topic, const std::string& payload) {
      hullbay::services::events::ferrow::v1::ForwardRequest req;
      req.mutable_envelope()->set_namespace_(ns);
      req.mutable_envelope()->set_topic(topic);
      req.mutable_envelope()->mutable_timestamp()->set_seconds(1700000000);
      // An empty payload leaves the event unset, so the envelope consists of namespace, topic and
      // time alone.
      if (!payload.empty()) {
        req.mutable_envelope()->mutable_event()->set_type_url("hullbay.events.TaskExit");
        req.mutable_envelope()->mutable_event()->set_value(payload);
      }
      google::protobuf::Empty resp;
      auto r = client->Call(hullbay::Context(), "hullbay.services.events.ferrow.v1.Events", "Forward", &req, &resp);
      EXPECT_TRUE(r) << r.error().Text();
    };
    // More than any stream window the peer may grow to (8 MiB).
    std::string filler(4096, 'x');
    // 2048 envelopes of 4096 payload bytes make 8 MiB, and their other fields take the total
    // beyond it. The calls follow one another without a deadline, so an exchange held up by the
    // stalled reader would show as a call that does not return.
    for (int i = 0; i < 2048; ++i) forward("n3", "/fill", filler);
    publish("n1", "/tasks/exit", "c1");  // match
    forward("n2", "/tasks/create", "");  // match
    client->Close();

    std::thread w([&] { sub.Write(""); });
    // The wanted envelopes arrive although the stalled subscriber reads
    // nothing.
    std::string out = Proc::ReadAll(sub.out);
    w.join();
    EXPECT_EQ(sub.Wait(), 0);
    json got = json::parse(out);
    // The size is asserted before the elements are used. Exactly two means that none of the three
    // near misses and none of the filler came through; the order is that of sending.
    ASSERT_EQ(got.size(), 2u) << out;
    EXPECT_EQ(got[0]["namespace"], "n1");
    EXPECT_EQ(got[0]["topic"], "/tasks/exit");
    EXPECT_EQ(got[0]["type_url"], "hullbay.events.TaskExit");
    EXPECT_EQ(got[1]["namespace"], "n2");
    EXPECT_EQ(got[1]["topic"], "/tasks/create");

    auto bad = RunProgram({kHullbay, "publish", "--address", d.Socket(), "--namespace", "n1"});
    EXPECT_EQ(bad.status, 1);
    // Compared as a whole: the line names the missing setting and nothing else is written.
    EXPECT_EQ(bad.err, "hullbay: topic required to publish event: invalid argument\n");
  }

  // Metrics on loopback, valid Prometheus text with the gRPC series.
  {
    // The page arrives inside the client's JSON, under "text".
    json m = Client({"metrics", "http://127.0.0.1:" + std::to_string(d.MetricsPort()) + "/v1/metrics"});
    std::string text = m["text"];
    EXPECT_TRUE(ValidPrometheusText(text));
    EXPECT_NE(text.find("grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"hullbay.services.version.v1."
                        "Version\",grpc_method=\"Version\",grpc_code=\"OK\"} 1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("process_resident_memory_bytes "), std::string::npos);
  }

  // SIGUSR1 dumps stacks into a fresh file and the daemon keeps running.
  {
    // The name is predictable, so a file is put there beforehand. It holds other text and has the
    // test's default mode, which lets the checks below tell a fresh dump from one written into the
    // old file.
    std::string stacks = "/tmp/hullbay." + std::to_string(d.Pid()) + ".stacks.log";
    fs::remove(stacks);
    std::ofstream(stacks) << "planted";
    kill(d.Pid(), SIGUSR1);
    // The planted text has no "thread " in it and cannot end the wait early. The limit is 1200
    // rounds of 50 ms, one minute.
    for (int i = 0; i < 1200 && ReadFile(stacks).find("thread ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(ReadFile(stacks).find("thread "), std::string::npos);
    EXPECT_EQ(Mode(stacks), 0600u);
    fs::remove(stacks);
    // The signal's default action would have ended the process; an answered call shows that it
    // still serves.
    EXPECT_EQ(Client({"version", d.Socket()})["ok"], true);
  }

  // SIGTERM: STOPPING=1, status 0, plug-ins closed in reverse load order.
  int status = d.Terminate();
  EXPECT_EQ(status, 0);
  // READY=1 was taken by WaitReady, so the next message must be the one about stopping.
  EXPECT_EQ(d.Notify().Next(5000), "STOPPING=1");
  // Read after the exit, when the log is complete.
  std::string log = ReadFile(d.Log());
  std::vector<std::string> loaded, closed;
  std::istringstream in(log);
  std::string line;
  static const std::regex kId(R"(id=([^ ]+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, kId)) continue;
    if (line.find("msg=\"loading plugin\"") != std::string::npos) loaded.push_back(m[1]);
    if (line.find("msg=\"closing plugin\"") != std::string::npos) closed.push_back(m[1]);
  }
  // With fewer than two closed plug-ins there is no order to compare, and front() below needs at
  // least one.
  ASSERT_GE(closed.size(), 2u) << log;
  // Every closed plug-in appears in reverse order of loading.
  std::vector<size_t> pos;
  // Turns each closed plug-in into its place in the loading order, which then has to fall
  // strictly. Loaded a, b, c and closed c, a gives 2, 0 and passes: a loaded plug-in need not
  // appear among the closed ones.
  for (const auto& c : closed) pos.push_back(std::find(loaded.begin(), loaded.end(), c) - loaded.begin());
  for (size_t i = 1; i < pos.size(); ++i) EXPECT_GT(pos[i - 1], pos[i]) << closed[i];
  // The server that takes calls closes before the plug-ins that answer them.
  EXPECT_EQ(closed.front(), "io.hullbay.server.v1.grpc");
  EXPECT_FALSE(fs::exists(d.Socket()));
}

// Two lower-case digits per byte, "Ve" giving "5665". The loop variable is unsigned because a
// negative char would index before the table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The local snapshotters start with the daemon: overlay and native with
// their capabilities and "root" exports, blockfile left out for want of a
// scratch image while start-up goes on.
// The se.slice line of a thread's /proc sched file ("" without one).
std::string SliceOf(const std::string& sched_file) {
  std::istringstream in(ReadFile(sched_file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("se.slice", 0) != 0) continue;
    auto colon = line.find(':');
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
  return "";
}

// Every thread of the daemon (the gRPC library's included) takes the short
// scheduling slice, so that a call's wake-ups do not wait for other tasks'
// slices on a busy machine.
TEST_F(DaemonTest, EveryThreadRunsWithAShortSlice) {
  // Whether this kernel keeps a slice asked for: tried on a thread of ours
  // that ends with it.
  bool custom = false;
  // A process id of 0 in these calls means the calling thread, so the change dies with this
  // thread. The daemon started later cannot inherit the slice from the test and must have set it
  // itself. The join also makes it valid to read `custom` afterwards.
  std::thread([&] {
    // Mirrors the kernel's sched_attr, 56 bytes in this order. The system calls read and write it
    // as raw memory, so fields must not be moved or resized.
    struct {
      uint32_t size, policy;
      uint64_t flags;
      int32_t nice;
      uint32_t priority;
      uint64_t runtime, deadline, period;
      uint32_t util_min, util_max;
    } a{}, got{};
    // The present attributes are fetched first so that the nice value goes back unchanged. Under a
    // policy other than the normal one the runtime field has another meaning, and the probe gives
    // up.
    if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0 || a.policy != SCHED_OTHER) return;
    a.size = sizeof a;
    a.flags = 0;
    // In nanoseconds, so 0.1 ms; the daemon's threads are compared with the same number below.
    a.runtime = 100000;
    // Reading the value back is needed, because a kernel without custom slices can accept the call
    // and drop the runtime.
    custom = syscall(SYS_sched_setattr, 0, &a, 0) == 0 && syscall(SYS_sched_getattr, 0, &got, sizeof got, 0) == 0 &&
             got.runtime == 100000;
  }).join();
  if (!custom) GTEST_SKIP() << "no custom scheduling slices on this kernel";
  Daemon d(dir_, "");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  int threads = 0;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(d.Pid()) + "/task")) {
    std::string slice = SliceOf(t.path().string() + "/sched");
    if (slice.empty()) continue;  // ended meanwhile
    ++threads;
    EXPECT_EQ(slice, "100000") << ReadFile(t.path().string() + "/comm");
  }
  // Threads that end during the walk are skipped, so without a minimum the loop could pass having
  // compared nothing.
  EXPECT_GT(threads, 5);
}

// Looks at plug-ins of the snapshotter type alone, since an id is unique only together with its
// type. A snapshotter that failed to start is still listed, with its reason in init_err, and the
// daemon must have become ready all the same.
TEST_F(DaemonTest, SnapshotterPlugins) {
  Daemon d(dir_, "");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  json info = Client({"info", d.Socket()});
  std::map<std::string, json> by_id;
  for (const auto& p : info["plugins"]) {
    if (p["type"] == "io.hullbay.snapshotter.v1") by_id[p["id"].get<std::string>()] = p;
  }
  // Asserted first because operator[] on the map would add a null entry for a missing id and hide
  // its absence. The references taken below stay valid, as a std::map does not move its elements.
  ASSERT_TRUE(by_id.contains("overlayfs") && by_id.contains("native") && by_id.contains("blockfile"));
  const json& overlay = by_id["overlayfs"];
  EXPECT_TRUE(overlay["init_err"].is_null()) << overlay.dump();
  // JSON arrays compare in order, so the sequence of the capabilities counts as well.
  EXPECT_EQ(overlay["capabilities"], json({"remap-ids", "only-remap-ids", "rebase"}));
  EXPECT_EQ(overlay["exports"]["root"], dir_ + "/root/io.hullbay.snapshotter.v1.overlayfs");
  EXPECT_EQ(Mode(dir_ + "/root/io.hullbay.snapshotter.v1.overlayfs/snapshots"), 0700u);
  const json& native = by_id["native"];
  EXPECT_TRUE(native["init_err"].is_null()) << native.dump();
  // An empty array, which is not equal to null: the field must be present even with nothing to
  // list.
  EXPECT_EQ(native["capabilities"], json::array());
  EXPECT_EQ(native["exports"]["root"], dir_ + "/root/io.hullbay.snapshotter.v1.native");
  const json& blockfile = by_id["blockfile"];
  ASSERT_FALSE(blockfile["init_err"].is_null());
  EXPECT_NE(blockfile["init_err"]["message"].get<std::string>().find("no scratch file generator"), std::string::npos)
      << blockfile.dump();
  ASSERT_TRUE(by_id.contains("erofs"));
  const json& erofs = by_id["erofs"];
  EXPECT_TRUE(erofs["init_err"].is_null()) << erofs.dump();
  EXPECT_EQ(erofs["exports"]["root"], dir_ + "/root/io.hullbay.snapshotter.v1.erofs");
  EXPECT_EQ(Mode(dir_ + "/root/io.hullbay.snapshotter.v1.erofs/snapshots"), 0700u);
}

// The receiver is started first and chooses its port, which the daemon needs in its environment.
// It writes what it gets to a file as hex digits, and the test searches that file.
TEST_F(DaemonTest, TracedCallReachesOTLPReceiver) {
  std::string spans = dir_ + "/spans.hex";
  Proc receiver = Proc::Start({"/usr/bin/python3", kReceiver, spans}, {});
  // The first line of output is the port. Reading byte by byte stops exactly at its newline; if
  // the receiver dies early, the read ends and the port stays empty.
  std::string port;
  char c;
  while (read(receiver.out, &c, 1) == 1 && c != '\n') port += c;
  ASSERT_FALSE(port.empty());
  {
    // The last variable shortens the batch processor's delay to 100 ms, so that the span is
    // exported well within the 10 seconds polled below.
    Daemon d(dir_, daemonutil::DaemonOptions{.env = {"OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:" + port,
                        "OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf", "OTEL_BSP_SCHEDULE_DELAY=100"}});
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    // A W3C traceparent: format 00, the trace id, the caller's span id, and flags 01 for sampled.
    EXPECT_EQ(Client({"version", d.Socket(), "00-" + trace_id + "-00f067aa0ba902b7-01"})["ok"], true);
    // The method name is plain bytes inside the protobuf message and has to be turned into hex to
    // be found. The trace id travels as 16 raw bytes, so its usual hex form can be searched for as
    // it stands.
    std::string want = Hex("hullbay.services.version.v1.Version/Version");
    for (int i = 0; i < 100 && ReadFile(spans).find(want) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(d.Terminate(), 0);
    std::string got = ReadFile(spans);
    EXPECT_NE(got.find(want), std::string::npos) << got;
    // The server span continues the caller's trace.
    EXPECT_NE(got.find(trace_id), std::string::npos) << got;
  }
  // Comes after the daemon's scope, so that an export made during shutdown still finds its
  // receiver.
  receiver.Kill();
}

// A server that cannot start ends the daemon with status 1, after the
// plug-ins already initialised are closed.
TEST_F(DaemonTest, ServerStartFailureClosesPlugins) {
  // The address is a well-formed string, so the configuration loads and the failure comes when the
  // listener is made.
  Daemon d(dir_, "[plugins.\"io.hullbay.server.v1.debug\"]\naddress = \"127.0.0.1:notaport\"\n");
  EXPECT_EQ(d.WaitExit(), 1);
  std::string log = ReadFile(d.Log());
  EXPECT_NE(log.find("failed to get listener for debug endpoint"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"closing plugin\" id=io.hullbay.server.v1.grpc"), std::string::npos) << log;
  // Nothing was sent at all: the daemon must not have announced itself ready before the failure.
  EXPECT_EQ(d.Notify().Next(100), "");
}

// A second daemon on the first one's root (or only its state directory)
// waits for the lock of meta.db (or mounts.db), says so naming the file,
// and a stop signal ends it with status 1 although the wait goes on.
TEST_F(DaemonTest, ADaemonWaitingForADatabaseLockStopsOnSIGTERM) {
  // Both daemons live in subdirectories, so that the second can borrow a single directory of the
  // first and keep the rest of its files apart.
  Daemon first(dir_ + "/first", "");
  ASSERT_TRUE(first.WaitReady()) << first.LogText();
  struct Case {
    const char* shared;  // the directory the second daemon takes from the first
    const char* file;
  };
  for (const Case& c : {Case{"root", "meta.db"}, Case{"state", "mounts.db"}}) {
    SCOPED_TRACE(c.shared);
    std::string dir = dir_ + "/second-" + c.shared;
    fs::create_directories(dir);
    // The link has the name the second daemon expects, so its configuration is the usual one and
    // just this directory leads to a database already locked.
    fs::create_directory_symlink(first.Dir() + "/" + c.shared, dir + "/" + c.shared);
    Daemon second(dir, "");
    // The line about the wait, once it is there.
    auto waiting = [&] {
      std::istringstream in(second.LogText());
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("another daemon may hold it") != std::string::npos) return line;
      }
      return std::string();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asked once more after the loop, so a line that arrived just before the deadline still
    // counts.
    std::string line = waiting();
    ASSERT_FALSE(line.empty()) << second.LogText();
    // The slashes make these match parts of a path: "/root/" and "/meta.db" in the first case,
    // "/state/" and "/mounts.db" in the second.
    EXPECT_NE(line.find(std::string("/") + c.shared + "/"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("/") + c.file), std::string::npos) << line;
    ASSERT_EQ(kill(second.Pid(), SIGTERM), 0);
    EXPECT_EQ(second.WaitExit(), 1) << second.LogText();
    // The first message of all, which shows that READY=1 was not sent while the daemon waited.
    EXPECT_EQ(second.Notify().Next(100), "STOPPING=1");
  }
  // The holder of the locks must have come through both rounds unharmed.
  EXPECT_EQ(first.Terminate(), 0);
}

// Checks `config default`, `dump` and `migrate` on older layouts, all of which must come out in
// the version 4 layout. The expected fragments include the indentation and start with a table's
// header, so a key has to be the first one under its own table and not merely somewhere in the
// output.
TEST_F(DaemonTest, ConfigCommands) {
  // Fixture trees of versions 1 to 3, each with an import.
  fs::create_directories(dir_ + "/v1/conf.d");
  // The import is a pattern relative to this file's directory, not to the working directory. The
  // short names here are to be expanded: "opt" to io.hullbay.internal.v1.opt, and "bar", which
  // belongs to no built-in, to io.hullbay.grpc.v1.bar.
  std::ofstream(dir_ + "/v1/config.toml") << "version = 1\nroot = \"/v1/root\"\ndisabled_plugins = [\"bar\"]\n"
                                          << "imports = [\"conf.d/*.toml\"]\n"
                                          << "[plugins.opt]\npath = \"/v1/opt\"\n";
  // An unknown key in a plug-in's table must not make the dump fail.
  std::ofstream(dir_ + "/v1/conf.d/a.toml") << "version = 1\n[plugins.scheduler]\nbogus = 1\n";
  fs::create_directories(dir_ + "/v2");
  std::ofstream(dir_ + "/v2/config.toml") << "version = 2\nimports = [\"more.toml\"]\noom_score = -10\n";
  std::ofstream(dir_ + "/v2/more.toml") << "version = 2\nstate = \"/v2/state\"\n";
  fs::create_directories(dir_ + "/v3");
  // This import is an absolute path, where the one of version 2 is a plain relative name.
  std::ofstream(dir_ + "/v3/config.toml") << "version = 3\nimports = [\"" << dir_ << "/v3/metrics.toml\"]\n"
                                          << "[grpc]\naddress = \"/v3/x.sock\"\nuid = 7\n";
  std::ofstream(dir_ + "/v3/metrics.toml") << "version = 3\n[metrics]\naddress = \"127.0.0.1:1338\"\n"
                                           << "grpc_histogram = true\n";

  auto def = RunProgram({kHullbay, "config", "default"});
  ASSERT_EQ(def.status, 0) << def.err;
  for (const char* want : {"version = 4\n", "root = \"/var/lib/hullbay\"\n", "[plugins.\"io.hullbay.server.v1.grpc\"]\n"
                           "    address = \"/run/hullbay/hullbay.sock\"\n", "  [plugins.\"io.hullbay.internal.v1.opt\"]\n"
                           "    path = \"/opt/hullbay\"\n", "  [plugins.\"io.hullbay.server.v1.ferrow\"]\n"
                           "    address = \"/run/hullbay/hullbay.sock.ferrow\"\n",
                           // Empty: chosen at start-up; shown so that the key is known.
                           "  [plugins.\"io.hullbay.shim.v1.manager\"]\n    socket_dir = \"\"\n"}) {
    EXPECT_NE(def.out.find(want), std::string::npos) << want << "\n" << def.out;
  }

  auto v1 = RunProgram({kHullbay, "--config", dir_ + "/v1/config.toml", "config", "dump"});
  ASSERT_EQ(v1.status, 0) << v1.err;
  EXPECT_NE(v1.out.find("root = \"/v1/root\"\n"), std::string::npos) << v1.out;
  EXPECT_NE(v1.out.find("disabled_plugins = [\"io.hullbay.grpc.v1.bar\"]\n"), std::string::npos) << v1.out;
  EXPECT_NE(v1.out.find("  [plugins.\"io.hullbay.internal.v1.opt\"]\n    path = \"/v1/opt\"\n"), std::string::npos)
      << v1.out;
  EXPECT_NE(v1.out.find("  [plugins.\"io.hullbay.gc.v1.scheduler\"]\n"), std::string::npos) << v1.out;
  // For an old file both commands have to print the same text.
  auto v1m = RunProgram({kHullbay, "--config", dir_ + "/v1/config.toml", "config", "migrate"});
  EXPECT_EQ(v1m.out, v1.out);

  auto v2 = RunProgram({kHullbay, "-c", dir_ + "/v2/config.toml", "config", "dump"});
  ASSERT_EQ(v2.status, 0) << v2.err;
  EXPECT_NE(v2.out.find("state = \"/v2/state\"\n"), std::string::npos) << v2.out;
  EXPECT_NE(v2.out.find("oom_score = -10\n"), std::string::npos) << v2.out;

  auto v3 = RunProgram({kHullbay, "-c", dir_ + "/v3/config.toml", "config", "migrate"});
  ASSERT_EQ(v3.status, 0) << v3.err;
  // One old table feeds several new ones. [grpc] gives the gRPC server its address and uid, and
  // the ferrow server the same uid with "/v3/x.sock" turned into "/v3/x.sock.ferrow". [metrics]
  // splits into the server's address and the histogram switch of another plug-in.
  for (const char* want : {"  [plugins.\"io.hullbay.server.v1.grpc\"]\n    address = \"/v3/x.sock\"\n    uid = 7\n",
                           "  [plugins.\"io.hullbay.server.v1.ferrow\"]\n    address = \"/v3/x.sock.ferrow\"\n"
                           "    uid = 7\n",
                           "  [plugins.\"io.hullbay.server.v1.metrics\"]\n    address = \"127.0.0.1:1338\"\n",
                           "  [plugins.\"io.hullbay.metrics.v1.grpc-prometheus\"]\n    grpc_histogram = true\n"}) {
    EXPECT_NE(v3.out.find(want), std::string::npos) << want << "\n" << v3.out;
  }
  // The old tables must be gone, not kept beside the new ones.
  EXPECT_EQ(v3.out.find("[grpc]"), std::string::npos) << v3.out;
  EXPECT_EQ(v3.out.find("[metrics]"), std::string::npos) << v3.out;

  // Dumping with a missing file falls back to the defaults, whereas starting the daemon with the
  // same path is an error.
  auto missing = RunProgram({kHullbay, "-c", dir_ + "/none.toml", "config", "dump"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("version = 4\n"), std::string::npos);
  auto start_missing = RunProgram({kHullbay, "-c", dir_ + "/none.toml"});
  EXPECT_EQ(start_missing.status, 1);
  EXPECT_EQ(start_missing.err, "hullbay: open " + dir_ + "/none.toml: no such file or directory\n");
  EXPECT_EQ(RunProgram({kHullbay, "nosuchcommand"}).status, 3);
}

// The image verifier's table decodes onto its record; a proxy plug-in named
// like a built-in one that is not disabled is an error of the configuration,
// not an abort, and one standing in for a disabled built-in is accepted.
TEST_F(DaemonTest, VerifierTableAndProxyNames) {
  // The values must come back as written: the negative count as -1 and the duration as "1m30s",
  // not as a bare number.
  std::ofstream(dir_ + "/verifier.toml")
      << "version = 4\n[plugins.\"io.hullbay.image-verifier.v1.bindir\"]\nbin_dir = \"/etc/verifiers\"\n"
      << "max_verifiers = -1\nper_verifier_timeout = \"1m30s\"\n";
  auto v = RunProgram({kHullbay, "-c", dir_ + "/verifier.toml", "config", "dump"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("  [plugins.\"io.hullbay.image-verifier.v1.bindir\"]\n    bin_dir = \"/etc/verifiers\"\n"
                       "    max_verifiers = -1\n    per_verifier_timeout = \"1m30s\"\n"),
            std::string::npos)
      << v.out;

  // Shared by both files, so that the disabled_plugins line is the one difference between failure
  // and success.
  const std::string proxy = "[proxy_plugins.native]\ntype = \"snapshot\"\naddress = \"/run/other.sock\"\n";
  std::ofstream(dir_ + "/clash.toml") << "version = 4\n" << proxy;
  auto clash = RunProgram({kHullbay, "-c", dir_ + "/clash.toml", "config", "dump"});
  EXPECT_EQ(clash.status, 1) << clash.err;
  EXPECT_EQ(clash.err, "hullbay: proxy plugin \"native\" has the name of a plugin that is not disabled: "
                       "io.hullbay.snapshotter.v1.native: plugin: id already registered\n");
  // The top-level key has to stand before the proxy text: in TOML a key after a table header
  // belongs to that table.
  std::ofstream(dir_ + "/replace.toml") << "version = 4\ndisabled_plugins = [\"io.hullbay.snapshotter.v1.native\"]\n"
                                        << proxy;
  auto replace = RunProgram({kHullbay, "-c", dir_ + "/replace.toml", "config", "dump"});
  EXPECT_EQ(replace.status, 0) << replace.err;
}

// What a newcomer mistypes is named and ends with a failing status; nothing
// is ignored silently.
TEST_F(DaemonTest, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Wrong flags and surplus arguments end with status 1, an unknown subcommand with 3. The error
  // text is compared whole, so an extra line would fail too.
  const std::vector<Case> cases = {
      {{"--bogus"}, 1, "hullbay: flag provided but not defined: --bogus\nRun with --help for more information.\n"},
      {{"config", "default", "--bogus"}, 1,
       "hullbay: flag provided but not defined: --bogus\nRun with --help for more information.\n"},
      {{"config", "bogus"}, 3, "No help topic for 'bogus'\n"},
      {{"config", "default", "bogus"}, 1, "hullbay: unexpected argument: bogus\nRun with --help for more information.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kHullbay};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    // Mistakes go to standard error alone, so a caller that captures the output does not take a
    // message for a configuration.
    EXPECT_EQ(r.out, "") << c.args.back();
  }

  // `publish` without --address dials what it was given, not a default
  // socket that may belong to another daemon.
  auto pub = RunProgram({kHullbay, "publish", "--topic", "/t"}, "");
  EXPECT_EQ(pub.status, 1) << pub.err;
  EXPECT_EQ(pub.err.find("/run/hullbay"), std::string::npos) << pub.err;

  // A socket path that is too long is named once, as given.
  std::string too_long = dir_ + "/" + std::string(110, 's') + ".sock";
  // The test directory's 23 characters and the 116 added make a path of 139, above the limit of
  // 104. The ferrow socket has a short address of its own, so that the main one is the one to
  // fail.
  std::ofstream(dir_ + "/long.toml") << "version = 4\nroot = \"" << dir_ << "/root\"\nstate = \"" << dir_
                                     << "/state\"\n[plugins.\"io.hullbay.server.v1.ferrow\"]\naddress = \"" << dir_
                                     << "/f.sock\"\n";
  auto lng = RunProgram({kHullbay, "-c", dir_ + "/long.toml", "-a", too_long});
  EXPECT_EQ(lng.status, 1);
  std::string want = "hullbay: failed to get listener for main endpoint: failed to create unix socket: \"" + too_long +
                     "\": unix socket path too long (> 104)\n";
  // Log lines may come before the message, so just the end of the output is compared. The size
  // check keeps the subtraction below from wrapping.
  ASSERT_GE(lng.err.size(), want.size()) << lng.err;
  EXPECT_EQ(lng.err.substr(lng.err.size() - want.size()), want);
}

// Lets runc run a container whose createRuntime hook is the hullbay program. That command fills in
// the placeholders for the container at hand and runs what follows "--", which leaves its result
// in a file for the test to read.
TEST_F(DaemonTest, OCIHookUnderRunc) {
  if (access("/usr/sbin/runc", X_OK) != 0 && access("/usr/bin/runc", X_OK) != 0) GTEST_SKIP() << "no runc";
  std::string busybox = "/bin/busybox";
  if (access(busybox.c_str(), X_OK) != 0) GTEST_SKIP() << "no busybox";
  std::string bundle = dir_ + "/bundle";
  fs::create_directories(bundle + "/rootfs/bin");
  fs::copy_file(busybox, bundle + "/rootfs/bin/busybox");
  // Busybox picks its applet by the name it is called with, so links are enough for sh and true.
  fs::create_symlink("busybox", bundle + "/rootfs/bin/sh");
  fs::create_symlink("busybox", bundle + "/rootfs/bin/true");
  std::string out_file = dir_ + "/hook.out";
  json spec = json::parse(R"({
    "ociVersion": "1.0.2",
    "process": {"terminal": false, "user": {"uid": 0, "gid": 0}, "args": ["/bin/true"],
                "env": ["PATH=/bin"], "cwd": "/"},
    "root": {"path": "rootfs", "readonly": true},
    "hostname": "hook",
    "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"}],
    "annotations": {"org.test": "hello"},
    "linux": {"namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "ipc"}, {"type": "uts"}]}
  })");
  // A createRuntime hook runs in the runtime's namespaces, so /bin/sh and the output file are the
  // host's, not the container's.
  json hook;
  hook["path"] = kHullbay;
  // The words after the script become $0, $1 and $2 of the shell. The first word of the list is
  // just the hook's argv[0], as "path" names the program.
  hook["args"] = {"hullbay", "oci-hook", "--", "/bin/sh", "-c", "echo \"$0 $1 $2\" > " + out_file, "{{id}}",
                  "{{rootfs}}", "{{annotation \"org.test\"}}"};
  hook["env"] = {"PATH=/usr/bin:/bin"};
  spec["hooks"]["createRuntime"] = json::array({hook});
  std::ofstream(bundle + "/config.json") << spec.dump(2);
  // The process id keeps test runs at the same time from using one container name.
  std::string id = "hullbay-hook-" + std::to_string(getpid());
  auto r = RunProgram({access("/usr/sbin/runc", X_OK) == 0 ? "/usr/sbin/runc" : "/usr/bin/runc", "--root", dir_ + "/runc",
                "run", "--bundle", bundle, id});
  RunProgram({"/usr/sbin/runc", "--root", dir_ + "/runc", "delete", "-f", id});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The configuration gives the root file system as the relative "rootfs", but the hook must
  // receive the full path: the id, then the bundle path with /rootfs, then the annotation's
  // "hello".
  EXPECT_EQ(ReadFile(out_file), id + " " + bundle + "/rootfs hello\n");
}

}  // namespace
