// The native snapshotter's Prepare (a CopyDir of the parent's tree, every
// file flushed) against `cp -a` of the same tree, same machine, same run:
//   - `cp -a` followed by `sync` of every copied file (the like-for-like
//     peer: each file reaches stable storage);
//   - `cp -a` followed by one `sync -f` of the file system.
// The tree (about 330 MB in about 21k files by default) is copied from /usr
// at start into a work directory. Prints the time of each and the ratios.
//
//   snapshots_bench [work-dir [target-MB [target-files]]]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/process/process.h"
#include "pkg/sys/fs.h"
#include "plugins/snapshots/native/native.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace process = hullbay::process;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "snapshots_bench: %s\n", what.c_str());
  std::exit(1);
}

void Sh(const std::string& script) {
  process::Cmd cmd;
  cmd.args = {"/bin/sh", "-c", script};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stderr_ = process::Stdio::SameAsStdout();
  auto out = process::Run(hullbay::Context::Background(), cmd);
  if (!out) {
    const auto* ee = hullbay::faultset::As<process::ExitError>(out.error());
    Die(script + ": " + out.error().Text() + " " + (ee ? ee->stdout_data : ""));
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double Time(F f) {
  auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start);
}

struct Size {
  uint64_t bytes = 0, files = 0;
};

Size Measure(const fs::path& dir) {
  Size s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      ++s.files;
      s.bytes += it->file_size(ec);
    }
  }
  return s;
}

// Whole subdirectories of /usr/share and /usr/lib, in name order, until the
// targets are reached.
std::vector<fs::path> PickSources(uint64_t want_bytes, uint64_t want_files, Size* total) {
  std::vector<fs::path> picked;
  for (const char* base : {"/usr/share", "/usr/lib"}) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(base)) {
      if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      if (total->bytes >= want_bytes && total->files >= want_files) return picked;
      Size s = Measure(d);
      if (s.files == 0) continue;
      // Keep the file count near its target once the size is short only.
      if (total->files + s.files > want_files * 3 / 2 && total->bytes < want_bytes && s.bytes * 20 < s.files * 4096) {
        continue;
      }
      picked.push_back(d);
      total->bytes += s.bytes;
      total->files += s.files;
    }
  }
  return picked;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : std::string(tmp && *tmp ? tmp : "/tmp");
  uint64_t want_mb = argc > 2 ? std::stoull(argv[2]) : 330;
  uint64_t want_files = argc > 3 ? std::stoull(argv[3]) : 21000;

  std::string tmpl = base + "/hullbay-snapshots-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp " + tmpl);
  const std::string work = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)hullbay::sys::RemoveAll(dir); }
  } cleanup{work};

  Size total;
  auto sources = PickSources(want_mb << 20, want_files, &total);
  std::printf("tree: %.0f MB in %llu files from %zu directories of /usr, work directory %s\n", total.bytes / 1048576.0,
              static_cast<unsigned long long>(total.files), sources.size(), work.c_str());

  hullbay::Context ctx;
  auto sn = hullbay::native::NewSnapshotter(work + "/native");
  if (!sn) Die(sn.error().Text());
  auto prepared = (*sn)->Prepare(ctx, "base-active", "");
  if (!prepared) Die(prepared.error().Text());
  const std::string layer = work + "/native/snapshots/1";
  std::string cp_sources;
  for (const auto& s : sources) cp_sources += " '" + s.string() + "'";
  Sh("cp -a" + cp_sources + " " + layer + "/");
  if (auto r = (*sn)->Commit(ctx, "base", "base-active"); !r) Die(r.error().Text());
  Sh("sync -f " + layer);

  // Warm the page cache for every contender alike.
  Sh("cat $(find " + layer + " -type f) > /dev/null 2>&1 || true");

  double native = Time([&] {
    auto r = (*sn)->Prepare(ctx, "bench", "base");
    if (!r) Die(r.error().Text());
  });
  Sh("sync -f " + work);
  double cp_each = Time([&] { Sh("cp -a " + layer + " " + work + "/cp-each && find " + work + "/cp-each -type f -exec sync {} +"); });
  Sh("sync -f " + work);
  double cp_once = Time([&] { Sh("cp -a " + layer + " " + work + "/cp-once && sync -f " + work + "/cp-once"); });

  std::printf("native Prepare (CopyDir, every file flushed)  %7.2f s\n", native);
  std::printf("cp -a + sync of every file                    %7.2f s   native/peer %.2fx (goal <= 1.20x)\n", cp_each,
              native / cp_each);
  std::printf("cp -a + one syncfs                            %7.2f s   native/peer %.2fx\n", cp_once, native / cp_once);
  (void)(*sn)->Close();
  return 0;
}
