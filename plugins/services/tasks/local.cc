/*
 * Answers the daemon's task calls by joining container records, the content store and the runtime
 * that holds the live tasks. A call on one task usually reads the container record first, then
 * asks the runtime for the task and, when an exec ID is given, that task for its process. Create
 * and WithoutTask take the same per-container lock, so a record cannot be removed while a task is
 * being made from it. A restore from a stored checkpoint also uses a directory under the state
 * directory, which Create fills, Delete removes and MonitorExisting sweeps.
 */
#include "plugins/services/tasks/local.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "anykind/anykind.h"
#include "api/types/descriptor.h"
#include "api/types/timestamp.h"
#include "core/mount/mount.h"
#include "core/mount/mount_proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "internal/cleanup/cleanup.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "pkg/archive/apply.h"
#include "pkg/archive/diff.h"
#include "pkg/filters/filters.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "pkg/timeout/timeout.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::tasksservice {
namespace {

using faultset::Wrap;
namespace runcopts = hullbay::runc::v1;

// The comma expression runs timeout::Set during static initialisation; the bool only gives that
// call a place to happen. ProcessState later bounds its queries with the same key.
const bool kTimeoutSet = (timeout::Set(kStateTimeout, std::chrono::seconds(2)), true);

// Gives an error its gRPC status form. TaskNotFound and CheckNoNUL build such a status themselves,
// so their results are returned without passing through here.
Error Convert(const Error& e) { return errgrpc::ToGRPC(e); }

// The stdio URIs, the runtime path and the task API address name files,
// programs and sockets that the daemon or the shim opens or runs: cut at a
// NUL by the system call, each would name another one than asked for.
Result<void> CheckNoNUL(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // Stops at the first bad field and names it. A stdin of "/run/a", a NUL and "b" would reach
  // open(2) as "/run/a"; the search sees the whole string because it goes by length, not by
  // terminator.
  for (const auto& [field, v] : fields) {
    if (v.find('\0') == std::string_view::npos) continue;
    return Fail(errgrpc::StatusError(errgrpc::kInvalidArgument,
                                     fmt::format("{} {} carries a NUL byte", field, gofmt::QuoteCut(v))));
  }
  return Ok();
}

Error TaskNotFound(const std::string& id) {
  return errgrpc::StatusError(errgrpc::kNotFound, fmt::format("task {} not found", id));
}

// Translates by name, not by number, so the runtime's enum and the API's may be numbered
// differently. A value outside the five cases is logged and reported as UNKNOWN instead of failing
// the query.
hullbay::v1::types::Status MapStatus(runtime::Status s) {
  switch (s) {
    case runtime::Status::kCreated: return hullbay::v1::types::CREATED;
    case runtime::Status::kRunning: return hullbay::v1::types::RUNNING;
    case runtime::Status::kStopped: return hullbay::v1::types::STOPPED;
    case runtime::Status::kPaused: return hullbay::v1::types::PAUSED;
    case runtime::Status::kPausing: return hullbay::v1::types::PAUSING;
    default:
      log::L().WithField("status", std::to_string(static_cast<uint32_t>(s))).Warn("unknown status");
      return hullbay::v1::types::UNKNOWN;
  }
}

// A new directory "hbay-checkpoint*" under $XDG_RUNTIME_DIR (or the temporary
// directory), for a checkpoint that is stored as blobs and removed at once.
Result<std::string> CheckpointDir() {
  // An empty variable counts as unset, so the order is XDG_RUNTIME_DIR, TMPDIR, then /tmp. With
  // XDG_RUNTIME_DIR=/run/user/1000 the result looks like /run/user/1000/hbay-checkpointa1B2c3.
  const char* base = ::getenv("XDG_RUNTIME_DIR");
  std::string dir = base && *base ? base : (::getenv("TMPDIR") && *::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp");
  std::string tmpl = pathutil::Join({dir, "hbay-checkpointXXXXXX"});
  // mkdtemp writes the chosen name over the six X characters in place, so after success tmpl holds
  // the real path. The directory gets mode 0700, and the caller must remove it.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::PathError("mkdtemp", tmpl, errno));
  return tmpl;
}

// The process record of the API from a state query bounded by the state
// time-out; not found and unavailable are returned, other failures logged.
Result<hullbay::v1::types::Process> ProcessState(const Context& ctx, runtime::Process& p) {
  // The derived context limits only this one query. It is cancelled as soon as State returns,
  // before the result is looked at, so the success and failure paths both release it.
  auto [sctx, cancel] = timeout::WithContext(ctx, kStateTimeout);
  auto st = p.State(sctx);
  cancel();
  // A shim that fails to answer is an error, never a zero state that would
  // read as a task with status UNKNOWN and pid 0.
  if (!st) {
    // Not found and unavailable are ordinary when a task ends while it is being queried, so they
    // reach the caller without a log entry here.
    if (!faultset::IsNotFound(st.error()) && !faultset::IsUnavailable(st.error())) {
      log::G(ctx).WithError(st.error()).Errorf("get state for {}", p.ID());
    }
    return Fail(st.error());
  }
  runtime::State s = *st;
  hullbay::v1::types::Process out;
  out.set_id(p.ID());
  out.set_pid(s.pid);
  out.set_status(MapStatus(s.status));
  out.set_stdin(s.stdin_path);
  out.set_stdout(s.stdout_path);
  out.set_stderr(s.stderr_path);
  out.set_terminal(s.terminal);
  out.set_exit_status(s.exit_status);
  types::ToProto(s.exited_at, out.mutable_exited_at());
  return out;
}

// Keeps an absent field apart from one that is present but empty: the first gives nullopt, the
// second an Any with empty parts. Callers pass the message's has_ result as the flag.
std::optional<anykind::Any> OptAny(bool has, const google::protobuf::Any& a) {
  if (!has) return std::nullopt;
  return anykind::Any{a.type_url(), a.value()};
}

// Stores a stream as one blob; a blob that is there already counts.
Result<oci::Descriptor> WriteContent(const Context& ctx, content::Store& store, const std::string& media_type,
                                     const std::string& ref, ioutil::Reader& r) {
  // Only the media type is known at this point. Digest and size are learnt while the stream is
  // written and are filled into a second descriptor at the end.
  oci::Descriptor want;
  want.MediaType = media_type;
  auto w = HB_TRY(store.Writer(ctx, {content::WithRef(ref), content::WithDescriptor(want)}));
  // Declared after the writer, so it closes it before the writer itself is destroyed, on the early
  // returns as well as on success.
  struct Closer {
    content::Writer& w;
    ~Closer() { (void)w.Close(); }
  } closer{*w};
  int64_t n = HB_TRY(archive::CopyBuffered(ctx, *w, r));
  // On already exists the code goes on, and the digest is still read from this writer, so the
  // caller gets a descriptor whether or not the blob was new.
  if (auto c = w->Commit(ctx, 0, digest::Digest(), {}); !c && !faultset::IsAlreadyExists(c.error())) {
    return Fail(c.error());
  }
  oci::Descriptor d;
  d.MediaType = media_type;
  // The digest is the writer's own and the size is the byte count of the copy, so both describe
  // what was really streamed.
  d.Digest = w->Digest();
  d.Size = n;
  return d;
}

// A task's state queried as that of a process (its init process).
class TaskAsProcess final : public runtime::Process {
 public:
  // Keeps a plain reference and owns nothing: the task must outlive the adapter. Get and List
  // build it on the stack while a shared pointer to the task is still held.
  explicit TaskAsProcess(runtime::Task& task) : t_(task) {}
  Result<void> CloseIO(const Context& ctx) override { return t_.CloseIO(ctx); }
  std::string ID() const override { return t_.ID(); }
  Result<void> Kill(const Context& ctx, uint32_t sig, bool all) override { return t_.Kill(ctx, sig, all); }
  Result<void> ResizePty(const Context& ctx, runtime::ConsoleSize s) override { return t_.ResizePty(ctx, s); }
  Result<void> Start(const Context& ctx) override { return t_.Start(ctx); }
  Result<runtime::State> State(const Context& ctx) override { return t_.State(ctx); }
  Result<runtime::Exit> Wait(const Context& ctx) override { return t_.Wait(ctx); }

 private:
  runtime::Task& t_;
};

}  // namespace

// A null monitor is replaced by one that does nothing, so monitor_ can be called without a check.
// The content store and the warning emitter may be null and are tested before use; containers_ and
// runtime_ are used untested and must be given.
Local::Local(std::shared_ptr<containers::Store> containers, std::shared_ptr<content::Store> store,
             std::shared_ptr<events::Publisher> publisher, std::shared_ptr<runtime::TaskMonitor> monitor,
             std::shared_ptr<runtime::PlatformRuntime> runtime, WarningEmitter warnings, std::string state)
    : containers_(std::move(containers)), store_(std::move(store)), publisher_(std::move(publisher)),
      monitor_(monitor ? std::move(monitor) : runtime::NewNoopTaskMonitor()), runtime_(std::move(runtime)),
      warnings_(std::move(warnings)), state_(std::move(state)) {}

// Create, Delete and MonitorExisting must agree on this layout: with state "/s", namespace
// "default" and ID "web" it gives "/s/restore/default/web". MonitorExisting reads namespace and ID
// back from the last two path elements.
std::string Local::RestoreDir(const std::string& ns, const std::string& id) const {
  // Both names are checked identifiers (the namespace by the request's
  // context, the ID by the container store that holds its record).
  return pathutil::Join({state_, "restore", ns, id});
}

// Belongs before new creates are let in. A restore has its directory before its task is in the
// runtime, so a sweep running beside it would take that directory for a leftover.
Result<void> Local::MonitorExisting(const Context& ctx) {
  auto tasks = HB_TRY(runtime_->Tasks(ctx, true));
  // Holds pairs because the same ID may be in use in two namespaces; matching on the ID alone
  // would keep a dead task's directory.
  std::set<std::pair<std::string, std::string>> live;
  for (auto& t : tasks) {
    live.emplace(t->Namespace(), t->ID());
    (void)monitor_->Monitor(ctx, t, {});
  }
  // Restore directories of tasks that did not outlive the last run.
  std::string top = pathutil::Join({state_, "restore"});
  // With an error code given, a directory that cannot be opened yields the end iterator, so a
  // missing "restore" directory means no rounds of the loop and no failure.
  std::error_code ec;
  for (const auto& ns : std::filesystem::directory_iterator(top, ec)) {
    std::error_code ec2;
    for (const auto& id : std::filesystem::directory_iterator(ns.path(), ec2)) {
      if (live.contains({ns.path().filename().string(), id.path().filename().string()})) continue;
      // A failed removal is logged and the sweep goes on, so one stubborn directory does not keep
      // the others or fail the call.
      if (auto r = sys::RemoveAll(id.path().string()); !r) {
        log::G(ctx).WithError(r.error()).Errorf("failed to remove restore directory {}", id.path().string());
      }
    }
  }
  return Ok();
}

// Create and WithoutTask must build the key the same way or their locks would not meet. Namespace
// "default" and ID "web" give "default/web".
std::string Local::HoldKey(const Context& ctx, const std::string& id) {
  // Neither part can hold a "/" once it is valid; invalid ones find no record.
  return namespaces::Namespace(ctx).first + "/" + id;
}

Result<void> Local::WithoutTask(const Context& ctx, const std::string& id,
                                const std::function<Result<void>()>& remove) {
  // Without a valid namespace there is no task either: the removal answers
  // with the store's own refusal.
  if (!namespaces::NamespaceRequired(ctx)) return remove();
  const std::string key = HoldKey(ctx, id);
  // Held across both the runtime lookup and the removal. Without it a Create could read the record
  // after the lookup and put a task in the runtime whose record is then removed.
  if (auto l = held_->Lock(ctx, key); !l) return Fail(Convert(l.error()));
  cleanup::Deferred unlock([&] { held_->Unlock(key); });
  // Any task the runtime holds counts, whatever its state: one that exited
  // still has its shim, its bundle and its exit status to be collected.
  auto task = runtime_->Get(ctx, id);
  if (task) {
    return Fail(Convert(Wrap(faultset::ErrFailedPrecondition(),
                             fmt::format("cannot delete container {} while its task {} exists", gofmt::Quote(id),
                                         gofmt::Quote(id)))));
  }
  // Only a definite not found allows the removal. Any other failure leaves it unknown whether a
  // task exists, so the record stays.
  if (!faultset::IsNotFound(task.error())) return Fail(Convert(task.error()));
  return remove();
}

Result<containers::Container> Local::GetContainer(const Context& ctx, const std::string& id) {
  auto c = containers_->Get(ctx, id);
  if (!c) return Fail(Convert(c.error()));
  return *c;
}

Result<std::shared_ptr<runtime::Task>> Local::GetTaskFromContainer(const Context& ctx, const containers::Container& c) {
  auto t = runtime_->Get(ctx, c.ID);
  if (!t) return Fail(TaskNotFound(c.ID));
  return *t;
}

// Needs the container record as well as the task. Delete asks the runtime directly instead, so
// that a task without a record can still be reached there.
Result<std::shared_ptr<runtime::Task>> Local::GetTask(const Context& ctx, const std::string& id) {
  auto c = HB_TRY(GetContainer(ctx, id));
  return GetTaskFromContainer(ctx, c);
}

// An empty exec_id selects the task itself and leaves exec null, which is what HB_ON_SELECTED
// tests. With an ID given, task is set as well and exec points to the process found in it.
Result<Local::Selected> Local::Select(const Context& ctx, const std::string& id, const std::string& exec_id) {
  Selected s;
  s.task = HB_TRY(GetTask(ctx, id));
  if (exec_id.empty()) return s;
  auto p = s.task->Process(ctx, exec_id);
  if (!p) return Fail(Convert(p.error()));
  s.exec = *p;
  return s;
}

// The operation on the selected process: the task's own when no exec is
// selected, else the exec process's.
#define HB_ON_SELECTED(sel, call) ((sel).exec ? (sel).exec->call : (sel).task->call)

Result<v1::CreateTaskResponse> Local::Create(const Context& ctx, const v1::CreateTaskRequest& req) {
  // Comes before the lock and the record lookup, so a malformed request is refused without waiting
  // for another call on the same container.
  HB_CHECK(CheckNoNUL({{"stdin", req.stdin()},
                       {"stdout", req.stdout()},
                       {"stderr", req.stderr()},
                       {"runtime path", req.runtime_path()},
                       {"task API address", req.task_api_address()}}));
  const std::string key = HoldKey(ctx, req.container_id());
  // From the read of the record until the task is in the runtime (or the
  // create has failed), the record cannot be removed.
  if (auto l = held_->Lock(ctx, key); !l) return Fail(Convert(l.error()));
  // Declared ahead of remove_on_failure and so destroyed after it: the restore directory is
  // cleaned up and the key leaves restoring_ while the container is still locked.
  cleanup::Deferred unlock([&] { held_->Unlock(key); });
  auto container = HB_TRY(GetContainer(ctx, req.container_id()));
  std::string address = req.task_api_address();
  uint32_t version = req.task_api_version();
  std::string checkpoint_path;
  std::string restore_dir;  // made here: removed on failure, else with the task
  bool restore_from_path = false;
  bool restoring = false;  // key is in restoring_
  // Holds references to key, restore_dir and restoring, so it acts on the values they have when
  // Create returns. The directory is removed only if no task came into being, while the restoring_
  // entry is erased on success too.
  struct RemoveOnFailure {
    Local* self;
    const std::string& key;
    std::string& dir;
    bool& restoring;
    bool task_exists = false;
    ~RemoveOnFailure() {
      if (!task_exists && !dir.empty()) (void)sys::RemoveAll(dir);
      if (restoring) {
        std::lock_guard l(self->restore_mu_);
        self->restoring_.erase(key);
      }
    }
  } remove_on_failure{this, key, restore_dir, restoring};
  if (req.has_options()) {
    auto obj = HB_TRY(anykind::UnmarshalAny(req.options()));
    // The cast gives null when the Any carries another message type, and the request is then
    // refused instead of its options being ignored.
    auto* opts = dynamic_cast<runcopts::Options*>(obj.message());
    if (!opts) return Fail(Error::New(fmt::format("invalid task create option for {}", container.Runtime.Name)));
    checkpoint_path = opts->criu_image_path();
    // The deprecated fields are still honoured, with a deprecation notice.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (address.empty() && !opts->task_api_address().empty()) {
      if (warnings_) warnings_(ctx, deprecation::kRuncOptionsTaskAPIAddress);
      address = opts->task_api_address();
    }
    if (version == 0 && opts->task_api_version() != 0) {
      if (warnings_) warnings_(ctx, deprecation::kRuncOptionsTaskAPIVersion);
      version = opts->task_api_version();
    }
#pragma GCC diagnostic pop
  }
  if (req.has_checkpoint()) {
    // The annotation overrides a path from the options: with "/a" as criu_image_path and "/b"
    // here, "/b" is used and restore_from_path is set. The files are then taken where they are,
    // and no restore directory is made.
    if (auto it = req.checkpoint().annotations().find("RestoreFromPath"); it != req.checkpoint().annotations().end()) {
      checkpoint_path = it->second;
      restore_from_path = true;
    }
  }
  // A checkpoint blob is unpacked only when no path has been chosen above; an image path in the
  // options therefore takes precedence over the descriptor.
  if (checkpoint_path.empty() && req.has_checkpoint()) {
    if (req.checkpoint().media_type() != kCheckpointTarMediaType) {
      return Fail(Error::New(fmt::format("unsupported checkpoint type {}", gofmt::Quote(req.checkpoint().media_type()))));
    }
    if (!store_) return Fail(Error::New("no content store"));
    // Opened before the directory is touched; close_reader closes it on the early returns between
    // here and the unpacking.
    auto ra = HB_TRY(store_->ReaderAt(ctx, types::FromProto(req.checkpoint())));
    struct CloseReader {
      content::ReaderAt* r;
      ~CloseReader() {
        if (r) (void)r->Close();
      }
    } close_reader{ra.get()};
    // Made only once the checkpoint can be read, so a refusal leaves no
    // directory behind.
    {
      // restore_mu_ guards only the set and is released at the end of this block, so unpacking a
      // large checkpoint does not hold up restores of other containers.
      std::lock_guard l(restore_mu_);
      if (!restoring_.insert(key).second) {
        return Fail(Convert(Wrap(faultset::ErrAlreadyExists(), fmt::format("task {}", req.container_id()))));
      }
      // Set only after this call's own insert succeeded. On the refusal above it stays false, so
      // the cleanup does not erase an entry that belongs to another call.
      restoring = true;
    }
    std::string dir = RestoreDir(namespaces::Namespace(ctx).first, req.container_id());
    // The directory of a live task is that task's; anything else under the
    // name is a leftover.
    if (auto existing = runtime_->Get(ctx, req.container_id()); existing) {
      return Fail(Convert(Wrap(faultset::ErrAlreadyExists(), fmt::format("task {}", req.container_id()))));
    }
    // Clears leftovers, so that old files cannot mix with the unpacked checkpoint. The parent may
    // exist already, but the last element is made with plain mkdir, which fails if anything is
    // there.
    HB_CHECK(sys::RemoveAll(dir));
    HB_CHECK(sys::MkdirAll(pathutil::Dir(dir), 0700));
    if (::mkdir(dir.c_str(), 0700) != 0) return Fail(Error::PathError("mkdir", dir, errno));
    // Assigned only once mkdir has succeeded, so the cleanup never removes a directory that this
    // call did not make.
    restore_dir = dir;
    // A store reader that can stream from start to end is preferred; otherwise a section over the
    // whole blob, from 0 to Size, turns the positioned reads into a stream.
    auto* seq = dynamic_cast<content::SequentialReader*>(ra.get());
    std::unique_ptr<ioutil::Reader> reader;
    if (seq) {
      reader = seq->Reader();
    } else {
      reader = std::make_unique<ioutil::SectionReader>(ra.get(), 0, ra->Size());
    }
    auto applied = archive::Apply(ctx, dir, *reader);
    // The stream reads through ra and must go first. Clearing close_reader.r then keeps its
    // destructor from closing ra a second time after the explicit close.
    reader.reset();
    close_reader.r = nullptr;
    (void)ra->Close();
    // Looked at only after the readers are closed. On failure the partly filled directory is
    // removed by remove_on_failure.
    if (!applied) return Fail(applied.error());
    checkpoint_path = dir;
  }

