// The interfaces a plug-in instance offers to be started by the daemon or
// put on one of its servers. The server plug-ins look for them on every
// instance they were given (a dynamic_cast on the instance); service
// plug-ins implement whichever apply.
//
// Header only and light: no gRPC or protobuf header is pulled in, so service
// plug-ins, the shim and the server plug-ins can all include it.
//
// Thread-safety: each call is made once, from the thread that starts the
// daemon (or the shim's run loop), after the instance is initialised.
#pragma once

#include "api/grpcstub/grpcstub.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::ferrow {
class Server;
}

namespace hullbay::server {

// Offered by instances of "io.hullbay.server.v1" plug-ins: the daemon starts
// them in load order once every plug-in is initialised.
class Starter {
 public:
  virtual ~Starter() = default;
  virtual Result<void> Start(const Context& ctx) = 0;
};

// A gRPC server as service plug-ins see it.
class GRPCRegistrar : public grpcstub::ServiceRegistrar {
 public:
  // Serves the standard health checking service "grpc.health.v1.Health",
  // answering SERVING for the server as a whole.
  virtual void EnableHealthCheck() = 0;
};

// Offered by plug-ins of type "io.hullbay.grpc.v1".
class GRPCService {
 public:
  virtual ~GRPCService() = default;
  virtual Result<void> Register(GRPCRegistrar& server) = 0;
};

// Offered by plug-ins served on gRPC over TCP (none in this system).
class TCPService {
 public:
  virtual ~TCPService() = default;
  virtual Result<void> RegisterTCP(GRPCRegistrar& server) = 0;
};

// Offered by plug-ins served on the ferrow socket (the daemon's and the
// shim's).
class FERROWService {
 public:
  virtual ~FERROWService() = default;
  virtual Result<void> RegisterFERROW(ferrow::Server& server) = 0;
};

}  // namespace hullbay::server
