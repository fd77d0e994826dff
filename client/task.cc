// The task handle and the exec process handle: calls of the tasks service.
#include <fmt/core.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "api/types/timestamp.h"
#include "client/impl.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "fifo/fifo.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sync/pool.h"
#include "pkg/tracing/tracing.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "types/task/task.pb.h"

namespace hullbay::client {

namespace tv1 = services::tasks::v1;

namespace {

// The runtime whose created tasks may be deleted before they exited.
constexpr char kWindowsRuntime[] = "io.hullbay.runtime.v1.windows";

Timestamp exitTime(const tv1::WaitResponse& r) {
  return types::FromProto(r.has_exited_at() ? &r.exited_at() : nullptr);
}

class task final : public Task, public std::enable_shared_from_this<task> {
 public:
  task(std::shared_ptr<Client> c, std::shared_ptr<Container> container, std::shared_ptr<cio::IO> io, std::string id,
       uint32_t pid)
      : client_(std::move(c)), container_(std::move(container)), io_(std::move(io)), id_(std::move(id)), pid_(pid) {}

  std::string ID() const override { return id_; }
  uint32_t Pid() const override { return pid_.load(); }
  std::shared_ptr<cio::IO> IO() const override { return io_; }
  Result<oci::Spec> Spec(const Context& ctx) override { return container_->Spec(ctx); }

  Result<void> Start(const Context& ctx) override {
    return detail::Traced(ctx, tracing::Name("client.task", "Start"),
                          {tracing::WithAttribute("task.id", id_), tracing::WithNamespace(ctx)},
                          [&](const Context& sctx, const tracing::Span& span) { return start(sctx, span); });
  }

  Result<void> Kill(const Context& ctx, int signal, const std::vector<KillOpts>& opts) override {
    return detail::Traced(
        ctx, tracing::Name("client.task", "Kill"),
        {tracing::WithAttribute("task.id", id_), tracing::WithAttribute("task.pid", static_cast<int64_t>(pid_.load())),
         tracing::WithNamespace(ctx)},
        [&](const Context& sctx, const tracing::Span& span) { return kill(sctx, signal, opts, span); });
  }

