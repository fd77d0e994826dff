#include "cmd/hullbay-shim-runc-v2/deferred_types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/message.h>

#include "events/task.pb.h"
#include "pkg/sync/pool.h"
#include "types/runc/options/oci.pb.h"

namespace pb = google::protobuf;
namespace pbi = google::protobuf::internal;

// The functions as the linker names them (--wrap=<symbol> sends the
// program's calls to __wrap_<symbol>, and __real_<symbol> reaches
// protobuf's own): the registration constructor the generated static
// initialisers call, the two ways a generated type assigns its descriptors
// on first use, and the generated pool's accessor.
extern "C" {
void __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const pbi::DescriptorTable* table);
void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const pbi::DescriptorTable* table);
pb::Metadata __real__ZN6google8protobuf8internal17AssignDescriptorsEPFPKNS1_15DescriptorTableEvEPSt9once_flagRKNS0_8MetadataE(
    const pbi::DescriptorTable* (*table)(), std::once_flag* once, const pb::Metadata& metadata);
pb::Metadata __wrap__ZN6google8protobuf8internal17AssignDescriptorsEPFPKNS1_15DescriptorTableEvEPSt9once_flagRKNS0_8MetadataE(
    const pbi::DescriptorTable* (*table)(), std::once_flag* once, const pb::Metadata& metadata);
void __real__ZN6google8protobuf8internal17AssignDescriptorsEPKNS1_15DescriptorTableEb(const pbi::DescriptorTable* table,
                                                                                     bool eager);
void __wrap__ZN6google8protobuf8internal17AssignDescriptorsEPKNS1_15DescriptorTableEb(const pbi::DescriptorTable* table,
                                                                                     bool eager);
const pb::DescriptorPool* __real__ZN6google8protobuf14DescriptorPool14generated_poolEv();
const pb::DescriptorPool* __wrap__ZN6google8protobuf14DescriptorPool14generated_poolEv();
}

namespace {

// Filled by static initialisers, so plain zero-initialised storage (no
// constructor whose order could matter). Room for every schema the shim
// links several times over; a table that finds no room is registered at
// once.
constexpr int kRoom = 256;
constinit const pbi::DescriptorTable* g_queued[kRoom] = {};
constinit int g_count = 0;

// kRegistering from StartRegisteringDeferredTypes until its thread has
// registered every queued table (then kIdle again); threads that need the
// pool wait for it to change.
constexpr int kIdle = 0;
constexpr int kRegistering = 1;
constinit std::atomic<int> g_state{kIdle};
// Set on the registering thread, which must never wait for itself.
constinit thread_local bool t_registering = false;

void RegisterQueued() {
  // Protobuf skips a table already registered through a direct use.
  for (int i = 0; i < g_count; ++i) {
    char runner;
    __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(&runner, g_queued[i]);
  }
  g_count = 0;
}

// Wakes the threads waiting for a registration to end.
struct Waiters {
  std::mutex mu;
  std::condition_variable cv;
};
Waiters& TheWaiters() {
  static auto* w = new Waiters();
  return *w;
}

void EndRegistration() {
  Waiters& w = TheWaiters();
  {
    std::lock_guard l(w.mu);
    g_state.store(kIdle, std::memory_order_release);
  }
  w.cv.notify_all();
}

// Returns once no registration is running on another thread.
inline void AwaitRegistration() {
  if (g_state.load(std::memory_order_acquire) == kIdle || t_registering) return;
  Waiters& w = TheWaiters();
  std::unique_lock l(w.mu);
  w.cv.wait(l, [] { return g_state.load(std::memory_order_acquire) != kRegistering; });
}

}  // namespace

void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const pbi::DescriptorTable* table) {
  if (g_count < kRoom) {
    g_queued[g_count++] = table;
    return;
  }
  __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(self, table);
}

pb::Metadata __wrap__ZN6google8protobuf8internal17AssignDescriptorsEPFPKNS1_15DescriptorTableEvEPSt9once_flagRKNS0_8MetadataE(
    const pbi::DescriptorTable* (*table)(), std::once_flag* once, const pb::Metadata& metadata) {
  AwaitRegistration();
  return __real__ZN6google8protobuf8internal17AssignDescriptorsEPFPKNS1_15DescriptorTableEvEPSt9once_flagRKNS0_8MetadataE(
      table, once, metadata);
}

void __wrap__ZN6google8protobuf8internal17AssignDescriptorsEPKNS1_15DescriptorTableEb(const pbi::DescriptorTable* table,
                                                                                     bool eager) {
  AwaitRegistration();
  __real__ZN6google8protobuf8internal17AssignDescriptorsEPKNS1_15DescriptorTableEb(table, eager);
}

const pb::DescriptorPool* __wrap__ZN6google8protobuf14DescriptorPool14generated_poolEv() {
  AwaitRegistration();
  return __real__ZN6google8protobuf14DescriptorPool14generated_poolEv();
}

namespace hullbay::runcshim {

void RegisterDeferredTypes() {
  AwaitRegistration();
  RegisterQueued();
}

void StartRegisteringDeferredTypes() {
  AwaitRegistration();
  if (g_count == 0) return;
  TheWaiters();  // made here, before any thread can need it
  g_state.store(kRegistering, std::memory_order_release);
  // On the shared pool, whose worker then stays for the pool's next task
  // (usually the first connection's reader) instead of one being started
  // for it; with no thread to be had, here and now.
  hullbay::sync::Pool::Shared().SubmitOrRun([] {
    t_registering = true;
    RegisterQueued();
    t_registering = false;
    EndRegistration();
    // Then the descriptors every task's first requests build (the options
    // written as JSON at create, the events published by type name), while
    // the shim still waits for its first request or for runc.
    (void)hullbay::runc::v1::Options::descriptor();
    (void)hullbay::events::TaskCreate::descriptor();
  });
}

}  // namespace hullbay::runcshim
