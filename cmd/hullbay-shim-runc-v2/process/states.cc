/*
 * Answers each operation on an init process according to the point it has reached in its
 * lifecycle, with one class per state. An operation the state permits is passed to the matching
 * method of the Init, or straight to the runc driver for pause and resume; the others return an
 * error with a fixed text. An operation that changes the lifecycle ends in To, which checks the
 * target's name and hands the Init its next state object. Created leads to running, running and
 * paused alternate, SetExited leads to stopped, and only the created states and stopped lead to
 * deleted.
 */
#include "cmd/hullbay-shim-runc-v2/process/states.h"

#include <fmt/format.h>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::runcshim::process {

// For example: invalid state transition "stopped" to "running". Every To call below names a target
// that its state allows, so this error appears only when a newly added call and the state's
// Allowed list disagree.
Error InvalidTransition(const char* from, const char* to) {
  return Error::New(fmt::format("invalid state transition {} to {}", gofmt::Quote(from), gofmt::Quote(to)));
}

namespace {

// Makes a plain error without a kind, so callers can tell these refusals apart only by their text.
Error Refuse(const char* text) { return Error::New(text); }

// Shared by every deleted init: it holds nothing.
class DeletedState final : public InitState {
 public:
  const char* Name() const override { return "deleted"; }
  Result<void> Checkpoint(const Context&, const CheckpointConfig&) override {
    return Fail(Refuse("cannot checkpoint a deleted process"));
  }
  Result<void> Delete(const Context&, std::unique_lock<std::mutex>&) override {
    return Fail(Wrap(faultset::ErrNotFound(), "cannot delete a deleted process"));
  }
  Result<std::shared_ptr<Process>> Exec(const Context&, const std::string&, const ExecConfig&) override {
    return Fail(Refuse("cannot exec in a deleted state"));
  }
  // Has the same kind as CheckKillError gives for a process that is already gone, so a late kill
  // looks alike to the caller whether runc or this state turned it down.
  Result<void> Kill(const Context&, uint32_t, bool) override {
    return Fail(Wrap(faultset::ErrNotFound(), "cannot kill a deleted process"));
  }
  Result<void> Pause(const Context&) override { return Fail(Refuse("cannot pause a deleted process")); }
  Result<void> Resume(const Context&) override { return Fail(Refuse("cannot resume a deleted process")); }
  // The exit is dropped, since there is no Init left here to record it in.
  void SetExited(int) override {}
  Result<void> Start(const Context&) override { return Fail(Refuse("cannot start a deleted process")); }
  // A deleted process has no status word of its own and reports the same one as StoppedState.
  Result<std::string> Status(const Context&) override { return std::string("stopped"); }
  Result<void> Update(const Context&, const std::string&) override {
    return Fail(Refuse("cannot update a deleted process"));
  }
};

}  // namespace

// Each concrete state knows its own allowed targets.
class StateBase : public InitState {
 public:
  // The pointer is not owned, so the Init must outlive its state object.
  explicit StateBase(Init* p) : p_(p) {}

 protected:
  // Moves the Init to `to` when this state allows it. `self` dies here.
  Result<void> To(const char* to, std::unique_ptr<InitState> next) {
    // A refused move returns before the Init is touched: the current state stays in place and
    // `next` is freed unused.
    if (!Allowed(to)) return Fail(InvalidTransition(Name(), to));
    // No member may be used after this call, p_ and Name() included, because the Init has replaced
    // the object that is running.
    p_->transition(std::move(next));
    return Ok();
  }
  // Compares names as text, so a target must be spelled exactly as the next state's Name() returns
  // it.
  virtual bool Allowed(std::string_view to) const = 0;
  Init* p_;
};

// The init has exited but its resources are still held. Delete is the only way on from here,
// though Kill still goes through to the Init.
class StoppedState final : public StateBase {
 public:
  using StateBase::StateBase;
  const char* Name() const override { return "stopped"; }
  bool Allowed(std::string_view to) const override { return to == "deleted"; }
  Result<void> Checkpoint(const Context&, const CheckpointConfig&) override {
    return Fail(Refuse("cannot checkpoint a stopped container"));
  }
  Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) override {
    Init* p = p_;
    // When deleteProcess fails, the method returns here and the state remains stopped. The lock is
    // passed along because the deletion releases it while it works.
    HB_CHECK(p->deleteProcess(ctx, l));
    return To("deleted", NewDeletedInitState());
  }
  Result<std::shared_ptr<Process>> Exec(const Context&, const std::string&, const ExecConfig&) override {
    return Fail(Refuse("cannot exec in a stopped state"));
  }
  Result<void> Kill(const Context& ctx, uint32_t sig, bool all) override { return p_->kill(ctx, sig, all); }
  Result<void> Pause(const Context&) override { return Fail(Refuse("cannot pause a stopped container")); }
  Result<void> Resume(const Context&) override { return Fail(Refuse("cannot resume a stopped container")); }
  // The exit was recorded on the way into this state, so a second report must not call setExited
  // again.
  void SetExited(int) override {}
  Result<void> Start(const Context&) override { return Fail(Refuse("cannot start a stopped process")); }
  Result<std::string> Status(const Context&) override { return std::string("stopped"); }
  Result<void> Update(const Context&, const std::string&) override {
    return Fail(Refuse("cannot update a stopped container"));
  }
};

