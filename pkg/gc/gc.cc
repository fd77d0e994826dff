#include "pkg/gc/gc.h"

namespace hullbay::gc {

size_t NodeHash::operator()(const Node& n) const noexcept {
  size_t h = std::hash<std::string_view>{}(n.Key);
  h ^= std::hash<std::string_view>{}(n.Namespace) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(n.Type) * 0x100000001b3ULL;
  return h;
}

Result<NodeSet> Tricolor(const std::vector<Node>& roots, const RefsFunc& refs) {
  std::vector<Node> grays(roots.begin(), roots.end());
  NodeSet seen(roots.begin(), roots.end());
  NodeSet reached;
  reached.reserve(seen.size());
  std::vector<Node> out;
  while (!grays.empty()) {
    out.clear();
    HB_CHECK(refs(grays.back(), &out));
    Node n = std::move(grays.back());
    grays.pop_back();
    for (Node& r : out) {
      if (seen.insert(r).second) grays.push_back(std::move(r));
    }
    n.Type &= ResourceTypeMask;
    reached.insert(std::move(n));
  }
  return reached;
}

}  // namespace hullbay::gc
