/*
 * Stores and looks up value lists under lower-cased keys and passes them along in a context. Only
 * the requested key is lowered, so an entry held as "Trace-Id" is not found by MDGet.
 */
#include "ferrow/metadata.h"

#include <algorithm>
#include <cctype>

namespace hullbay::ferrow {
namespace {
std::string Lower(std::string_view k) {
  std::string s(k);
  // unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

const std::vector<std::string>* MDGet(const MD& md, std::string_view key) {
  auto it = md.find(Lower(key));
  // An empty list counts as absent, which lets GetMetadataValue call front() unchecked.
  if (it == md.end() || it->second.empty()) return nullptr;
  return &it->second;
}

void MDSet(MD& md, std::string_view key, std::vector<std::string> values) {
  std::string k = Lower(key);
  if (values.empty()) {
    md.erase(k);
    return;
  }
  md[k] = std::move(values);
}

void MDAppend(MD& md, std::string_view key, std::vector<std::string> values) {
  // Returns before operator[], which would otherwise insert the key with an empty list.
  if (values.empty()) return;
  auto& list = md[Lower(key)];
  for (auto& v : values) list.push_back(std::move(v));
}

Context AttachMetadata(const Context& ctx, MD md) { return context::WithFerrowMetadata(ctx, std::move(md)); }

const MD* MetadataFromContext(const Context& ctx) { return context::FerrowMetadata(ctx); }

std::optional<std::string> GetMetadataValue(const Context& ctx, std::string_view key) {
  const MD* md = MetadataFromContext(ctx);
  if (!md) return std::nullopt;
  const auto* l = MDGet(*md, key);
  if (!l) return std::nullopt;
  return l->front();
}

}  // namespace hullbay::ferrow
