// The cgroup task monitors: the tasks service hands them every task it
// creates or reloads, and they feed the metric collectors (tables.h). On
// hosts with cgroup v1 the monitor also counts the OOM events of tasks that
// expose their v1 cgroup (CgroupTask) and publishes each as "/tasks/oom".
//
//   auto ns = std::make_shared<Namespace>("container");   // null: no metrics
//   auto m = HB_TRY(NewV1Monitor(ctx, publisher, ns));
//   HB_CHECK(m->Monitor(ctx, task, {{"runtime", name}}));
//
// Thread-safety: Monitor and Stop may be called from any thread. The OOM
// collector runs one epoll thread; triggers run on it, without its lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cgroups/cgroup1/cgroup1.h"
#include "core/metrics/cgroups/namespace.h"
#include "core/runtime/runtime.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sys/fd.h"

namespace hullbay::events {
class Publisher;
}  // namespace hullbay::events

namespace hullbay::cgroupmetrics {

namespace cgroup1 = ::hullbay::cgroups::cgroup1;

// Tasks that can hand out their v1 cgroup offer this too; a not-found error
// means the task has none (it is then watched for metrics only).
class CgroupTask {
 public:
  virtual ~CgroupTask() = default;
  virtual Result<std::shared_ptr<cgroup1::Cgroup>> Cgroup(const Context& ctx) = 0;
};

// Called on each OOM event with the container ID, namespace and cgroup.
using Trigger =
    std::function<void(const std::string& id, const std::string& ns, const std::shared_ptr<cgroup1::Cgroup>& cg)>;

// Counts OOM events of registered v1 cgroups with one epoll thread. A record
// lives until an event finds its cgroup deleted; its event descriptor is
// closed then.
class OOMCollector final : public NamespaceCollector {
 public:
  // With a namespace, the counter container_memory_oom_total is described in
  // it and the collector adds itself to it.
  static Result<std::shared_ptr<OOMCollector>> New(std::shared_ptr<Namespace> ns);
  ~OOMCollector() override;

  // Arms the cgroup's OOM event descriptor. A failed registration removes
  // the record again and closes the descriptor.
  Result<void> Add(const std::string& id, const std::string& ns, std::shared_ptr<cgroup1::Cgroup> cg,
                   std::vector<Trigger> triggers);
  void Describe(std::vector<std::shared_ptr<const Desc>>* out) override;
  void Collect(SampleQueue& queue) override;
  // Stops the event loop and closes the epoll instance; idempotent.
  void Close();
  // How many records are armed (for tests and diagnostics).
  size_t Size() const;

 private:
  struct Oom {
    std::atomic<int64_t> count{0};
    std::string id;
    std::string ns;
    std::shared_ptr<cgroup1::Cgroup> c;
    std::vector<Trigger> triggers;
    sys::UniqueFd fd;
  };

  OOMCollector(sys::UniqueFd epoll, sys::UniqueFd wake, std::shared_ptr<const Desc> desc);
  void Loop();
  void Process(int fd);

  const std::shared_ptr<const Desc> desc_;  // constant after construction; null when metrics are off
  sys::UniqueFd epoll_;                     // closed by Close after the loop ended
  sys::UniqueFd wake_;                      // eventfd that ends the loop
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Oom>> set_;  // guarded by mu_
  std::once_flag close_once_;
  std::thread loop_;
};

// The v1 monitor (hosts with legacy or hybrid cgroups, or none).
Result<std::shared_ptr<runtime::TaskMonitor>> NewV1Monitor(const Context& ctx,
                                                           std::shared_ptr<events::Publisher> publisher,
                                                           std::shared_ptr<Namespace> ns);
// The same, giving access to its OOM collector (for tests).
struct V1MonitorParts {
  std::shared_ptr<runtime::TaskMonitor> monitor;
  std::shared_ptr<OOMCollector> oom;
};
Result<V1MonitorParts> NewV1MonitorParts(const Context& ctx, std::shared_ptr<events::Publisher> publisher,
                                         std::shared_ptr<Namespace> ns);

// The v2 monitor (unified hosts): metrics only.
std::shared_ptr<runtime::TaskMonitor> NewV2Monitor(const Context& ctx, std::shared_ptr<events::Publisher> publisher,
                                                   std::shared_ptr<Namespace> ns);

}  // namespace hullbay::cgroupmetrics
