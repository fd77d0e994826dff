/*
 * Builds the fixtures by running command-line tools as child processes and handing their failures
 * back as Result errors. ImageLayout makes one image layout in a temporary directory on its first
 * call, and Registry::Push copies tags of it into a server that Registry::Start has configured and
 * launched. PushRandomImage goes the same way with a layout of its own, so its bytes differ from
 * run to run. CountingProxy shares nothing with its script but a log file, which Requests reads
 * and Clear empties. Directories and config files must exist before the process that uses them
 * starts, which fixes the order inside each Start.
 */
#include "tests/registry/registry_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/process/process.h"

namespace hullbay::registrytest {
namespace {

// The layout's directory, removed when the process ends.
struct LayoutDir {
  std::string path;
  // Kept because the build runs once only: a later ImageLayout call returns this same failure
  // instead of trying again.
  Error err;
  ~LayoutDir() {
    if (!path.empty()) {
      std::error_code ec;
      // The error_code overload reports failure without throwing, which matters inside a
      // destructor.
      std::filesystem::remove_all(path, ec);
    }
  }
};

Result<void> WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // A failed open leaves the stream in a failed state that the write keeps, so this one check
  // covers both.
  if (!out) return Fail(faultset::Errorf("write {} failed", path));
  return Ok();
}

}  // namespace

Result<std::string> RunTool(std::vector<std::string> args) {
  process::Cmd cmd;
  cmd.args = std::move(args);
  cmd.env = process::EnvironWith({});
  auto out = process::Run(Context(), cmd);
  if (!out) {
    std::string detail;
    if (auto* ee = faultset::As<process::ExitError>(out.error())) detail = ee->stderr_data + ee->stdout_data;
    // The name comes from cmd.args because args was moved from, and args must hold at least the
    // program. An error that is not an ExitError leaves the parentheses empty.
    return Fail(faultset::Wrapf(out.error(), "{} ({})", cmd.args[0], detail));
  }
  return out->stdout_data;
}

Result<std::string> PushRandomImage(const std::string& layout, const std::string& addr, const std::string& repo_tag,
                                    int64_t random) {
  std::string bundle = layout + "-bundle";
  // The order matters: the bundle unpacked from the empty image is what repack compares against,
  // so the files written in between become the new layer, and only then is v1 complete enough to
  // copy.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"umoci", "init", "--layout", layout},
           {"umoci", "new", "--image", layout + ":v1"},
           {"umoci", "unpack", "--image", layout + ":v1", bundle},
           {"sh", "-c", "mkdir -p " + bundle + "/rootfs/bin && cp /bin/busybox " + bundle + "/rootfs/bin/ && head -c " +
                            std::to_string(random) + " /dev/urandom > " + bundle + "/rootfs/random"},
           {"umoci", "repack", "--image", layout + ":v1", bundle},
           {"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false", "oci:" + layout + ":v1",
            "docker://" + addr + "/" + repo_tag}}) {
    HB_TRY(RunTool(std::move(args)));
  }
  auto d = RunTool(
      {"skopeo", "inspect", "--tls-verify=false", "--format", "{{.Digest}}", "docker://" + addr + "/" + repo_tag});
  if (!d) return Fail(d.error());
  // Keeps the first line only: "sha256:ab\n" gives "sha256:ab". Without a newline find returns
  // npos and the whole text is kept.
  return d->substr(0, d->find('\n'));
}

