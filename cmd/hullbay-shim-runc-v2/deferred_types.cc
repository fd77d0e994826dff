#include "cmd/hullbay-shim-runc-v2/deferred_types.h"

#include <google/protobuf/generated_message_reflection.h>

namespace pbi = google::protobuf::internal;

// The constructor the generated static initialisers call, as the linker
// names it (--wrap=<symbol> sends those calls to __wrap_<symbol>, and
// __real_<symbol> reaches protobuf's own).
extern "C" {
void __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const pbi::DescriptorTable* table);
void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const pbi::DescriptorTable* table);
}

namespace {

// Filled by static initialisers, so plain zero-initialised storage (no
// constructor whose order could matter). Room for every schema the shim
// links several times over; a table that finds no room is registered at
// once.
constexpr int kRoom = 256;
constinit const pbi::DescriptorTable* g_queued[kRoom] = {};
constinit int g_count = 0;

}  // namespace

void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const pbi::DescriptorTable* table) {
  if (g_count < kRoom) {
    g_queued[g_count++] = table;
    return;
  }
  __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(self, table);
}

namespace hullbay::runcshim {

void RegisterDeferredTypes() {
  // Protobuf skips a table already registered through a direct use.
  for (int i = 0; i < g_count; ++i) {
    char runner;
    __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(&runner, g_queued[i]);
  }
  g_count = 0;
}

}  // namespace hullbay::runcshim
