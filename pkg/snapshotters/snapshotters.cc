/*
 * Adds image, manifest and layer information to the layer descriptors that a wrapped image handler
 * returns for a manifest. The wrapped handler runs first and its error is passed on; its children
 * are then annotated in place. getLayers grows each layer's list one digest at a time and lets the
 * validator decide where it ends.
 */
#include "pkg/snapshotters/snapshotters.h"

#include "core/images/mediatypes.h"
#include "core/snapshots/snapshots.h"
#include "log/log.h"
#include "pkg/labels/labels.h"

namespace hullbay::snapshotters {

std::string getLayers(const Context& ctx, std::string_view key, std::span<const oci::Descriptor> descs,
                      const LabelValidator& validate) {
  std::string text;
  for (const auto& l : descs) {
    if (!images::IsLayerType(l.MediaType)) continue;
    // Built apart from text, so that a refused candidate leaves the last accepted list intact.
    std::string candidate = text;
    if (!candidate.empty()) candidate += ',';
    candidate += l.Digest.String();
    if (auto v = validate(key, candidate); !v) {
      log::G(ctx)
          .WithError(v.error())
          .WithField("label", std::string(key))
          .WithField("digest", l.Digest.String())
          .Debug("omitting digest in the layers list");
      // Stops rather than skips, so the list stays an unbroken run of layers.
      break;
    }
    text = std::move(candidate);
  }
  return text;
}

HandlerWrapper AppendInfoHandlerWrapper(std::string ref) {
  return [ref = std::move(ref)](images::HandlerFunc f) -> images::HandlerFunc {
    return [ref, f = std::move(f)](const Context& ctx, const oci::Descriptor& desc) -> Result<images::Descriptors> {
      images::Descriptors children = HB_TRY(f(ctx, desc));
      if (!images::IsManifestType(desc.MediaType)) return children;
      for (size_t i = 0; i < children.size(); ++i) {
        oci::Descriptor& c = children[i];
        if (!images::IsLayerType(c.MediaType)) continue;
        c.Annotations[snapshots::kLabelCRIImageRef] = ref;
        c.Annotations[snapshots::kLabelCRILayerDigest] = c.Digest.String();
        // For children config, L1, L2, L3 the span at L2 gives "L2,L3".
        c.Annotations[snapshots::kLabelCRIImageLayers] =
            getLayers(ctx, snapshots::kLabelCRIImageLayers, std::span(children).subspan(i), labels::Validate);
        c.Annotations[snapshots::kLabelCRIManifestDigest] = desc.Digest.String();
      }
      return children;
    };
  };
}

}  // namespace hullbay::snapshotters
