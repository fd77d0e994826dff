/*
 * Runs containers through the shim's container layer against a real runc and checks states,
 * streams, errors and what is left on disk at each stage. A test builds a Fixture with F(), adds
 * its fifos to the request, and passes it to Create(), which registers the container with both the
 * cleanup list and the exit driver. The driver's thread is what turns a reaped exit into
 * SetExited, so a Wait here returns only while the container is still registered. Tests that
 * expect a refusal call NewContainer directly and leave nothing to clean up. TearDown works
 * through whatever is still registered, whether or not the test deleted it.
 */
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cmd/hullbay-shim-runc-v2/process/process.h"
#include "fifo/fifo.h"
#include "tests/shimcontainer/harness.h"

namespace hullbay::shimtest {
namespace {

// Holds what the tests share: one platform for all containers of a test, the exit driver, and the
// fixtures and containers to clean up. Containers use the directories of their fixtures, so they
// have to be gone before the fixtures are.
class ShimContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = runcshim::runc::NewPlatform();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    platform_ = *p;
  }
  void TearDown() override {
    // Whatever a failed test left: kill and delete through runc.
    for (auto& c : live_) {
      // Results are ignored because a test that passed has already deleted its container, and the
      // calls then just fail. Resume comes first since a paused container may not act on SIGKILL
      // until it is thawed.
      if (auto init = c->Init()) {
        (void)init->Runtime()->Resume(Ctx(), c->ID);
        (void)init->Kill(Ctx(), SIGKILL, false);
      (void)init->KillAll(Ctx());
        // A container created from a checkpoint and never started has pid 0, and no exit would
        // ever arrive for it. The wait is limited to five seconds so that one stuck container
        // can't hang the cleanup of the others.
        if (init->Pid() > 0) (void)init->Wait(Ctx().WithTimeout(std::chrono::seconds(5)).first);
        (void)init->Delete(Ctx());
      }
      // Unregistering has to follow the wait: the driver finds the process to call SetExited on
      // through its container list.
      driver_.Remove(c);
    }
    (void)platform_->Close();
    // Containers are let go before the fixtures, whose temporary directories hold their bundles
    // and runc state.
    live_.clear();
    fixtures_.clear();
  }
  // Returns null when the create fails, after recording a non-fatal failure, so callers assert on
  // the result before using it. A process that exits between NewContainer and Add is not missed,
  // because the driver keeps unmatched exits and tries them again on later rounds.
  std::shared_ptr<Container> Create(Fixture& f) {
    auto c = runcshim::runc::NewContainer(Ctx(), platform_, f.req);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return nullptr;
    live_.push_back(*c);
    driver_.Add(*c);
    return *c;
  }
  // Folds an error into the returned text, so a comparison with a state name fails and prints the
  // reason.
  std::string Status(const std::shared_ptr<runcshim::process::Process>& p) {
    auto s = p->Status(Ctx());
    return s ? *s : "error: " + s.error().Text();
  }
  // Waits for the driver to report the exit; the limit of 30 seconds turns an exit that never
  // arrives into a test failure instead of a hang.
  void WaitExit(const std::shared_ptr<runcshim::process::Process>& p) {
    auto [ctx, cancel] = Ctx().WithTimeout(std::chrono::seconds(30));
    context::ScopedCancel sc(cancel);
    HB_ASSERT_OK(p->Wait(ctx));
  }

  // A fixture that lives until the containers are cleaned up.
  template <typename... A>
  Fixture& F(A&&... a) {
    // Each fixture is allocated on its own, so a reference from an earlier F() stays valid when a
    // later call makes the vector grow.
    fixtures_.push_back(std::make_unique<Fixture>(std::forward<A>(a)...));
    return *fixtures_.back();
  }

  std::vector<std::unique_ptr<Fixture>> fixtures_;  // destroyed last
  std::shared_ptr<stdio::Platform> platform_;
  ExitDriver driver_;
  std::vector<std::shared_ptr<Container>> live_;
};

