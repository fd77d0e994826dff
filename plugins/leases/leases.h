// The lease plug-in "io.hullbay.lease.v1.manager": the metadata lease
// manager as the daemon's lease manager, with synchronous deletion: a Delete
// with SynchronousDelete returns after a garbage collection that began after
// the lease was gone (the deletion stays when that wait fails).
//
// Thread-safety: safe from any thread.
#pragma once

#include <memory>

#include "core/leases/leases.h"
#include "pkg/gc/scheduler.h"

namespace hullbay::leaseplugin {

std::shared_ptr<leases::Manager> NewManager(std::unique_ptr<leases::Manager> metadata,
                                            std::shared_ptr<gc::Scheduler> scheduler);

}  // namespace hullbay::leaseplugin
