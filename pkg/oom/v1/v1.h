// The cgroup v1 OOM watcher of the shim: one epoll instance over the OOM
// event descriptors of every container's v1 group; each event publishes
// TaskOOM on "/tasks/oom". A group found deleted is forgotten and its
// descriptor closed.
//
//   auto w = HB_TRY(v1::New(publisher));
//   std::thread([&] { w->Run(ctx); });   // until ctx ends
//   HB_CHECK(w->Add(id, cgroup));
//
// Thread-safety: Add may be called from any thread; Run on one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cgroups/cgroup1/cgroup1.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/shim/publisher.h"
#include "pkg/sys/fd.h"

namespace hullbay::oom::v1 {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // `cg` must hold a v1 group (a null one is refused).
  virtual Result<void> Add(const std::string& id, std::shared_ptr<cgroups::cgroup1::Cgroup> cg) = 0;
  virtual Result<void> Close() = 0;
  virtual void Run(const Context& ctx) = 0;
};

class Epoller final : public Watcher {
 public:
  ~Epoller() override;
  Result<void> Add(const std::string& id, std::shared_ptr<cgroups::cgroup1::Cgroup> cg) override;
  Result<void> Close() override;
  // The event loop; returns when ctx ends (closing the epoll descriptor).
  void Run(const Context& ctx) override;
  // The number of descriptors watched (for tests).
  size_t Size();

 private:
  friend Result<std::unique_ptr<Epoller>> New(std::shared_ptr<shim::Publisher> publisher);
  Epoller(int fd, int wake, std::shared_ptr<shim::Publisher> p) : fd_(fd), wake_(wake), publisher_(std::move(p)) {}
  void Process(const Context& ctx, int fd);

  struct Item {
    std::string id;
    std::shared_ptr<cgroups::cgroup1::Cgroup> cg;
    sys::UniqueFd fd;
  };
  std::mutex mu_;
  int fd_;    // the epoll descriptor; -1 after Close (guarded by mu_)
  int wake_;  // eventfd in the epoll set: ends a wait when ctx ends
  std::shared_ptr<shim::Publisher> publisher_;  // constant after construction
  std::map<int, Item> set_;                      // guarded by mu_
};

Result<std::unique_ptr<Epoller>> New(std::shared_ptr<shim::Publisher> publisher);

}  // namespace hullbay::oom::v1
