/*
 * Builds option closures for transfer calls and registry resolvers: each keeps its argument and
 * writes it into one field when applied, so the last option applied to a field wins.
 */
#include "core/transfer/transfer.h"

namespace hullbay::transfer {

Opt WithProgress(ProgressFunc f) {
  // Assigned by copy, so the same option can be applied again.
  return [f = std::move(f)](Config& c) { c.Progress = f; };
}

ImageResolverOption WithDownloadLimiter(std::shared_ptr<sync::WeightedSemaphore> limiter) {
  return [limiter = std::move(limiter)](ImageResolverOptions& o) { o.DownloadLimiter = limiter; };
}

ImageResolverOption WithMaxConcurrentDownloads(int64_t n) {
  return [n](ImageResolverOptions& o) { o.Performances.MaxConcurrentDownloads = n; };
}

ImageResolverOption WithConcurrentLayerFetchBuffer(int64_t n) {
  return [n](ImageResolverOptions& o) { o.Performances.ConcurrentLayerFetchBuffer = n; };
}

ImageResolverOption WithForeignLayerHosts(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](ImageResolverOptions& o) { o.ForeignLayerHosts = hosts; };
}

}  // namespace hullbay::transfer
