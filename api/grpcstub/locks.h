// The lock checking of the gRPC library's mutexes (absl::Mutex).
//
// Debian builds its abseil without NDEBUG, so every absl::Mutex lock of
// that build runs deadlock detection: it takes one process-wide spin lock
// and updates a graph of the locks each thread holds, on every Lock and
// Unlock. gRPC locks such mutexes many times per call, on every one of its
// threads. A release build of abseil leaves this off.
//
//   int main() { grpcstub::UseReleaseLocking(); ... }
//
// Thread-safety: call once at the start of a program, before gRPC starts
// its threads; later calls are harmless.
#pragma once

namespace hullbay::grpcstub {

// Turns the deadlock detection of absl::Mutex off, as a release build of
// abseil has it.
void UseReleaseLocking();

}  // namespace hullbay::grpcstub
