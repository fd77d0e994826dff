// A daemon for the image benches: the real `hullbay` with a temporary root
// under `dir`, logging warnings only, and a transferrer that talks to it
// over gRPC. A daemon that does not start ends the benchmark.
//
//   bench::TransferDaemon d(work + "/daemon");
//   d->Transfer(ctx, &src, &dst);
//
// Thread-safety: none; one benchmark thread owns it.
#pragma once

#include <memory>
#include <string>

#include "core/transfer/transfer.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay::bench {

class TransferDaemon {
 public:
  explicit TransferDaemon(const std::string& dir);

  transfer::Transferrer* operator->() const { return transferrer_.get(); }
  daemonutil::Daemon& Daemon() { return daemon_; }
  int Terminate() { return daemon_.Terminate(); }

 private:
  daemonutil::Daemon daemon_;
  std::shared_ptr<transfer::Transferrer> transferrer_;  // constant after construction
};

}  // namespace hullbay::bench
