// Every operation in every state of init and exec processes: allowed ones
// have their effect, refused ones return their fixed text and kind.
#include <signal.h>

#include <functional>

#include "tests/shimcontainer/harness.h"

namespace hullbay::shimtest {
namespace {

namespace process = runcshim::process;

// "ok", "=exact text", "^prefix".
struct Want {
  std::string s;
};

// The first character of `want` picks the comparison, and for "=" the end of the text also picks
// an error kind. So "=process already finished: not found" must match from "process" on and also
// satisfy IsNotFound. Anything that is neither "ok" nor "=" is taken as a prefix with its first
// character dropped. `want` must not be empty, because substr(1) throws on an empty string.
void Check(const std::string& what, const Error& err, const std::string& want) {
  if (want == "ok") {
    EXPECT_FALSE(err) << what << ": " << err.Text();
  } else if (want[0] == '=') {
    // A fatal assertion returns from this helper only, so the caller's loop goes on to the next
    // state and operation.
    ASSERT_TRUE(err) << what;
    EXPECT_EQ(err.Text(), want.substr(1)) << what;
    if (want.ends_with(": not found")) {
      EXPECT_TRUE(faultset::IsNotFound(err)) << what;
    }
    if (want.ends_with(": failed precondition")) {
      EXPECT_TRUE(faultset::IsFailedPrecondition(err)) << what;
    }
  } else {
    ASSERT_TRUE(err) << what;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". A bare "^" leaves an empty prefix, which accepts the text of any error.
    EXPECT_EQ(err.Text().rfind(want.substr(1), 0), 0u) << what << ": " << err.Text();
  }
}

// Drops the value of a result so that operations with different return types fit one table column.
// Success becomes a default Error, which tests false and so passes Check's "ok".
template <typename R>
Error ErrOf(const R& r) {
  return r ? Error() : r.error();
}

// The command sleeps for 1000 seconds, so a started exec stays running until a test kills it.
// Callers that add several execs to one container must vary `id`.
process::ExecConfig SleepExec(const std::string& id) {
  process::ExecConfig c;
  c.ID = id;
  c.Spec.type_url = "types.hullbay.io/opencontainers/runtime-spec/1/Process";
  c.Spec.value = R"({"user":{"uid":0,"gid":0},"args":["sleep","1000"],"env":["PATH=/bin"],"cwd":"/"})";
  return c;
}

class StatesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_ = *runcshim::runc::NewPlatform(); }
  // Containers arrive here in any state, so every step is tried and its result dropped. The
  // runtime is resumed directly, past the state check of Init, so that a paused process can act on
  // the signal. Kill is refused once the state is stopped, even where SetExited was called with
  // the process still alive; KillAll ignores the state and covers that case.
  void TearDown() override {
    for (auto& [f, c] : made_) {
      auto init = c->Init();
      (void)init->Runtime()->Resume(Ctx(), c->ID);
      (void)init->Kill(Ctx(), SIGKILL, false);
      (void)init->KillAll(Ctx());
      // The wait is bounded, so a process that does not exit delays teardown by five seconds at
      // most.
      if (init->Pid() > 0) (void)init->Wait(Ctx().WithTimeout(std::chrono::seconds(5)).first);
      // Delete is refused while the state is running or paused, so the state is forced to stopped
      // first. 137 is 128 + 9, the usual exit status after SIGKILL.
      init->SetExited(137);
      (void)init->Delete(Ctx());
      driver_.Remove(c);
    }
    made_.clear();
    (void)platform_->Close();
  }

