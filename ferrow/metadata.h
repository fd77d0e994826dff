// Request metadata of ferrow calls: string keys with lists of values
// (context::MD), carried in the request context and in each Request.
//
// Keys are stored lower-case by Set and Append; a record received from the
// wire keeps its keys exactly as sent. A record attached to a context is
// never changed in place: clone it, change the clone, attach the clone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"

namespace hullbay::ferrow {

using MD = context::MD;

// The list of the lower-cased key, when present and not empty.
const std::vector<std::string>* MDGet(const MD& md, std::string_view key);
// With no values removes the key; otherwise the key's list becomes `values`.
void MDSet(MD& md, std::string_view key, std::vector<std::string> values);
// Appends values to the lower-cased key's list (nothing with no values).
void MDAppend(MD& md, std::string_view key, std::vector<std::string> values);

Context AttachMetadata(const Context& ctx, MD md);
// The record the context carries, or nullptr.
const MD* MetadataFromContext(const Context& ctx);
// The first value of key in the context's record.
std::optional<std::string> GetMetadataValue(const Context& ctx, std::string_view key);

}  // namespace hullbay::ferrow
