#include "pkg/sync/pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace hullbay::sync {
namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

Pool& Pool::Shared() {
  static Pool* p = new Pool();  // never destroyed: detached workers use it
  return *p;
}

bool Pool::HandOff(Task& t) {
  std::lock_guard l(mu_);
  // Every queued task has an idle worker of its own on the way.
  if (tasks_.size() >= idle_) return false;
  tasks_.push_back(std::move(t));
  cv_.notify_one();
  return true;
}

void Pool::Start(const std::shared_ptr<Task>& first) {
  std::thread([this, first] {
    (*first)();
    *first = nullptr;
    Work();
  }).detach();
}

void Pool::Submit(Task t) {
  if (HandOff(t)) return;
  Start(std::make_shared<Task>(std::move(t)));
}

void Pool::SubmitOrRun(Task t) {
  if (HandOff(t)) return;
  auto first = std::make_shared<Task>(std::move(t));
  try {
    Start(first);
  } catch (const std::system_error&) {
    (*first)();
  }
}

void Pool::Work() {
  std::unique_lock l(mu_);
  while (true) {
    if (tasks_.empty()) {
      ++idle_;
      const uint64_t released = released_;
      cv_.wait_for(l, kIdleExit, [&] { return !tasks_.empty() || released_ != released; });
      --idle_;
      // Timed out or released; a task handed off meanwhile is taken all
      // the same (it counted on this worker).
      if (tasks_.empty()) return;
    }
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    t();
    t = nullptr;
    l.lock();
  }
}

void Pool::ReleaseIdle() {
  {
    std::lock_guard l(mu_);
    if (idle_ == 0) return;
    ++released_;
  }
  cv_.notify_all();
}

size_t Pool::IdleWorkers() {
  std::lock_guard l(mu_);
  return idle_;
}

}  // namespace hullbay::sync
