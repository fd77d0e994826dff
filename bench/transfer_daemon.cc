/*
 * Starts a daemon in the given directory and waits for it to be ready before dialling its socket
 * for the transferrer.
 */
#include "bench/transfer_daemon.h"

#include "api/grpcstub/client.h"
#include "bench/benchutil.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/proxy/proxy.h"

namespace hullbay::bench {

namespace {

daemonutil::DaemonOptions quiet() {
  daemonutil::DaemonOptions opts;
  opts.log_level = "warn";
  return opts;
}

}  // namespace

TransferDaemon::TransferDaemon(const std::string& dir) : daemon_(dir, quiet()) {
  if (!daemon_.WaitReady()) Die("daemon did not start: " + daemon_.LogText());
  auto conn = grpcstub::Dial("unix://" + daemon_.Socket());
  // Both get the same connection, so transfer calls and the byte streams they refer to reach one
  // daemon.
  transferrer_ = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
}

}  // namespace hullbay::bench
