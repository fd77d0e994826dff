// The console copying platform of the shim: one epoll loop (on one thread)
// for every terminal of the shim; each console is copied from its stdin
// named pipe and to its stdout named pipe or logging program.
//
//   auto platform = HB_TRY(runc::NewPlatform());
//   auto con = HB_TRY(platform->CopyConsole(ctx, std::move(master), id, in, out, err, wg));
//   ...
//   (void)platform->ShutdownConsole(ctx, con);   // when the process is gone
//   (void)platform->Close();
//
// ShutdownConsole of a console that is already shut down does nothing, so
// another console that reuses its descriptor number stays registered. A
// terminal's logging program is kept until its output copy has ended and
// the program has exited after it (killed when it takes longer than a
// stopping logger is given); the copy counts in `wg` until then.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "pkg/stdio/stdio.h"

namespace hullbay::runcshim::runc {

Result<std::shared_ptr<stdio::Platform>> NewPlatform();

}  // namespace hullbay::runcshim::runc