  // A container whose init is in `state`.
  std::shared_ptr<Container> Make(const std::string& state) {
    auto f = std::make_shared<Fixture>(std::vector<std::string>{"sleep", "1000"});
    // The checkpoint makes the later Start a restore. Until then the state still reads as created,
    // but runc knows no container, hence the different results for Kill, Exec and Update.
    if (state == "created-checkpoint") f->req.set_checkpoint(f->io.File("no-image"));
    auto c = runcshim::runc::NewContainer(Ctx(), platform_, f->req);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // Recorded before any state change, so teardown also reaches a container whose later steps
    // fail.
    made_.push_back({f, *c});
    driver_.Add(*c);
    auto init = (*c)->Init();
    // The states build on each other: "deleted" goes through start, kill, wait and delete, while
    // "paused" stops after start and pause.
    if (state == "running" || state == "paused" || state == "stopped" || state == "deleted") {
      EXPECT_TRUE(init->Start(Ctx()).has_value());
    }
    if (state == "paused") {
      EXPECT_TRUE(init->Pause(Ctx()).has_value());
    }
    if (state == "stopped" || state == "deleted") {
      EXPECT_TRUE(init->Kill(Ctx(), SIGKILL, false).has_value());
      // Kill only sends the signal. Without waiting for the exit, the state could still be running
      // and the Delete below would be refused.
      EXPECT_TRUE(init->Wait(Ctx().WithTimeout(std::chrono::seconds(30)).first).has_value());
    }
    if (state == "deleted") {
      EXPECT_TRUE(init->Delete(Ctx()).has_value());
    }
    // Status has no word of its own for two of the states: a pending restore reads "created" and a
    // deleted init reads "stopped".
    EXPECT_EQ(*init->Status(Ctx()), state == "created-checkpoint" ? "created"
                                    : state == "deleted"          ? "stopped"
                                                                  : state);
    return *c;
  }

  std::shared_ptr<stdio::Platform> platform_;
  ExitDriver driver_;
  // Each fixture is held next to its container, so both live until teardown clears the list.
  std::vector<std::pair<std::shared_ptr<Fixture>, std::shared_ptr<Container>>> made_;
};