class PausedState;

// Delete is refused while the init runs: the process must first reach stopped through SetExited.
class RunningState final : public StateBase {
 public:
  using StateBase::StateBase;
  const char* Name() const override { return "running"; }
  bool Allowed(std::string_view to) const override { return to == "paused" || to == "stopped"; }
  Result<void> Checkpoint(const Context& ctx, const CheckpointConfig& c) override { return p_->checkpoint(ctx, c); }
  Result<void> Delete(const Context&, std::unique_lock<std::mutex>&) override {
    return Fail(Refuse("cannot delete a running process"));
  }
  Result<std::shared_ptr<Process>> Exec(const Context& ctx, const std::string& path, const ExecConfig& c) override {
    return p_->exec(ctx, path, c);
  }
  Result<void> Kill(const Context& ctx, uint32_t sig, bool all) override { return p_->kill(ctx, sig, all); }
  // Defined after PausedState because it constructs one, while PausedState::Resume constructs a
  // RunningState and so needs this class complete.
  Result<void> Pause(const Context& ctx) override;
  Result<void> Resume(const Context&) override { return Fail(Refuse("cannot resume a running process")); }
  // Records the exit status before the state changes, as To destroys this object. The result of To
  // can be ignored because "stopped" is always among the allowed targets here.
  void SetExited(int status) override {
    p_->setExited(status);
    (void)To("stopped", std::make_unique<StoppedState>(p_));
  }
  Result<void> Start(const Context&) override { return Fail(Refuse("cannot start a running process")); }
  Result<std::string> Status(const Context&) override { return std::string("running"); }
  Result<void> Update(const Context& ctx, const std::string& r) override { return p_->update(ctx, r); }
};

// Runc has suspended the container. Exec is refused, while checkpoint, kill and update still reach
// the Init.
class PausedState final : public StateBase {
 public:
  using StateBase::StateBase;
  const char* Name() const override { return "paused"; }
  bool Allowed(std::string_view to) const override { return to == "running" || to == "stopped"; }
  Result<void> Checkpoint(const Context& ctx, const CheckpointConfig& c) override { return p_->checkpoint(ctx, c); }
  Result<void> Delete(const Context&, std::unique_lock<std::mutex>&) override {
    return Fail(Refuse("cannot delete a paused process"));
  }
  Result<std::shared_ptr<Process>> Exec(const Context&, const std::string&, const ExecConfig&) override {
    return Fail(Refuse("cannot exec in a paused state"));
  }
  Result<void> Kill(const Context& ctx, uint32_t sig, bool all) override { return p_->kill(ctx, sig, all); }
  Result<void> Pause(const Context&) override { return Fail(Refuse("cannot pause a paused container")); }
  // The state changes only after runc has resumed the container, so a failure leaves it paused and
  // the call can be repeated.
  Result<void> Resume(const Context& ctx) override {
    if (auto r = p_->runtime_->Resume(ctx, p_->id_); !r) {
      return Fail(p_->runtimeError(r.error(), "OCI runtime resume failed"));
    }
    return To("running", std::make_unique<RunningState>(p_));
  }
  void SetExited(int status) override {
    p_->setExited(status);
    // The container is resumed even though its init has exited. SetExited is given no context, so
    // a fresh one is used, and a failure is only logged: the move to stopped has to happen either
    // way.
    if (auto r = p_->runtime_->Resume(Context(), p_->id_); !r) {
      log::L().WithError(r.error()).Error("resuming exited container from paused state");
    }
    (void)To("stopped", std::make_unique<StoppedState>(p_));
  }
  Result<void> Start(const Context&) override { return Fail(Refuse("cannot start a paused process")); }
  Result<std::string> Status(const Context&) override { return std::string("paused"); }
  Result<void> Update(const Context& ctx, const std::string& r) override { return p_->update(ctx, r); }
};

Result<void> RunningState::Pause(const Context& ctx) {
  // Set for the duration of the runc call only, which marks the time between running and paused.
  p_->pausing_ = true;
  // Clears the flag on success and failure alike. It keeps its own copy of the Init pointer
  // because To has already destroyed this RunningState when the destructor runs, so reading p_
  // there would touch freed memory.
  struct Clear {
    Init* p;
    ~Clear() { p->pausing_ = false; }
  } clear{p_};
  if (auto r = p_->runtime_->Pause(ctx, p_->id_); !r) {
    return Fail(p_->runtimeError(r.error(), "OCI runtime pause failed"));
  }
  return To("paused", std::make_unique<PausedState>(p_));
}

