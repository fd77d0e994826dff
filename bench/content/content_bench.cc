// Ingest throughput of the local content store against shell pipelines
// that do the same work: write the bytes to a file, hash them and make the
// file durable.
//
//   content_bench [size-MiB] [runs]      (defaults: 1024 MiB, 3 runs)
//
// Peers, measured in the same run on the same file system:
//   openssl:   sh -c 'tee dst < src | openssl dgst -sha256 && sync dst'
//   sha256sum: sh -c 'tee dst < src | sha256sum && sync dst'
// Each figure is the best of the runs, in MB/s (10^6 bytes per second).
// Also prints the cost of resuming an ingest of half the size (re-hashing
// what is there).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/content/helpers.h"
#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "plugins/content/local/store.h"

namespace {

using namespace hullbay;
using Clock = std::chrono::steady_clock;

// Being noreturn, it lets callers test a result, call this, and use the value on the next line
// without an else branch.
[[noreturn]] void Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes whole 1 MiB chunks, so the file is exactly size bytes long only when size is a multiple
// of 1 MiB; main ensures that by shifting the MiB count left by 20.
void MakeSource(const std::string& path, int64_t size) {
  auto f = ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f) Die("create source", f.error());
  // The fixed seed yields the same bytes, and so the same digest, for a given size on every
  // invocation.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> chunk((1 << 20) / 8);
  for (int64_t done = 0; done < size; done += 1 << 20) {
    for (auto& v : chunk) v = rng();
    auto wr = f->Write(std::span<const char>(reinterpret_cast<const char*>(chunk.data()), 1 << 20));
    if (wr.err) Die("write source", wr.err);
  }
  // Close is checked too, since a write failure may be reported only there.
  if (auto r = f->Close(); !r) Die("close source", r.error());
}

// Removes dst first, so that tee creates a new file each time instead of truncating the previous
// run's. The time covers starting the shell as well as the work.
double Pipeline(const std::string& hasher, const std::string& src, const std::string& dst) {
  ::unlink(dst.c_str());
  process::Cmd cmd;
  // The argument after the script becomes $0, which makes src $1 and dst $2; passed this way and
  // quoted, paths with spaces stay whole. The redirection applies to the hasher alone, and sync
  // runs only if the hasher succeeds.
  cmd.args = {"/bin/sh", "-c", "tee \"$2\" < \"$1\" | " + hasher + " >/dev/null && sync \"$2\"", "sh", src, dst};
  cmd.env = {"PATH=/usr/bin:/bin"};
  auto start = Clock::now();
  auto out = process::Run(Context(), cmd);
  double s = Seconds(Clock::now() - start);
  if (!out) Die(hasher + " pipeline", out.error());
  return s;
}

double Ours(local::Store& store, const std::string& src, int64_t size, const digest::Digest& dg, int run) {
  // Every run ingests the same digest, so the blob left by the run before is removed here, ahead
  // of the clock.
  if (auto r = store.Delete(Context(), dg); !r) Die("delete", r.error());
  auto f = ioutil::File::Open(src, O_RDONLY);
  if (!f) Die("open source", f.error());
  oci::Descriptor desc;
  desc.Digest = dg;
  desc.Size = size;
  auto start = Clock::now();
  auto r = content::WriteBlob(Context(), store, "bench-" + std::to_string(run), *f, desc);
  double s = Seconds(Clock::now() - start);
  if (!r) Die("WriteBlob", r.error());
  return s;
}

// Leaves an ingest of half bytes under ref, then times only the opening of a second writer on that
// ref. The inner block ends the first writer's life before the second is opened.
double Resume(local::Store& store, const std::string& src, int64_t half, int run) {
  const std::string ref = "resume-" + std::to_string(run);
  {
    auto w = store.Writer(Context(), {content::WithRef(ref)});
    if (!w) Die("writer", w.error());
    auto f = ioutil::File::Open(src, O_RDONLY);
    if (!f) Die("open source", f.error());
    ioutil::LimitedReader lr(&*f, half);
    auto cr = content::CopyWithBuffer(**w, lr);
    if (cr.err) Die("copy", cr.err);
    // Closed without a commit, so the partial ingest stays under ref to be picked up again.
    if (auto r = (*w)->Close(); !r) Die("close", r.error());
  }
  auto start = Clock::now();
  auto w = store.Writer(Context(), {content::WithRef(ref)});
  double s = Seconds(Clock::now() - start);
  if (!w) Die("resume", w.error());
  auto st = (*w)->Status();
  // An offset other than half means the ingest was not continued from where it stopped, and the
  // measured time would say nothing about resuming.
  if (st->Offset != half) {
    std::fprintf(stderr, "resume offset %lld, want %lld\n", static_cast<long long>(st->Offset),
                 static_cast<long long>(half));
    std::exit(1);
  }
  (void)(*w)->Close();
  (void)store.Abort(Context(), ref);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int64_t size = mib << 20;
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six trailing X characters in place, hence a mutable string. An empty
  // TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/hullbay-content-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  // Declared before the store, so it is destroyed after it: the directory goes only once the store
  // object is gone.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)sys::RemoveAll(dir); }
  } cleanup{dir};

  const std::string src = dir + "/source";
  MakeSource(src, size);
  auto store = local::NewStore(dir + "/store");
  if (!store) Die("store", store.error());
  digest::Digest dg;
  {
    auto f = ioutil::File::Open(src, O_RDONLY);
    if (!f) Die("open source", f.error());
    digest::Digester d = digest::Canonical().Digester();
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto rr = f->Read(buf);
      // The bytes are hashed before the error is looked at, so data returned together with the end
      // of file still counts.
      d.Write(std::string_view(buf.data(), rr.n));
      if (rr.err) break;
    }
    dg = d.Digest();
  }

  // Start values larger than any real time, so the first run always replaces them.
  double best_ours = 1e30, best_openssl = 1e30, best_sha256sum = 1e30, best_resume = 1e30;
  for (int i = 0; i < runs; ++i) {
    // Interleaved, so that a slow phase of the machine hits every side.
    best_ours = std::min(best_ours, Ours(**store, src, size, dg, i));
    best_openssl = std::min(best_openssl, Pipeline("openssl dgst -sha256", src, dir + "/dst"));
    best_sha256sum = std::min(best_sha256sum, Pipeline("sha256sum", src, dir + "/dst"));
    best_resume = std::min(best_resume, Resume(**store, src, size / 2, i));
  }
  // For example, 1024 MiB is 1073741824 bytes; in 2 s that gives 536.9 MB/s.
  auto mbs = [](int64_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; };
  std::printf("ingest of %lld MiB (best of %d runs)\n", static_cast<long long>(mib), runs);
  std::printf("  WriteBlob into local store:    %8.1f MB/s\n", mbs(size, best_ours));
  std::printf("  tee | openssl dgst -sha256:    %8.1f MB/s\n", mbs(size, best_openssl));
  std::printf("  tee | sha256sum:               %8.1f MB/s\n", mbs(size, best_sha256sum));
  // Both sides handle the same number of bytes, so the throughput ratio is the inverse ratio of
  // the times: 3 s for the pipeline against 2 s for the store prints 1.50, and above 1 the store
  // is faster.
  std::printf("  store / openssl pipeline:      %8.2f  (throughput ratio)\n", best_openssl / best_ours);
  std::printf("  store / sha256sum pipeline:    %8.2f  (throughput ratio)\n", best_sha256sum / best_ours);
  std::printf("resume of a %lld MiB ingest (re-hash): %8.1f MB/s\n", static_cast<long long>(mib / 2),
              mbs(size / 2, best_resume));
  return 0;
}
