// Decompresses standard input through DecompressStream and reports what it
// saw, for tests that need the decompressor choice of a fresh process.
//
//   compression_road decode | decode-fed
//     prints "road=<decompressor or in-process> kind=<ext> bytes=<n>
//     sha256=<digest> error=<text>" (error empty on success)
//   compression_road close-after-exit <pidfile>
//     reads a little, waits for the decompressor to end by itself, then
//     prints "close=<what Close reports>"
//   compression_road close-early <pidfile>
//     reads a little, closes the reader, then prints "gone" when the
//     process whose pid the decompressor wrote to <pidfile> no longer runs
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "pkg/archive/compression/compression.h"
#include "pkg/digest/digest.h"

using namespace hullbay;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  ioutil::File file(sys::UniqueFd(::dup(0)), "stdin");
  // "decode-fed" hides the file behind a plain reader, so an external
  // decompressor is fed through a pipe instead of reading the file itself.
  struct Plain : ioutil::Reader {
    ioutil::Reader* r;
    ioutil::IoResult Read(std::span<char> b) override { return r->Read(b); }
  } plain;
  plain.r = &file;
  ioutil::Reader& in = mode == "decode-fed" ? static_cast<ioutil::Reader&>(plain) : file;
  auto rc = compression::DecompressStream(in);
  if (!rc) {
    std::printf("road=%s kind=? bytes=0 sha256= error=%s\n", compression::ExternalDecompressor().c_str(),
                rc.error().Text().c_str());
    return 0;
  }
  auto& r = **rc;
  if (mode == "close-after-exit") {
    // reads a little, waits until the decompressor has ended by itself,
    // then prints what Close reports
    char buf[4];
    (void)r.Read(buf);
    std::ifstream f(argv[2]);
    long pid = 0;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
      f.clear();
      f.seekg(0);
      f >> pid;
      if (pid <= 0) ::usleep(10000);
    }
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) ::usleep(10000);
    ::usleep(100000);  // its exit collected
    auto closed = r.Close();
    std::printf("close=%s\n", closed ? "" : closed.error().Text().c_str());
    return 0;
  }
  if (mode == "close-early") {
    char buf[4096];
    auto res = r.Read(buf);
    (void)res;
    (void)r.Close();
    std::ifstream f(argv[2]);
    long pid = 0;
    f >> pid;
    if (pid <= 0) {
      std::printf("no pid\n");
      return 0;
    }
    bool gone = ::kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH;
    std::printf("%s\n", gone ? "gone" : "running");
    return 0;
  }
  digest::Digester d(digest::kSHA256);
  std::string buf(1 << 16, '\0');
  uint64_t total = 0;
  std::string err;
  for (;;) {
    auto res = r.Read(buf);
    d.Write(std::string_view(buf.data(), res.n));
    total += res.n;
    if (res.err) {
      if (!faultset::Is(res.err, ioutil::ErrEOF())) err = res.err.Text();
      break;
    }
  }
  (void)r.Close();
  std::string road = compression::ExternalDecompressor();
  std::printf("road=%s kind=%s bytes=%llu sha256=%s error=%s\n", road.empty() ? "in-process" : road.c_str(),
              std::string(compression::Extension(r.GetCompression())).c_str(),
              static_cast<unsigned long long>(total), std::string(d.Digest().Encoded()).c_str(), err.c_str());
  return 0;
}