// With an empty exec_id the signal goes to the container's init; with "e1" it goes to that exec.
taskapi::KillRequest KillReq(uint32_t sig, const std::string& exec_id = "") {
  taskapi::KillRequest r;
  r.set_signal(sig);
  r.set_exec_id(exec_id);
  return r;
}

// Takes one init through created, running, paused, running, stopped and deleted, with all three
// streams on fifos.
TEST_F(ShimContainerTest, InitWithFifoIO) {
  Fixture& f = F(std::vector<std::string>{"sh", "-c", "read line; echo out:$line; echo err:$line >&2; exec sleep 1000"});
  std::string in = f.Fifo("stdin"), out = f.Fifo("stdout"), err = f.Fifo("stderr");
  // Opening a fifo for reading without O_NONBLOCK would block here, because nothing has it open
  // for writing before the create.
  int out_fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int err_fd = ::open(err.c_str(), O_RDONLY | O_NONBLOCK);
  f.req.set_stdin(in);
  f.req.set_stdout(out);
  f.req.set_stderr(err);
  auto c = Create(f);
  ASSERT_TRUE(c);
  auto init = c->Init();
  EXPECT_TRUE(IsMounted(f.bundle.File("rootfs")));
  EXPECT_EQ(Slurp(f.bundle.File("options.json")), "{\"root\":\"" + f.runc_root.path() + "\"}");
  EXPECT_EQ(Slurp(f.bundle.File("runtime")), "");
  EXPECT_GT(init->Pid(), 0);
  EXPECT_EQ(Status(init), "created");
  taskapi::StartRequest sr;
  auto [sp, serr] = c->Start(Ctx(), sr);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(Status(init), "running");

  // This open blocks until the fifo has a reader, so it comes after the create and start that
  // supply one.
  int in_fd = ::open(in.c_str(), O_WRONLY);
  ASSERT_GE(in_fd, 0);
  ASSERT_EQ(::write(in_fd, "hello\n", 6), 6);
  EXPECT_EQ(ReadUntil(out_fd, "out:hello\n"), "out:hello\n");
  EXPECT_EQ(ReadUntil(err_fd, "err:hello\n"), "err:hello\n");

  HB_ASSERT_OK(c->Pause(Ctx()));
  EXPECT_EQ(Status(init), "paused");
  HB_ASSERT_OK(c->Resume(Ctx()));
  EXPECT_EQ(Status(init), "running");

  HB_ASSERT_OK(c->Kill(Ctx(), KillReq(SIGKILL)));
  WaitExit(init);
  EXPECT_EQ(Status(init), "stopped");
  // 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(init->ExitStatus(), 137);
  EXPECT_FALSE(init->ExitedAt().IsZero());

  taskapi::DeleteRequest dr;
  auto [dp, derr] = c->Delete(Ctx(), dr);
  ASSERT_FALSE(derr) << derr.Text();
  // The process object outlives the runc state and still answers "stopped" after the delete.
  EXPECT_EQ(Status(init), "stopped");
  EXPECT_FALSE(IsMounted(f.bundle.File("rootfs")));
  struct stat st {};
  EXPECT_NE(::stat(f.StateDir().c_str(), &st), 0) << "runc state left behind";
  // The IO is closed: the readers see the end of their streams.
  char b;
  // The text "never" does not occur in the output, so ReadUntil reads on until the stream ends.
  // Everything printed was already taken above, which leaves an empty string.
  ASSERT_EQ(ReadUntil(out_fd, "never"), "");
  // A result of 0 means that no writer is left. If one still held the fifo open, the non-blocking
  // read would give -1 instead.
  EXPECT_EQ(::read(out_fd, &b, 1), 0);
  // A second delete has to be refused with a not-found error; it neither succeeds nor repeats the
  // cleanup.
  auto again = init->Delete(Ctx());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "cannot delete a deleted process: not found");
  EXPECT_TRUE(faultset::IsNotFound(again.error()));
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
}