TEST_F(StatesTest, InitOperationsInEveryState) {
  const std::vector<std::string> states = {"created", "created-checkpoint", "running", "paused", "stopped", "deleted"};
  struct Op {
    std::string name;
    bool mutates;  // run on a fresh container
    std::function<Error(Container&)> run;
    std::vector<std::string> want;  // per state, in the order above
    std::vector<std::string> after;  // status afterwards (mutating ops), per state
  };
  // Accepts any error; the ending of the checkpoint error is checked separately in the loop.
  auto cp_prefix = "^";
  // Columns are matched by position with `states`: index 2 of Delete is "running", so it expects a
  // refusal and the status "running" afterwards. Kill uses signal 0, which only probes the
  // process, so the shared container survives it.
  std::vector<Op> ops = {
      {"Start", true, [](Container& c) { return ErrOf(c.Init()->Start(Ctx())); },
       {"ok", "^OCI runtime restore failed: ", "=cannot start a running process", "=cannot start a paused process",
        "=cannot start a stopped process", "=cannot start a deleted process"},
       {"running", "created", "running", "paused", "stopped", "stopped"}},
      {"Delete", true, [](Container& c) { return ErrOf(c.Init()->Delete(Ctx())); },
       {"ok", "ok", "=cannot delete a running process", "=cannot delete a paused process", "ok",
        "=cannot delete a deleted process: not found"},
       {"stopped", "stopped", "running", "paused", "stopped", "stopped"}},
      {"Pause", true, [](Container& c) { return ErrOf(c.Init()->Pause(Ctx())); },
       {"=cannot pause task in created state", "=cannot pause task in created state", "ok",
        "=cannot pause a paused container", "=cannot pause a stopped container", "=cannot pause a deleted process"},
       {"created", "created", "paused", "paused", "stopped", "stopped"}},
      {"Resume", true, [](Container& c) { return ErrOf(c.Init()->Resume(Ctx())); },
       {"=cannot resume task in created state", "=cannot resume task in created state",
        "=cannot resume a running process", "ok", "=cannot resume a stopped container",
        "=cannot resume a deleted process"},
       {"created", "created", "running", "running", "stopped", "stopped"}},
      {"SetExited", true, [](Container& c) { c.Init()->SetExited(3); return Error(); },
       {"ok", "ok", "ok", "ok", "ok", "ok"},
       {"stopped", "stopped", "stopped", "stopped", "stopped", "stopped"}},
      {"Kill", false, [](Container& c) { return ErrOf(c.Init()->Kill(Ctx(), 0, false)); },
       {"ok", "=no such container: not found", "ok", "ok", "=process already finished: not found",
        "=cannot kill a deleted process: not found"}},
      {"Exec", false, [](Container& c) { return ErrOf(c.Init()->Exec(Ctx(), c.Bundle, SleepExec("x"))); },
       {"ok", "=cannot exec in a created state", "ok", "=cannot exec in a paused state",
        "=cannot exec in a stopped state", "=cannot exec in a deleted state"}},
      {"Checkpoint", false,
       [](Container& c) {
         process::CheckpointConfig cc;
         cc.Path = c.Bundle + "/image";
         return ErrOf(c.Init()->Checkpoint(Ctx(), cc));
       },
       {"=cannot checkpoint a task in created state", "=cannot checkpoint a task in created state", cp_prefix,
        cp_prefix, "=cannot checkpoint a stopped container", "=cannot checkpoint a deleted process"}},
      {"Update", false, [](Container& c) { return ErrOf(c.Init()->Update(Ctx(), R"({"pids":{"limit":100}})")); },
       {"ok", "^", "ok", "ok", "=cannot update a stopped container", "=cannot update a deleted process"}},
  };
  std::map<std::string, std::shared_ptr<Container>> shared;
  for (const auto& s : states) shared[s] = Make(s);
  for (const auto& op : ops) {
    for (size_t i = 0; i < states.size(); ++i) {
      std::string what = op.name + " in " + states[i];
      // Only a call that may take effect needs its own container. Start in "created" gets a fresh
      // one, while Start in "running" is refused and can use the shared one. A "^" entry of a
      // mutating operation counts as fresh too, since the failing restore gets past the state
      // check.
      bool fresh = op.mutates && (op.want[i] == "ok" || op.want[i][0] == '^');
      auto c = fresh ? Make(states[i]) : shared[states[i]];
      Error err = op.run(*c);
      if (op.name == "Update" && states[i] == "created-checkpoint") {
        // Allowed: it reaches runc, which knows no such container yet.
        EXPECT_TRUE(err) << what;
        continue;
      }
      Check(what, err, op.want[i]);
      // `after` is empty for operations that don't mutate, so it must not be indexed for them. For
      // refused calls it holds the old status, which shows that the refusal changed nothing.
      if (op.mutates) {
        EXPECT_EQ(*c->Init()->Status(Ctx()), op.after[i]) << what;
      }
      if (op.name == "Checkpoint" && (states[i] == "running" || states[i] == "paused")) {
        EXPECT_TRUE(err.Text().ends_with(" path= " + c->Bundle + "/criu-dump.log")) << err.Text();
      }
    }
  }
  // Status in every state.
  EXPECT_EQ(*shared["created"]->Init()->Status(Ctx()), "created");
  // Read after the whole table has run, these also show that the refused and non-mutating calls
  // left the shared containers as they were.
  EXPECT_EQ(*shared["created-checkpoint"]->Init()->Status(Ctx()), "created");
  EXPECT_EQ(*shared["running"]->Init()->Status(Ctx()), "running");
  EXPECT_EQ(*shared["paused"]->Init()->Status(Ctx()), "paused");
  EXPECT_EQ(*shared["stopped"]->Init()->Status(Ctx()), "stopped");
  EXPECT_EQ(*shared["deleted"]->Init()->Status(Ctx()), "stopped");
  // KillAll and Resize go past the state, the deleted one included.
  HB_EXPECT_OK(shared["deleted"]->Init()->Resize(console::WinSize{10, 20, 0, 0}));
}

