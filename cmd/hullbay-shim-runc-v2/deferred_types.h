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
// (Any values, error details, event field paths) need RegisterDeferredTypes
// first; RunShim calls it before every role except the start action.
//
// Thread-safety: call RegisterDeferredTypes before starting threads.
#pragma once

namespace hullbay::runcshim {

// Registers every queued schema by name; later calls do nothing.
void RegisterDeferredTypes();

}  // namespace hullbay::runcshim
