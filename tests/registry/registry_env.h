// Fixtures of the registry client's end-to-end tests: an image made by
// umoci from busybox-static, docker-registry instances on free loopback
// ports with their own configuration, images pushed into them by skopeo,
// and a counting reverse proxy.
//
// Thread-safety: owned by one test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/httpclient/testserver.h"

namespace hullbay::registrytest {

using httpclient::testing::ScriptServer;

// The OCI layout (made once per process) holding the tag "v1": busybox
// with a config whose entrypoint is /bin/busybox; and "three": v1 with two
// small layers on top.
Result<std::string> ImageLayout();

struct RegistryConfig {
  // Extra YAML appended under "http:" (tls, ...) and at the top level
  // (auth, proxy, ...), already indented.
  std::string http_extra;
  std::string top_extra;
  // Serve this storage directory (another registry's) instead of a new one.
  std::string storage;
};

// A docker-registry serving a fresh storage directory.
class Registry {
 public:
  static Result<std::unique_ptr<Registry>> Start(const std::string& workdir, const RegistryConfig& cfg = {});
  int Port() const { return srv_->Port(); }
  std::string Addr() const { return srv_->Addr(); }
  std::string Storage() const { return dir_ + "/storage"; }

  // Copies the layout's tag into repo:tag; the manifest digest. Extra
  // skopeo arguments (credentials, TLS) go before the source.
  Result<std::string> Push(const std::string& repo_tag, std::vector<std::string> extra = {},
                           const std::string& source_tag = "v1") const;

 private:
  std::unique_ptr<ScriptServer> srv_;
  std::string dir_;
};

// A reverse proxy recording "METHOD PATH" lines (with " range=<Range>"
// when the request has one). With a `gate` file, every blob download of
// more than 2 MiB is held 256 KiB before its end until that file exists.
class CountingProxy {
 public:
  static Result<std::unique_ptr<CountingProxy>> Start(const std::string& workdir, const std::string& upstream,
                                                      const std::string& gate = "");
  int Port() const { return srv_->Port(); }
  std::string Addr() const { return srv_->Addr(); }
  std::vector<std::string> Requests() const;
  void Clear() const;

 private:
  std::unique_ptr<ScriptServer> srv_;
  std::string log_;
};

// Runs a command; its standard output, or the error with its output.
Result<std::string> RunTool(std::vector<std::string> args);

// Pushes busybox with `random` bytes from /dev/urandom in one more layer
// into the registry at addr as repo_tag, through an image layout made at
// `layout`; its manifest digest.
Result<std::string> PushRandomImage(const std::string& layout, const std::string& addr, const std::string& repo_tag,
                                    int64_t random);

}  // namespace hullbay::registrytest
