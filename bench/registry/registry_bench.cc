// The registry client against curl and skopeo, measured in the same run.
//
// Starts docker-registry on a loopback port and uploads a 512 MiB blob of
// random bytes into it. Then times (median of 3, alternating):
//   - our fetch of the blob into a fresh content store (digest checked on
//     commit) in chunks of 8 MiB, four at a time, against curl writing the
//     blob to a file and through `openssl dgst -sha256`, on plain loopback;
//   - the same through a proxy that holds each connection to 50 MB/s, as a
//     remote registry whose flows are limited one by one;
//   - the floor under both: the blob from memory through the content writer
//     (SHA-256, commit with its sync) against `tee` into a file piped
//     through `openssl dgst -sha256`, from the page cache;
//   - our push of a three-layer image (busybox-static and thirds of /usr,
//     made with umoci) from a content store to an empty docker-registry,
//     against `skopeo copy oci:... docker://...` into another empty one.
// Prints times and ratios with the goals; asserts nothing.
//
//   registry_bench [work directory, default /var/tmp]
#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>

#include "bench/benchutil.h"
#include "core/content/helpers.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "core/remotes/push.h"
#include "pkg/httpclient/testserver.h"
#include "pkg/oci/image.h"
#include "plugins/content/local/store.h"
#include "tests/registry/registry_env.h"

namespace hullbay {
namespace {

namespace fs = std::filesystem;
using bench::Die;
using bench::Now;
using bench::Sh;
using bench::Slurp;
using bench::TimeSh;

constexpr int64_t kBlobBytes = 512LL << 20;
constexpr int64_t kChunk = 8LL << 20;
constexpr int64_t kParallel = 4;
constexpr int64_t kThrottle = 50'000'000;  // bytes per second and connection
constexpr int64_t kImageBytes = 100LL << 20;

template <typename T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

void Must(Result<void> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
}

std::unique_ptr<registrytest::Registry> StartRegistry(const std::string& work) {
  return Must(registrytest::Registry::Start(work), "docker-registry");
}

// Our fetch of `blob` from `addr` into a fresh store.
double OurFetch(const std::string& addr, const oci::Descriptor& blob, const std::string& store_dir) {
  bench::FreshDir(store_dir);
  auto store = Must(local::NewStore(store_dir), "store");
  auto resolver = std::dynamic_pointer_cast<remotes::ResolverWithOptions>(remotes::docker::NewResolver({}));
  resolver->SetOptions({.MaxConcurrentDownloads = kParallel, .ConcurrentLayerFetchBuffer = kChunk});
  auto fetcher = Must(resolver->Fetcher(Context(), addr + "/bench/blob:latest"), "fetcher");
  double t = Now();
  Must(remotes::Fetch(Context(), *store, *fetcher, blob), "fetch");
  return Now() - t;
}

// A reader of bytes in memory that offers nothing but Read, so that Copy
// goes through its buffer as it does for a fetch.
class PlainReader : public ioutil::Reader {
 public:
  explicit PlainReader(std::string_view s) : s_(s) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    if (s_.empty()) return {0, ioutil::ErrEOF()};
    size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return {n, Error()};
  }

 private:
  std::string_view s_;
};

// The blob from memory into a fresh store: the content writer alone.
double OurWrite(const std::string& bytes, const oci::Descriptor& blob, const std::string& store_dir) {
  bench::FreshDir(store_dir);
  auto store = Must(local::NewStore(store_dir), "store");
  PlainReader src(bytes);
  double t = Now();
  Must(content::WriteBlob(Context(), *store, "bench-floor", src, blob), "write");
  return Now() - t;
}

double CurlFetch(const std::string& addr, const oci::Descriptor& blob, const std::string& out) {
  return TimeSh(fmt::format("curl -sSf http://{}/v2/bench/blob/blobs/{} | tee {} | openssl dgst -sha256 >/dev/null",
                            addr, blob.Digest.String(), out));
}

// Four curls of a quarter each at once, into four files: what the link
// gives four connections.
double RangedCurls(const std::string& addr, const oci::Descriptor& blob, const std::string& out) {
  std::string cmd = "(";
  int64_t q = blob.Size / kParallel;
  for (int64_t i = 0; i < kParallel; i++) {
    int64_t end = i == kParallel - 1 ? blob.Size - 1 : (i + 1) * q - 1;
    cmd += fmt::format("curl -sSf -r {}-{} -o {}.{} http://{}/v2/bench/blob/blobs/{} & ", i * q, end, out, i, addr,
                       blob.Digest.String());
  }
  cmd += "wait)";
  double t = TimeSh(cmd);
  for (int64_t i = 0; i < kParallel; i++) fs::remove(out + "." + std::to_string(i));
  return t;
}

}  // namespace
}  // namespace hullbay