  runtime::CreateOpts opts;
  opts.spec = container.Spec;
  for (const auto& m : req.rootfs()) opts.rootfs.push_back(mount::FromProto(m));
  opts.io = runtime::IO{req.stdin(), req.stdout(), req.stderr(), req.terminal()};
  opts.checkpoint = checkpoint_path;
  opts.restore_from_path = restore_from_path;
  // Two sets of options travel side by side: these come from the container record, while
  // task_options come from this request.
  opts.runtime_options = container.Runtime.Options;
  opts.task_options = OptAny(req.has_options(), req.options());
  // A runtime path in the request replaces the runtime name of the record for this task only; the
  // record is not changed.
  opts.runtime = req.runtime_path().empty() ? container.Runtime.Name : req.runtime_path();
  opts.sandbox_id = container.SandboxID;
  opts.address = address;
  opts.version = version;

  // Also covers creates that restore nothing, which skip the check above. Unlike that one, it ends
  // the call on any answer other than not found, since a failed lookup does not prove the name is
  // free.
  if (auto existing = runtime_->Get(ctx, req.container_id()); existing) {
    return Fail(Convert(Wrap(faultset::ErrAlreadyExists(), fmt::format("task {}", req.container_id()))));
  } else if (!faultset::IsNotFound(existing.error())) {
    return Fail(Convert(existing.error()));
  }
  auto task = runtime_->Create(ctx, req.container_id(), opts);
  if (!task) return Fail(Convert(task.error()));
  // From here the task exists, and its restore directory goes with it.
  remove_on_failure.task_exists = true;
  // The task is already in the runtime here, so an error from this step or from the PID query does
  // not undo the create; the task remains until it is deleted.
  if (auto m = monitor_->Monitor(ctx, *task, {{"runtime", container.Runtime.Name}}); !m) {
    return Fail(Wrap(m.error(), "monitor task"));
  }
  auto pid = (*task)->PID(ctx);
  if (!pid) return Fail(Wrap(pid.error(), "failed to get task pid"));
  v1::CreateTaskResponse resp;
  resp.set_container_id(req.container_id());
  resp.set_pid(*pid);
  return resp;
}

