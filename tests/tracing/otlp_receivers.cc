/*
 * Takes in trace exports over HTTP or gRPC and keeps them in memory for a test to inspect. On the
 * HTTP side one thread accepts connections and starts a further thread for each, which reads
 * requests, answers them and passes those answered with 200 to Add; the gRPC service calls Add
 * from its Export handler. WaitFor and All copy the list under the mutex that Add takes, so tests
 * can poll while requests arrive. The HTTP receiver's queue of failure statuses and its connection
 * lists share that mutex.
 */
#include "tests/tracing/otlp_receivers.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include <grpcpp/grpcpp.h>

namespace hullbay::tracingtest {
namespace {

// Returns the listening descriptor, which the caller must close, or -1 with *port left untouched.
int ListenLoopback(int* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Binding to port 0 let the kernel choose, so the actual port has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib expect a gzip header and trailer instead of a zlib one.
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Append only what this round produced: 40000 decoded bytes come out as 16384, 16384 and 7232.
    // Any code but Z_OK ends the loop, so truncated or corrupt input yields the part decoded so
    // far.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void ReceiverBase::Add(Received r) {
  std::lock_guard<std::mutex> l(mu_);
  got_.push_back(std::move(r));
  cv_.notify_all();
}

// Returns on timeout too, possibly with fewer than n entries, so callers must check the size. The
// list is never cleared: n counts from construction, not from the previous call.
std::vector<Received> ReceiverBase::WaitFor(size_t n, int seconds) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return got_.size() >= n; });
  return got_;
}

std::vector<Received> ReceiverBase::All() {
  std::lock_guard<std::mutex> l(mu_);
  return got_;
}

HTTPReceiver::HTTPReceiver(std::string key_file, std::string cert_file) {
  if (!cert_file.empty()) {
    // OpenSSL writes with write(2): a client that hangs up (as one that
    // refuses our certificate does) must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM);
    tls_ = ctx;
  }
  // Listening starts before the thread does, so Port() is valid once the constructor returns and
  // early clients queue in the backlog.
  listen_fd_ = ListenLoopback(&port_, 16);
  thread_ = std::thread([this] { Serve(); });
}

HTTPReceiver::~HTTPReceiver() {
  // Wake the accept and every reader, then close.
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // The lock is dropped before the joins, because handlers need it to finish their current
    // request.
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Serve is the only one to add to conns_, so it must end before that vector is walked.
  // Descriptors are closed only after the handlers are joined, lest a reused number be read by a
  // handler still running.
  thread_.join();
  for (auto& t : conns_) t.join();
  for (int fd : conn_fds_) ::close(fd);
  ::close(listen_fd_);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void HTTPReceiver::FailFirst(std::vector<int> statuses) {
  std::lock_guard<std::mutex> l(mu_);
  fail_.assign(statuses.begin(), statuses.end());
}

void HTTPReceiver::Serve() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Descriptor and thread are recorded under one lock.
    std::lock_guard<std::mutex> l(mu_);
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Handle(fd); });
  }
}

void HTTPReceiver::Handle(int fd) {
  std::string buf;
  char tmp[65536];
  SSL* ssl = nullptr;
  // Holds a reference to the pointer, so each return path below frees the session, including a
  // failed handshake. The descriptor itself is left to the destructor.
  struct Free {
    SSL*& s;
    ~Free() {
      if (s) SSL_free(s);
    }
  } free_ssl{ssl};
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) return;
  }
  auto fill = [&]() {
    ssize_t n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  auto write_all = [&](const std::string& s) {
    if (!ssl) return WriteAll(fd, s);
    // Without partial-write mode, a blocking SSL_write sends everything or fails, so no loop is
    // needed.
    return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  };
  while (true) {  // one request after another on a kept-alive connection
    size_t end;
    // A head may arrive in pieces, and one read may also bring body bytes or the next request; the
    // surplus stays in buf.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    Received r;
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // For "POST /v1/traces HTTP/1.1" the spaces are at 4 and 15, giving the 10 characters from
    // index 5: "/v1/traces".
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    r.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no CRLF of its own, since the cut at the blank line removed it.
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string k = h.substr(0, colon);
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[k] = v;
      }
      pos = e + 2;
    }
    size_t length = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
    while (buf.size() < length) {
      if (!fill()) return;
    }
    std::string body = buf.substr(0, length);
    buf.erase(0, length);
    // The lookup inserts an empty "content-encoding" entry when the client sent none, and the
    // recorded headers keep it.
    if (r.headers["content-encoding"] == "gzip") body = Gunzip(body);
    r.raw_body = body;
    int status = 200;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Each request on any connection uses up one status: after FailFirst({503, 429}) the third
      // gets 200. Refused requests are not recorded, so WaitFor counts only the accepted ones.
      if (!fail_.empty()) {
        status = fail_.front();
        fail_.pop_front();
      }
    }
    std::string reply;
    if (status == 200) {
      r.request.ParseFromString(body);
      collector::ExportTraceServiceResponse resp;
      std::string out;
      resp.SerializeToString(&out);
      reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: " +
              std::to_string(out.size()) + "\r\n\r\n" + out;
      // Recorded before the reply is written, so a client that has seen its 200 can rely on the
      // request being in the list.
      Add(std::move(r));
    } else {
      reply = "HTTP/1.1 " + std::to_string(status) + " Try Later\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";
    }
    if (!write_all(reply)) return;
  }
}

class GRPCReceiver::Service : public collector::TraceService::Service {
 public:
  explicit Service(GRPCReceiver* owner) : owner_(owner) {}
  grpc::Status Export(grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    Received r;
    for (const auto& [k, v] : ctx->client_metadata()) r.headers[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    r.request = *req;
    // Serialized again from the parsed message, so these need not be the exact bytes the client
    // sent.
    req->SerializeToString(&r.raw_body);
    owner_->Add(std::move(r));
    return grpc::Status::OK;
  }

 private:
  GRPCReceiver* owner_;
};

GRPCReceiver::GRPCReceiver(std::string address, std::string key_pem, std::string cert_pem)
    : service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder b;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!cert_pem.empty()) {
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({key_pem, cert_pem});
    creds = grpc::SslServerCredentials(o);
  }
  // BuildAndStart fills in port_, and only for the default address; with an explicit one Port()
  // stays 0.
  b.AddListeningPort(address.empty() ? "127.0.0.1:0" : address, creds, address.empty() ? &port_ : nullptr);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
}

GRPCReceiver::~GRPCReceiver() {
  // A deadline of now cancels calls still running instead of waiting for them. Wait then returns
  // before the service and the list it writes to are destroyed.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

BlackHole::BlackHole() { fd_ = ListenLoopback(&port_, 16); }
BlackHole::~BlackHole() { ::close(fd_); }

}  // namespace hullbay::tracingtest
