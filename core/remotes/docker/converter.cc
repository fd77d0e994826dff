/*
 * Rewrites a stored manifest in four steps: read the blob, change the config's media type,
 * serialize again, and write the result under its new digest. The config blob itself is not
 * touched, and an input that needs no change comes back as the same descriptor without a write.
 */
#include "core/remotes/docker/converter.h"

#include <fmt/format.h>

#include "core/content/helpers.h"
#include "core/remotes/fetch.h"
#include "log/log.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/oci/image_json.h"

namespace hullbay::remotes::docker {

Result<oci::Descriptor> ConvertManifest(const Context& ctx, content::Store& store, const oci::Descriptor& desc) {
  if (desc.MediaType != "application/vnd.docker.distribution.manifest.v2+json" &&
      desc.MediaType != "application/vnd.oci.image.manifest.v1+json") {
    log::G(ctx).Warnf("do nothing for media type: {}", desc.MediaType);
    return desc;
  }
  auto data = content::ReadBlob(ctx, store, desc, content::kMaxReadBlobSize);
  if (!data) return Fail(faultset::Wrap(data.error(), "failed to read index data"));
  oci::Manifest m;
  try {
    m = jsontext::Parse<nlohmann::ordered_json>(*data).get<oci::Manifest>();
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("failed to unmarshal data into manifest: {}", e.what()));
  }
  // A converted manifest fails this test, so converting it again changes nothing.
  if (m.Config.MediaType != "application/octet-stream") return desc;
  m.Config.MediaType = "application/vnd.docker.container.image.v1+json";
  std::string bytes;
  try {
    nlohmann::ordered_json j = m;
    bytes = jsontext::Dump(j, 3);
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("failed to marshal manifest: {}", e.what()));
  }
  oci::Descriptor out = desc;
  // Digest and size must come from the exact bytes written below, since re-serializing changes the
  // layout as well as the type.
  out.Digest = digest::FromBytes(bytes);
  out.Size = static_cast<int64_t>(bytes.size());
  content::Labels labels;
  // Index 0 is the config and layer i gets i + 1, so two layers use 0, 1 and 2.
  labels[fmt::format("hullbay.io/gc.ref.content.{}", 0)] = m.Config.Digest.String();
  for (size_t i = 0; i < m.Layers.size(); i++) {
    labels[fmt::format("hullbay.io/gc.ref.content.{}", i + 1)] = m.Layers[i].Digest.String();
  }
  ioutil::StringReader src(bytes);
  auto w = content::WriteBlob(ctx, store, MakeRefKey(ctx, out), src, out, {content::WithLabels(labels)});
  // Content that already exists under this digest counts as success.
  if (!w && !faultset::IsAlreadyExists(w.error())) return Fail(faultset::Wrap(w.error(), "failed to update content"));
  return out;
}

}  // namespace hullbay::remotes::docker
