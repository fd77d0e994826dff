// The shim's message types, registered by name on demand instead of at
// start-up. Every exec of the shim used to parse each linked schema's file
// descriptor in its static initialisers (about 2 million instructions, a
// millisecond) before knowing its role; the start action, which runs on
// every task create, needs none of them by name. The link of the program
// wraps protobuf's AddDescriptorsRunner (see CMakeLists.txt) so that those
// initialisers only queue their tables here.
//
// A type used directly (GetDescriptor, reflection) is still registered on
// first use, with its dependencies, by protobuf itself. Lookups by name
// (Any values, error details, event field paths) need the queued schemas
// registered first: RegisterDeferredTypes does it at once (the delete
// action, -info), StartRegisteringDeferredTypes on another thread while
// the long-running shim sets itself up and starts serving.
//
// While that thread runs, the first use of a descriptor (protobuf's
// AssignDescriptors) and every lookup through the generated pool
// (DescriptorPool::generated_pool) on any other thread wait for it to end:
// the link wraps those too. So no thread ever sees a half-registered pool,
// nor a name that is not registered yet (a failed lookup would be
// remembered as failed).
//
// Thread-safety: call either function before starting threads that use
// protobuf reflection; after that, anything goes.
#pragma once

namespace hullbay::runcshim {

// Registers every queued schema by name; later calls do nothing.
void RegisterDeferredTypes();

// Registers them on a thread of the shared pool and returns at once (does
// what RegisterDeferredTypes does when no thread can be started).
void StartRegisteringDeferredTypes();

}  // namespace hullbay::runcshim
