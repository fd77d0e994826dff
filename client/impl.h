// Internal to the client library: how the handles make each other. Not for
// users of the library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "client/client.h"
#include "client/handles.h"
#include "internal/cleanup/cleanup.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::v1::types {
class Process;
}

namespace hullbay::client::detail {

// The error of a service call with its error kind: a gRPC status error is
// converted (ToNative); any other error (a context's, an option's) keeps
// its own kind.
Error Native(const Error& err);

// A time in RFC 3339 with whole seconds, as span attributes carry it.
inline std::string Rfc3339Seconds(const Timestamp& t) { return Timestamp::FromUnix(t.Unix(), 0).String(); }
template <typename T>
Result<T> Native(Result<T> r) {
  if (!r) return Fail(Native(r.error()));
  return r;
}

std::shared_ptr<Container> NewContainer(std::shared_ptr<Client> c, containers::Container record);
std::shared_ptr<Task> NewTask(std::shared_ptr<Client> c, std::shared_ptr<Container> container,
                              std::shared_ptr<cio::IO> io, std::string id, uint32_t pid);
std::shared_ptr<Process> NewProcess(std::shared_ptr<Client> c, std::string task_id, std::string id,
                                    std::shared_ptr<cio::IO> io);
std::shared_ptr<Image> NewImage(std::shared_ptr<Client> c, images::Image record,
                                platforms::MatchComparerPtr platform = nullptr);

// An IO object's end after a failure: cancelled, waited for when `wait`,
// closed. Null does nothing.
inline void DropIO(const std::shared_ptr<cio::IO>& io, bool wait) {
  if (!io) return;
  io->Cancel();
  if (wait) io->Wait();
  (void)io->Close();
}

// The IO of a running process, from its FIFOs; closing it removes them.
Result<std::shared_ptr<cio::IO>> AttachExistingIO(const v1::types::Process& p, const cio::Attach& attach);

// Runs f(ctx of the span, span) inside a span that ends with f's outcome.
template <typename F>
auto Traced(const Context& ctx, std::string name, std::vector<tracing::StartOption> opts, F&& f) {
  auto [sctx, span] = tracing::StartSpan(ctx, std::move(name), std::move(opts));
  auto r = f(sctx, span);
  span.SetStatus(r ? Error() : r.error());
  span.End();
  return r;
}

using cleanup::Deferred;

// Runs f(context carrying the lease) under a lease of the client's (a new
// one unless ctx carries one, Client::WithLease) and releases it after f,
// however f ends; f's result, or the failure to take the lease.
template <typename F>
auto UnderLease(Client& c, const Context& ctx, F&& f) -> std::invoke_result_t<F, const Context&> {
  auto scope = c.WithLease(ctx);
  if (!scope) return Fail(scope.error());
  Deferred release([&] { (void)scope->release(ctx.WithoutCancel()); });
  return std::forward<F>(f)(std::as_const(scope->ctx));
}

// One call of the tasks service, f(tasks client), its error with its kind.
template <typename F>
Result<void> CallTasks(Client& c, F&& f) {
  auto ts = HB_TRY(c.TaskService());
  HB_TRY(Native(f(*ts)));
  return Ok();
}

// The lower-case name of a task status.
ProcessStatus StatusName(int status);

// Runs wait() on the shared pool and returns at once the queue that
// receives its outcome (255 and the error when the wait cannot start).
ExitQueue ExitInBackground(std::function<ExitStatus()> wait);

// Runs the wait of a task or exec process in the background: the queue
// receives the exit, or 255 and the error of the wait.
ExitQueue WaitInBackground(const Context& ctx, std::shared_ptr<Client> c, std::string container_id,
                           std::string exec_id, std::string span_name,
                           std::vector<std::pair<std::string, std::string>> attrs);

// The checkpoints of a task and of a container.
Result<std::shared_ptr<Image>> CheckpointTask(const Context& ctx, std::shared_ptr<Client> c, Task& t,
                                              const std::vector<CheckpointTaskOpts>& opts);
Result<std::shared_ptr<Image>> CheckpointContainer(const Context& ctx, std::shared_ptr<Client> c, Container& ct,
                                                   const std::string& ref, const std::vector<CheckpointOpts>& opts);

}  // namespace hullbay::client::detail
