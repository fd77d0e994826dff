// Importing image archives: what Client::Import does with the index of an
// archive, filled by import options run in order.
//
//   std::ifstream-like reader r over "busybox.tar";
//   auto imgs = HB_TRY(c->Import(ctx, r, {client::WithIndexName("busybox-all"),
//                                         client::WithImportAllPlatforms()}));
//
// The archive's blobs are stored under a lease; then its root index is
// walked (platform filter, child labels) and each manifest of the root
// index named by the "io.hullbay.image.name" annotation, else by the OCI
// reference-name annotation, becomes an image record; a record of that name
// is updated (target, and labels when given) instead of created.
//
// Thread-safety: options are plain values of one call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "core/content/content.h"
#include "pkg/digest/digest.h"
#include "platforms/compare.h"

namespace hullbay::client {

struct importOpts {
  // Non-empty: also a record of this name for the archive's root index.
  std::string indexName;
  // Rewrites a name taken from the OCI reference-name annotation.
  std::function<std::string(const std::string&)> imageRefT;
  // A record name for a manifest's digest; "" means no such record.
  std::function<std::string(const digest::Digest&)> dgstRefT;
  // True: no digest-named record for the manifest of that name.
  std::function<bool(const std::string&)> skipDgstRef;
  bool allPlatforms = false;
  // Platforms walked when allPlatforms is false; null: the client's.
  platforms::MatchComparerPtr platformMatcher;
  // Compress uncompressed layers while importing.
  bool compress = false;
  // Parents do not keep their layers alive.
  bool discardLayers = false;
  // Leave out descriptors whose blobs are missing instead of failing.
  bool skipMissing = false;
  // Set as the labels of every created or updated record.
  std::optional<std::map<std::string, std::string>> imageLabels;
  // Also walk the artifacts that refer to the manifests.
  std::shared_ptr<content::ReferrersProvider> referrers;
};

ImportOpt WithIndexName(std::string name);
ImportOpt WithImageRefTranslator(std::function<std::string(const std::string&)> f);
ImportOpt WithDigestRef(std::function<std::string(const digest::Digest&)> f);
ImportOpt WithSkipDigestRef(std::function<bool(const std::string&)> f);
ImportOpt WithImportAllPlatforms();
ImportOpt WithImportPlatform(platforms::MatchComparerPtr m);
ImportOpt WithImportCompression();
ImportOpt WithDiscardUnpackedLayers();
ImportOpt WithSkipMissing();
ImportOpt WithImageLabels(std::map<std::string, std::string> labels);
ImportOpt WithImportReferrers(std::shared_ptr<content::ReferrersProvider> p);

}  // namespace hullbay::client
