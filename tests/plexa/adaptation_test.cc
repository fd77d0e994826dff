// The engine with plug-in processes launched from a plug-in directory and
// external ones dialing its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/process/process.h"
#include "pkg/sync/pool.h"
#include "pkg/testutil/testutil.h"
#include "plexa/pkg/adaptation/adaptation.h"
#include "plexa/pkg/adaptation/metrics.h"
#include "plexa/pkg/adaptation/timeouts.h"
#include "tests/plexa/engine_fixture.h"

namespace hullbay::plexa::adaptation {
namespace {

using namespace std::chrono_literals;

using namespace enginetest;

// Discovery, masks and configuration in one start. 0x3fff is the full set of events and 0x1fff
// lacks 0x2000, the validation event, so 05-a is a plug-in but no validator. 0x4001 has a bit
// outside 0x3fff, which makes the engine drop 30-bad while the start as a whole succeeds.
TEST(Adaptation, PreInstalledPluginsInIndexOrder) {
  Fixture f;
  f.Install("10-b", "events=0x3fff\n");
  f.Install("05-a", "events=0x1fff\n");
  f.Install("30-bad", "events=0x4001\n");
  // Not executable: ignored whatever its name.
  std::ofstream(f.plugins + "/README") << "text";
  // A WebAssembly module: left out, this build has no WebAssembly support.
  std::ofstream(f.plugins + "/20-w", std::ios::binary) << std::string("\0asm\x01", 5);
  ::chmod((f.plugins + "/20-w").c_str(), 0755);
  // Both files would fit 10-b. The report below shows that the one with the index in its name
  // wins; 05-a has neither and is configured with an empty text.
  std::ofstream(f.conf + "/10-b.conf") << "for 10-b";
  std::ofstream(f.conf + "/b.conf") << "for any b";
  builtin::BuiltinHandlers h;
  // Having this handler is what makes the built-in plug-in a validator: its event mask is derived
  // from the handlers set, here 0x2000 alone.
  h.ValidateContainerAdjustment = [](const Context&, const v1::ValidateContainerAdjustmentRequest&) -> Result<void> {
    return Ok();
  };
  auto a = f.New(false, {WithBuiltinPlugin(std::make_shared<builtin::BuiltinPlugin>("v", "00", h))});
  ASSERT_TRUE(a) << a.error().Text();
  auto r = (*a)->Start();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Names((*a)->Plugins()), (std::vector<std::string>{"00-v", "05-a", "10-b"}));
  EXPECT_EQ(Names((*a)->Validators()), (std::vector<std::string>{"00-v", "10-b"}));
  EXPECT_EQ((*a)->Plugins()[0]->QualifiedName(), "builtin:00-v");
  EXPECT_EQ((*a)->Plugins()[0]->Events(), 0x2000);
  std::vector<int> pids;
  for (auto& p : (*a)->Plugins()) {
    // A built-in plug-in runs in this process and has pid 0, so just the two launched ones are
    // collected.
    if (p->Pid() != 0) pids.push_back(static_cast<int>(p->Pid()));
  }
  ASSERT_EQ(pids.size(), 2u);
  // The time-outs are handed to the plug-in in milliseconds.
  EXPECT_NE(ReadFile(f.dir.File("10-b.report"))
                .find("configure config=for 10-b runtime=hullbay/test registration_timeout=5000 "
                      "request_timeout=2000 version=0.0.0-unknown"),
            std::string::npos);
  EXPECT_NE(ReadFile(f.dir.File("05-a.report")).find("configure config= runtime="), std::string::npos);
  (*a)->Stop();
  // Signal 0 only probes. A child that has ended but was not waited for still has its pid, so a
  // failing kill shows that Stop reaped it too.
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;  // reaped
}

TEST(Adaptation, BadlyNamedExecutableFailsDiscovery) {
  Fixture f;
  f.Install("foo", "");
  auto a = *f.New(false);
  auto r = a->Start();
  ASSERT_FALSE(r);
  // rfind with position 0 matches at the very start or not at all, so this compares a prefix; the
  // cause that follows the colon is left open.
  EXPECT_EQ(r.error().Text().rfind("failed to discover plugins in " + f.plugins + ": ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(a->Plugins().empty());
}

// The callbacks are checked by New itself, so no directory, socket or Start is needed to see the
// refusal.
TEST(Adaptation, MissingCallbacks) {
  auto a = Adaptation::New("r", "v", nullptr, UpdateNothing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "failed to create PLEXA adaptation, nil SyncFn");
  a = Adaptation::New("r", "v", SyncNothing, nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "failed to create PLEXA adaptation, nil UpdateFn");
}

TEST(Adaptation, ExternalPluginJoinsOnlyAfterUnblock) {
  Fixture f;
  // The tests with plug-ins that dial the socket pass true here; those with launched plug-ins
  // alone pass false.
  auto a = *f.New(true);
  ASSERT_TRUE(a->Start());
  struct stat st;
  ASSERT_EQ(::stat(f.sock.c_str(), &st), 0);
  // The mask leaves out the file type bits of st_mode. Socket and directory modes together keep
  // other users from the engine: 0660 on the socket, 0700 on the directory around it.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(f.dir.File("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Taken before the plug-in is started; otherwise it could be synchronised and added before the
  // block is in place.
  auto block = a->BlockPluginSync();
  External e(f, "tuner", "20");
  // Registered and configured, but neither synchronised nor added.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(e.report).find("configure") != std::string::npos; }));
  // An event that must not happen can't be waited for, so a wrong join gets a short time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a->Plugins().empty());
  // Unblocking twice is allowed and the second call must do nothing.
  block.Unblock();
  block.Unblock();
  // Joining happens on the engine's own threads after the unblock, hence the polling. The report
  // is read afterwards, as a plug-in is synchronised before it is listed.
  ASSERT_TRUE(WaitFor([&] { return a->Plugins().size() == 1; }));
  EXPECT_EQ(a->Plugins()[0]->Name(), "20-tuner");
  EXPECT_NE(ReadFile(e.report).find("sync pods=0"), std::string::npos);
  a->Stop();
  // The external plug-in sees its connection end.
  auto status = e.proc->WaitStatus(Context());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  e.proc.reset();
}

TEST(Adaptation, StopEndsLaunchedAndExternalPlugins) {
  Fixture f;
  f.Install("10-a", "");
  f.Install("11-b", "");
  auto a = *f.New(true);
  ASSERT_TRUE(a->Start());
  External e1(f, "x", "20"), e2(f, "y", "21");
  ASSERT_TRUE(WaitFor([&] { return a->Plugins().size() == 4; }));
  std::vector<int> pids;
  // In index order, so the first two pids are those of the launched 10-a and 11-b, the last two
  // those of the external ones.
  for (auto& p : a->Plugins()) pids.push_back(static_cast<int>(p->Pid()));
  a->Stop();
  // The external plug-ins are children of the test and not of the engine, so the test waits for
  // them itself; they exit with success when their connection closes.
  for (External* e : {&e1, &e2}) {
    auto status = e->proc->WaitStatus(Context());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success());
    EXPECT_NE(ReadFile(e->report).find("closed"), std::string::npos);
    e->proc.reset();
  }
  // The launched ones are the engine's children and must have been reaped by Stop.
  EXPECT_NE(::kill(pids[0], 0), 0);
  EXPECT_NE(::kill(pids[1], 0), 0);
}

TEST(Adaptation, PeerOfAnotherUserIsRefused) {
  Fixture f;
  auto a = *f.New(true);
  ASSERT_TRUE(a->Start());
  // Open the path up, so that only the peer check stands in the way.
  ::chmod(f.dir.path().c_str(), 0755);
  ::chmod(f.dir.File("run").c_str(), 0755);
  ::chmod(f.sock.c_str(), 0666);
  // Filled in before the fork, so the child has little more to do than system calls, which matters
  // in a process with several threads. The zeroed struct and the length less one keep the path
  // ended by a NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, f.sock.c_str(), sizeof addr.sun_path - 1);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the child no longer has the right to change it. The test
    // must run as root for this. Each failing step has an exit code of its own, so the status
    // below tells which one it was.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The connect itself succeeds, as the kernel queues it on the listening socket; the refusal
    // shows as the end of the stream on the first read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    char b;
    // Closed by the engine: end of stream.
    ::_exit(::read(fd, &b, 1) == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(a->Plugins().empty());
  a->Stop();
}

TEST(Adaptation, RegularFileAtSocketPathFailsStart) {
  Fixture f;
  std::filesystem::create_directories(f.dir.File("run"));
  // A socket left by an earlier run may be replaced, but a file that is no socket must be kept:
  // the start fails and the content is checked afterwards.
  std::ofstream(f.sock) << "keep me";
  auto a = *f.New(true);
  auto r = a->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to create socket \"" + f.sock + "\": ", 0), 0u) << r.error().Text();
  EXPECT_EQ(ReadFile(f.sock), "keep me");
  // Stop has to cope with an engine whose start failed.
  a->Stop();
}

}  // namespace
}  // namespace hullbay::plexa::adaptation