int main(int argc, char** argv) {
  using namespace hullbay;
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::string work = base + "/hullbay-registry-bench";
  bench::FreshDir(work);

  // The blob, uploaded with curl (monolithic PUT after a POST).
  std::string blob_file = work + "/blob";
  Sh(fmt::format("head -c {} /dev/urandom > {}", kBlobBytes, blob_file));
  auto digester = digest::Canonical().Digester();
  {
    std::ifstream bf(blob_file, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (bf.read(buf.data(), static_cast<std::streamsize>(buf.size())) || bf.gcount() > 0) {
      digester.Write(std::string_view(buf.data(), static_cast<size_t>(bf.gcount())));
    }
  }
  digest::Digest dg = digester.Digest();
  oci::Descriptor blob;
  blob.MediaType = "application/vnd.oci.image.layer.v1.tar";
  blob.Digest = dg;
  blob.Size = kBlobBytes;
  auto reg = StartRegistry(work);
  Sh(fmt::format("loc=$(curl -sSf -X POST -D - -o /dev/null http://{0}/v2/bench/blob/blobs/uploads/ | tr -d '\\r' | "
                 "sed -n 's/^[Ll]ocation: //p') && curl -sSf -T {1} \"$loc&digest={2}\"",
                 reg->Addr(), blob_file, dg.String()));
  auto throttle = Must(httpclient::testing::ScriptServer::Start({"/usr/bin/python3", REGISTRY_BENCH_DIR "/throttle_proxy.py",
                                                                 "{port_file}", reg->Addr(), std::to_string(kThrottle)}),
                       "throttle proxy");
  std::string store_dir = work + "/store", curl_out = work + "/curl.out";
  std::printf("blob: %lld MiB, chunks of %lld MiB, %lld at a time\n", static_cast<long long>(kBlobBytes >> 20),
              static_cast<long long>(kChunk >> 20), static_cast<long long>(kParallel));
  auto plain = bench::Compare([&] { return OurFetch(reg->Addr(), blob, store_dir); },
                              [&] { return CurlFetch(reg->Addr(), blob, curl_out); });
  bench::Report("fetch 512 MiB blob into the content store, loopback", "curl | openssl dgst", plain);
  auto slow = bench::Compare([&] { return OurFetch(throttle->Addr(), blob, store_dir); },
                             [&] { return CurlFetch(throttle->Addr(), blob, curl_out); });
  bench::Report("fetch 512 MiB blob, 50 MB/s per connection", "curl | openssl dgst", slow);
  auto ranged = bench::Compare([&] { return OurFetch(throttle->Addr(), blob, store_dir); },
                               [&] { return RangedCurls(throttle->Addr(), blob, curl_out); });
  bench::Report("fetch 512 MiB blob, 50 MB/s per connection", "4 ranged curls, no digest", ranged);
  throttle.reset();
  reg.reset();
  bench::Pair floor;
  {
    std::string bytes = Slurp(blob_file);
    floor = bench::Compare([&] { return OurWrite(bytes, blob, store_dir); },
                           [&] {
                             return TimeSh(fmt::format("tee {} < {} | openssl dgst -sha256 >/dev/null", curl_out,
                                                       blob_file));
                           });
  }
  bench::Report("write 512 MiB from memory into the content store", "tee | openssl dgst", floor);
  fs::remove(blob_file);
  (void)sys::RemoveAll(store_dir);
  fs::remove(curl_out);

  // The image, in a layout for skopeo and in a content store for us.
  std::string layout = work + "/layout";
  int64_t bytes = 0;
  bench::MakeThreeLayerLayout(work, layout, "bench", kImageBytes, &bytes);
  auto index = Must(oci::UnmarshalIndex(Slurp(layout + "/index.json")), "index.json");
  if (index.Manifests.empty()) Die("index.json names no manifest");
  oci::Descriptor root = index.Manifests[0];
  root.Annotations.clear();
  auto store = std::shared_ptr<local::Store>(Must(local::NewStore(work + "/image-store"), "store"));
  int64_t blob_bytes = 0;
  for (const auto& e : fs::directory_iterator(layout + "/blobs/sha256")) {
    oci::Descriptor d;
    d.Digest = digest::Digest("sha256:" + e.path().filename().string());
    d.Size = static_cast<int64_t>(e.file_size());
    blob_bytes += d.Size;
    ioutil::StringReader src(Slurp(e.path().string()));
    Must(content::WriteBlob(Context(), *store, "bench-" + d.Digest.String(), src, d), "load " + d.Digest.String());
  }
  std::printf("image: 3 layers, %.0f MB of files, %.0f MB of blobs\n", static_cast<double>(bytes) / 1e6,
              static_cast<double>(blob_bytes) / 1e6);
  auto push = bench::Compare(
      [&] {
        auto target = StartRegistry(work);
        auto pusher = Must(remotes::docker::NewResolver({})->Pusher(Context(), target->Addr() + "/bench/img:bench"),
                           "pusher");
        double t = Now();
        Must(remotes::PushContent(Context(), pusher, root, store, nullptr, nullptr, nullptr), "push");
        t = Now() - t;
        // Untimed: the registry serves our manifest under the tag.
        Sh(fmt::format("skopeo inspect --raw --tls-verify=false docker://{}/bench/img:bench | "
                       "sha256sum | grep -q {}",
                       target->Addr(), root.Digest.Encoded()));
        return t;
      },
      [&] {
        auto target = StartRegistry(work);
        return TimeSh(fmt::format("skopeo --insecure-policy copy -q --dest-tls-verify=false oci:{}:bench "
                                  "docker://{}/bench/img:bench",
                                  layout, target->Addr()));
      });
  bench::Report("push three-layer image to an empty registry", "skopeo copy", push);

  std::printf("\ncurl / ours, loopback        %.2fx   (goal >= 0.8)\n", plain.theirs / plain.ours);
  std::printf("curl / ours, 50 MB/s each    %.2fx   (goal >= 2.5)\n", slow.theirs / slow.ours);
  std::printf("floor: content writer        %.2f s for 512 MiB (%.0f MB/s); link: 4 ranged curls %.2f s\n", floor.ours,
              static_cast<double>(kBlobBytes) / floor.ours / 1e6, ranged.theirs);
  std::printf("ours / skopeo, push          %.2fx   (goal <= 1.2)\n", push.ours / push.theirs);
  (void)sys::RemoveAll(work);
  return 0;
}
