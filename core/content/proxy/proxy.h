// The content proxy: a content Store that keeps nothing itself; every
// operation is a call on a content service, over gRPC or over ferrow.
//
//   auto store = contentproxy::NewContentStore(grpcstub::NewChannelConn(channel));
//   auto store = contentproxy::NewContentStore(ferrow_client);
//
// Writers send data in chunks of at most 8 MiB over gRPC; over ferrow, whose
// frames carry at most 4 MiB, in chunks of at most 4 MiB - 64 KiB. Given a
// whole source (ReaderFrom, as WriteBlob does) a writer sends it in chunks
// of kStreamChunk and keeps a few of them on their way while the service
// writes the earlier ones; each chunk's answer is still taken and checked,
// in order. A writer opened on a ref the service already holds resumes at
// the stored offset.
//
// A ReaderAt serves reads that follow each other from one Read call taken
// ahead of the reader by a thread of its own (until Close); any other read
// is a call of its own.
//
// Thread-safety: the store and its readers may be used from any thread; a
// writer serves one caller at a time.
#pragma once

#include <memory>

#include "api/grpcstub/client_kinds.h"
#include "core/content/content.h"

namespace hullbay::services::content::v1 {
class ContentClient;
class FERROWContentClient;
}  // namespace hullbay::services::content::v1

namespace hullbay::contentproxy {

// The largest data of one write message, per transport.
inline constexpr size_t kGRPCChunk = 8 << 20;
inline constexpr size_t kFerrowChunk = (4 << 20) - (64 << 10);
// The data of one write message when a writer reads its source itself: small
// enough that each chunk stays in the processor's caches on its way through
// both processes (copied by the serialisation, the kernel, the service's
// parsing, its file write and its hashing), large enough that the
// per-message costs do not count.
inline constexpr size_t kStreamChunk = 1 << 20;

using ServiceClient = grpcstub::ClientOf<services::content::v1::ContentClient, services::content::v1::FERROWContentClient>;

std::shared_ptr<content::Store> NewContentStore(ServiceClient client);

}  // namespace hullbay::contentproxy
