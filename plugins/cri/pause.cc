#include "plugins/cri/pause.h"

#include <fcntl.h>
#include <unistd.h>

#include "client/client.h"
#include "client/handles.h"
#include "core/content/content.h"
#include "core/content/helpers.h"
#include "core/images/handlers.h"
#include "core/images/images.h"
#include "pkg/archive/tar/tar.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/image.h"
#include "platforms/platforms.h"

namespace hullbay::cri {

namespace {

constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kConfigType[] = "application/vnd.oci.image.config.v1+json";
constexpr char kLayerType[] = "application/vnd.oci.image.layer.v1.tar";

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::PathError("read", path, err));
  return out;
}

oci::Descriptor Describe(const std::string& type, const std::string& data) {
  return oci::Descriptor{.MediaType = type, .Digest = digest::Canonical().FromBytes(data),
                         .Size = static_cast<int64_t>(data.size())};
}

Result<void> Store(const Context& ctx, content::Store& cs, const oci::Descriptor& d, const std::string& data,
                   content::Labels labels = {}) {
  ioutil::StringReader r(data);
  return content::WriteBlob(ctx, cs, "pause-" + d.Digest.String(), r, d, {content::WithLabels(std::move(labels))});
}

}  // namespace

Result<void> ImportPauseImage(const Context& ctx, client::Client& c, const std::string& name,
                              const std::string& binary, const std::string& snapshotter) {
  std::string prog = HB_TRY(ReadFile(binary));
  ioutil::StringWriter layer;
  {
    tar::Writer tw(layer);
    tar::Header h;
    h.name = "pause";
    h.mode = 0755;
    h.size = static_cast<int64_t>(prog.size());
    HB_CHECK(tw.WriteHeader(h));
    size_t off = 0;
    while (off < prog.size()) {
      auto n = tw.Write(std::span<const char>(prog.data() + off, prog.size() - off));
      if (n.err) return Fail(n.err);
      if (n.n == 0) return Fail(Error::New("short write of the pause layer"));
      off += n.n;
    }
    HB_CHECK(tw.Close());
  }
  auto ld = Describe(kLayerType, layer.str());
  auto p = platforms::DefaultSpec();
  oci::ImageConfig cfg;
  cfg.Architecture = p.Architecture;
  cfg.OS = p.OS;
  cfg.Variant = p.Variant;
  cfg.Config = oci::ImageRunConfig{.Entrypoint = {"/pause"}};
  cfg.RootFS.DiffIDs = {ld.Digest};
  std::string cfg_json = HB_TRY(oci::Marshal(cfg));
  auto cd = Describe(kConfigType, cfg_json);
  oci::Manifest m;
  m.MediaType = kManifestType;
  m.Config = cd;
  m.Layers = {ld};
  std::string m_json = HB_TRY(oci::Marshal(m));
  auto md = Describe(kManifestType, m_json);

  auto lease = HB_TRY(c.WithLease(ctx));
  auto cs = HB_TRY(c.ContentStore());
  HB_CHECK(Store(lease.ctx, *cs, ld, layer.str()));
  HB_CHECK(Store(lease.ctx, *cs, cd, cfg_json));
  HB_CHECK(Store(lease.ctx, *cs, md, m_json,
                 {{images::kLabelGCRefConfig, cd.Digest.String()},
                  {std::string(images::kLabelGCRefLayer) + "0", ld.Digest.String()}}));
  auto store = HB_TRY(c.ImageService());
  images::Image rec{.Name = name, .Labels = {}, .Target = md};
  if (auto r = store->Create(lease.ctx, rec); !r) {
    if (!faultset::IsAlreadyExists(r.error())) {
      (void)lease.release(ctx);
      return Fail(r.error());
    }
  }
  auto img = c.GetImage(lease.ctx, name);
  Result<void> u = img ? (*img)->Unpack(lease.ctx, snapshotter) : Result<void>(Fail(img.error()));
  (void)lease.release(ctx);
  return u;
}

}  // namespace hullbay::cri