namespace hullbay::plexa::adaptation {
namespace {

// Counts the entries of /proc/self/task, one for each thread of the process. Idle workers of the
// shared pool are taken off, because the pool keeps them for later use and they do not belong to
// an engine.
size_t ThreadsBesidesIdleWorkers() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n - sync::Pool::Shared().IdleWorkers();
}


TEST(Adaptation, PluginKilledAfterJoiningIsDropped) {
  Fixture f;
  f.Install("10-a", "");
  f.Install("11-b", "");
  auto metrics = std::make_shared<RecordingMetrics>();
  auto a = *f.New(false, {WithMetrics(metrics)});
  ASSERT_TRUE(a->Start());
  ASSERT_EQ(a->Plugins().size(), 2u);
  // The first in index order, so this is 10-a.
  int pid = static_cast<int>(a->Plugins()[0]->Pid());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The engine learns of the death from the closed connection, which takes a moment. The plug-in
  // is still listed then, marked closed; RemoveClosedPlugins takes it out.
  ASSERT_TRUE(WaitFor([&] { return a->Plugins()[0]->IsClosed(); }));
  a->RemoveClosedPlugins();
  EXPECT_EQ(Names(a->Plugins()), (std::vector<std::string>{"11-b"}));
  a->Stop();
  // Each start-up synchronisation (the test plug-in answers one update).
  EXPECT_EQ(metrics->calls, (std::vector<std::string>{
                                "latency 10-a Synchronize", "invocation 10-a Synchronize",
                                "adjustments 10-a Synchronize 1 0", "latency 11-b Synchronize",
                                "invocation 11-b Synchronize", "adjustments 11-b Synchronize 1 0"}));
  // The number of active plug-ins as reported: 2 after the start, 1 after the removal. The Stop
  // adds no further report.
  EXPECT_EQ(metrics->counts, (std::vector<int>{2, 1}));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped by the engine
}

TEST(Adaptation, NoThreadOutlivesTheEngine) {
  Fixture f;
  f.Install("10-a", "");
  // A failed ASSERT in the lambda leaves just the lambda, so the thread counts are still compared
  // and the failure is reported all the same.
  auto cycle = [&] {
    auto a = *f.New(true);
    ASSERT_TRUE(a->Start());
    External e(f, "x", "20");
    ASSERT_TRUE(WaitFor([&] { return a->Plugins().size() == 2; }));
    a->Stop();
    ASSERT_TRUE(e.proc->WaitStatus(Context()));
    e.proc.reset();
  };
  // The first cycle starts the process-wide threads ferrow keeps.
  cycle();
  // Lets threads that are still winding down end, so that they do not raise the count the second
  // cycle is measured against.
  std::this_thread::sleep_for(100ms);
  size_t warm = ThreadsBesidesIdleWorkers();
  cycle();
  // While the engine runs there are more (its accepting thread, each
  // plug-in's multiplexer reader, ferrow's connection threads).
  EXPECT_TRUE(WaitFor([&] { return ThreadsBesidesIdleWorkers() <= warm; }))
      << ThreadsBesidesIdleWorkers() << " threads, " << warm << " before";
}

}  // namespace
}  // namespace hullbay::plexa::adaptation

