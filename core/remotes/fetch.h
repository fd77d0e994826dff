// Fetching remote content into a content store.
//
//   auto h = images::Handlers({remotes::FetchHandler(store, fetcher), images::ChildrenHandler(store)});
//   HB_CHECK(images::Dispatch(ctx, h, nullptr, {root}));
//
// Every ingest is named by MakeRefKey, so that concurrent fetches of one
// descriptor meet under one name; an ingest that was cut short resumes at
// its offset.
//
// Thread-safety: stateless; the handlers may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include "core/content/content.h"
#include "core/images/handlers.h"
#include "core/remotes/resolver.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::remotes {

// "manifest-", "index-", "layer-", "config-", "attestation-" or "unknown-",
// then the digest, or the "org.opencontainers.image.ref.name" annotation,
// "@" and the digest.
std::string MakeRefKey(const Context& ctx, const oci::Descriptor& desc);

// Copies one descriptor from the fetcher into the store. Content already in
// the store gives the already-exists kind; a size of 0 or below is invalid,
// and so is a manifest, index or config larger than MaxManifestSize, which
// is refused before anything is fetched. A fetch under a lease that fails
// with the ingest cut short gives the ingest the expiry of an unleased
// one, so that a retry after the lease is gone resumes it.
Result<void> Fetch(const Context& ctx, content::Ingester& ingester, Fetcher& fetcher, const oci::Descriptor& desc);

// Fetch as a handler: already-exists counts as success; never children.
images::HandlerFunc FetchHandler(std::shared_ptr<content::Ingester> ingester, std::shared_ptr<Fetcher> fetcher);

}  // namespace hullbay::remotes
