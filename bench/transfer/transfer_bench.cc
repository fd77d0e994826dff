// Archive import and export through the daemon's transfer and streaming
// services against skopeo, measured in the same run.
//
// Builds a three-layer OCI image with umoci (busybox-static and thirds of a
// selection of /usr, about 330 MB plain) and packs it into an oci-archive
// with skopeo. Then times (median of 5, in turns):
//   - the import of that archive through the transfer proxy into a fresh
//     daemon's image store, without unpack, against
//     `skopeo copy oci-archive:… oci:…` of the same file;
//   - the export of the imported image through the proxy into a file,
//     against `skopeo copy oci:… oci-archive:…`.
// Prints times and ratios; asserts nothing. Run as root (the daemon runs in
// a mount namespace of its own).
//
// Beside each, the same bytes through the same road with no image work:
// a process of the bench's own ("--sink") serves the streaming and transfer
// services as the daemon does, over the same gRPC server and byte streams,
// but its one transferrer only reads an import stream to its end, or writes
// the archive's bytes into an export stream. That is what the byte-stream
// protocol with its fixed window costs on this machine, the floor under
// import and export.
//
//   transfer_bench [work directory, default /var/tmp]
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "api/grpcstub/client.h"
#include "api/grpcstub/server.h"
#include "bench/benchutil.h"
#include "cmd/hullbay/procsettings/procsettings.h"
#include "bench/transfer_daemon.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"
#include "plugins/services/streaming/streaming.h"
#include "plugins/services/transfer/transfer.h"
#include "plugins/streaming/manager.h"
#include "services/transfer/v1/transfer.service.pb.h"

using namespace hullbay;
namespace fs = std::filesystem;

namespace {

using bench::Die;
using bench::Now;
using bench::Sh;
using bench::TimeSh;

constexpr int64_t kTargetBytes = 330LL << 20;

// A file as the export's destination.
class fileWriter : public transfer::WriteCloser {
 public:
  explicit fileWriter(const std::string& path) {
    auto f = ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!f) Die(f.error().Text());
    f_ = std::move(*f);
  }
  ioutil::IoResult Write(std::span<const char> b) override { return f_.Write(b); }
  Result<void> Close() override { return f_.Close(); }

 private:
  ioutil::File f_;
};

void MakeArchive(const std::string& work, const std::string& archive) {
  int64_t bytes = 0;
  std::string layout = work + "/layout";
  bench::MakeThreeLayerLayout(work, layout, "bench", kTargetBytes, &bytes);
  Sh(fmt::format("rm -f {1} && skopeo --insecure-policy copy -q oci:{0}:bench oci-archive:{1}:bench", layout,
                 archive));
  std::printf("image: 3 layers, %.0f MB plain, archive %.0f MB\n", static_cast<double>(bytes) / 1e6,
              static_cast<double>(fs::file_size(archive)) / 1e6);
}

// Medians of three ways of doing the same, taken in turns, kRounds each.
constexpr int kRounds = 5;
std::tuple<double, double, double> compare3(const std::function<double()>& a, const std::function<double()>& b,
                                            const std::function<double()>& c) {
  std::vector<double> ta, tb, tc;
  for (int i = 0; i < kRounds; ++i) {
    ta.push_back(a());
    tb.push_back(b());
    tc.push_back(c());
  }
  return {bench::Median(ta), bench::Median(tb), bench::Median(tc)};
}

// The sink's transferrer: moves the bytes of an import or export stream
// and does nothing else.
class bytesOnly : public transfer::Transferrer {
 public:
  explicit bytesOnly(std::string archive) : archive_(std::move(archive)) {}

  Result<void> Transfer(const Context& ctx, transfer::Object* src, transfer::Object* dst,
                        const std::vector<transfer::Opt>&) override {
    if (auto* in = dynamic_cast<transfer::ImageImportStreamer*>(src)) {
      auto r = HB_TRY(in->ImportStream(ctx));
      auto cr = ioutil::Copy(ioutil::Discard(), *r.first);
      if (cr.err) return Fail(cr.err);
      return Ok();
    }
    if (auto* out = dynamic_cast<transfer::ImageExportStreamer*>(dst)) {
      auto w = HB_TRY(out->ExportStream(ctx));
      auto f = HB_TRY(ioutil::File::Open(archive_, O_RDONLY | O_CLOEXEC));
      auto cr = ioutil::Copy(*w.first, f);
      auto cl = w.first->Close();
      if (cr.err) return Fail(cr.err);
      return cl;
    }
    return Fail(faultset::ErrNotImplemented());
  }

 private:
  const std::string archive_;
};

// A listening unix socket at path, or the end of the run.
int listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) Die("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    Die("listen " + path);
  }
  return fd;
}

