/*
 * Feeds tasks into the metric collectors and, for v1, turns kernel OOM notifications into counters
 * and published events. The v1 monitor registers a task for stats first and then arms the event
 * descriptor of its cgroup. One epoll thread waits on these descriptors, finds the record by
 * descriptor number, counts the event and runs the record's triggers. The record map is shared by
 * registration, collection and that thread under one mutex, which is released before triggers run.
 * The v2 monitor only passes tasks on to its collector.
 */
#include "core/metrics/cgroups/monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "cgroups/cgroup1/errors.h"
#include "cgroups/cgroup1/subsystem.h"
#include "core/events/events.h"
#include "core/metrics/cgroups/tables.h"
#include "events/task.pb.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::cgroupmetrics {

namespace {
// Marks the wake-up descriptor in epoll's user data. Cgroup descriptors are stored as their own
// number, 7 as 7, and are never negative, so none can equal the value with all 64 bits set.
constexpr uint64_t kWakeData = ~uint64_t{0};
}  // namespace

Result<std::shared_ptr<OOMCollector>> OOMCollector::New(std::shared_ptr<Namespace> ns) {
  sys::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return Fail(faultset::Wrap(faultset::Error::Errno(errno), "epoll_create1"));
  sys::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(faultset::Wrap(faultset::Error::Errno(errno), "eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) return Fail(faultset::Wrap(faultset::Error::Errno(errno), "epoll_ctl"));
  std::shared_ptr<const Desc> desc;
  // Without a namespace the descriptor stays null, which silences Describe and Collect; events are
  // still handled and triggers still run.
  if (ns) {
    desc = ns->NewDesc("memory_oom", "The number of times a container has received an oom event", "total",
                       metrics::Type::kCounter, {"container_id", "namespace"});
  }
  // The constructor is private, so make_shared could not reach it.
  auto c = std::shared_ptr<OOMCollector>(new OOMCollector(std::move(ep), std::move(wake), desc));
  if (ns) ns->Add(c);
  // Started last, when the epoll instance and wake-up descriptor are in place. The thread gets a
  // raw pointer because a shared one would keep the collector alive for as long as the loop runs,
  // and the destructor that stops the loop would never be reached.
  c->loop_ = std::thread([raw = c.get()] { raw->Loop(); });
  return c;
}

OOMCollector::OOMCollector(sys::UniqueFd epoll, sys::UniqueFd wake, std::shared_ptr<const Desc> desc)
    : desc_(std::move(desc)), epoll_(std::move(epoll)), wake_(std::move(wake)) {}

OOMCollector::~OOMCollector() { Close(); }

// The order matters: wake the loop, join it, and only then close the epoll descriptor, which the
// loop would otherwise still be waiting on. Must not be called from a trigger, since the loop
// thread would then try to join itself. After Close, Add fails at epoll_ctl.
void OOMCollector::Close() {
  std::call_once(close_once_, [this] {
    // An eventfd takes writes of eight bytes, hence the 64-bit type. The loop never reads the
    // value back, so the descriptor stays readable until the loop has seen it.
    uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof(one));
    if (loop_.joinable()) loop_.join();
    epoll_.Reset();
  });
}

size_t OOMCollector::Size() const {
  std::lock_guard l(mu_);
  return set_.size();
}

Result<void> OOMCollector::Add(const std::string& id, const std::string& ns, std::shared_ptr<cgroup1::Cgroup> cg,
                               std::vector<Trigger> triggers) {
  // Held until the descriptor is armed. An event may arrive as soon as epoll_ctl returns, and
  // Process then waits here for the lock and finds the record complete.
  std::lock_guard l(mu_);
  auto fd = cg->OOMEventFD();
  if (!fd) return Fail(fd.error());
  // Taken before the descriptor moves into the record. The number serves as the map key; the
  // kernel does not reuse it while the record keeps the descriptor open.
  int n = fd->Get();
  auto rec = std::make_shared<Oom>();
  rec->id = id;
  rec->ns = ns;
  rec->c = std::move(cg);
  rec->triggers = std::move(triggers);
  rec->fd = std::move(*fd);
  set_[n] = rec;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;  // 0x19
  ev.data.u64 = static_cast<uint64_t>(n);
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, n, &ev) != 0) {
    // Saved first, because erasing the record closes its descriptor and that may change errno.
    int e = errno;
    // A descriptor epoll never saw would never report nor be closed.
    set_.erase(n);
    return Fail(faultset::Wrap(faultset::Error::Errno(e), "epoll_ctl"));
  }
  return Ok();
}

