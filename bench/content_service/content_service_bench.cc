// Blob throughput through the running daemon's content service, against the
// in-process local content store on the same machine in the same run.
//
//   content_service_bench [size-MiB]      (default: 1024 MiB)
//
// The daemon is started as root in a private mount namespace with a
// temporary root (tests/daemonutil). Figures, in MB/s (10^6 bytes/s):
//   local ingest:  WriteBlob into a local store opened in this process;
//   gRPC write:    WriteBlob through the gRPC content proxy into the daemon;
//   local read:    the blob read back through the local store's ReaderAt;
//   gRPC read:     the blob read back through the proxy's ReaderAt.
// Ratios are gRPC / local; the goal is at least 0.6.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "api/grpcstub/client.h"
#include "core/content/helpers.h"
#include "core/content/proxy/proxy.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "services/leases/v1/leases.service.pb.h"
#include "tests/daemonutil/daemonutil.h"

namespace {

using namespace hullbay;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

double MBps(int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Pseudo-random bytes (incompressible), and their digest.
digest::Digest MakeSource(const std::string& path, int64_t size) {
  auto f = ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) Die("create source", f.error());
  std::mt19937_64 rng(42);
  std::vector<uint64_t> buf((8 << 20) / 8);
  digest::Digester hasher(digest::Canonical());
  for (int64_t off = 0; off < size;) {
    for (auto& w : buf) w = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(size - off, 8 << 20));
    std::span<const char> s(reinterpret_cast<const char*>(buf.data()), n);
    hasher.Write(std::string_view(s.data(), s.size()));
    if (auto r = f->Write(s); r.err) Die("write source", r.err);
    off += static_cast<int64_t>(n);
  }
  return hasher.Digest();
}

Clock::duration Ingest(const Context& ctx, content::Store& store, const std::string& src, const oci::Descriptor& desc,
                       const std::string& what) {
  auto f = ioutil::File::Open(src, O_RDONLY);
  if (!f) Die("open source", f.error());
  auto start = Clock::now();
  if (auto r = content::WriteBlob(ctx, store, "bench-" + what, *f, desc); !r) Die(what + " write", r.error());
  return Clock::now() - start;
}

Clock::duration ReadBack(const Context& ctx, content::Store& store, const oci::Descriptor& desc,
                         const std::string& what) {
  auto start = Clock::now();
  auto ra = store.ReaderAt(ctx, desc);
  if (!ra) Die(what + " open", ra.error());
  std::vector<char> buf(8 << 20);
  digest::Digester hasher(digest::Canonical());
  for (int64_t off = 0; off < desc.Size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(desc.Size - off, static_cast<int64_t>(buf.size())));
    auto r = (*ra)->ReadAt(std::span<char>(buf.data(), n), off);
    if (r.n != n) Die(what + " read", r.err ? r.err : Error::New("short read"));
    hasher.Write(std::string_view(buf.data(), n));
    off += static_cast<int64_t>(n);
  }
  (void)(*ra)->Close();
  if (hasher.Digest() != desc.Digest) Die(what + " read", Error::New("digest mismatch"));
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int64_t size = mib << 20;
  testutil::TempDir dir("content-service-bench");
  std::string src = dir.File("source");
  oci::Descriptor desc;
  desc.Digest = MakeSource(src, size);
  desc.Size = size;
  std::printf("blob: %lld MiB\n", static_cast<long long>(mib));

  Context ctx = namespaces::WithNamespace(Context(), "bench");

  // The in-process peer.
  auto local = local::NewStore(dir.File("local"));
  if (!local) Die("local store", local.error());
  auto local_write = Ingest(ctx, **local, src, desc, "local");
  auto local_read = ReadBack(ctx, **local, desc, "local");

  // The daemon, through the gRPC content proxy; the blob is held by a lease
  // so that the collector leaves it alone.
  daemonutil::Daemon d(dir.File("daemon"), daemonutil::DaemonOptions{.log_level = "info"});
  if (!d.WaitReady()) Die("daemon", Error::New("not ready:\n" + d.LogText()));
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  auto channel = grpc::CreateCustomChannel("unix:" + d.Socket(), grpc::InsecureChannelCredentials(), args);
  auto conn = grpcstub::NewChannelConn(channel);
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto lease = lm->Create(ctx, {leases::WithID("bench")});
  if (!lease) Die("lease", lease.error());
  Context lctx = leases::WithLease(ctx, "bench");
  auto proxy = contentproxy::NewContentStore(conn);
  auto grpc_write = Ingest(lctx, *proxy, src, desc, "grpc");
  auto grpc_read = ReadBack(lctx, *proxy, desc, "grpc");

  double lw = MBps(size, local_write), lr = MBps(size, local_read);
  double gw = MBps(size, grpc_write), gr = MBps(size, grpc_read);
  std::printf("local ingest: %8.1f MB/s   gRPC write: %8.1f MB/s   ratio %.2f\n", lw, gw, gw / lw);
  std::printf("local read:   %8.1f MB/s   gRPC read:  %8.1f MB/s   ratio %.2f\n", lr, gr, gr / lr);
  (void)d.Terminate();
  return 0;
}
