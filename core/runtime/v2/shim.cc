/*
 * Turns task and exec calls into requests of the shim task API, and takes a shim's connection and
 * bundle down in a fixed order. Handles fill in the shim's ID, send through the client picked for
 * the connection's version, and convert failures to the daemon's error kinds. They keep no results
 * themselves: the init's pid and the delete exit live in the shared Shim record, where later
 * handles find them. A task's removal runs from the shim's own delete, through recording the exit,
 * to shutdown, then closes the connection and deletes the bundle, while the work directory is
 * removed on the shared pool.
 */
#include "core/runtime/v2/shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/types/timestamp.h"
#include "core/mount/mount.h"
#include "core/runtime/v2/admission.h"
#include "core/mount/mount_proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/errors.h"
#include "log/log.h"
#include "pkg/archive/apply.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/identifiers/identifiers.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/pool.h"
#include "pkg/timeout/timeout.h"

namespace hullbay::runtime::v2 {
namespace {

namespace t3 = hullbay::task::v3;
using faultset::Wrap;

// Asked of the client's error as it came, before Native converts it. ToState, ShimTask::Shutdown
// and ShimTask::Delete each treat a closed connection differently from other failures.
bool IsClosed(const Error& e) { return faultset::Is(e, ferrow::ErrClosed()); }

Error Native(const Error& e) { return errgrpc::ToNative(e); }

// Takes a plain int, so the caller casts the generated enum. Numbers outside 1 to 5, such as 0,
// become kUnknown and not an error; 4 gives kPaused.
Status MapStatus(int s) {
  switch (s) {
    case 1: return Status::kCreated;
    case 2: return Status::kRunning;
    case 3: return Status::kStopped;
    case 4: return Status::kPaused;
    case 5: return Status::kPausing;
    default: return Status::kUnknown;
  }
}

Result<runtime::State> ToState(TaskServiceClient& c, const Context& ctx, const std::string& id,
                               const std::string& exec_id) {
  t3::StateRequest req;
  req.set_id(id);
  req.set_exec_id(exec_id);
  auto r = c.State(ctx, req);
  if (!r) {
    // Decided before Native, so that a process whose shim is gone is reported with ErrNotFound
    // itself, like one the shim does not know.
    if (IsClosed(r.error())) return Fail(faultset::ErrNotFound());
    return Fail(Native(r.error()));
  }
  runtime::State s;
  s.status = MapStatus(static_cast<int>(r->status()));
  s.pid = r->pid();
  s.exit_status = r->exit_status();
  s.exited_at = types::FromProto(r->exited_at());
  s.stdin_path = r->stdin();
  s.stdout_path = r->stdout();
  s.stderr_path = r->stderr();
  s.terminal = r->terminal();
  return s;
}

// Copies the type URL and the encoded value without decoding them. The result is always set, so
// the caller checks for presence first, as Pids does with has_info.
std::optional<anykind::Any> FromProtoAny(const google::protobuf::Any& a) {
  return anykind::Any{a.type_url(), a.value()};
}

// Touches the request's field only when there is a value: asking for the
// mutable field would send an empty Any, which the shim reads as present.
template <class Field>
void ToProtoAny(const std::optional<anykind::Any>& a, Field field) {
  // The field comes as a callable because an argument such as req.mutable_spec() would be
  // evaluated before the call, and so would create the field even when there is no value.
  if (a) anykind::MarshalProto(*a, field());
}

// One exec process of a task.
class ShimProcess final : public ExecProcess {
 public:
  // Sharing ownership of the task keeps its client usable for as long as the exec handle lives,
  // even after the caller has let the task handle go.
  ShimProcess(std::string id, std::shared_ptr<ShimTask> task) : id_(std::move(id)), task_(std::move(task)) {}