Result<v1::StartResponse> Local::Start(const Context& ctx, const v1::StartRequest& req) {
  // The exec ID decides what is started: empty means the task's init process, otherwise the named
  // exec process, whose pid is then read from its state.
  auto sel = HB_TRY(Select(ctx, req.container_id(), req.exec_id()));
  if (auto r = HB_ON_SELECTED(sel, Start(ctx)); !r) return Fail(Convert(r.error()));
  v1::StartResponse resp;
  if (!sel.exec) {
    // A task's init keeps the pid its create gave it (a restore's is asked
    // for): no state request to the shim for it.
    auto pid = sel.task->PID(ctx);
    if (!pid) return Fail(Convert(pid.error()));
    resp.set_pid(*pid);
    return resp;
  }
  auto st = sel.exec->State(ctx);
  if (!st) return Fail(Convert(st.error()));
  resp.set_pid(st->pid);
  return resp;
}

Result<v1::DeleteResponse> Local::Delete(const Context& ctx, const v1::DeleteTaskRequest& req) {
  // A task whose container record was removed first is still deleted, or
  // it and its shim would stay for ever.
  auto container = containers_->Get(ctx, req.container_id());
  // Both lookups are made before either is judged. A missing record matters only when the task is
  // missing too, and then the store's error is the one returned.
  auto task = runtime_->Get(ctx, req.container_id());
  if (!task) {
    if (!container) return Fail(Convert(container.error()));
    return Fail(TaskNotFound(req.container_id()));
  }
  // Monitoring ends before the task is deleted. If Stop fails, the call returns here with the task
  // still in the runtime, and Delete can be tried again.
  HB_CHECK(monitor_->Stop(ctx, *task));
  auto exit = runtime_->Delete(ctx, req.container_id());
  if (!exit) return Fail(Convert(exit.error()));
  // Only logged, because the task is gone by now and the caller would lose its exit status. A
  // directory left behind is cleared by a later restore under the same name or by MonitorExisting.
  if (auto r = sys::RemoveAll(RestoreDir(namespaces::Namespace(ctx).first, req.container_id())); !r) {
    log::G(ctx).WithError(r.error()).WithField("id", req.container_id()).Error("failed to remove restore directory");
  }
  v1::DeleteResponse resp;
  resp.set_pid(exit->pid);
  resp.set_exit_status(exit->status);
  types::ToProto(exit->timestamp, resp.mutable_exited_at());
  return resp;
}