// The container exists but its init has not been started. Exec, kill and update are already
// possible, while pause, resume and checkpoint are refused.
class CreatedState final : public StateBase {
 public:
  using StateBase::StateBase;
  const char* Name() const override { return "created"; }
  bool Allowed(std::string_view to) const override {
    return to == "deleted" || to == "running" || to == "stopped";
  }
  Result<void> Checkpoint(const Context&, const CheckpointConfig&) override {
    return Fail(Refuse("cannot checkpoint a task in created state"));
  }
  // A container that was never started can be deleted directly, without passing through stopped.
  Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) override {
    Init* p = p_;
    HB_CHECK(p->deleteProcess(ctx, l));
    return To("deleted", NewDeletedInitState());
  }
  Result<std::shared_ptr<Process>> Exec(const Context& ctx, const std::string& path, const ExecConfig& c) override {
    return p_->exec(ctx, path, c);
  }
  Result<void> Kill(const Context& ctx, uint32_t sig, bool all) override { return p_->kill(ctx, sig, all); }
  Result<void> Pause(const Context&) override { return Fail(Refuse("cannot pause task in created state")); }
  Result<void> Resume(const Context&) override { return Fail(Refuse("cannot resume task in created state")); }
  // Covers an init that dies before Start: it goes to stopped without ever having been running.
  void SetExited(int status) override {
    p_->setExited(status);
    (void)To("stopped", std::make_unique<StoppedState>(p_));
  }
  Result<void> Start(const Context& ctx) override {
    // On failure the method returns here and the state stays created, so Delete remains possible.
    HB_CHECK(p_->start(ctx));
    return To("running", std::make_unique<RunningState>(p_));
  }
  Result<std::string> Status(const Context&) override { return std::string("created"); }
  Result<void> Update(const Context& ctx, const std::string& r) override { return p_->update(ctx, r); }
};

// Stands in for CreatedState when the container comes from a checkpoint. It reports the same name
// and status, but Start restores the saved image instead of starting a new init, and Exec is
// refused until then.
class CreatedCheckpointState final : public StateBase {
 public:
  CreatedCheckpointState(Init* p, runcdriver::RestoreOpts opts) : StateBase(p), opts_(std::move(opts)) {}
  const char* Name() const override { return "created"; }
  bool Allowed(std::string_view to) const override {
    return to == "deleted" || to == "running" || to == "stopped";
  }
  Result<void> Checkpoint(const Context&, const CheckpointConfig&) override {
    return Fail(Refuse("cannot checkpoint a task in created state"));
  }
  Result<void> Delete(const Context& ctx, std::unique_lock<std::mutex>& l) override {
    Init* p = p_;
    HB_CHECK(p->deleteProcess(ctx, l));
    return To("deleted", NewDeletedInitState());
  }
  Result<std::shared_ptr<Process>> Exec(const Context&, const std::string&, const ExecConfig&) override {
    return Fail(Refuse("cannot exec in a created state"));
  }
  Result<void> Kill(const Context& ctx, uint32_t sig, bool all) override { return p_->kill(ctx, sig, all); }
  Result<void> Pause(const Context&) override { return Fail(Refuse("cannot pause task in created state")); }
  Result<void> Resume(const Context&) override { return Fail(Refuse("cannot resume task in created state")); }
  void SetExited(int status) override {
    p_->setExited(status);
    (void)To("stopped", std::make_unique<StoppedState>(p_));
  }
  Result<void> Start(const Context& ctx) override {
    // The options are a member of this state, so they have to be used before To, which destroys
    // them together with it.
    HB_CHECK(p_->restore(ctx, opts_));
    return To("running", std::make_unique<RunningState>(p_));
  }
  Result<std::string> Status(const Context&) override { return std::string("created"); }
  Result<void> Update(const Context& ctx, const std::string& r) override { return p_->update(ctx, r); }

 private:
  runcdriver::RestoreOpts opts_;
};

std::unique_ptr<InitState> NewCreatedState(Init* p) { return std::make_unique<CreatedState>(p); }
std::unique_ptr<InitState> NewCreatedCheckpointState(Init* p, runcdriver::RestoreOpts opts) {
  return std::make_unique<CreatedCheckpointState>(p, std::move(opts));
}
// Needs no Init, because the deleted state neither calls back into one nor moves on to another
// state.
std::unique_ptr<InitState> NewDeletedInitState() { return std::make_unique<DeletedState>(); }

}  // namespace hullbay::runcshim::process
