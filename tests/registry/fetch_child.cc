// Fetches one blob of the scripted registry into a local content store, for
// the test that kills a fetch half-way and resumes it in another process.
//
//   fetch_child STORE_DIR REGISTRY_ADDR REPOSITORY DIGEST SIZE
#include <cstdio>
#include <cstdlib>

#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "plugins/content/local/store.h"

int main(int argc, char** argv) {
  using namespace hullbay;
  if (argc != 6) {
    std::fprintf(stderr, "usage: fetch_child STORE_DIR REGISTRY_ADDR REPOSITORY DIGEST SIZE\n");
    return 2;
  }
  std::string addr = argv[2];
  auto store = local::NewStore(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  remotes::docker::RegistryHosts hosts =
      [addr](std::string_view) -> Result<std::vector<remotes::docker::RegistryHost>> {
    remotes::docker::RegistryHost h;
    h.Client = std::make_shared<httpclient::Client>(remotes::docker::DefaultHTTPTransport(std::nullopt));
    h.Host = addr;
    h.Scheme = "http";
    h.Path = "/file/v2";
    h.Capabilities = remotes::docker::HostCapabilityAll;
    return std::vector<remotes::docker::RegistryHost>{h};
  };
  auto fetcher = remotes::docker::NewResolver({.Hosts = hosts})->Fetcher(Context(), addr + "/" + argv[3] + ":v1");
  if (!fetcher) {
    std::fprintf(stderr, "%s\n", fetcher.error().Text().c_str());
    return 1;
  }
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.layer.v1.tar";
  d.Digest = digest::Digest(argv[4]);
  d.Size = std::atoll(argv[5]);
  if (auto r = remotes::Fetch(Context(), **store, **fetcher, d); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