// runc runs with one Go scheduler thread and passes that on to its init,
// while the container's process gets the spec's environment alone.
TEST_F(ShimContainerTest, RuncsGoSettingsStayOutOfTheContainer) {
  // END marks where the environment listing is complete, since the output may arrive in several
  // pieces.
  Fixture& f = F(std::vector<std::string>{"sh", "-c", "env; echo END"});
  std::string out = f.Fifo("stdout"), err = f.Fifo("stderr");
  int out_fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int err_fd = ::open(err.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  f.req.set_stdout(out);
  f.req.set_stderr(err);
  auto c = Create(f);
  ASSERT_TRUE(c);
  auto init = c->Init();
  ASSERT_GT(init->Pid(), 0);
  // Created, not started: the pid is runc's init, waiting to exec.
  const char* ours = ::getenv("GOMAXPROCS");
  // A GOMAXPROCS already set for this test binary is expected to be passed on unchanged; without
  // one the value is 1.
  std::string want = std::string("GOMAXPROCS=") + (ours ? ours : "1");
  std::string init_env = Slurp("/proc/" + std::to_string(init->Pid()) + "/environ");
  // Entries in /proc/<pid>/environ are separated by NUL bytes. Turning them into newlines lets the
  // search below match whole entries and makes the failure message readable.
  std::replace(init_env.begin(), init_env.end(), '\0', '\n');
  // The newlines on both sides force a full match: "GOMAXPROCS=1" is not found inside
  // "GOMAXPROCS=16". The one put in front lets the very first entry match too.
  EXPECT_NE(("\n" + init_env).find("\n" + want + "\n"), std::string::npos) << init_env;

  taskapi::StartRequest sr;
  auto [sp, serr] = c->Start(Ctx(), sr);
  ASSERT_FALSE(serr) << serr.Text();
  std::string env = ReadUntil(out_fd, "END\n");
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_NE(env.find("END\n"), std::string::npos) << env;
  // PATH and TERM show that the listing really holds the spec's environment, so the absences
  // checked next mean something.
  EXPECT_NE(env.find("PATH=/usr/local/sbin:"), std::string::npos) << env;
  EXPECT_NE(env.find("TERM=xterm"), std::string::npos) << env;
  EXPECT_EQ(env.find("GOMAXPROCS"), std::string::npos) << env;
  EXPECT_EQ(env.find("_LIBCONTAINER"), std::string::npos) << env;
  WaitExit(init);
  EXPECT_EQ(init->ExitStatus(), 0);
  taskapi::DeleteRequest dr;
  auto [dp, derr] = c->Delete(Ctx(), dr);
  ASSERT_FALSE(derr) << derr.Text();
}

// args_json is pasted into the process spec as it is, so it must already be a valid JSON array:
// ["true"] becomes "args":["true"]. The spec travels as JSON text in the value of the Any, not as
// an encoded protobuf message.
taskapi::ExecProcessRequest ExecReq(const std::string& id, const std::string& args_json, const std::string& out,
                                    const std::string& err, bool terminal = false, const std::string& in = "") {
  taskapi::ExecProcessRequest r;
  r.set_exec_id(id);
  r.set_terminal(terminal);
  r.set_stdin(in);
  r.set_stdout(out);
  r.set_stderr(err);
  r.mutable_spec()->set_type_url("types.hullbay.io/opencontainers/runtime-spec/1/Process");
  r.mutable_spec()->set_value(R"({"user":{"uid":0,"gid":0},"args":)" + args_json +
                              R"(,"env":["PATH=/bin","TERM=xterm"],"cwd":"/"})");
  return r;
}

// Follows one exec beside a running init: reserve the ID, add the exec, start it, pause and
// resume, kill, delete, and release the ID.
TEST_F(ShimContainerTest, ExecE1) {
  Fixture& f = F(std::vector<std::string>{"sleep", "1000"});
  auto c = Create(f);
  ASSERT_TRUE(c);
  HB_ASSERT_OK(c->Init()->Start(Ctx()));
  std::string out = f.Fifo("e1-out"), err = f.Fifo("e1-err");
  int out_fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
  int err_fd = ::open(err.c_str(), O_RDONLY | O_NONBLOCK);
  // The reservation yields a release function and whether the ID was free. While it is held, a
  // second request for the same ID is refused, both before and after Exec has added the process.
  auto [release, ok] = c->ReserveProcess("e1");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(c->ReserveProcess("e1").second);
  auto e1 = c->Exec(Ctx(), ExecReq("e1", R"(["sh","-c","echo e1-out; echo e1-err >&2; exec sleep 1000"])", out, err));
  HB_ASSERT_OK(e1);
  EXPECT_FALSE(c->ReserveProcess("e1").second);
  auto got = c->Process("e1");
  HB_ASSERT_OK(got);
  EXPECT_EQ(got->get(), e1->get());
  auto missing = c->Process("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "process does not exist nope: not found");

  // The exec has been added but not started, so there is no process to signal yet. This is a
  // failed precondition, unlike the not-found error for a process that has already finished.
  auto early = c->Kill(Ctx(), KillReq(SIGTERM, "e1"));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "process not created: failed precondition");
  EXPECT_TRUE(faultset::IsFailedPrecondition(early.error()));

  taskapi::StartRequest sr;
  sr.set_exec_id("e1");
  auto [sp, serr] = c->Start(Ctx(), sr);
  ASSERT_FALSE(serr) << serr.Text();
  struct stat st {};
  // Starting the exec leaves a pid file named after its ID in the bundle, and the delete below
  // must remove it.
  EXPECT_EQ(::stat(f.bundle.File("e1.pid").c_str(), &st), 0);
  EXPECT_GT((*e1)->Pid(), 0);
  EXPECT_TRUE(c->HasPid((*e1)->Pid()));
  EXPECT_EQ(ReadUntil(out_fd, "e1-out\n"), "e1-out\n");
  EXPECT_EQ(ReadUntil(err_fd, "e1-err\n"), "e1-err\n");

  HB_ASSERT_OK(c->Pause(Ctx()));
  // Pausing acts on the whole container, so the exec reports it as well.
  EXPECT_EQ(Status(*e1), "paused");
  HB_ASSERT_OK(c->Resume(Ctx()));
  EXPECT_EQ(Status(*e1), "running");

  HB_ASSERT_OK(c->Kill(Ctx(), KillReq(SIGKILL, "e1")));
  WaitExit(*e1);
  EXPECT_EQ(Status(*e1), "stopped");
  EXPECT_EQ((*e1)->ExitStatus(), 137);
  auto late = c->Kill(Ctx(), KillReq(SIGKILL, "e1"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "process already finished: not found");

  taskapi::DeleteRequest dr;
  dr.set_exec_id("e1");
  auto [dp, derr] = c->Delete(Ctx(), dr);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_NE(::stat(f.bundle.File("e1.pid").c_str(), &st), 0);
  EXPECT_FALSE(c->Process("e1").has_value());
  // The exec's own pipes ended with it.
  char b;
  // Drains what is left up to the end of the stream, so that the read after it can tell an end (0)
  // from a fifo still open for writing (-1).
  ReadUntil(out_fd, "never");
  EXPECT_EQ(::read(out_fd, &b, 1), 0);
  // With the exec deleted and the reservation given back, the same ID can be reserved again.
  release();
  EXPECT_TRUE(c->ReserveProcess("e1").second);
  ::close(out_fd);
  ::close(err_fd);
}

// A container created from a checkpoint has no process until it is started, and an exec must be
// refused in that state. The image path is never filled: the create succeeds without it and leaves
// the pid at 0.
TEST_F(ShimContainerTest, ExecRefusedBeforeRestore) {
  Fixture& f = F(std::vector<std::string>{"sleep", "1000"});
  f.req.set_checkpoint(f.io.File("image"));
  auto c = Create(f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Init()->Pid(), 0);
  auto e = c->Exec(Ctx(), ExecReq("e1", R"(["true"])", "", ""));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "cannot exec in a created state");
}

// Two terminal containers run on the same platform, and ending the first must not disturb the
// console of the second.
TEST_F(ShimContainerTest, TerminalInitsShareTheConsoleLoop) {
  Fixture& f1 = F(std::vector<std::string>{"sh"}, true);
  Fixture& f2 = F(std::vector<std::string>{"sh"}, true);
  std::string in1 = f1.Fifo("in"), out1 = f1.Fifo("out");
  std::string in2 = f2.Fifo("in"), out2 = f2.Fifo("out");
  int o1 = ::open(out1.c_str(), O_RDONLY | O_NONBLOCK), o2 = ::open(out2.c_str(), O_RDONLY | O_NONBLOCK);
  f1.req.set_stdin(in1);
  f1.req.set_stdout(out1);
  f2.req.set_stdin(in2);
  f2.req.set_stdout(out2);
  auto c1 = Create(f1);
  auto c2 = Create(f2);
  ASSERT_TRUE(c1 && c2);
  HB_ASSERT_OK(c1->Init()->Start(Ctx()));
  HB_ASSERT_OK(c2->Init()->Start(Ctx()));
  int i1 = ::open(in1.c_str(), O_WRONLY), i2 = ::open(in2.c_str(), O_WRONLY);
  ASSERT_GE(i1, 0);
  ASSERT_GE(i2, 0);
  // The terminal echoes the typed line and the shell prints prompts, so the checks search the
  // output instead of comparing all of it. The echoed command has "one; echo two" on one line and
  // can't match "one\r\ntwo\r\n".
  std::string cmd = "echo one; echo two\n";
  ASSERT_EQ(::write(i1, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  // Output post-processing is kept: lines end in "\r\n".
  EXPECT_NE(ReadUntil(o1, "one\r\ntwo\r\n").find("one\r\ntwo\r\n"), std::string::npos);

  // Shutting the first console down twice leaves the second one working.
  HB_EXPECT_OK(c1->Init()->Resize(console::WinSize{30, 100, 0, 0}));
  auto con_user = platform_;
  (void)con_user;
  HB_ASSERT_OK(c1->Kill(Ctx(), KillReq(SIGKILL)));
  WaitExit(c1->Init());  // SetExited shut the console down once
  // A null console is answered with an error, and the second terminal has to go on working after
  // it.
  auto again = platform_->ShutdownConsole(Ctx(), nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "expected EpollConsole, got <nil>");
  std::string cmd2 = "echo three\n";
  ASSERT_EQ(::write(i2, cmd2.data(), cmd2.size()), static_cast<ssize_t>(cmd2.size()));
  EXPECT_NE(ReadUntil(o2, "three\r\n").find("three\r\n"), std::string::npos);

  // Closing the stdin writer ends both copies: the shell sees the hang-up,
  // the output copy ends and the process's wait group is done.
  ::close(i2);
  taskapi::CloseIORequest cr;
  cr.set_stdin(true);
  HB_ASSERT_OK(c2->CloseIO(Ctx(), cr));
  WaitExit(c2->Init());
  taskapi::DeleteRequest dr;
  auto [dp, derr] = c2->Delete(Ctx(), dr);
  EXPECT_FALSE(derr) << derr.Text();
  char b;
  ReadUntil(o2, "never");
  EXPECT_EQ(::read(o2, &b, 1), 0);
  ::close(i1);
  ::close(o1);
  ::close(o2);
}

// The descriptors of this process that are pidfds (each one a child
// process object still held).
int PidFds() {
  int n = 0;
  // With an error code, a descriptor that closes between listing and reading gives an empty path,
  // which does not match, instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]") n++;
  }
  return n;
}

// A terminal's logging program gets the terminal's output and, once the
// process is done and the program has ended, is not kept any more.
TEST_F(ShimContainerTest, TerminalLoggingProgramIsReleasedWithItsProcess) {
  Fixture& f = F(std::vector<std::string>{"sh", "-c", "echo logged-line"}, true);
  std::string logger = f.io.File("logger.sh");
  std::string logged = f.io.File("logged.txt");
  {
    // The inner scope closes the script before it is run: that flushes its text, and the kernel
    // refuses to execute a file that is still open for writing.
    std::ofstream sh(logger);
    // Ready once descriptor 5 is closed; the terminal's output on 3.
    sh << "#!/bin/sh\nexec 5>&-\nexec cat <&3 >" << logged << "\n";
  }
  ASSERT_EQ(::chmod(logger.c_str(), 0755), 0);
  f.req.set_stdout("binary://" + logger);
  // Counted before the create, so pidfds held for other reasons are part of the baseline and only
  // the ones this container adds have to disappear.
  int before = PidFds();
  auto c = Create(f);
  ASSERT_TRUE(c);
  HB_ASSERT_OK(c->Init()->Start(Ctx()));
  WaitExit(c->Init());
  taskapi::DeleteRequest dr;
  auto [dp, derr] = c->Delete(Ctx(), dr);
  ASSERT_FALSE(derr) << derr.Text();
  // Read without polling, so the program's output has to be in the file by the time Delete
  // returns.
  EXPECT_NE(Slurp(logged).find("logged-line"), std::string::npos) << Slurp(logged);
  // The release may come a little after the delete, so the count is polled for up to 500 times 10
  // ms, about five seconds.
  for (int i = 0; i < 500 && PidFds() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(PidFds(), before);
}

// Covers a create that runc refuses, a checkpoint that fails, and a delete of a container that
// runc no longer knows.
TEST_F(ShimContainerTest, RuncFailuresCarryRuncsWords) {
  {
    Fixture& f = F(std::vector<std::string>{"sleep", "1000"});
    // A config runc refuses.
    std::ofstream(f.bundle.File("config.json")) << R"({"ociVersion":"1.0.2","process":{"args":["sh"],"cwd":"relative"},"root":{"path":"rootfs"}})";
    auto c = runcshim::runc::NewContainer(Ctx(), platform_, f.req);
    ASSERT_FALSE(c.has_value());
    // The error leaves NewContainer converted for the wire.
    EXPECT_TRUE(c.error().Text().ends_with("OCI runtime create failed: runc create failed: Cwd must be an absolute path"))
        << c.error().Text();
    EXPECT_EQ(c.error().Text().find("runc did not terminate"), std::string::npos) << c.error().Text();
    // The rootfs was unmounted again; the bundle files stay.
    EXPECT_FALSE(IsMounted(f.bundle.File("rootfs")));
    EXPECT_EQ(Slurp(f.bundle.File("runtime")), "");
  }
  {
    Fixture& f = F(std::vector<std::string>{"sleep", "1000"});
    auto c = Create(f);
    ASSERT_TRUE(c);
    HB_ASSERT_OK(c->Init()->Start(Ctx()));
    runcshim::process::CheckpointConfig cc;
    cc.Path = f.io.File("image");
    // The checkpoint is expected to fail. Its error must be a single line that ends with the path
    // of the dump log in the bundle.
    auto r = c->Init()->Checkpoint(Ctx(), cc);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().ends_with(" path= " + f.bundle.File("criu-dump.log"))) << r.error().Text();
    EXPECT_EQ(r.error().Text().find('\n'), std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat(f.bundle.File("work/criu-work").c_str(), &st), 0);
    // runc forgets the container behind the shim's back: delete still works.
    HB_ASSERT_OK(c->Kill(Ctx(), KillReq(SIGKILL)));
    WaitExit(c->Init());
    runcdriver::DeleteOpts force;
    force.force = true;
    // Goes straight to runc, so the shim's own objects still believe that the container exists.
    HB_ASSERT_OK(c->Init()->Runtime()->Delete(Ctx(), c->ID, &force));
    taskapi::DeleteRequest dr;
    auto [dp, derr] = c->Delete(Ctx(), dr);
    EXPECT_FALSE(derr) << derr.Text();
    EXPECT_FALSE(IsMounted(f.bundle.File("rootfs")));
  }
}

// The options hold a well-formed message of a different type, so it is the type that gets them
// refused, not a decoding failure.
TEST_F(ShimContainerTest, OptionsOfAnotherTypeAreInvalid) {
  Fixture& f = F(std::vector<std::string>{"sleep", "1000"});
  ::hullbay::runc::v1::CheckpointOptions other;
  other.set_exit(true);
  auto any = anykind::MarshalAny(other);
  HB_ASSERT_OK(any);
  f.req.mutable_options()->set_type_url(any->type_url);
  f.req.mutable_options()->set_value(any->value);
  auto c = runcshim::runc::NewContainer(Ctx(), platform_, f.req);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(c.error())) << c.error().Text();
  // The request still has the bad options, yet the error is about the namespace: a context without
  // one is refused before the options are looked at. Searching backwards from position 0 tests for
  // a prefix.
  auto no_ns = runcshim::runc::NewContainer(Context(), platform_, f.req);
  ASSERT_FALSE(no_ns.has_value());
  EXPECT_EQ(no_ns.error().Text().rfind("create namespace: ", 0), 0u);
}


// runc's root may be shared (here: two bundles whose options name the same
// root). A create refused because another bundle's container holds the ID
// leaves that container running, and the delete that only the bundle's own
// container qualifies for leaves it alone too.
TEST_F(ShimContainerTest, ARefusedCreateLeavesTheOtherBundlesContainerAlone) {
  Fixture& a = F(std::vector<std::string>{"sleep", "1000"});
  auto first = Create(a);
  ASSERT_TRUE(first);
  taskapi::StartRequest sr;
  auto [sp, serr] = first->Start(Ctx(), sr);
  ASSERT_FALSE(serr) << serr.Text();

  Fixture& b = F(std::vector<std::string>{"sleep", "1000"});
  b.req.set_id(a.id);
  ::hullbay::runc::v1::Options shared;
  shared.set_root(a.runc_root.path());
  auto any = anykind::MarshalAny(shared);
  HB_ASSERT_OK(any);
  // Only the value is replaced; the type URL set by the fixture already names this message type.
  b.req.mutable_options()->set_value(any->value);
  auto second = runcshim::runc::NewContainer(Ctx(), platform_, b.req);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("already exists"), std::string::npos) << second.error().Text();
  // The refused create has to undo its own rootfs mount.
  EXPECT_FALSE(IsMounted(b.bundle.File("rootfs")));

  EXPECT_EQ(Status(first->Init()), "running");
  // This handle pairs the root of the first container with the bundle of the second, which is the
  // view the second shim would have of the shared root.
  auto runc = runcshim::process::NewRunc(a.runc_root.path(), b.bundle.path(), "shimtest", "", false);
  auto st = runc->State(Ctx(), a.id);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->status, "running");
  EXPECT_EQ(st->bundle, a.bundle.path());

  std::string detail;
  EXPECT_EQ(runcshim::process::RuncOwnerOf(Ctx(), *runc, a.id, b.bundle.path(), &detail),
            runcshim::process::RuncOwner::kOtherBundle);
  EXPECT_EQ(detail, a.bundle.path());
  // Succeeds without deleting anything, because the container with this ID belongs to the other
  // bundle. The two checks after it ask the shim's object and runc separately.
  HB_ASSERT_OK(runcshim::process::DeleteOwnContainer(Ctx(), *runc, a.id, b.bundle.path(), true));
  EXPECT_EQ(Status(first->Init()), "running");
  st = runc->State(Ctx(), a.id);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->status, "running");

  // The bundle's own container, and one runc has no directory for.
  EXPECT_EQ(runcshim::process::RuncOwnerOf(Ctx(), *runc, a.id, a.bundle.path(), &detail),
            runcshim::process::RuncOwner::kThisBundle);
  EXPECT_EQ(runcshim::process::RuncOwnerOf(Ctx(), *runc, "none-" + a.id, a.bundle.path(), &detail),
            runcshim::process::RuncOwner::kAbsent);
}

}  // namespace
}  // namespace hullbay::shimtest
