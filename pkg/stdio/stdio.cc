/*
 * Starts detached threads with a chosen stack size and keeps a process-wide free list of copy
 * buffers under one mutex. A task reaches its thread as a heap copy that Trampoline owns and
 * frees.
 */
#include "pkg/stdio/stdio.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace hullbay::stdio {

namespace {

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

std::mutex pool_mu;
std::vector<std::unique_ptr<char[]>>& Pool() {
  // Never destroyed, so a detached thread still running at process exit does not find a dead
  // vector.
  static auto* p = new std::vector<std::unique_ptr<char[]>>();
  return *p;
}

}  // namespace

Result<void> Go(std::function<void()> fn, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took ownership, so the copy is freed here.
    delete arg;
    return Fail(Wrap(Error::Errno(rc), "failed to start task"));
  }
  return Ok();
}

std::unique_ptr<char[]> GetBuf() {
  {
    std::lock_guard l(pool_mu);
    auto& p = Pool();
    if (!p.empty()) {
      auto b = std::move(p.back());
      p.pop_back();
      return b;
    }
  }
  // Only a new buffer is zeroed; a reused one still holds earlier bytes.
  return std::make_unique<char[]>(kBufSize);
}

void PutBuf(std::unique_ptr<char[]> b) {
  if (!b) return;
  std::lock_guard l(pool_mu);
  Pool().push_back(std::move(b));
}

}  // namespace hullbay::stdio
