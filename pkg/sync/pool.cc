#include "pkg/sync/pool.h"

#include <chrono>
#include <thread>

namespace hullbay::sync {
namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

Pool& Pool::Shared() {
  static Pool* p = new Pool();  // never destroyed: detached workers use it
  return *p;
}

void Pool::Submit(Task t) {
  bool spawn;
  {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(t));
    spawn = tasks_.size() > idle_;
  }
  if (spawn) {
    std::thread([this] { Work(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void Pool::Work() {
  std::unique_lock l(mu_);
  while (true) {
    if (tasks_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(l, kIdleExit, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
    }
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    t();
    t = nullptr;
    l.lock();
  }
}

}  // namespace hullbay::sync