// Blocks without a timeout and takes up to 128 events per round; further ones come with the next
// call. A signal interrupting the wait is harmless and retried, while another error ends the
// thread for good.
void OOMCollector::Loop() {
  epoll_event events[128];
  for (;;) {
    int n = epoll_wait(epoll_.Get(), events, 128, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::L().WithError(faultset::Wrap(faultset::Error::Errno(errno), "epoll_wait"))
          .Error("cgroups: epoll wait failed, OOM notifications disabled");
      return;
    }
    for (int i = 0; i < n; ++i) {
      // Ends at once, leaving the rest of this batch unhandled.
      if (events[i].data.u64 == kWakeData) return;
      Process(static_cast<int>(events[i].data.u64));
    }
  }
}

void OOMCollector::Process(int fd) {
  // Reading resets the event counter; otherwise the level-triggered epoll would report the
  // descriptor again immediately. The value read is not used: one wake-up adds one to the count.
  uint64_t counter;
  (void)!read(fd, &counter, sizeof(counter));
  std::shared_ptr<Oom> rec;
  {
    std::lock_guard l(mu_);
    auto it = set_.find(fd);
    if (it == set_.end()) return;
    // The copy keeps the record alive after the lock is released, so the state check and the
    // triggers run without it and a trigger may itself call Add or Size.
    rec = it->second;
  }
  // Removing a v1 cgroup signals its event descriptor too. The state tells the two cases apart, so
  // a deletion is neither counted nor published.
  if (rec->c->State() == cgroup1::kDeleted) {
    std::lock_guard l(mu_);
    auto it = set_.find(fd);
    // The lock was released in between, so the number is looked up again and must still belong to
    // the same record.
    if (it != set_.end() && it->second == rec) {
      epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
      set_.erase(it);  // closes the descriptor with the record
    }
    return;
  }
  // Atomic because the lock isn't held here while Collect may be reading. Counting comes before
  // the triggers, so whoever reacts to the published event already finds it in the metric.
  rec->count.fetch_add(1);
  for (const auto& t : rec->triggers) t(rec->id, rec->ns, rec->c);
}

void OOMCollector::Describe(std::vector<std::shared_ptr<const Desc>>* out) {
  if (desc_) out->push_back(desc_);
}

void OOMCollector::Collect(SampleQueue& queue) {
  if (!desc_) return;
  std::lock_guard l(mu_);
  for (const auto& [fd, rec] : set_) {
    // The label values must follow the order in which the descriptor declares them: container ID,
    // then namespace.
    queue.Send(Sample{desc_, {rec->id, rec->ns}, static_cast<double>(rec->count.load())});
  }
}

namespace {

class V1Monitor final : public runtime::TaskMonitor {
 public:
  V1Monitor(std::shared_ptr<V1Collector> collector, std::shared_ptr<OOMCollector> oom, Context ctx,
            std::shared_ptr<events::Publisher> publisher)
      : collector_(std::move(collector)),
        oom_(std::move(oom)),
        context_(std::move(ctx)),
        publisher_(std::move(publisher)) {}

  Result<void> Monitor(const Context& ctx, const std::shared_ptr<runtime::Task>& task,
                       const std::map<std::string, std::string>& labels) override {
    HB_CHECK(collector_->Add(task, labels));
    // A task that doesn't offer CgroupTask, or whose cgroup isn't found, counts as success: its
    // stats are already being collected.
    auto ct = std::dynamic_pointer_cast<CgroupTask>(task);
    if (!ct) return Ok();
    auto cg = ct->Cgroup(ctx);
    if (!cg) {
      if (faultset::IsNotFound(cg.error())) return Ok();
      return Fail(cg.error());
    }
    auto r = oom_->Add(task->ID(), task->Namespace(), *cg,
                       {[this](const std::string& id, const std::string& ns,
                               const std::shared_ptr<cgroup1::Cgroup>& c) { Trigger(id, ns, c); }});
    if (!r) {
      // A missing memory controller only costs the OOM events, so it is logged and the task stays
      // monitored.
      if (faultset::Is(r.error(), cgroup1::ErrMemoryNotSupported())) {
        log::G(ctx).WithError(r.error()).Warn("OOM monitoring failed");
        return Ok();
      }
      return Fail(r.error());
    }
    return Ok();
  }