Result<v1::DeleteResponse> Local::DeleteProcess(const Context& ctx, const v1::DeleteProcessRequest& req) {
  auto task = HB_TRY(GetTask(ctx, req.container_id()));
  auto p = task->Process(ctx, req.exec_id());
  if (!p) return Fail(Convert(p.error()));
  // Deletes only the exec process and leaves the task in place; the response carries the exec ID,
  // which the task's own Delete does not set.
  auto exit = (*p)->Delete(ctx);
  if (!exit) return Fail(Convert(exit.error()));
  v1::DeleteResponse resp;
  resp.set_id(req.exec_id());
  resp.set_pid(exit->pid);
  resp.set_exit_status(exit->status);
  types::ToProto(exit->timestamp, resp.mutable_exited_at());
  return resp;
}

Result<v1::GetResponse> Local::Get(const Context& ctx, const v1::GetRequest& req) {
  auto sel = HB_TRY(Select(ctx, req.container_id(), req.exec_id()));
  // Lets ProcessState serve both cases. The adapter refers to the task that sel keeps alive, so it
  // stays valid until the call returns.
  TaskAsProcess tp(*sel.task);
  runtime::Process& p = sel.exec ? static_cast<runtime::Process&>(*sel.exec) : tp;
  auto st = ProcessState(ctx, p);
  if (!st) return Fail(Convert(st.error()));
  v1::GetResponse resp;
  *resp.mutable_process() = std::move(*st);
  return resp;
}