Result<std::string> ImageLayout() {
  static LayoutDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    // A writable array, since mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/hullbay-registry-image-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      dir.err = Error::Errno(errno);
      return;
    }
    // Set before any tool runs, so a build that fails halfway is still removed at exit.
    dir.path = tmpl;
    std::string img = dir.path + "/img";
    std::string bundle = dir.path + "/bundle";
    auto run = [&](std::vector<std::string> a) -> Result<void> {
      HB_TRY(RunTool(std::move(a)));
      return Ok();
    };
    auto make = [&]() -> Result<void> {
      HB_CHECK(run({"umoci", "init", "--layout", img}));
      HB_CHECK(run({"umoci", "new", "--image", img + ":v1"}));
      HB_CHECK(run({"umoci", "config", "--image", img + ":v1", "--os", "linux", "--architecture", "amd64",
                    "--config.entrypoint", "/bin/busybox", "--config.cmd", "echo", "--config.cmd", "hello"}));
      HB_CHECK(run({"umoci", "unpack", "--image", img + ":v1", bundle}));
      std::filesystem::create_directories(bundle + "/rootfs/bin");
      std::filesystem::copy_file("/bin/busybox", bundle + "/rootfs/bin/busybox",
                                 std::filesystem::copy_options::overwrite_existing);
      HB_CHECK(run({"umoci", "repack", "--image", img + ":v1", bundle}));
      // "three": v1 with two more small layers on top.
      HB_CHECK(run({"umoci", "tag", "--image", img + ":v1", "three"}));
      // Layer 2 holds 2000 bytes of 'c' and layer 3 holds 3000 bytes of 'd', so the layers differ
      // in size, content and file name.
      for (int i = 2; i <= 3; i++) {
        std::string top = dir.path + "/layer" + std::to_string(i);
        std::filesystem::create_directories(top + "/etc");
        HB_CHECK(WriteFile(top + "/etc/layer" + std::to_string(i), std::string(1000 * i, static_cast<char>('a' + i))));
        std::string tar = top + ".tar";
        HB_CHECK(run({"tar", "-C", top, "--numeric-owner", "-cf", tar, "etc"}));
        // Only the tag "three" moves to the new manifest; v1 keeps its single layer.
        HB_CHECK(run({"umoci", "raw", "add-layer", "--image", img + ":three", tar}));
      }
      return Ok();
    };
    if (auto r = make(); !r) dir.err = r.error();
  });
  if (dir.err) return Fail(dir.err);
  return dir.path + "/img";
}

Result<std::unique_ptr<Registry>> Registry::Start(const std::string& workdir, const RegistryConfig& cfg) {
  auto r = std::unique_ptr<Registry>(new Registry());
  int port = HB_TRY(httpclient::testing::FreePort());
  // The port in the name keeps several registries under one workdir apart.
  r->dir_ = workdir + "/registry-" + std::to_string(port);
  std::filesystem::create_directories(r->dir_ + "/storage");
  std::ostringstream yml;
  // The http section is written last so that http_extra continues it; top_extra follows and starts
  // new top-level keys.
  yml << "version: 0.1\n"
      << "log:\n  level: error\n  accesslog:\n    disabled: true\n"
      << "storage:\n  filesystem:\n    rootdirectory: " << (cfg.storage.empty() ? r->dir_ + "/storage" : cfg.storage) << "\n  delete:\n    enabled: true\n"
      << "http:\n  addr: 127.0.0.1:" << port << "\n  secret: test-only-secret\n"
      << cfg.http_extra << cfg.top_extra;
  HB_CHECK(WriteFile(r->dir_ + "/config.yml", yml.str()));
  r->srv_ = HB_TRY(ScriptServer::Start({"docker-registry", "serve", r->dir_ + "/config.yml"}, port, {},
                                       r->dir_ + "/registry.log"));
  return r;
}

Result<std::string> Registry::Push(const std::string& repo_tag, std::vector<std::string> extra,
                                   const std::string& source_tag) const {
  std::string layout = HB_TRY(ImageLayout());
  // Each push overwrites this one file, so pushes to the same registry must not overlap.
  std::string digest_file = dir_ + "/digest";
  std::vector<std::string> args{"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                "--digestfile", digest_file};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("oci:" + layout + ":" + source_tag);
  args.push_back("docker://" + Addr() + "/" + repo_tag);
  HB_TRY(RunTool(args));
  std::ifstream in(digest_file);
  std::string d;
  in >> d;
  return d;
}

Result<std::unique_ptr<CountingProxy>> CountingProxy::Start(const std::string& workdir, const std::string& upstream,
                                                            const std::string& gate) {
  auto p = std::unique_ptr<CountingProxy>(new CountingProxy());
  static int n = 0;
  // The process id separates test processes and the counter separates proxies within one, as in
  // proxy-4242-0.log and proxy-4242-1.log.
  p->log_ = workdir + "/proxy-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".log";
  std::vector<std::string> argv{"/usr/bin/python3", REGISTRY_TESTDATA "/counting_proxy.py", "{port_file}", upstream,
                                p->log_};
  if (!gate.empty()) argv.push_back(gate);
  p->srv_ = HB_TRY(ScriptServer::Start(argv));
  return p;
}

std::vector<std::string> CountingProxy::Requests() const {
  std::vector<std::string> out;
  // A log that does not exist yet reads as no requests.
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void CountingProxy::Clear() const { ::truncate(log_.c_str(), 0); }

}  // namespace hullbay::registrytest
