// The image store of the metadata database: one record per image name and
// namespace under v1/<namespace>/images/<name>. It ties images labelled
// "hullbay.io/gc.expire" to the request's lease, publishes "/images/create",
// "/images/update" and "/images/delete" after each commit (never inside a
// transaction the caller carries), and stamps times from the request's
// source-date epoch when it has one.
//
// Thread-safety: safe from any thread; the store holds only the database.
#pragma once

#include <memory>

#include "core/images/images.h"
#include "pkg/filters/filters.h"

namespace hullbay::metadata {

class DB;

// Update accepts "labels", "labels.<key>", "target", "annotations" and
// "annotations.<key>"; without paths the whole record is replaced (its
// creation time stays).
std::unique_ptr<images::Store> NewImageStore(std::shared_ptr<DB> db);

// Encodes a size or other integer in the signed varint form.
std::string encodeInt(int64_t v);

// "name", "target" "digest", "target" "mediatype", "labels" ...,
// "annotations" ... (the target's annotations).
filters::AdapterFunc adaptImage(const images::Image& image);

}  // namespace hullbay::metadata
