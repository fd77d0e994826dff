/*
 * Watches the OOM event descriptors of cgroup v1 groups through one epoll instance and publishes a
 * TaskOOM event when one fires while its group still exists. Add registers a descriptor and keeps
 * it in set_ beside the container id; Run waits on epoll and hands each ready descriptor to
 * Process, which publishes or drops a deleted group. An eventfd in the same epoll set breaks the
 * wait when the context ends. mu_ guards fd_ and set_ and is released before the wait and before
 * publishing.
 */
#include "pkg/oom/v1/v1.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime/topic.h"
#include "events/task.pb.h"
#include "log/log.h"

namespace hullbay::oom::v1 {

Result<std::unique_ptr<Epoller>> New(std::shared_ptr<shim::Publisher> publisher) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saves errno first, since close may overwrite it.
    int e = errno;
    ::close(fd);
    return Fail(Error::Errno(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  if (::epoll_ctl(fd, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int e = errno;
    ::close(fd);
    ::close(wake);
    return Fail(Error::Errno(e));
  }
  return std::unique_ptr<Epoller>(new Epoller(fd, wake, std::move(publisher)));
}

Epoller::~Epoller() {
  (void)Close();
  ::close(wake_);
}

Result<void> Epoller::Close() {
  std::lock_guard l(mu_);
  if (fd_ < 0) return Ok();
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return Fail(Error::Errno(errno));
  return Ok();
}

size_t Epoller::Size() {
  std::lock_guard l(mu_);
  return set_.size();
}

Result<void> Epoller::Add(const std::string& id, std::shared_ptr<cgroups::cgroup1::Cgroup> cg) {
  if (!cg) return Fail(Error::New("expected cgroups.Cgroup, got: <nil>"));
  std::lock_guard l(mu_);
  sys::UniqueFd efd = HB_TRY(cg->OOMEventFD());
  int fd = efd.Get();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
  ev.data.fd = fd;
  // Until the item is stored, efd owns the descriptor, so the failed return closes it.
  if (fd_ < 0 || ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A descriptor that never reached epoll could never report its group
    // deleted: do not keep it.
    return Fail(Error::Errno(fd_ < 0 ? EBADF : errno));
  }
  set_[fd] = Item{id, std::move(cg), std::move(efd)};
  return Ok();
}

void Epoller::Run(const Context& ctx) {
  // Nothing reads wake_ back, so it stays readable and a wait begun after this write returns at
  // once; the loop then sees ctx.Done().
  auto reg = ctx.OnDone([this] {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  epoll_event events[128];
  while (true) {
    if (ctx.Done()) {
      (void)Close();
      return;
    }
    int efd;
    {
      std::lock_guard l(mu_);
      efd = fd_;
    }
    if (efd < 0) return;
    int n = ::epoll_wait(efd, events, 128, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::G(ctx).WithError(Error::Errno(errno)).Error("cgroups: epoll wait");
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) continue;
      Process(ctx, events[i].data.fd);
    }
  }
}

void Epoller::Process(const Context& ctx, int fd) {
  // The read resets the eventfd counter; otherwise level-triggered epoll would report the same
  // event again immediately.
  uint64_t counter;
  (void)!::read(fd, &counter, sizeof counter);
  std::string id;
  std::shared_ptr<cgroups::cgroup1::Cgroup> cg;
  {
    std::lock_guard l(mu_);
    auto it = set_.find(fd);
    if (it == set_.end()) return;
    // Copies keep the group alive and let State and Publish run without mu_.
    id = it->second.id;
    cg = it->second.cg;
  }
  if (cg->State() == cgroups::cgroup1::kDeleted) {
    std::lock_guard l(mu_);
    // Deregisters before erase, because erasing the item closes the descriptor.
    if (fd_ >= 0) (void)::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
    set_.erase(fd);
    return;
  }
  ::hullbay::events::TaskOOM ev;
  ev.set_container_id(id);
  if (auto r = publisher_->Publish(ctx, runtime::GetTopic(ev), ev); !r) {
    log::G(ctx).WithError(r.error()).Error("publish OOM event");
  }
}

}  // namespace hullbay::oom::v1
