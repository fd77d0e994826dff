// The parallel download stream: the rest of a body fetched as ranged chunks
// by several tasks at once and handed to the reader in order. Internal to
// the registry client; the fetcher switches to it when a download is longer
// than the configured chunk size.
//
//   auto s = NewParallelStream(ctx, std::move(first_body), remaining,
//                              chunk_size, parallelism, open_chunk);
//   s->Read(buf) ...;  s->Close();   // Close cancels and waits for the tasks
//
// Chunk 0 is read from `first` (already at the download's start); chunk i
// comes from `open(ctx, i * chunk_size, length)`, a body of that chunk
// (its range closed, so that the connection can serve the next one), of
// which exactly the chunk's length is read, then its end, before it is
// closed. The dispatcher and the `parallelism` workers are tasks of one
// sync::TaskGroup on the shared pool. Downloads run ahead of the reader: at
// most twice `parallelism` chunks are held in memory at once (those being
// downloaded and those waiting for the reader), each in one buffer of
// `chunk_size` bytes from a pool. A chunk that fails (or ends short, which
// reads as an unexpected end of data) ends the stream with its error once
// the reader reaches it, and cancels the chunks after it.
//
// Thread-safety: the stream belongs to one thread at a time, like any body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/remotes/resolver.h"
#include "pkg/context/context.h"

namespace hullbay::remotes::docker {

// Opens a body of `length` bytes at `start` bytes past the download's start.
using ChunkOpener =
    std::function<Result<std::unique_ptr<remotes::ReadCloser>>(const Context& ctx, int64_t start, int64_t length)>;

// `remaining` must exceed `chunk_size` (> 0) and `parallelism` be above 1.
std::unique_ptr<remotes::ReadCloser> NewParallelStream(const Context& ctx, std::unique_ptr<remotes::ReadCloser> first,
                                                       int64_t remaining, int64_t chunk_size, int64_t parallelism,
                                                       ChunkOpener open);

}  // namespace hullbay::remotes::docker