  std::string ID() const override { return id_; }
  Result<void> Start(const Context& ctx) override {
    t3::StartRequest req;
    Fill(req);
    if (auto r = task_->Client().Start(ctx, req); !r) return Fail(Native(r.error()));
    return Ok();
  }
  // The flag for signalling all processes is dropped: the request's field stays at its default of
  // false, and the exec id names the one process meant.
  Result<void> Kill(const Context& ctx, uint32_t signal, bool) override {
    t3::KillRequest req;
    Fill(req);
    req.set_signal(signal);
    if (auto r = task_->Client().Kill(ctx, req); !r) return Fail(Native(r.error()));
    return Ok();
  }
  Result<void> ResizePty(const Context& ctx, ConsoleSize size) override {
    t3::ResizePtyRequest req;
    Fill(req);
    req.set_width(size.width);
    req.set_height(size.height);
    if (auto r = task_->Client().ResizePty(ctx, req); !r) return Fail(Native(r.error()));
    return Ok();
  }
  Result<void> CloseIO(const Context& ctx) override {
    t3::CloseIORequest req;
    Fill(req);
    req.set_stdin(true);
    if (auto r = task_->Client().CloseIO(ctx, req); !r) return Fail(Native(r.error()));
    return Ok();
  }
  Result<Exit> Wait(const Context& ctx) override {
    t3::WaitRequest req;
    Fill(req);
    auto r = task_->Client().Wait(ctx, req);
    if (!r) return Fail(Native(r.error()));
    // The pid is left at 0 because only the status and the time are taken from a wait response;
    // Delete below does fill it in.
    return Exit{0, r->exit_status(), types::FromProto(r->exited_at())};
  }
  Result<Exit> Delete(const Context& ctx) override {
    t3::DeleteRequest req;
    Fill(req);
    auto r = task_->Client().Delete(ctx, req);
    if (!r) return Fail(Native(r.error()));
    return Exit{r->pid(), r->exit_status(), types::FromProto(r->exited_at())};
  }
  Result<runtime::State> State(const Context& ctx) override {
    return ToState(task_->Client(), ctx, task_->ID(), id_);
  }