Result<v1::ListTasksResponse> Local::List(const Context& ctx, const v1::ListTasksRequest&) {
  auto tasks = runtime_->Tasks(ctx, false);
  if (!tasks) return Fail(Convert(tasks.error()));
  v1::ListTasksResponse resp;
  // Queries run one after another, each with its own time limit: at the 2 seconds set above, three
  // silent shims can hold the list for about 6 seconds.
  for (auto& t : *tasks) {
    TaskAsProcess tp(*t);
    auto st = ProcessState(ctx, tp);
    if (!st) {
      // A task that vanished since the list was taken is left out silently; another failure is
      // logged and leaves out only that task, so the rest are still returned.
      if (!faultset::IsNotFound(st.error())) {
        log::G(ctx).WithField("id", t->ID()).WithError(st.error()).Error("converting task to protobuf");
      }
      continue;
    }
    *resp.add_tasks() = std::move(*st);
  }
  return resp;
}

Result<google::protobuf::Empty> Local::Kill(const Context& ctx, const v1::KillRequest& req) {
  auto sel = HB_TRY(Select(ctx, req.container_id(), req.exec_id()));
  if (auto r = HB_ON_SELECTED(sel, Kill(ctx, req.signal(), req.all())); !r) return Fail(Convert(r.error()));
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> Local::Exec(const Context& ctx, const v1::ExecProcessRequest& req) {
  // An empty ID means the task itself to Select, so an exec process under that name could not be
  // addressed by Start, Kill or Wait.
  if (req.exec_id().empty()) {
    return Fail(errgrpc::StatusError(errgrpc::kInvalidArgument, "exec id cannot be empty"));
  }
  HB_CHECK(CheckNoNUL({{"stdin", req.stdin()}, {"stdout", req.stdout()}, {"stderr", req.stderr()}}));
  auto task = HB_TRY(GetTask(ctx, req.container_id()));
  runtime::ExecOpts opts;
  opts.spec = OptAny(req.has_spec(), req.spec());
  opts.io = runtime::IO{req.stdin(), req.stdout(), req.stderr(), req.terminal()};
  if (auto r = task->Exec(ctx, req.exec_id(), opts); !r) return Fail(Convert(r.error()));
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> Local::ResizePty(const Context& ctx, const v1::ResizePtyRequest& req) {
  auto sel = HB_TRY(Select(ctx, req.container_id(), req.exec_id()));
  runtime::ConsoleSize size{req.width(), req.height()};
  if (auto r = HB_ON_SELECTED(sel, ResizePty(ctx, size)); !r) return Fail(Convert(r.error()));
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> Local::CloseIO(const Context& ctx, const v1::CloseIORequest& req) {
  auto sel = HB_TRY(Select(ctx, req.container_id(), req.exec_id()));
  // Without the stdin flag nothing is closed, yet the selection above still reports an unknown
  // task or process.
  if (req.stdin()) {
    if (auto r = HB_ON_SELECTED(sel, CloseIO(ctx)); !r) return Fail(Convert(r.error()));
  }
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> Local::Pause(const Context& ctx, const v1::PauseTaskRequest& req) {
  auto task = HB_TRY(GetTask(ctx, req.container_id()));
  if (auto r = task->Pause(ctx); !r) return Fail(Convert(r.error()));
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> Local::Resume(const Context& ctx, const v1::ResumeTaskRequest& req) {
  auto task = HB_TRY(GetTask(ctx, req.container_id()));
  if (auto r = task->Resume(ctx); !r) return Fail(Convert(r.error()));
  return google::protobuf::Empty();
}

Result<v1::ListPidsResponse> Local::ListPids(const Context& ctx, const v1::ListPidsRequest& req) {
  auto task = HB_TRY(GetTask(ctx, req.container_id()));
  auto pids = task->Pids(ctx);
  if (!pids) return Fail(Convert(pids.error()));
  v1::ListPidsResponse resp;
  for (const auto& p : *pids) {
    auto* info = resp.add_processes();
    info->set_pid(p.pid);
    // Runtime details are optional per process; without them the entry carries the pid alone.
    if (p.info) anykind::MarshalProto(*p.info, info->mutable_info());
  }
  return resp;
}

Result<v1::CheckpointTaskResponse> Local::Checkpoint(const Context& ctx, const v1::CheckpointTaskRequest& req) {
  auto container = HB_TRY(GetContainer(ctx, req.container_id()));
  auto task = HB_TRY(GetTaskFromContainer(ctx, container));
  std::string image_path;
  if (req.has_options()) {
    auto obj = HB_TRY(anykind::UnmarshalAny(req.options()));
    auto* opts = dynamic_cast<runcopts::CheckpointOptions*>(obj.message());
    if (!opts) return Fail(Error::New(fmt::format("invalid task checkpoint option for {}", container.Runtime.Name)));
    image_path = opts->image_path();
  }
  // Decides who owns the result. A path in the options belongs to the caller and keeps its files;
  // without one a temporary directory is made, stored as blobs and removed.
  bool own_dir = image_path.empty();
  std::string dir = image_path;
  if (own_dir) {
    auto d = CheckpointDir();
    if (!d) return Fail(Convert(d.error()));
    dir = *d;
  }
  // Removes the directory on return, and so after both blobs have been written from it. It is set
  // up before the checkpoint is taken, so a failed one leaves nothing behind either.
  struct Remove {
    bool on;
    std::string dir;
    ~Remove() {
      if (on) (void)sys::RemoveAll(dir);
    }
  } remove{own_dir, dir};
  if (auto r = task->Checkpoint(ctx, dir, OptAny(req.has_options(), req.options())); !r) {
    return Fail(Convert(r.error()));
  }
  v1::CheckpointTaskResponse resp;
  // With a caller's path the files there are the result, so the response carries no descriptors
  // and no content store is needed.
  if (!own_dir) return resp;
  if (!store_) return Fail(Error::New("no content store"));
  oci::Descriptor tar_desc;
  {
    auto diff = archive::Diff(ctx, "", dir);
    // The directory's unique name doubles as the write reference, and the spec below uses the same
    // name with "/spec" added, so the two writes do not share one. The diff is closed before the
    // result is checked, which covers failure too.
    auto w = WriteContent(ctx, *store_, kCheckpointTarMediaType, dir, *diff);
    diff->Close();
    if (!w) return Fail(w.error());
    tar_desc = *w;
  }
  google::protobuf::Any spec_any;
  if (container.Spec) anykind::MarshalProto(*container.Spec, &spec_any);
  std::string spec_bytes;
  // The spec is stored as a serialised Any, type URL included, so a reader can tell which message
  // it holds. A container without a spec gives an empty Any, which serialises to zero bytes.
  if (!spec_any.SerializeToString(&spec_bytes)) return Fail(Error::New("failed to marshal spec"));
  ioutil::StringReader sr(spec_bytes);
  auto spec_desc = WriteContent(ctx, *store_, kCheckpointConfigMediaType, pathutil::Join({dir, "spec"}), sr);
  if (!spec_desc) return Fail(Convert(spec_desc.error()));
  // The archive comes first and the spec second; the media types tell them apart as well.
  types::ToProto(tar_desc, resp.add_descriptors());
  types::ToProto(*spec_desc, resp.add_descriptors());
  return resp;
}

Result<google::protobuf::Empty> Local::Update(const Context& ctx, const v1::UpdateTaskRequest& req) {
  auto task = HB_TRY(GetTask(ctx, req.container_id()));
  std::map<std::string, std::string> ann(req.annotations().begin(), req.annotations().end());
  if (auto r = task->Update(ctx, OptAny(req.has_resources(), req.resources()), ann); !r) {
    return Fail(Convert(r.error()));
  }
  return google::protobuf::Empty();
}

Result<v1::MetricsResponse> Local::Metrics(const Context& ctx, const v1::MetricsRequest& req) {
  std::vector<std::string> texts(req.filters().begin(), req.filters().end());
  // Parsed before the runtime is asked, so a malformed filter fails the call without any task
  // being queried.
  auto filter = HB_TRY(filters::ParseAll(texts));
  auto tasks = HB_TRY(runtime_->Tasks(ctx, false));
  v1::MetricsResponse resp;
  for (auto& t : tasks) {
    std::string id = t->ID(), ns = t->Namespace();
    // Offers two one-part fields, "id" and "namespace", to the filters. Other paths report the
    // field as absent, and the lambda refers to id and ns of this round, so it must not outlive
    // it.
    filters::AdapterFunc adaptor([&](std::span<const std::string> path) -> std::pair<std::string, bool> {
      if (path.size() != 1) return {"", false};
      if (path[0] == "id") return {id, true};
      if (path[0] == "namespace") return {ns, true};
      return {"", false};
    });
    // Matching comes before Stats, so tasks that were not asked for cost no request.
    if (!filter->Match(adaptor)) continue;
    // Taken before the query, so the timestamp is never later than the figures it is sent with.
    auto now = Timestamp::Now();
    auto stats = t->Stats(ctx);
    if (!stats) {
      if (!faultset::IsNotFound(stats.error())) {
        log::G(ctx).WithError(stats.error()).Errorf("collecting metrics for {}", id);
      }
      continue;
    }
    auto* m = resp.add_metrics();
    types::ToProto(now, m->mutable_timestamp());
    m->set_id(id);
    anykind::MarshalProto(*stats, m->mutable_data());
  }
  return resp;
}

Result<v1::WaitResponse> Local::Wait(const Context& ctx, const v1::WaitRequest& req) {
  auto sel = HB_TRY(Select(ctx, req.container_id(), req.exec_id()));
  // Has no time limit of its own and ends with the process or as ctx dictates. No container lock
  // is held meanwhile, so other calls on the same container can go on.
  auto exit = HB_ON_SELECTED(sel, Wait(ctx));
  if (!exit) return Fail(Convert(exit.error()));
  v1::WaitResponse resp;
  resp.set_exit_status(exit->status);
  types::ToProto(exit->timestamp, resp.mutable_exited_at());
  return resp;
}

#undef HB_ON_SELECTED

}  // namespace hullbay::tasksservice