// All execs live in one running container, because a created exec can be added there and the
// stopped or paused states would refuse it.
TEST_F(StatesTest, ExecOperationsInEveryState) {
  auto c = Make("running");
  auto init = c->Init();
  auto make = [&](const std::string& state, const std::string& id) -> std::shared_ptr<process::Process> {
    auto p = init->Exec(Ctx(), c->Bundle, SleepExec(id));
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    // Registers the exec with the container, which is how the cleanup loop at the end finds it.
    c->ProcessAdd(*p);
    if (state != "created") {
      EXPECT_TRUE((*p)->Start(Ctx()).has_value());
    }
    if (state == "stopped" || state == "deleted") {
      EXPECT_TRUE((*p)->Kill(Ctx(), SIGKILL, true).has_value());
      EXPECT_TRUE((*p)->Wait(Ctx().WithTimeout(std::chrono::seconds(30)).first).has_value());
    }
    if (state == "deleted") {
      EXPECT_TRUE((*p)->Delete(Ctx()).has_value());
    }
    return *p;
  };
  const std::vector<std::string> states = {"created", "running", "stopped", "deleted"};
  struct Op {
    std::string name;
    bool mutates;
    std::function<Error(process::Process&)> run;
    std::vector<std::string> want;
    std::vector<std::string> after;
  };
  // Same layout as the init table, with four states. Unlike init, a deleted exec refuses Resize,
  // and signal 0 to an exec not yet started is a failed precondition.
  std::vector<Op> ops = {
      {"Start", true, [](process::Process& p) { return ErrOf(p.Start(Ctx())); },
       {"ok", "=cannot start a running process", "=cannot start a stopped process", "=cannot start a deleted process"},
       {"running", "running", "stopped", "stopped"}},
      {"Delete", true, [](process::Process& p) { return ErrOf(p.Delete(Ctx())); },
       {"ok", "=cannot delete a running process", "ok", "=cannot delete a deleted process: not found"},
       {"stopped", "running", "stopped", "stopped"}},
      {"SetExited", true, [](process::Process& p) { p.SetExited(1); return Error(); },
       {"ok", "ok", "ok", "ok"},
       {"stopped", "stopped", "stopped", "stopped"}},
      {"Kill", false, [](process::Process& p) { return ErrOf(p.Kill(Ctx(), 0, true)); },
       {"=process not created: failed precondition", "ok", "=process already finished: not found",
        "=cannot kill a deleted process: not found"}},
      {"Resize", false, [](process::Process& p) { return ErrOf(p.Resize(console::WinSize{10, 20, 0, 0})); },
       {"ok", "ok", "=cannot resize a stopped container", "=cannot resize a deleted process"}},
  };
  std::map<std::string, std::shared_ptr<process::Process>> shared;
  int n = 0;
  for (const auto& s : states) shared[s] = make(s, "shared-" + s);
  for (const auto& op : ops) {
    for (size_t i = 0; i < states.size(); ++i) {
      std::string what = "exec " + op.name + " in " + states[i];
      bool fresh = op.mutates && op.want[i] == "ok";
      // The counter keeps exec ids unique within the one container. Start takes e0, Delete e1 and
      // e2, SetExited e3 to e6; the "shared-" names cannot collide with them.
      auto p = fresh ? make(states[i], "e" + std::to_string(n++)) : shared[states[i]];
      Check(what, op.run(*p), op.want[i]);
      if (op.mutates) {
        EXPECT_EQ(*p->Status(Ctx()), op.after[i]) << what;
      }
    }
  }
  EXPECT_EQ(*shared["created"]->Status(Ctx()), "created");
  EXPECT_EQ(*shared["running"]->Status(Ctx()), "running");
  EXPECT_EQ(*shared["stopped"]->Status(Ctx()), "stopped");
  EXPECT_EQ(*shared["deleted"]->Status(Ctx()), "stopped");
  // Clean up the execs still running before the container goes.
  for (auto& p : c->ExecdProcesses()) {
    (void)p->Kill(Ctx(), SIGKILL, false);
  }
}

}  // namespace
}  // namespace hullbay::shimtest
