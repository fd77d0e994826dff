/*
 * Pairs a path function with a list of v1 controllers and runs group operations over them. Load
 * keeps the controllers whose directory already exists, New makes the directories first, and both
 * end in a CgroupImpl. Its operations resolve each controller's path when they need it and use
 * dynamic_cast to learn what the controller can do: own a directory, take updates, give
 * statistics, freeze or signal memory events. One mutex guards the group, and err_, once set by
 * Delete or by the existence check behind State, makes later work on it fail.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "cgroups/cgroup1/internal.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "cgroups/fileutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/task_group.h"

namespace hullbay::cgroups::cgroup1 {

namespace {

constexpr const char* kCgroupProcs = "cgroup.procs";
constexpr const char* kTasks = "tasks";

// Has to hold for a PathError around ENOENT too, which is how failed lstat and open calls arrive
// here.
bool IsNotExist(const Error& err) { return faultset::IsErrno(err, ENOENT); }

// Create is tried first because it alone receives the resources; the Pather fallback makes a bare
// directory and drops them. A controller that is neither succeeds without touching the filesystem.
// Errors of the path function go back unchanged, so New can recognise ErrControllerNotActive().
Result<void> initializeSubsystem(const Subsystem& s, const Path& path, const oci::LinuxResources& resources) {
  if (const auto* c = dynamic_cast<const Creator*>(&s)) {
    std::string p = HB_TRY(path(s.Name()));
    return c->Create(p, resources);
  }
  if (const auto* c = dynamic_cast<const Pather*>(&s)) {
    std::string p = HB_TRY(path(s.Name()));
    return MkdirAll(c->Path(p));
  }
  return Ok();
}

// The process file's pids, each a Process found in `dir` (which ends with
// "/").
Result<std::vector<Process>> readPids(const std::string& dir, const Name& subsystem, const std::string& file) {
  std::vector<Process> out;
  HB_CHECK(ForEachFileLine(dir + file, [&](std::string_view line) -> Result<void> {
    if (line.empty()) return Ok();
    // A line that is not a decimal number fails the whole listing; only empty lines are passed
    // over.
    uint64_t pid = HB_TRY(ParseUint(line, 10, 63));
    out.push_back(Process{subsystem, static_cast<int>(pid), dir});
    return Ok();
  }));
  return out;
}

// Depth-first, names in lexical order; child groups only when recursive.
Result<void> WalkProcesses(const std::string& dir, const Name& subsystem, const std::string& file, bool recursive,
                           std::vector<Process>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  // The names are collected and the stream is closed before any descent, so the recursion holds
  // one directory stream open at a time, however deep the tree is.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string p = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink to a directory is not walked into and cannot make
    // the recursion loop.
    if (::lstat(p.c_str(), &st) != 0) return Fail(Error::PathError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      if (recursive) HB_CHECK(WalkProcesses(p, subsystem, file, recursive, out));
      continue;
    }
    if (name != file) continue;
    std::vector<Process> procs = HB_TRY(readPids(dir + "/", subsystem, file));
    out->insert(out->end(), procs.begin(), procs.end());
  }
  return Ok();
}

// The mutex is not recursive. AddTo, ChangeFreezer and RegisterMemoryEvent lock it themselves and
// must be called without it, while ProcessesLocked and CheckExists expect the caller to hold it. A
// method that has the lock must therefore not call a public one that locks.
class CgroupImpl final : public Cgroup {
 public:
  CgroupImpl(Path path, SubsystemList subsystems) : path_(std::move(path)), subsystems_(std::move(subsystems)) {}

  Result<std::shared_ptr<Cgroup>> New(const std::string& name, const oci::LinuxResources& resources) override {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    Path path = subPath(path_, name);
    for (const auto& s : subsystems_) HB_CHECK(initializeSubsystem(*s, path, resources));
    // The child shares this group's controller objects but has its own lock and its own err_, so
    // marking one of the two deleted does not mark the other.
    return std::shared_ptr<Cgroup>(std::make_shared<CgroupImpl>(std::move(path), subsystems_));
  }

  Result<void> Add(const Process& process, const std::vector<Name>& subsystems) override {
    return AddTo(process.pid, subsystems, kCgroupProcs);
  }
  Result<void> AddProc(uint64_t pid, const std::vector<Name>& subsystems) override {
    // As a signed number, so 2^63 and above are refused like negative pids.
    return AddTo(static_cast<int64_t>(pid), subsystems, kCgroupProcs);
  }
  Result<void> AddTask(const Process& process, const std::vector<Name>& subsystems) override {
    return AddTo(process.pid, subsystems, kTasks);
  }

  Result<std::vector<Process>> Processes(const Name& subsystem, bool recursive) override {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    return ProcessesLocked(subsystem, recursive, kCgroupProcs);
  }
  Result<std::vector<Process>> Tasks(const Name& subsystem, bool recursive) override {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    return ProcessesLocked(subsystem, recursive, kTasks);
  }

  Result<void> Update(const oci::LinuxResources& resources) override {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    for (const auto& s : subsystems_) {
      const auto* u = dynamic_cast<const Updater*>(s.get());
      if (u == nullptr) continue;
      std::string p = HB_TRY(path_(s->Name()));
      HB_CHECK(u->Update(p, resources));
    }
    return Ok();
  }

  Result<std::unique_ptr<stats::Metrics>> Stat(const std::vector<ErrorHandler>& handlers) override {
    std::vector<ErrorHandler> hs = handlers;
    // With an empty list the loop over the handlers would report nothing and failures would
    // vanish; this default passes each error on as it is.
    if (hs.empty()) hs.push_back([](const Error& e) { return e; });
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    auto metrics = std::make_unique<stats::Metrics>();
    // Both halves exist before the tasks start: cpu and cpuacct each fill
    // their own, concurrently.
    metrics->mutable_cpu()->mutable_usage();
    metrics->mutable_cpu()->mutable_throttling();
    std::mutex errs_mu;
    std::vector<Error> errs;  // guarded by errs_mu, in the order reported
    {
      // Declared after hs, errs_mu and errs, which the tasks borrow by reference, so an early
      // return destroys the task group first, while those are still alive.
      sync::TaskGroup tasks;
      for (const auto& s : subsystems_) {
        const auto* st = dynamic_cast<const Stater*>(s.get());
        if (st == nullptr) continue;
        // Tasks already started finish before `tasks` goes out of scope.
        std::string p = HB_TRY(path_(s->Name()));
        stats::Metrics* m = metrics.get();
        // The path and the pointers are captured by value because they belong to one turn of the
        // loop, and the task may run after that turn has ended.
        tasks.Go([st, p, m, &hs, &errs_mu, &errs](const Context&) -> Result<void> {
          Result<void> r = st->Stat(p, m);
          if (!r) {
            for (const ErrorHandler& h : hs) {
              // Each handler is given the controller's original error, not the previous handler's
              // answer. An error that one handler drops is still reported if another returns it.
              if (Error e = h(r.error())) {
                std::lock_guard el(errs_mu);
                errs.push_back(std::move(e));
              }
            }
          }
          // Failures travel through errs, so a task's own result is Ok even when its controller
          // failed, and the result of Wait has nothing to add.
          return Ok();
        });
      }
      (void)tasks.Wait();
    }
    if (!errs.empty()) return Fail(errs.front());
    return metrics;
  }

  Result<void> Freeze() override { return ChangeFreezer(true); }
  Result<void> Thaw() override { return ChangeFreezer(false); }

  std::string State() override {
    std::lock_guard l(mu_);
    // Runs before err_ is looked at, so a directory removed from outside is noticed by this very
    // call and not by the next one.
    CheckExists();
    if (err_ && faultset::Is(err_, ErrCgroupDeleted())) return std::string(kDeleted);
    const Subsystem* s = Find(kFreezer);
    // Find may return null, and dynamic_cast turns null into null, so the one test of f covers
    // both a missing freezer and a controller of another type. Past that test s is not null
    // either.
    const auto* f = dynamic_cast<const FreezerController*>(s);
    if (f == nullptr) return std::string(kThawed);
    Result<std::string> p = path_(s->Name());
    if (!p) return std::string(kUnknown);
    Result<std::string> state = f->State(*p);
    if (!state) return std::string(kUnknown);
    return *state;
  }

  Result<sys::UniqueFd> OOMEventFD() override { return RegisterMemoryEvent(OOMEvent()); }

  Result<sys::UniqueFd> RegisterMemoryEvent(const MemoryEvent& event) override {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    const Subsystem* s = Find(kMemory);
    const auto* m = dynamic_cast<const MemoryEventController*>(s);
    if (m == nullptr) return Fail(ErrMemoryNotSupported());
    std::string p = HB_TRY(path_(s->Name()));
    return m->RegisterMemoryEvent(p, event);
  }

  Result<void> MoveTo(Cgroup& destination) override {
    // Our lock is held while the destination's Add takes its own: moving a
    // group into itself would take ours twice.
    if (&destination == this) return Fail(ErrMoveToSelf());
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    for (const auto& s : subsystems_) {
      // Add without names writes the pid into all of the destination's controllers. The remaining
      // controllers are listed all the same, because a process can be in this group under one
      // controller and elsewhere under another.
      std::vector<Process> procs = HB_TRY(ProcessesLocked(s->Name(), true, kCgroupProcs));
      for (const Process& p : procs) {
        Result<void> r = destination.Add(p);
        // The process ended between listing and moving.
        if (!r && r.error().Text().find("no such process") == std::string::npos) return r;
      }
    }
    return Ok();
  }

  Result<void> Delete() override {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    std::vector<std::string> failures;
    for (const auto& s : subsystems_) {
      const auto* pather = dynamic_cast<const Pather*>(s.get());
      if (pather == nullptr) continue;
      // Recursive, so a process in a child group also keeps the parent's directory from being
      // removed.
      Result<std::vector<Process>> procs = ProcessesLocked(s->Name(), true, kCgroupProcs);
      if (!procs) {
        // Gone already: it shared its directory with an earlier controller.
        if (IsNotExist(procs.error())) continue;
        return Fail(procs.error());
      }
      if (!procs->empty()) {
        failures.push_back(s->Name() + " (contains running processes)");
        continue;
      }
      std::string p = HB_TRY(path_(s->Name()));
      std::string dir = pather->Path(p);
      // A failed removal is noted and the loop goes on, so one stubborn directory does not keep
      // the other controllers from being cleaned up.
      if (!remove(dir)) failures.push_back(dir);
    }
    if (!failures.empty()) {
      std::string joined;
      for (const std::string& f : failures) {
        if (!joined.empty()) joined += ", ";
        joined += f;
      }
      return Fail(faultset::Errorf("cgroups: unable to remove paths {}", joined));
    }
    // Reached only when nothing failed. After a partial Delete the group can be deleted again:
    // directories already gone take the missing-directory branch above, and the rest are retried.
    err_ = ErrCgroupDeleted();
    return Ok();
  }

  SubsystemList Subsystems() const override { return subsystems_; }

 private:
  Result<void> AddTo(int64_t pid, const std::vector<Name>& names, const char* file) {
    // Comes before the lock and the err_ test, so a bad pid gives ErrInvalidPid() even on a
    // deleted group.
    if (pid <= 0) return Fail(ErrInvalidPid());
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    for (const auto& s : subsystems_) {
      // An empty list selects every controller. A listed name that the group does not have matches
      // nothing and is not an error.
      if (!names.empty() && std::find(names.begin(), names.end(), s->Name()) == names.end()) continue;
      const auto* pather = dynamic_cast<const Pather*>(s.get());
      if (pather == nullptr) continue;
      std::string p = HB_TRY(path_(s->Name()));
      // Controllers are written one after another, so when one write fails the pid stays in those
      // already written.
      HB_CHECK(writeCgroupProcs(pathutil::JoinAll(pather->Path(p), file), static_cast<uint64_t>(pid)));
    }
    return Ok();
  }

  const Subsystem* Find(std::string_view name) const {
    for (const auto& s : subsystems_) {
      if (s->Name() == name) return s.get();
    }
    return nullptr;
  }

  Result<std::vector<Process>> ProcessesLocked(const Name& subsystem, bool recursive, const char* file) {
    const Subsystem* s = Find(subsystem);
    // Resolved before the controller is known to exist because the error text below names the
    // path. For "/g" and an absent memory controller it reads "cgroups: /g doesn't exist in memory
    // subsystem".
    std::string sp = HB_TRY(path_(subsystem));
    const auto* pather = dynamic_cast<const Pather*>(s);
    if (pather == nullptr) {
      return Fail(faultset::Errorf("cgroups: {} doesn't exist in {} subsystem", sp, subsystem));
    }
    std::string dir = pather->Path(sp);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::PathError("lstat", dir, errno));
    std::vector<Process> out;
    HB_CHECK(WalkProcesses(dir, subsystem, file, recursive, &out));
    return out;
  }

  Result<void> ChangeFreezer(bool freeze) {
    std::lock_guard l(mu_);
    if (err_) return Fail(err_);
    const Subsystem* s = Find(kFreezer);
    const auto* f = dynamic_cast<const FreezerController*>(s);
    if (f == nullptr) return Fail(ErrFreezerNotSupported());
    std::string p = HB_TRY(path_(s->Name()));
    return freeze ? f->Freeze(p) : f->Thaw(p);
  }

  // Marks the group deleted when one of its directories is gone.
  void CheckExists() {
    for (const auto& s : subsystems_) {
      const auto* pather = dynamic_cast<const Pather*>(s.get());
      if (pather == nullptr) continue;
      Result<std::string> p = path_(s->Name());
      if (!p) return;
      struct stat st {};
      // Only ENOENT counts as deleted. Another lstat failure, such as EACCES, says nothing about
      // the directory and leaves the group usable.
      if (::lstat(pather->Path(*p).c_str(), &st) != 0 && errno == ENOENT) {
        err_ = ErrCgroupDeleted();
        return;
      }
    }
  }

  const Path path_;                  // constant after construction
  const SubsystemList subsystems_;   // constant after construction
  std::mutex mu_;                    // held for the whole of every operation
  Error err_;                        // guarded by mu_: null or ErrCgroupDeleted()
};

Result<InitConfig> MakeConfig(const std::vector<InitOpts>& opts) {
  InitConfig config;
  // Options run in the order given on top of the defaults, so a later one overrides an earlier one
  // that set the same field.
  for (const InitOpts& o : opts) HB_CHECK(o(&config));
  return config;
}

// A controller the path function does not know goes to the init check.
Result<void> CheckInactive(const InitConfig& config, const Subsystem& s, const Path& path, const Error& err) {
  // Ok tells the caller to leave the controller out and go on. Without a check, that happens to
  // each controller the path function does not know.
  if (!config.init_check) return Ok();
  Error e = config.init_check(s, path, err);
  if (e && !faultset::Is(e, ErrIgnoreSubsystem())) return Fail(e);
  return Ok();
}

}  // namespace

Error RequireDevices(const Subsystem& subsystem, const Path&, const Error&) {
  if (subsystem.Name() == kDevices) return ErrDevicesRequired();
  return ErrIgnoreSubsystem();
}

Error IgnoreNotExist(const Error& err) {
  if (!err) return err;
  if (err.Errno() == ENOENT) return Error();
  // A failed file operation ("open <path>: ...") whose direct cause is the
  // missing file.
  if (err.shape() == Error::Shape::kWrap && err.Causes().size() == 1 && err.Causes()[0].Errno() == ENOENT &&
      err.Causes()[0].Causes().empty()) {
    return Error();
  }
  return err;
}

Result<std::shared_ptr<Cgroup>> Load(Path path, const std::vector<InitOpts>& opts) {
  InitConfig config = HB_TRY(MakeConfig(opts));
  SubsystemList subsystems = HB_TRY(config.hierarchy());
  SubsystemList active;
  for (const auto& s : subsystems) {
    const auto* pather = dynamic_cast<const Pather*>(s.get());
    if (pather == nullptr) continue;
    Result<std::string> p = path(s->Name());
    if (!p) {
      // A missing file behind the path function, such as the /proc entry of a process that has
      // ended, concerns the whole group, so the search stops here instead of trying the next
      // controller.
      if (IsNotExist(p.error())) return Fail(ErrCgroupDeleted());
      if (faultset::Is(p.error(), ErrControllerNotActive())) {
        HB_CHECK(CheckInactive(config, *s, path, p.error()));
        continue;
      }
      return Fail(p.error());
    }
    Result<bool> exists = Exists(pather->Path(*p));
    if (!exists) return Fail(exists.error());
    if (*exists) active.push_back(s);
  }
  // Also the result when the init check left out every controller, not only when no directory was
  // found.
  if (active.empty()) return Fail(ErrCgroupDeleted());
  return std::shared_ptr<Cgroup>(std::make_shared<CgroupImpl>(std::move(path), std::move(active)));
}

Result<std::shared_ptr<Cgroup>> New(Path path, const oci::LinuxResources& resources, const std::vector<InitOpts>& opts) {
  InitConfig config = HB_TRY(MakeConfig(opts));
  SubsystemList subsystems = HB_TRY(config.hierarchy());
  SubsystemList active;
  for (const auto& s : subsystems) {
    Result<void> r = initializeSubsystem(*s, path, resources);
    if (!r) {
      if (faultset::Is(r.error(), ErrControllerNotActive())) {
        HB_CHECK(CheckInactive(config, *s, path, r.error()));
        continue;
      }
      return Fail(r.error());
    }
    // Unlike Load, this also keeps a controller without a directory of its own, since
    // initializeSubsystem returns Ok for it.
    active.push_back(s);
  }
  return std::shared_ptr<Cgroup>(std::make_shared<CgroupImpl>(std::move(path), std::move(active)));
}

}  // namespace hullbay::cgroups::cgroup1
