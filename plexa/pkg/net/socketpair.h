// SocketPair: a connected pair of unix stream sockets that links the engine
// (end 0) to a plug-in process it launches (end 1, inherited by the child as
// an extra descriptor).
//
//   auto pair = HB_TRY(net::SocketPair::New());
//   cmd.extra_fds = {{3, pair.PeerFd()}};   // the child gets end 1
//   auto conn = HB_TRY(pair.LocalConn());    // end 0 as a ferrow connection
//   pair.Close();                            // after the child started
//
// Both ends are close-on-exec; the process runner clears the flag for the
// child's copy only.
//
// Thread-safety: like any value; one owner at a time.
#pragma once

#include <memory>
#include <string>

#include "faultset/error.h"
#include "ferrow/conn.h"
#include "pkg/sys/fd.h"

namespace hullbay::plexa::net {

class SocketPair {
 public:
  // "failed to create socketpair: %w" when the kernel refuses.
  static Result<SocketPair> New();

  SocketPair(SocketPair&&) = default;
  SocketPair& operator=(SocketPair&&) = default;

  // A connection over a duplicate of end 0. End 0 itself is closed whether
  // or not that worked.
  Result<std::unique_ptr<ferrow::Conn>> LocalConn();
  // End 0 and end 1, -1 once closed.
  int LocalFd() const { return ends_[0].Get(); }
  int PeerFd() const { return ends_[1].Get(); }
  // Diagnostic names of the ends: "socketpair-#<fd0>:<fd1>[0]" and "...[1]".
  const std::string& Name(int end) const { return names_[end]; }
  // Closes both ends that are still open.
  void Close();

 private:
  SocketPair() = default;
  sys::UniqueFd ends_[2];
  std::string names_[2];
};

}  // namespace hullbay::plexa::net
