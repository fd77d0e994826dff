// Test helpers shared by the verity tests: files of random bytes and the
// `veritysetup` peer that formats and verifies files without device-mapper.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/process/process.h"

namespace hullbay::verity::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteRandomFile(const std::string& path, size_t size) {
  std::string data(size, '\0');
  for (size_t off = 0; off < size;) {
    ssize_t n = ::getrandom(data.data() + off, std::min<size_t>(size - off, 1 << 20), 0);
    if (n > 0) off += static_cast<size_t>(n);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(size));
}

struct PeerResult {
  bool ok = false;
  std::string out;  // stdout and stderr
};

// Runs veritysetup with `args`.
inline PeerResult Veritysetup(const std::vector<std::string>& args) {
  process::Cmd cmd;
  cmd.args = {"veritysetup"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  auto r = process::Run(Context(), cmd);
  PeerResult p;
  if (r) {
    p.ok = true;
    p.out = r->stdout_data + r->stderr_data;
  } else if (auto* e = faultset::As<process::ExitError>(r.error())) {
    p.out = e->stdout_data + e->stderr_data;
  } else {
    p.out = r.error().Text();
  }
  return p;
}

// The value of "Root hash:" in veritysetup's output.
inline std::string PeerRootHash(const std::string& out) {
  auto pos = out.find("Root hash:");
  if (pos == std::string::npos) return "";
  pos = out.find_first_not_of(" \t", pos + 10);
  return out.substr(pos, out.find('\n', pos) - pos);
}

}  // namespace hullbay::verity::testing