 private:
  // A template because the generated request types have no common base with these setters. Both
  // ids matter: a request without an exec id is what ShimTask sends for the task itself.
  template <typename Req>
  void Fill(Req& req) const {
    req.set_id(task_->ID());
    req.set_exec_id(id_);
  }
  std::string id_;
  std::shared_ptr<ShimTask> task_;
};

}  // namespace

// A shim built with the address sanitizer starts, answers and runs its
// delete action several times slower: its default bounds grow with it
// (configured values still win).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 6;
#else
constexpr int kSlowdown = 1;
#endif

void RegisterShimTimeouts() {
  // Later calls return without looking at the table again, and a thread that arrives during the
  // first call waits until the defaults are in place.
  static std::once_flag once;
  std::call_once(once, [] {
    // Defaults only: the daemon sets the configured time-outs before the
    // plug-ins that register these start, and those must stay.
    const auto set = timeout::All();
    auto fallback = [&](std::string_view key, std::chrono::nanoseconds d) {
      if (!set.contains(std::string(key))) timeout::Set(key, d);
    };
    // With a slowdown of 6 the load and cleanup bounds become 30 s and the shutdown bound 18 s;
    // otherwise they are 5 s, 5 s and 3 s.
    fallback(kShimLoadTimeout, std::chrono::seconds(5) * kSlowdown);
    fallback(kShimCleanupTimeout, std::chrono::seconds(5) * kSlowdown);
    fallback(kShimShutdownTimeout, std::chrono::seconds(3) * kSlowdown);
  });
}

// ---- Shim ------------------------------------------------------------------

Shim::Shim(v2::Bundle bundle, ShimConn client, std::string address, int version,
           bootstrap::v1::BootstrapResult bootstrap)
    : bundle_(std::move(bundle)), client_(std::move(client)), address_(std::move(address)), version_(version),
      bootstrap_(std::move(bootstrap)) {}

// Touches only the connection: the bundle stays, and the close action is not waited for here,
// which Delete does. With neither client set there is nothing to close and the call succeeds.
Result<void> Shim::Close() {
  if (client_.ferrow) client_.ferrow->Close();
  if (client_.grpc) return client_.grpc->Close();
  return Ok();
}

Result<void> Shim::Delete(const Context& ctx) {
  {
    // The flag has to be raised before the connection is closed below, since the close action
    // consults it. Without a recorded delete result it stays as it is, and cleaning up remains the
    // close action's job.
    std::lock_guard l(exit_mu_);
    if (task_delete_exit_ && deleted_) deleted_->store(true);
  }
  // Errors are collected and not returned at once, so the bundle is still deleted after a failed
  // close or a close wait that ran out of time.
  std::vector<Error> errs;
  if (client_.ferrow) {
    client_.ferrow->Close();
    if (auto r = client_.ferrow->UserOnCloseWait(ctx); !r) errs.push_back(Wrap(r.error(), "close wait error"));
  } else if (client_.grpc) {
    if (auto r = client_.grpc->Close(); !r) errs.push_back(Wrap(r.error(), "failed to close grpc client"));
    if (auto r = client_.grpc->UserOnCloseWait(ctx); !r) errs.push_back(Wrap(r.error(), "close wait error"));
  }
  std::shared_ptr<sync::OneShot<bool>> work_deleted;
  {
    // The pointer is copied under the lock and waited on without it; holding exit_mu_ during a
    // slow disk removal would block every other user of the guarded fields.
    std::lock_guard l(exit_mu_);
    work_deleted = work_deleted_;
  }
  // Keeps the early removal and the bundle's own from working on the same directory at once. The
  // pointer is null when StartWorkDelete was not called or found no link to follow.
  if (work_deleted) work_deleted->Wait();
  if (auto r = bundle_.Delete(); !r) {
    log::G(ctx).WithField("id", bundle_.id).WithError(r.error()).Error("failed to delete bundle");
    errs.push_back(Wrap(r.error(), "failed to delete bundle"));
  }
  if (errs.empty()) return Ok();
  return Fail(faultset::Join(std::move(errs)));
}

Result<void> Shim::Downgrade() {
  int v = version_.load();
  while (v >= kCurrentShimVersion) {
    // A failed exchange reloads v, so the loop tests the floor against the current version. Of two
    // threads downgrading from 3, one makes it 2 and the other fails, naming 2 in its message.
    if (version_.compare_exchange_weak(v, v - 1)) return Ok();
  }
  return Fail(Error::New(fmt::format("unable to downgrade because shim version ({}) is lower than CurrentShimVersion ({})",
                                     v, kCurrentShimVersion)));
}

// The recorded exit has two uses: it lets Shim::Delete raise the watched flag, and it answers a
// later ShimTask::Delete whose shim no longer has the task.
void Shim::RecordTaskDeleteResult(const Exit& exit) {
  std::lock_guard l(exit_mu_);
  task_delete_exit_ = exit;
}

void Shim::WatchDelete(std::shared_ptr<std::atomic<bool>> deleted) {
  std::lock_guard l(exit_mu_);
  deleted_ = std::move(deleted);
}

bool Shim::Watches(const std::atomic<bool>* deleted) const {
  std::lock_guard l(exit_mu_);
  // Compares addresses and not the flags' values. A null argument does not match either, because a
  // flag must have been set first.
  return deleted_ && deleted_.get() == deleted;
}

void Shim::StartWorkDelete() {
  std::string link = pathutil::Join({bundle_.path, "work"});
  char buf[4096];
  // readlink returns a length and writes no terminating NUL, hence the string built from n below.
  // A missing link gives -1 and leaves work_deleted_ unset, so Delete waits for nothing. The link
  // itself stays until the bundle is deleted.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return;  // the bundle's delete meets it
  auto done = std::make_shared<sync::OneShot<bool>>();
  {
    // The signal is published before the job is submitted, so a Delete that follows cannot miss
    // it. A second call finds it set and starts no second removal.
    std::lock_guard l(exit_mu_);
    if (work_deleted_) return;
    work_deleted_ = done;
  }
  // Captures the signal and a copy of the path but not the Shim, so the job stays valid even if
  // the record is destroyed before the pool runs it.
  auto remove = [done, work = std::string(buf, static_cast<size_t>(n))] {
    (void)AtomicDelete(work);  // its failure comes again, reported, from the bundle's delete
    // Set whether or not the removal succeeded; otherwise a failure would leave Delete waiting for
    // good.
    done->Set(true);
  };
  sync::Pool::Shared().SubmitOrRun(std::move(remove));
}

std::optional<Exit> Shim::TaskDeleteResult() const {
  std::lock_guard l(exit_mu_);
  return task_delete_exit_;
}

// ---- ShimTask --------------------------------------------------------------

Result<std::shared_ptr<ShimTask>> ShimTask::New(std::shared_ptr<ShimInstance> shim) {
  // The version is read once, when the handle is made. A handle from before a Downgrade keeps the
  // client it has, so a new one is needed to speak the lower version.
  auto [addr, version] = shim->Endpoint();
  auto client = HB_TRY(NewTaskClient(shim->Client(), version));
  return std::shared_ptr<ShimTask>(new ShimTask(std::move(shim), std::move(client)));
}

// For requests whose response holds nothing the caller needs. It uses the names ctx and task_ from
// the place it is used and returns from the enclosing method on failure, so code after it runs
// only on success.
#define HB_SEND(Method, req)                                            \
  do {                                                                  \
    if (auto r_ = task_->Method(ctx, req); !r_) return Fail(Native(r_.error())); \
  } while (0)

Result<void> ShimTask::Start(const Context& ctx) {
  // The turn is held by name until the request has returned; a temporary would give it up before
  // the start was sent.
  auto turn = HB_TRY(Admission::Tasks().Enter(ctx));
  return StartAdmitted(ctx);
}

Result<void> ShimTask::StartAdmitted(const Context& ctx) {
  t3::StartRequest req;
  req.set_id(ID());
  HB_SEND(Start, req);
  return Ok();
}

Result<void> ShimTask::Pause(const Context& ctx) {
  t3::PauseRequest req;
  req.set_id(ID());
  HB_SEND(Pause, req);
  return Ok();
}

Result<void> ShimTask::Resume(const Context& ctx) {
  t3::ResumeRequest req;
  req.set_id(ID());
  HB_SEND(Resume, req);
  return Ok();
}

Result<void> ShimTask::Kill(const Context& ctx, uint32_t signal, bool all) {
  t3::KillRequest req;
  req.set_id(ID());
  req.set_signal(signal);
  req.set_all(all);
  HB_SEND(Kill, req);
  return Ok();
}

Result<void> ShimTask::ResizePty(const Context& ctx, ConsoleSize size) {
  t3::ResizePtyRequest req;
  req.set_id(ID());
  req.set_width(size.width);
  req.set_height(size.height);
  HB_SEND(ResizePty, req);
  return Ok();
}

Result<void> ShimTask::CloseIO(const Context& ctx) {
  t3::CloseIORequest req;
  req.set_id(ID());
  req.set_stdin(true);
  HB_SEND(CloseIO, req);
  return Ok();
}

Result<void> ShimTask::Checkpoint(const Context& ctx, const std::string& path,
                                  const std::optional<anykind::Any>& options) {
  t3::CheckpointTaskRequest req;
  req.set_id(ID());
  req.set_path(path);
  ToProtoAny(options, [&] { return req.mutable_options(); });
  HB_SEND(Checkpoint, req);
  return Ok();
}

Result<void> ShimTask::Update(const Context& ctx, const std::optional<anykind::Any>& resources,
                              const std::map<std::string, std::string>& annotations) {
  t3::UpdateTaskRequest req;
  req.set_id(ID());
  ToProtoAny(resources, [&] { return req.mutable_resources(); });
  for (const auto& [k, v] : annotations) (*req.mutable_annotations())[k] = v;
  HB_SEND(Update, req);
  return Ok();
}

Result<anykind::Any> ShimTask::Stats(const Context& ctx) {
  t3::StatsRequest req;
  req.set_id(ID());
  auto r = task_->Stats(ctx, req);
  if (!r) return Fail(Native(r.error()));
  // The metrics are passed on still encoded, with the type URL that tells the caller how to decode
  // them.
  return anykind::Any{r->stats().type_url(), r->stats().value()};
}

Result<std::vector<ProcessInfo>> ShimTask::Pids(const Context& ctx) {
  t3::PidsRequest req;
  req.set_id(ID());
  auto r = task_->Pids(ctx, req);
  if (!r) return Fail(Native(r.error()));
  std::vector<ProcessInfo> out;
  for (const auto& p : r->processes()) {
    ProcessInfo info{p.pid(), std::nullopt};
    // A process without info keeps nullopt, which a caller can tell apart from info that is
    // present but empty.
    if (p.has_info()) info.info = FromProtoAny(p.info());
    out.push_back(std::move(info));
  }
  return out;
}

// Prefers the pid that Create left in the shared record, which spares a request. A recorded 0, or
// an instance that is not a Shim, leads to Connect. Its answer is not stored, so the next call
// asks again.
Result<uint32_t> ShimTask::PID(const Context& ctx) {
  if (auto* rec = dynamic_cast<Shim*>(shim_.get())) {
    if (uint32_t pid = rec->TaskPid(); pid != 0) return pid;
  }
  t3::ConnectRequest req;
  req.set_id(ID());
  auto r = task_->Connect(ctx, req);
  if (!r) return Fail(Native(r.error()));
  return r->task_pid();
}

Result<void> ShimTask::Shutdown(const Context& ctx) {
  t3::ShutdownRequest req;
  req.set_id(ID());
  req.set_now(false);
  auto r = task_->Shutdown(ctx, req);
  // A connection that is already closed leaves nothing to shut down, so only other failures count.
  if (!r && !IsClosed(r.error())) return Fail(Native(r.error()));
  return Ok();
}

Result<std::shared_ptr<ExecProcess>> ShimTask::Exec(const Context& ctx, const std::string& id, const ExecOpts& opts) {
  // Checked before the request is built, so an invalid id never reaches the shim.
  if (auto v = identifiers::Validate(id); !v) return Fail(Wrap(v.error(), fmt::format("invalid exec id {}", id)));
  t3::ExecProcessRequest req;
  req.set_id(ID());
  req.set_exec_id(id);
  req.set_terminal(opts.io.terminal);
  req.set_stdin(opts.io.stdin_path);
  req.set_stdout(opts.io.stdout_path);
  req.set_stderr(opts.io.stderr_path);
  ToProtoAny(opts.spec, [&] { return req.mutable_spec(); });
  HB_SEND(Exec, req);
  // The handle is made only once the shim has accepted the exec. Running it is a separate request,
  // ShimProcess::Start.
  return std::shared_ptr<ExecProcess>(new ShimProcess(id, shared_from_this()));
}

Result<std::shared_ptr<ExecProcess>> ShimTask::Process(const Context& ctx, const std::string& id) {
  auto p = std::make_shared<ShimProcess>(id, shared_from_this());
  // The state itself is dropped: the request only tests that the process exists, and its failure
  // is returned in place of a handle.
  HB_TRY(p->State(ctx));
  return std::shared_ptr<ExecProcess>(p);
}

Result<Exit> ShimTask::Wait(const Context& ctx) {
  // Fetched before the wait, because the wait response supplies only the status and time, and the
  // shim may not answer any more once the task has ended.
  uint32_t pid = HB_TRY(PID(ctx));
  t3::WaitRequest req;
  req.set_id(ID());
  auto r = task_->Wait(ctx, req);
  if (!r) return Fail(Native(r.error()));
  return Exit{pid, r->exit_status(), types::FromProto(r->exited_at())};
}

Result<runtime::State> ShimTask::State(const Context& ctx) { return ToState(*task_, ctx, ID(), ""); }

#undef HB_SEND

Result<std::shared_ptr<Task>> ShimTask::Create(const Context& ctx, const CreateOpts& opts) {
  std::optional<anykind::Any> topts = opts.task_options;
  // Task options that are present but hold no value count as unset and give way to the runtime
  // options. If those are absent too, the request's field stays untouched.
  if (!topts || topts->value.empty()) topts = opts.runtime_options;
  t3::CreateTaskRequest req;
  req.set_id(ID());
  req.set_bundle(shim_->Bundle());
  for (auto& m : mount::ToProto(opts.rootfs)) *req.add_rootfs() = std::move(m);
  req.set_terminal(opts.io.terminal);
  req.set_stdin(opts.io.stdin_path);
  req.set_stdout(opts.io.stdout_path);
  req.set_stderr(opts.io.stderr_path);
  req.set_checkpoint(opts.checkpoint);
  ToProtoAny(topts, [&] { return req.mutable_options(); });
  auto created = task_->Create(ctx, req);
  if (!created) return Fail(Native(created.error()));
  // A restore's init is made by its start: its pid is asked for when needed.
  if (opts.checkpoint.empty() && !opts.restore_from_path && created->pid() != 0) {
    if (auto* rec = dynamic_cast<Shim*>(shim_.get())) rec->RecordTaskPid(created->pid());
  }
  if (!opts.restore_from_path) return std::shared_ptr<Task>(shared_from_this());

  // The archive lies beside the checkpoint: for /c/image the path names /c/rootfs-diff.tar. When
  // stat fails the unpacking is skipped and the task is started as it is.
  std::string diff = pathutil::Join({opts.checkpoint, "..", "rootfs-diff.tar"});
  struct stat st {};
  if (::stat(diff.c_str(), &st) == 0) {
    int fd = ::open(diff.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(Wrap(Error::PathError("open", diff, errno), fmt::format("failed to open rootfs-diff archive {} for import", diff)));
    }
    // Closes the descriptor on each return below, the failing ones included. A destructor has no
    // result to give, so a failed close is only logged.
    struct Closer {
      int fd;
      std::string path;
      const Context& ctx;
      ~Closer() {
        if (::close(fd) != 0) {
          log::G(ctx).Errorf("Unable to close file {}: {}", path, gofmt::Quote(Error::Errno(errno).Text()));
        }
      }
    } closer{fd, diff, ctx};
    std::string target = pathutil::Join({shim_->Bundle(), "rootfs"});
    // The file gets a duplicate of its own, so that it and the closer above do not both close the
    // same descriptor.
    ioutil::File file(sys::UniqueFd(::dup(fd)), diff);
    auto dec = compression::DecompressStream(file);
    if (!dec) {
      return Fail(Wrap(dec.error(), fmt::format("failed to decompress archive {} for import", diff)));
    }
    // The changes must be in the root file system before the start below, or the restored
    // processes would run without the files they had changed.
    if (auto r = archive::Apply(ctx, target, **dec); !r) {
      return Fail(Wrap(r.error(), fmt::format("unpacking of rootfs-diff archive {} into {} failed", diff, target)));
    }
    log::G(ctx).Debugf("Unpacked checkpoint in {}", target);
  }
  log::G(ctx).Infof("About to start with opts.Checkpoint {}", opts.checkpoint);
  HB_CHECK(StartAdmitted(ctx));
  return std::shared_ptr<Task>(shared_from_this());
}

Result<Exit> ShimTask::Delete(const Context& ctx,
                              const std::function<void(const Context&, const std::string&)>& remove) {
  // Null for another kind of ShimInstance. The sequence then records no exit, starts no early
  // removal and has no earlier exit to fall back on.
  auto* rec = dynamic_cast<Shim*>(shim_.get());
  t3::DeleteRequest req;
  req.set_id(ID());
  auto r = task_->Delete(ctx, req);
  Error shim_err;
  std::optional<Exit> exit;
  if (!r) {
    log::G(ctx).WithField("id", ID()).WithError(r.error()).Error("failed to delete task");
    shim_err = r.error();
    // Two failures let the sequence go on, a closed connection and not found, since the shim and
    // its bundle still have to go. Any other one returns here and leaves both in place.
    if (!IsClosed(r.error())) {
      shim_err = Native(r.error());
      if (!faultset::IsNotFound(shim_err)) return Fail(shim_err);
    }
  } else {
    exit = Exit{r->pid(), r->exit_status(), types::FromProto(r->exited_at())};
    if (rec) {
      // Recorded before the shutdown, because the shim may go away as soon as it is asked, and
      // Shim::Delete needs the result to raise its flag.
      rec->RecordTaskDeleteResult(*exit);
      rec->StartWorkDelete();
    }
  }
  {
    // The shutdown has its own bound, so a silent shim cannot use up the caller's whole time. If
    // it fails, the bundle stays and remove is not called.
    auto [sctx, cancel] = timeout::WithContext(ctx, kShimShutdownTimeout);
    auto s = Shutdown(sctx);
    cancel();
    if (!s) return Fail(Wrap(s.error(), "failed to invoke shutdown"));
  }
  // Only logged: the exit is still returned and remove still runs, so a leftover bundle does not
  // hide how the task ended.
  if (auto d = shim_->Delete(ctx); !d) {
    log::G(ctx).WithField("id", ID()).WithError(d.error()).Error("failed to delete shim");
  }
  if (remove) remove(ctx, ID());
  // An exit from an earlier attempt counts too. If the first call records status 3 and then fails
  // at the shutdown, a second one that gets not found still returns 3.
  if (!exit && rec) exit = rec->TaskDeleteResult();
  if (exit) return *exit;
  return Fail(shim_err);
}

Result<void> CleanupShimTask(const Context& ctx, const std::shared_ptr<ShimTask>& task) {
  // Each call starts the full cleanup time-out again, on a context freed from the caller's
  // cancellation.
  auto fresh = [&] { return timeout::WithContext(ctx.WithoutCancel(), kShimCleanupTimeout); };
  auto [dctx, cancel] = fresh();
  auto r = task->Delete(dctx, nullptr);
  if (r) {
    cancel();
    return Ok();
  }
  Context use = dctx;
  context::CancelFunc cancel2 = cancel;
  // When the delete has used up its time, requests on the same context would fail at once, so a
  // second bound is taken. Otherwise the shutdown runs in what is left of the first.
  if (dctx.Err()) {
    cancel();
    std::tie(use, cancel2) = fresh();
  }
  (void)task->Shutdown(use);
  (void)task->Instance()->Close();
  cancel2();
  // The delete's error is returned even if the shutdown and close that followed went well, because
  // the bundle may still be there.
  return Fail(r.error());
}

}  // namespace hullbay::runtime::v2
