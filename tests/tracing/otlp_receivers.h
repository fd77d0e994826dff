// Loopback OTLP receivers for the tracing tests: an HTTP/1.1 server that
// decodes posted ExportTraceServiceRequests, and a gRPC trace service. Both
// listen on a free 127.0.0.1 port and stop when destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace hullbay::tracingtest {

namespace collector = opentelemetry::proto::collector::trace::v1;

struct Received {
  std::string path;                                // HTTP only
  std::map<std::string, std::string> headers;      // lower-case names
  std::string raw_body;                            // as decoded from the wire (gunzipped)
  collector::ExportTraceServiceRequest request;
};

class ReceiverBase {
 public:
  // Waits up to `seconds` for at least n requests.
  std::vector<Received> WaitFor(size_t n, int seconds = 20);
  std::vector<Received> All();

 protected:
  void Add(Received r);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

class HTTPReceiver : public ReceiverBase {
 public:
  // Plain HTTP, or HTTPS with the given PEM key and certificate files.
  HTTPReceiver(std::string key_file = "", std::string cert_file = "");
  ~HTTPReceiver();
  int Port() const { return port_; }
  // Status codes to answer with, in turn, before answering 200.
  void FailFirst(std::vector<int> statuses);

 private:
  void Serve();
  void Handle(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  void* tls_ = nullptr;  // SSL_CTX when serving HTTPS
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  std::deque<int> fail_;
};

class GRPCReceiver : public ReceiverBase {
 public:
  // On a free loopback port, or on `address` ("unix:/path") when given;
  // with TLS when a PEM key and certificate are given.
  explicit GRPCReceiver(std::string address = "", std::string key_pem = "", std::string cert_pem = "");
  ~GRPCReceiver();
  int Port() const { return port_; }

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A socket that listens but never accepts: connections succeed (backlog)
// and requests are never answered.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace hullbay::tracingtest