  Result<void> Pause(const Context& ctx) override {
    return detail::Traced(ctx, "task.Pause", {tracing::WithAttribute("task.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) {
                            tv1::PauseTaskRequest req;
                            req.set_container_id(id_);
                            return detail::CallTasks(*client_, [&](tv1::TasksClient& t) { return t.Pause(sctx, req); });
                          });
  }

  Result<void> Resume(const Context& ctx) override {
    return detail::Traced(ctx, "task.Resume", {tracing::WithAttribute("task.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) {
                            tv1::ResumeTaskRequest req;
                            req.set_container_id(id_);
                            return detail::CallTasks(*client_,
                                                     [&](tv1::TasksClient& t) { return t.Resume(sctx, req); });
                          });
  }

  Result<client::Status> Status(const Context& ctx) override {
    auto ts = HB_TRY(client_->TaskService());
    tv1::GetRequest req;
    req.set_container_id(id_);
    auto resp = HB_TRY(detail::Native(ts->Get(ctx, req)));
    const auto& p = resp.process();
    return client::Status{detail::StatusName(p.status()), p.exit_status(),
                          types::FromProto(p.has_exited_at() ? &p.exited_at() : nullptr)};
  }

  Result<ExitQueue> Wait(const Context& ctx) override {
    return detail::WaitInBackground(ctx, client_, id_, "", "task.Wait", {{"task.id", id_}});
  }

  Result<ExitStatus> Delete(const Context& ctx, const std::vector<ProcessDeleteOpts>& opts) override {
    return detail::Traced(ctx, tracing::Name("client.task", "Delete"),
                          {tracing::WithAttribute("task.id", id_), tracing::WithNamespace(ctx)},
                          [&](const Context& sctx, const tracing::Span& span) { return del(sctx, opts, span); });
  }

  Result<std::shared_ptr<Process>> Exec(const Context& ctx, const std::string& id, const oci::Process& spec,
                                        const cio::Creator& creator) override {
    return detail::Traced(
        ctx, tracing::Name("client.task", "Exec"),
        {tracing::WithAttribute("task.id", id_), tracing::WithNamespace(ctx)},
        [&](const Context& sctx, const tracing::Span& span) { return exec(sctx, id, spec, creator, span); });
  }

  Result<std::vector<ProcessInfo>> Pids(const Context& ctx) override {
    auto ts = HB_TRY(client_->TaskService());
    tv1::ListPidsRequest req;
    req.set_container_id(id_);
    auto resp = HB_TRY(detail::Native(ts->ListPids(ctx, req)));
    std::vector<ProcessInfo> out;
    for (const auto& p : resp.processes()) {
      ProcessInfo pi;
      pi.Pid = p.pid();
      if (p.has_info()) pi.Info = anykind::FromProto(p.info());
      out.push_back(std::move(pi));
    }
    return out;
  }

  Result<void> CloseIO(const Context& ctx, const std::vector<IOCloserOpts>& opts) override {
    return detail::Traced(ctx, "task.CloseIO", {tracing::WithAttribute("task.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) {
                            IOCloseInfo info;
                            for (const auto& o : opts) o(info);
                            tv1::CloseIORequest req;
                            req.set_container_id(id_);
                            req.set_stdin(info.Stdin);
                            return detail::CallTasks(*client_,
                                                     [&](tv1::TasksClient& t) { return t.CloseIO(sctx, req); });
                          });
  }

  Result<void> Resize(const Context& ctx, uint32_t w, uint32_t h) override {
    return detail::Traced(ctx, tracing::Name("client.task", "Resize"),
                          {tracing::WithAttribute("task.id", id_), tracing::WithNamespace(ctx)},
                          [&](const Context& sctx, const tracing::Span& span) {
                            span.SetAttributes({tracing::Attribute("task.pty.width", static_cast<int64_t>(w)),
                                                tracing::Attribute("task.pty.height", static_cast<int64_t>(h))});
                            tv1::ResizePtyRequest req;
                            req.set_container_id(id_);
                            req.set_width(w);
                            req.set_height(h);
                            return detail::CallTasks(*client_,
                                                     [&](tv1::TasksClient& t) { return t.ResizePty(sctx, req); });
                          });
  }

  Result<void> Update(const Context& ctx, const std::vector<UpdateTaskOpts>& opts) override {
    return detail::Traced(ctx, "task.Update", {tracing::WithAttribute("task.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) { return update(sctx, opts); });
  }

  Result<std::shared_ptr<Process>> LoadProcess(const Context& ctx, const std::string& id,
                                               const cio::Attach& attach) override {
    if (id == id_ && !attach) return std::shared_ptr<Process>(shared_from_this());
    auto ts = HB_TRY(client_->TaskService());
    tv1::GetRequest req;
    req.set_container_id(id_);
    req.set_exec_id(id);
    auto resp = ts->Get(ctx, req);
    if (!resp) {
      Error e = detail::Native(resp.error());
      if (faultset::IsNotFound(e)) return Fail(Wrap(e, "no running process found"));
      return Fail(e);
    }
    std::shared_ptr<cio::IO> io;
    if (attach) io = HB_TRY(detail::AttachExistingIO(resp->process(), attach));
    return detail::NewProcess(client_, id_, id, io);
  }

  Result<Metric> Metrics(const Context& ctx) override {
    auto ts = HB_TRY(client_->TaskService());
    tv1::MetricsRequest req;
    req.add_filters("id==" + id_);
    auto resp = HB_TRY(detail::Native(ts->Metrics(ctx, req)));
    if (resp.metrics_size() == 0) {
      auto st = Status(ctx);
      if (!st && faultset::IsNotFound(st.error())) return Fail(st.error());
      return Fail(Error::New("no metrics received"));
    }
    const auto& m = resp.metrics(0);
    Metric out;
    out.timestamp = types::FromProto(m.has_timestamp() ? &m.timestamp() : nullptr);
    out.ID = m.id();
    if (m.has_data()) out.Data = anykind::FromProto(m.data());
    return out;
  }

  Result<std::shared_ptr<client::Image>> Checkpoint(const Context& ctx,
                                                    const std::vector<CheckpointTaskOpts>& opts) override {
    return detail::CheckpointTask(ctx, client_, *this, opts);
  }

 private:
  Result<void> start(const Context& ctx, const tracing::Span& span) {
    auto ts = HB_TRY(client_->TaskService());
    tv1::StartRequest req;
    req.set_container_id(id_);
    auto resp = ts->Start(ctx, req);
    if (!resp) {
      detail::DropIO(io_, false);
      return Fail(detail::Native(resp.error()));
    }
    pid_ = resp->pid();
    span.SetAttributes({tracing::Attribute("task.pid", static_cast<int64_t>(resp->pid()))});
    return Ok();
  }

  Result<void> kill(const Context& ctx, int signal, const std::vector<KillOpts>& opts, const tracing::Span& span) {
    KillInfo info;
    for (const auto& o : opts) HB_CHECK(o(ctx, info));
    span.SetAttributes(
        {tracing::Attribute("task.exec.id", info.ExecID), tracing::Attribute("task.exec.killall", info.All)});
    tv1::KillRequest req;
    req.set_container_id(id_);
    req.set_exec_id(info.ExecID);
    req.set_signal(static_cast<uint32_t>(signal));
    req.set_all(info.All);
    return detail::CallTasks(*client_, [&](tv1::TasksClient& t) { return t.Kill(ctx, req); });
  }

  Result<ExitStatus> del(const Context& ctx, const std::vector<ProcessDeleteOpts>& opts, const tracing::Span& span) {
    for (const auto& o : opts) HB_CHECK(o(ctx, *this));
    ProcessStatus status;
    if (auto st = Status(ctx); st) {
      status = st->Status;
    } else if (faultset::IsNotFound(st.error())) {
      return Fail(st.error());
    }
    auto [rt, rerr] = client_->DefaultRuntime(ctx);
    if (rerr) return Fail(Wrap(rerr, "failed to get default runtime"));
    const bool windows = rt == kWindowsRuntime;
    bool ok = status.empty() || status == kStatusStopped || status == kStatusUnknown;
    if (status == kStatusCreated) ok = windows || pid_.load() == 0;
    if (!ok) {
      return Fail(Wrapf(faultset::ErrFailedPrecondition(), "task must be stopped before deletion: {}", status));
    }
    if (io_) {
      if (windows) (void)io_->Close();
      io_->Cancel();
      io_->Wait();
    }
    auto ts = HB_TRY(client_->TaskService());
    tv1::DeleteTaskRequest req;
    req.set_container_id(id_);
    auto resp = HB_TRY(detail::Native(ts->Delete(ctx, req)));
    Timestamp at = types::FromProto(resp.has_exited_at() ? &resp.exited_at() : nullptr);
    span.SetAttributes({tracing::Attribute("task.exit_status", static_cast<int64_t>(resp.exit_status())),
                        tracing::Attribute("task.exited_at", detail::Rfc3339Seconds(at))});
    if (io_) (void)io_->Close();
    return ExitStatus(resp.exit_status(), at);
  }

  Result<std::shared_ptr<Process>> exec(const Context& ctx, const std::string& id, const oci::Process& spec,
                                        const cio::Creator& creator, const tracing::Span& span) {
    if (id.empty()) return Fail(Wrap(faultset::ErrInvalidArgument(), "exec id must not be empty"));
    span.SetAttributes({tracing::Attribute("task.exec.id", id)});
    auto io = HB_TRY(creator(id));
    tv1::ExecProcessRequest req;
    auto any = anykind::MarshalAny(spec);
    if (!any) {
      detail::DropIO(io, false);
      return Fail(any.error());
    }
    anykind::MarshalProto(*any, req.mutable_spec());
    const cio::Config cfg = io->Config();
    req.set_container_id(id_);
    req.set_exec_id(id);
    req.set_terminal(cfg.Terminal);
    req.set_stdin(cfg.Stdin);
    req.set_stdout(cfg.Stdout);
    req.set_stderr(cfg.Stderr);
    auto ts = client_->TaskService();
    if (!ts) {
      detail::DropIO(io, true);
      return Fail(ts.error());
    }
    if (auto r = (*ts)->Exec(ctx, req); !r) {
      detail::DropIO(io, true);
      return Fail(detail::Native(r.error()));
    }
    return detail::NewProcess(client_, id_, id, io);
  }

  Result<void> update(const Context& ctx, const std::vector<UpdateTaskOpts>& opts) {
    UpdateTaskInfo info;
    for (const auto& o : opts) HB_CHECK(o(ctx, *client_, info));
    tv1::UpdateTaskRequest req;
    req.set_container_id(id_);
    if (info.Resources) anykind::MarshalProto(*info.Resources, req.mutable_resources());
    if (info.Annotations) req.mutable_annotations()->insert(info.Annotations->begin(), info.Annotations->end());
    return detail::CallTasks(*client_, [&](tv1::TasksClient& t) { return t.Update(ctx, req); });
  }

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<Container> container_;
  const std::shared_ptr<cio::IO> io_;
  const std::string id_;
  std::atomic<uint32_t> pid_;  // written by Start
};

class process final : public Process {
 public:
  process(std::shared_ptr<Client> c, std::string task_id, std::string id, std::shared_ptr<cio::IO> io)
      : client_(std::move(c)), task_id_(std::move(task_id)), id_(std::move(id)), io_(std::move(io)) {}

  std::string ID() const override { return id_; }
  uint32_t Pid() const override { return pid_.load(); }
  std::shared_ptr<cio::IO> IO() const override { return io_; }

  Result<void> Start(const Context& ctx) override {
    return detail::Traced(
        ctx, "process.Start",
        {tracing::WithAttribute("process.id", id_), tracing::WithAttribute("process.task.id", task_id_)},
        [&](const Context& sctx, const tracing::Span& span) { return start(sctx, span); });
  }

  Result<void> Kill(const Context& ctx, int signal, const std::vector<KillOpts>& opts) override {
    return detail::Traced(ctx, "process.Kill",
                          {tracing::WithAttribute("process.id", id_),
                           tracing::WithAttribute("process.pid", static_cast<int64_t>(pid_.load())),
                           tracing::WithAttribute("process.task.id", task_id_)},
                          [&](const Context& sctx, const tracing::Span& span) { return kill(sctx, signal, opts); });
  }

  Result<ExitQueue> Wait(const Context& ctx) override {
    return detail::WaitInBackground(ctx, client_, task_id_, id_, "process.Wait",
                                    {{"process.id", id_}, {"process.task.id", task_id_}});
  }

  Result<void> CloseIO(const Context& ctx, const std::vector<IOCloserOpts>& opts) override {
    return detail::Traced(ctx, "process.CloseIO", {tracing::WithAttribute("process.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) {
                            IOCloseInfo info;
                            for (const auto& o : opts) o(info);
                            tv1::CloseIORequest req;
                            req.set_container_id(task_id_);
                            req.set_exec_id(id_);
                            req.set_stdin(info.Stdin);
                            return detail::CallTasks(*client_,
                                                     [&](tv1::TasksClient& t) { return t.CloseIO(sctx, req); });
                          });
  }

  Result<void> Resize(const Context& ctx, uint32_t w, uint32_t h) override {
    return detail::Traced(ctx, "process.Resize", {tracing::WithAttribute("process.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) {
                            tv1::ResizePtyRequest req;
                            req.set_container_id(task_id_);
                            req.set_exec_id(id_);
                            req.set_width(w);
                            req.set_height(h);
                            return detail::CallTasks(*client_,
                                                     [&](tv1::TasksClient& t) { return t.ResizePty(sctx, req); });
                          });
  }

  Result<ExitStatus> Delete(const Context& ctx, const std::vector<ProcessDeleteOpts>& opts) override {
    return detail::Traced(ctx, "process.Delete", {tracing::WithAttribute("process.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) { return del(sctx, opts); });
  }

  Result<client::Status> Status(const Context& ctx) override {
    auto ts = HB_TRY(client_->TaskService());
    tv1::GetRequest req;
    req.set_container_id(task_id_);
    req.set_exec_id(id_);
    auto resp = HB_TRY(detail::Native(ts->Get(ctx, req)));
    return client::Status{detail::StatusName(resp.process().status()), resp.process().exit_status(), Timestamp()};
  }

 private:
  Result<void> start(const Context& ctx, const tracing::Span& span) {
    auto ts = HB_TRY(client_->TaskService());
    tv1::StartRequest req;
    req.set_container_id(task_id_);
    req.set_exec_id(id_);
    auto resp = ts->Start(ctx, req);
    if (!resp) {
      detail::DropIO(io_, true);
      return Fail(detail::Native(resp.error()));
    }
    pid_ = resp->pid();
    span.SetAttributes({tracing::Attribute("process.pid", static_cast<int64_t>(resp->pid()))});
    return Ok();
  }

  Result<void> kill(const Context& ctx, int signal, const std::vector<KillOpts>& opts) {
    KillInfo info;
    for (const auto& o : opts) HB_CHECK(o(ctx, info));
    tv1::KillRequest req;
    req.set_container_id(task_id_);
    req.set_exec_id(id_);  // always this process, whatever an option set
    req.set_signal(static_cast<uint32_t>(signal));
    req.set_all(info.All);
    return detail::CallTasks(*client_, [&](tv1::TasksClient& t) { return t.Kill(ctx, req); });
  }

  Result<ExitStatus> del(const Context& ctx, const std::vector<ProcessDeleteOpts>& opts) {
    for (const auto& o : opts) HB_CHECK(o(ctx, *this));
    auto st = HB_TRY(Status(ctx));
    if (st.Status == kStatusRunning || st.Status == kStatusPaused || st.Status == kStatusPausing) {
      return Fail(Wrapf(faultset::ErrFailedPrecondition(),
                        "current process state: {}, process must be stopped before deletion", st.Status));
    }
    auto ts = HB_TRY(client_->TaskService());
    tv1::DeleteProcessRequest req;
    req.set_container_id(task_id_);
    req.set_exec_id(id_);
    auto resp = HB_TRY(detail::Native(ts->DeleteProcess(ctx, req)));
    detail::DropIO(io_, true);
    return ExitStatus(resp.exit_status(), types::FromProto(resp.has_exited_at() ? &resp.exited_at() : nullptr));
  }

  const std::shared_ptr<Client> client_;
  const std::string task_id_;
  const std::string id_;
  const std::shared_ptr<cio::IO> io_;
  std::atomic<uint32_t> pid_{0};  // written by Start
};

// Removes the FIFOs of an attached set and then their directories (those
// left empty); the first removal error.
Result<void> removeFifos(const cio::Config& c) {
  Error first;
  std::set<std::string> dirs;
  for (const std::string* p : {&c.Stdin, &c.Stdout, &c.Stderr}) {
    if (p->empty()) continue;
    auto is = fifo::IsFifo(*p);
    if (!is || !*is) continue;
    std::error_code ec;
    if (!std::filesystem::remove(*p, ec) && ec && !first) first = Error::PathError("remove", *p, ec.value());
    dirs.insert(std::filesystem::path(*p).parent_path().string());
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    std::filesystem::remove(d, ec);
  }
  if (first) return Fail(first);
  return Ok();
}

}  // namespace

namespace detail {

ProcessStatus StatusName(int status) {
  std::string n = v1::types::Status_Name(static_cast<v1::types::Status>(status));
  for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n;
}

ExitQueue ExitInBackground(std::function<ExitStatus()> wait) {
  auto q = std::make_shared<sync::OneShot<ExitStatus>>();
  try {
    sync::Pool::Shared().Submit([q, wait = std::move(wait)] { q->Set(wait()); });
  } catch (const std::system_error& e) {
    q->Set(ExitStatus::Failed(Wrap(Error::Errno(e.code().value()), "failed to start waiting")));
  }
  return q;
}

ExitQueue WaitInBackground(const Context& ctx, std::shared_ptr<Client> c, std::string container_id, std::string exec_id,
                           std::string span_name, std::vector<std::pair<std::string, std::string>> attrs) {
  return ExitInBackground([ctx, c, container_id, exec_id, span_name, attrs]() -> ExitStatus {
    std::vector<tracing::StartOption> opts;
    for (const auto& [k, v] : attrs) opts.push_back(tracing::WithAttribute(k, v));
    auto [sctx, span] = tracing::StartSpan(ctx, span_name, opts);
    Deferred end_span([&] { span.End(); });
    tv1::WaitRequest req;
    req.set_container_id(container_id);
    req.set_exec_id(exec_id);
    auto ts = c->TaskService();
    if (!ts) return ExitStatus::Failed(ts.error());
    auto resp = (*ts)->Wait(sctx, req);
    // The wait's own error, as received.
    if (!resp) return ExitStatus::Failed(resp.error());
    return ExitStatus(resp->exit_status(), exitTime(*resp));
  });
}

Result<std::shared_ptr<cio::IO>> AttachExistingIO(const v1::types::Process& p, const cio::Attach& attach) {
  cio::Config cfg{p.terminal(), p.stdin(), p.stdout(), p.stderr()};
  auto set = std::make_shared<cio::FIFOSet>(cfg, [cfg]() { return removeFifos(cfg); });
  return attach(set);
}

std::shared_ptr<Task> NewTask(std::shared_ptr<Client> c, std::shared_ptr<Container> container,
                              std::shared_ptr<cio::IO> io, std::string id, uint32_t pid) {
  return std::make_shared<task>(std::move(c), std::move(container), std::move(io), std::move(id), pid);
}

std::shared_ptr<Process> NewProcess(std::shared_ptr<Client> c, std::string task_id, std::string id,
                                    std::shared_ptr<cio::IO> io) {
  return std::make_shared<process>(std::move(c), std::move(task_id), std::move(id), std::move(io));
}

}  // namespace detail
}  // namespace hullbay::client