// "--sink <socket> <archive>": serves until killed.
int runSink(const std::string& socket, const std::string& archive) {
  // The process settings of the daemon's main.
  procsettings::Apply();
  auto sm = streamingplugin::NewManager();
  grpcstub::ServerOptions opts;
  opts.send_buffer_size = grpcstub::kSendBufferSize;  // as the daemon's connections have
  grpcstub::Server srv(opts);
  services::streaming::v1::RegisterStreamingServer(&srv, streamingservice::NewServer(sm));
  services::transfer::v1::RegisterTransferServer(
      &srv, transferservice::NewServer({std::make_shared<bytesOnly>(archive)}, sm));
  srv.AddListener(listenUnix(socket));
  if (auto r = srv.Start(); !r) Die(r.error().Text());
  for (;;) ::pause();
}

// The sink process and a transferrer talking to it.
class Sink {
 public:
  Sink(const std::string& socket, const std::string& archive) {
    process::Cmd cmd;
    cmd.path = "/proc/self/exe";
    cmd.args = {"transfer_bench", "--sink", socket, archive};
    cmd.stderr_ = process::Stdio::Fd(2);
    auto p = process::Process::Start(cmd);
    if (!p) Die(p.error().Text());
    proc_ = std::move(*p);
    for (int i = 0; ::access(socket.c_str(), F_OK) != 0; ++i) {
      if (i == 500) Die("the sink did not start");
      ::usleep(10000);
    }
    auto conn = grpcstub::Dial("unix://" + socket);
    transferrer_ = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  }
  ~Sink() {
    (void)proc_->Signal(SIGKILL);
    (void)proc_->WaitStatus(Context());
  }
  transfer::Transferrer* operator->() const { return transferrer_.get(); }

 private:
  std::unique_ptr<process::Process> proc_;
  std::shared_ptr<transfer::Transferrer> transferrer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sink") return runSink(argv[2], argv[3]);
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::string work = base + "/hullbay-transfer-bench";
  bench::FreshDir(work);
  std::string archive = work + "/image.tar";
  MakeArchive(work, archive);

  bench::TransferDaemon t(work + "/daemon");
  Sink sink(work + "/sink.sock", archive);
  int round = 0;

  auto importTo = [&](transfer::Transferrer* to) {
    // A namespace per round: every import stores every blob anew.
    Context ctx = namespaces::WithNamespace(Context(), fmt::format("bench{}", round++));
    auto f = ioutil::File::Open(archive, O_RDONLY | O_CLOEXEC);
    if (!f) Die(f.error().Text());
    Sh("sync");
    double t0 = Now();
    transferarchive::ImageImportStream src(&*f, "");
    transferimage::ImageStore dst("", {}, {transferimage::WithNamedPrefix("bench.test/image", false)});
    if (auto r = to->Transfer(ctx, &src, &dst); !r) Die(r.error().Text());
    return Now() - t0;
  };
  auto skopeoImport = [&]() {
    Sh(fmt::format("rm -rf {0}/oci && sync", work));
    return TimeSh(fmt::format("skopeo --insecure-policy copy -q oci-archive:{0} oci:{1}/oci:bench", archive, work));
  };
  auto [imp, bytesIn, skopeoIn] = compare3([&] { return importTo(t.operator->()); },
                                           [&] { return importTo(sink.operator->()); }, skopeoImport);
  bench::Report("import of the oci-archive (no unpack)", "skopeo copy to oci:", {imp, skopeoIn});
  bench::Report("  its bytes alone through the byte stream", "skopeo copy to oci:", {bytesIn, skopeoIn});

  auto exportFrom = [&](transfer::Transferrer* from) {
    Context ctx = namespaces::WithNamespace(Context(), "bench0");
    Sh("sync");
    double t0 = Now();
    fileWriter out(work + "/export.tar");
    transferimage::ImageStore src("bench.test/image:bench");
    transferarchive::ImageExportStream dst(&out, "");
    if (auto r = from->Transfer(ctx, &src, &dst); !r) Die(r.error().Text());
    return Now() - t0;
  };
  auto skopeoExport = [&]() {
    Sh(fmt::format("rm -f {0}/skopeo-export.tar && sync", work));
    return TimeSh(
        fmt::format("skopeo --insecure-policy copy -q oci:{0}/oci:bench oci-archive:{0}/skopeo-export.tar", work));
  };
  auto [exp, bytesOut, skopeoOut] = compare3([&] { return exportFrom(t.operator->()); },
                                             [&] { return exportFrom(sink.operator->()); }, skopeoExport);
  bench::Report("export to an oci-archive", "skopeo copy to archive", {exp, skopeoOut});
  bench::Report("  its bytes alone through the byte stream", "skopeo copy to archive", {bytesOut, skopeoOut});
  (void)t.Terminate();
  (void)sys::RemoveAll(work);
  return 0;
}
