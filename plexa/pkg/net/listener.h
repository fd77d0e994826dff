// The single-connection listener: a ferrow::Listener that hands out one
// connection it was given, so that a ferrow server can serve a connection
// that was not accepted from a socket (a multiplexed sub-stream).
//
//   auto l = net::NewConnListener(std::move(conn));
//   std::jthread t([&] { (void)srv->Serve(ctx, std::move(l)); });
//
// The first Accept returns the connection; later ones wait until Shutdown
// and then fail with ferrow::ErrEOF(), which is not temporary, so Serve
// returns. Shutdown also shuts down the connection when it was never taken.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "ferrow/conn.h"

namespace hullbay::plexa::net {

std::unique_ptr<ferrow::Listener> NewConnListener(std::unique_ptr<ferrow::Conn> conn, std::string addr = "");

}  // namespace hullbay::plexa::net
