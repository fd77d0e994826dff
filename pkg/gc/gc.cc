#include "pkg/gc/gc.h"

namespace hullbay::gc {

size_t NodeHash::operator()(const Node& n) const noexcept {
  size_t h = std::hash<std::string_view>{}(n.Key);
  h ^= std::hash<std::string_view>{}(n.Namespace) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(n.Type) * 0x100000001b3ULL;
  return h;
}

Result<NodeSet> Tricolor(const std::vector<Node>& roots, const RefsFunc& refs) {
  // Every node seen is popped once, so the reached set is the seen set with
  // the flat bit cleared; the stack points into the set (its elements never
  // move).
  NodeSet seen;
  seen.reserve(roots.size() * 8);
  std::vector<const Node*> grays;
  grays.reserve(roots.size());
  for (const Node& r : roots) grays.push_back(&*seen.insert(r).first);
  bool flat = false;
  std::vector<Node> out;
  while (!grays.empty()) {
    out.clear();
    const Node* n = grays.back();
    HB_CHECK(refs(*n, &out));
    grays.pop_back();
    flat = flat || (n->Type & ResourceFlat) != 0;
    for (Node& r : out) {
      auto [it, added] = seen.insert(std::move(r));
      if (added) grays.push_back(&*it);
    }
  }
  if (!flat) return seen;
  NodeSet reached;
  reached.reserve(seen.size());
  while (!seen.empty()) {
    auto nh = seen.extract(seen.begin());
    nh.value().Type &= ResourceTypeMask;
    reached.insert(std::move(nh));
  }
  return reached;
}

}  // namespace hullbay::gc