namespace hullbay::plexa::adaptation {
namespace {

TEST(Builtin, Answers) {
  using builtin::BuiltinHandlers;
  using builtin::BuiltinPlugin;
  // The text is passed as an argument and not as the format, so braces in it would be left alone.
  auto fail = [](std::string text) { return Fail(faultset::Errorf("{}", text)); };
  // Configure masks.
  EXPECT_EQ(BuiltinPlugin("b", "00", {}).Configure(Context(), {})->events(), 0);
  // With no Configure handler the mask follows from the handlers present: CreateContainer alone
  // gives 0x8, and none at all gives 0.
  BuiltinHandlers create;
  create.CreateContainer = [](const Context&, const v1::CreateContainerRequest&) -> Result<v1::CreateContainerResponse> {
    return v1::CreateContainerResponse();
  };
  EXPECT_EQ(BuiltinPlugin("b", "00", create).Configure(Context(), {})->events(), 0x8);
  // A Configure handler of its own takes precedence: 0x1 is returned although CreateContainer is
  // still set and would give 0x8.
  BuiltinHandlers own = create;
  own.Configure = [](const Context&, const v1::ConfigureRequest&) -> Result<v1::ConfigureResponse> {
    v1::ConfigureResponse r;
    r.set_events(0x1);
    return r;
  };
  EXPECT_EQ(BuiltinPlugin("b", "00", own).Configure(Context(), {})->events(), 0x1);
  // Validation failures become rejections.
  BuiltinHandlers validate;
  validate.ValidateContainerAdjustment = [&](const Context&, const v1::ValidateContainerAdjustmentRequest&) -> Result<void> {
    return fail("boom");
  };
  // The call itself succeeds and the handler's error becomes the reason of the rejection. An event
  // handler's error, further down, stays an error instead.
  auto v = BuiltinPlugin("b", "00", validate).ValidateContainerAdjustment(Context(), {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->reject());
  EXPECT_EQ(v->reason(), "boom");
  // Without a validation handler the adjustment is accepted.
  auto none = BuiltinPlugin("b", "00", {}).ValidateContainerAdjustment(Context(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->reject());
  // Event handlers: their error, or an empty reply; absent ones answer empty.
  BuiltinHandlers start;
  start.StartContainer = [&](const Context&, const v1::StartContainerRequest&) -> Result<void> { return fail("no"); };
  auto s = BuiltinPlugin("b", "00", start).StartContainer(Context(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no");
  EXPECT_TRUE(BuiltinPlugin("b", "00", {}).StartContainer(Context(), {}));
  EXPECT_TRUE(BuiltinPlugin("b", "00", {}).Synchronize(Context(), {}));
  EXPECT_TRUE(BuiltinPlugin("b", "00", {}).StateChange(Context(), {}));
  EXPECT_TRUE(BuiltinPlugin("b", "00", {}).Shutdown(Context(), {}));
}

TEST(Builtin, NeedsIndexAndName) {
  // The message quotes the index first and then the name, so the empty one here is the index.
  auto p = Plugin::NewBuiltin(std::make_shared<PluginEnv>(), std::make_shared<builtin::BuiltinPlugin>("v", "", builtin::BuiltinHandlers{}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "builtin plugin without index or name (\"\", \"v\")");
  // No handlers at all: subscribed to everything, and never falls back.
  auto all = *Plugin::NewBuiltin(std::make_shared<PluginEnv>(), std::make_shared<builtin::BuiltinPlugin>("v", "00", builtin::BuiltinHandlers{}));
  ASSERT_TRUE(all->Start("rt", "1"));
  // Configure answers 0 for a plug-in without handlers, as the test above shows; Start takes this
  // 0 to mean all events.
  EXPECT_EQ(all->Events(), 0x3fff);
  EXPECT_TRUE(all->Impl()->RunPodSandbox(Context(), {}));
  EXPECT_FALSE(all->Impl()->UsesStateChange());
  all->Close();
  EXPECT_TRUE(all->IsClosed());
  // Stop after Close must be accepted.
  all->Stop();
}

}  // namespace
}  // namespace hullbay::plexa::adaptation
