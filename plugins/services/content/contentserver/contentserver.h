// The content service "hullbay.services.content.v1.Content" over any content
// Store: unary Info, Update, Delete, Status, ListStatuses and Abort; List in
// batches of 100; Read in chunks of at most 1 MiB from a pooled buffer; and
// Write, which drives one ingest writer from a stream of STAT, WRITE and
// COMMIT requests (a finished commit is answered twice).
//
// Thread-safety: the service keeps only its store; calls run concurrently.
#pragma once

#include <memory>

#include "core/content/content.h"
#include "services/content/v1/content.service.pb.h"

namespace hullbay::contentserver {

std::shared_ptr<services::content::v1::ContentServer> New(std::shared_ptr<content::Store> store);

}  // namespace hullbay::contentserver
