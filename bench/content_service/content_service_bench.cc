// Blob throughput through the running daemon's content service, against the
// in-process local content store on the same machine in the same run.
//
//   content_service_bench [size-MiB [rounds [only]]]   (default: 1024 MiB, 3 rounds)
//
// `only` = "grpc-write" or "local-write" runs just that transfer in every
// round (no peer, no read back, no ratios): a steady phase to profile.
//
// The daemon is started as root in a private mount namespace with a
// temporary root (tests/daemonutil). Figures, in MB/s (10^6 bytes/s):
//   local ingest:  WriteBlob into a local store opened in this process;
//   gRPC write:    WriteBlob through the gRPC content proxy into the daemon;
//   local read:    the blob read back through the local store's ReaderAt;
//   gRPC read:     the blob read back through the proxy's ReaderAt.
// Each round writes the blob into both stores, reads it back from both and
// deletes it again; which store goes first alternates between rounds. The
// figures printed are the medians over the rounds, with the load average;
// the ratios (gRPC / local) are the medians of each round's own ratio, the
// two taken close together. The goal is at least 0.6.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/grpcstub/client.h"
#include "bench/benchutil.h"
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
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "grpc-write" && only != "local-write") Die("only", Error::New("unknown: " + only));
  int64_t size = mib << 20;
  testutil::TempDir dir("content-service-bench");
  std::string src = dir.File("source");
  oci::Descriptor desc;
  desc.Digest = MakeSource(src, size);
  desc.Size = size;
  std::printf("blob: %lld MiB, %d rounds\n", static_cast<long long>(mib), rounds);

  Context ctx = namespaces::WithNamespace(Context(), "bench");

  // The in-process peer.
  auto local = local::NewStore(dir.File("local"));
  if (!local) Die("local store", local.error());

  // The daemon, through the gRPC content proxy; each round's blob is held by
  // a lease of its own so that the collector leaves it alone until the round
  // deletes the lease synchronously (a blob still on disk would be taken
  // back without a transfer in the next round).
  daemonutil::Daemon d(dir.File("daemon"), daemonutil::DaemonOptions{.log_level = "info"});
  if (!d.WaitReady()) Die("daemon", Error::New("not ready:\n" + d.LogText()));
  auto conn = grpcstub::Dial("unix:" + d.Socket());
  auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
  auto proxy = contentproxy::NewContentStore(conn);

  std::vector<double> lw, gw, lr, gr;
  auto localRound = [&] {
    lw.push_back(MBps(size, Ingest(ctx, **local, src, desc, "local")));
    lr.push_back(MBps(size, ReadBack(ctx, **local, desc, "local")));
    if (auto r = (*local)->Delete(ctx, desc.Digest); !r) Die("local delete", r.error());
  };
  auto grpcRound = [&] {
    std::string id = "bench-" + std::to_string(gw.size());
    auto lease = lm->Create(ctx, {leases::WithID(id)});
    if (!lease) Die("lease", lease.error());
    Context lctx = leases::WithLease(ctx, id);
    gw.push_back(MBps(size, Ingest(lctx, *proxy, src, desc, "grpc")));
    gr.push_back(MBps(size, ReadBack(lctx, *proxy, desc, "grpc")));
    if (auto r = proxy->Delete(lctx, desc.Digest); !r) Die("grpc delete", r.error());
    if (auto r = lm->Delete(ctx, *lease, {leases::SynchronousDelete()}); !r) Die("lease delete", r.error());
  };
  if (!only.empty()) {
    std::vector<double> w;
    for (int i = 0; i < rounds; ++i) {
      if (only == "local-write") {
        w.push_back(MBps(size, Ingest(ctx, **local, src, desc, "local")));
        if (auto r = (*local)->Delete(ctx, desc.Digest); !r) Die("local delete", r.error());
      } else {
        std::string id = "bench-" + std::to_string(i);
        auto lease = lm->Create(ctx, {leases::WithID(id)});
        if (!lease) Die("lease", lease.error());
        Context lctx = leases::WithLease(ctx, id);
        w.push_back(MBps(size, Ingest(lctx, *proxy, src, desc, "grpc")));
        if (auto r = proxy->Delete(lctx, desc.Digest); !r) Die("grpc delete", r.error());
        if (auto r = lm->Delete(ctx, *lease, {leases::SynchronousDelete()}); !r) Die("lease delete", r.error());
      }
      std::printf("round %d: %s %7.1f MB/s\n", i + 1, only.c_str(), w.back());
      std::fflush(stdout);
    }
    (void)std::system("uptime");
    (void)d.Terminate();
    return 0;
  }

  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      localRound();
      grpcRound();
    } else {
      grpcRound();
      localRound();
    }
    std::printf("round %d: write local %7.1f gRPC %7.1f MB/s (%.2f)   read local %7.1f gRPC %7.1f MB/s (%.2f)\n", i + 1,
                lw.back(), gw.back(), gw.back() / lw.back(), lr.back(), gr.back(), gr.back() / lr.back());
    std::fflush(stdout);
  }

  std::vector<double> wr, rr;
  for (int i = 0; i < rounds; ++i) {
    wr.push_back(gw[i] / lw[i]);
    rr.push_back(gr[i] / lr[i]);
  }
  std::printf("local ingest: %8.1f MB/s   gRPC write: %8.1f MB/s   ratio %.2f (medians of %d rounds)\n",
              bench::Median(lw), bench::Median(gw), bench::Median(wr), rounds);
  std::printf("local read:   %8.1f MB/s   gRPC read:  %8.1f MB/s   ratio %.2f (medians of %d rounds)\n",
              bench::Median(lr), bench::Median(gr), bench::Median(rr), rounds);
  std::fflush(stdout);
  (void)std::system("uptime");
  (void)d.Terminate();
  return 0;
}
