// The external-reaper hook and output captured into the caller's buffer.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/process/process.h"
#include "pkg/sync/one_shot.h"

namespace hullbay::process {
namespace {

using namespace std::chrono_literals;

// The environment is set explicitly, so the scripts find their tools whatever PATH the test runner
// has.
Cmd ReaperSh(const std::string& script) {
  Cmd c;
  c.args = {"/bin/sh", "-c", script};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return c;
}

// A stand-in for the shim's reaper: each watch reaps its own child on a
// thread of its own, as soon as it exits.
class ThreadReaper final : public ExternalReaper {
 public:
  class OneWatch final : public ExitWatch {
   public:
    // The thread uses status_ through `this`, so it must be joined before the members go. A watch
    // that never received a pid has no thread to join.
    ~OneWatch() override {
      if (t_.joinable()) t_.join();
    }
    // Must be called at most once per watch: assigning over a running std::thread terminates the
    // program.
    void SetPid(int pid) override {
      t_ = std::thread([this, pid] {
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        // Stores the raw wait status; Process decodes it into a code or a signal.
        status_.Set(ws);
      });
    }
    Result<int> Wait(const Context& ctx) override { return status_.Wait(ctx); }
    bool Reaped() const { return status_.IsSet(); }

   private:
    sync::OneShot<int> status_;
    std::thread t_;
  };

  std::shared_ptr<ExitWatch> Watch() override {
    ++watches;
    auto w = std::make_shared<ThreadReaper::OneWatch>();
    // Lets a test look at the watch behind the process it has just started.
    last = w;
    return w;
  }
  std::atomic<int> watches{0};
  std::shared_ptr<ThreadReaper::OneWatch> last;
};

TEST(ExternalReaperTest, WaitTakesTheReapersExit) {
  ThreadReaper reaper;
  ScopedExternalReaper hook(&reaper);
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  // Covers a non-zero exit, death by signal and a plain success. A signalled child has no exit
  // code, so its code stays at -1.
  for (const Case& c : {Case{"exit 3", 3, 0}, Case{"kill -9 $$", -1, 9}, Case{"echo out; exit 0", 0, 0}}) {
    SCOPED_TRACE(c.script);
    Cmd cmd = ReaperSh(c.script);
    cmd.stdout_ = Stdio::Capture();
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto st = (*p)->WaitStatus(Context());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    if (c.code == 0) {  // captured output completes
      EXPECT_EQ((*p)->Stdout(), "out\n");
    }
  }
  // Each Start asks the reaper for exactly one watch.
  EXPECT_EQ(reaper.watches.load(), 3);
}

TEST(ExternalReaperTest, SignalAfterTheReapIsProcessDone) {
  ThreadReaper reaper;
  ScopedExternalReaper hook(&reaper);
  auto p = Process::Start(ReaperSh("exit 0"));
  ASSERT_TRUE(p.has_value());
  // Waiting on the watch, not on the process, makes sure the child is collected while Process has
  // not yet recorded it. Signal must then learn from the pidfd that the child is gone.
  auto watch = reaper.last;
  while (!watch->Reaped()) std::this_thread::sleep_for(1ms);
  auto r = (*p)->Signal(SIGTERM);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), ErrProcessDone()));
  // The exit status is kept in the watch, so a later wait still gets it.
  EXPECT_TRUE((*p)->WaitStatus(Context()).has_value());
}

TEST(ExternalReaperTest, CancellationKillsThenTakesTheExit) {
  ThreadReaper reaper;
  ScopedExternalReaper hook(&reaper);
  // exec replaces the shell, so the kill reaches sleep itself and no grandchild is left behind.
  auto p = Process::Start(ReaperSh("exec sleep 100"));
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  auto st = (*p)->WaitStatus(ctx);
  cancel();
  // WaitStatus reports the expired context, yet it has already killed the child and taken its
  // exit, which the next checks read from the process.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(faultset::IsDeadlineExceeded(st.error()));
  EXPECT_TRUE((*p)->Exited());
  EXPECT_EQ((*p)->status().signal, SIGKILL);
}

TEST(ExternalReaperTest, ScopeRestoresTheOwnWait) {
  ThreadReaper reaper;
  {
    ScopedExternalReaper hook(&reaper);
    EXPECT_EQ(CurrentExternalReaper(), &reaper);
  }
  EXPECT_EQ(CurrentExternalReaper(), nullptr);
  auto out = process::Run(Context(), ReaperSh("exit 0"));
  EXPECT_TRUE(out.has_value());
  // Zero watches proves that Run collected the child itself.
  EXPECT_EQ(reaper.watches.load(), 0);
}

TEST(CaptureToTest, CombinedOutputInOneBuffer) {
  // The earlier content shows that captured output is appended. The buffer is declared before the
  // process and so outlives it.
  std::string buf = "kept:";
  Cmd cmd = ReaperSh("echo one; echo two >&2");
  cmd.stdout_ = Stdio::CaptureTo(&buf);
  cmd.stderr_ = Stdio::CaptureTo(&buf);
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->WaitStatus(Context()).has_value());
  // The two streams come through separate pipes, so either line may be appended first.
  EXPECT_TRUE(buf == "kept:one\ntwo\n" || buf == "kept:two\none\n") << buf;
  // Output sent to the caller's buffer does not also appear in the process's own.
  EXPECT_EQ((*p)->Stdout(), "");

  // Stdin has no output to capture, so Start refuses this.
  Cmd bad = ReaperSh("true");
  bad.stdin_ = Stdio::CaptureTo(&buf);
  EXPECT_FALSE(Process::Start(bad).has_value());
}

}  // namespace
}  // namespace hullbay::process
