// Pushing content from a content store through a Pusher.
//
//   HB_CHECK(remotes::PushContent(ctx, pusher, root, store, limiter, nullptr, nullptr));
//
// PushContent walks the image tree, pushing blobs while it walks, then every
// manifest, then the indexes (nested ones first): the order registries
// accept. Content the registry already holds counts as pushed.
//
// Thread-safety: stateless; handlers may run on many threads at once.
#pragma once

#include <functional>
#include <memory>

#include "core/content/content.h"
#include "core/images/handlers.h"
#include "core/remotes/resolver.h"
#include "platforms/compare.h"
#include "pkg/sync/semaphore.h"

namespace hullbay::remotes {

images::HandlerFunc PushHandler(std::shared_ptr<Pusher> pusher, std::shared_ptr<content::Provider> provider);

using HandlerWrapper = std::function<images::HandlerFunc(images::HandlerFunc)>;

// The limiter bounds concurrent handler calls (null: the dispatcher's own);
// a null matcher pushes every platform; the wrapper, when given, wraps the
// walk only.
Result<void> PushContent(const Context& ctx, std::shared_ptr<Pusher> pusher, const oci::Descriptor& root,
                         std::shared_ptr<content::Provider> provider, sync::WeightedSemaphore* limiter,
                         platforms::MatcherPtr matcher, HandlerWrapper wrapper);

}  // namespace hullbay::remotes