  // Leaves the OOM record alone; the epoll thread drops that once it finds the cgroup deleted.
  Result<void> Stop(const Context&, const std::shared_ptr<runtime::Task>& task) override {
    collector_->Remove(*task);
    return Ok();
  }

 private:
  // Runs on the epoll thread, with no caller to return an error to, so a failed publish is only
  // logged. The container's namespace is put into the context because the stored one is shared by
  // all tasks.
  void Trigger(const std::string& id, const std::string& ns, const std::shared_ptr<cgroup1::Cgroup>&) {
    if (!publisher_) return;
    hullbay::events::TaskOOM ev;
    ev.set_container_id(id);
    Context ctx = namespaces::WithNamespace(context_, ns);
    if (auto r = publisher_->Publish(ctx, "/tasks/oom", ev); !r) {
      log::G(ctx).WithError(r.error()).Error("post OOM event");
    }
  }

  const std::shared_ptr<V1Collector> collector_;
  const std::shared_ptr<OOMCollector> oom_;
  // Kept from construction, since events arrive long after the context of a single Monitor call
  // may have ended.
  const Context context_;
  const std::shared_ptr<events::Publisher> publisher_;
};

class V2Monitor final : public runtime::TaskMonitor {
 public:
  V2Monitor(std::shared_ptr<V2Collector> collector, Context ctx, std::shared_ptr<events::Publisher> publisher)
      : collector_(std::move(collector)), context_(std::move(ctx)), publisher_(std::move(publisher)) {}

  Result<void> Monitor(const Context&, const std::shared_ptr<runtime::Task>& task,
                       const std::map<std::string, std::string>& labels) override {
    return collector_->Add(task, labels);
  }
  Result<void> Stop(const Context&, const std::shared_ptr<runtime::Task>& task) override {
    collector_->Remove(*task);
    return Ok();
  }

 private:
  const std::shared_ptr<V2Collector> collector_;
  const Context context_;
  const std::shared_ptr<events::Publisher> publisher_;  // held; the v2 monitor publishes nothing
};

}  // namespace

Result<V1MonitorParts> NewV1MonitorParts(const Context& ctx, std::shared_ptr<events::Publisher> publisher,
                                         std::shared_ptr<Namespace> ns) {
  auto collector = V1Collector::New(ns, &V1Table());
  // Both collectors get the same namespace, so stats and OOM counts appear in one output. Failure
  // to set up epoll or the eventfd makes the whole construction fail.
  auto oom = HB_TRY(OOMCollector::New(ns));
  auto m = std::make_shared<V1Monitor>(collector, oom, ctx, std::move(publisher));
  return V1MonitorParts{m, oom};
}

Result<std::shared_ptr<runtime::TaskMonitor>> NewV1Monitor(const Context& ctx,
                                                           std::shared_ptr<events::Publisher> publisher,
                                                           std::shared_ptr<Namespace> ns) {
  auto parts = HB_TRY(NewV1MonitorParts(ctx, std::move(publisher), std::move(ns)));
  // Dropping the other part is fine: the monitor holds its own reference to the OOM collector.
  return parts.monitor;
}

std::shared_ptr<runtime::TaskMonitor> NewV2Monitor(const Context& ctx, std::shared_ptr<events::Publisher> publisher,
                                                   std::shared_ptr<Namespace> ns) {
  return std::make_shared<V2Monitor>(V2Collector::New(std::move(ns), &V2Table()), ctx, std::move(publisher));
}

}  // namespace hullbay::cgroupmetrics
