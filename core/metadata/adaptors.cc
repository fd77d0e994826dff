/*
 * Lets filters read metadata records by field path. Each adaptor returns a function that takes the
 * path as a list of names and answers with a value and whether the field is present. The first
 * name picks the field, label paths hand their remaining names to checkMap, and unknown names
 * count as absent.
 */
#include "core/metadata/adaptors.h"

#include "core/content/content.h"

namespace hullbay::metadata {

std::pair<std::string, bool> checkMap(std::span<const std::string> rest,
                                      const std::map<std::string, std::string>* m) {
  if (m == nullptr || m->empty()) return {"", false};
  std::string key;
  // Rebuilds a label key that was split at its dots: {"app", "tier"} becomes "app.tier". With no
  // names left the key is empty and is looked up as such.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i > 0) key.push_back('.');
    key += rest[i];
  }
  auto it = m->find(key);
  if (it == m->end()) return {"", false};
  // A label whose value is empty is still present, unlike the fields that go through present().
  return {it->second, true};
}

namespace {
// Treats an empty string as a field that was never set.
std::pair<std::string, bool> present(const std::string& v) { return {v, !v.empty()}; }
}  // namespace

filters::AdapterFunc adaptContainer(const containers::Container& c) {
  return filters::AdapterFunc([&c](std::span<const std::string> path) -> std::pair<std::string, bool> {
    if (path.empty()) return {"", false};
    const std::string& f = path[0];
    if (f == "id") return present(c.ID);
    if (f == "image") return present(c.Image);
    if (f == "runtime") {
      // "runtime" alone has no value, and this check also keeps path[1] in range.
      if (path.size() <= 1) return {"", false};
      if (path[1] == "name") return present(c.Runtime.Name);
      return {"", false};
    }
    if (f == "labels") return checkMap(path.subspan(1), &c.Labels);
    return {"", false};
  });
}

filters::AdapterFunc adaptLease(const leases::Lease& l) {
  return filters::AdapterFunc([&l](std::span<const std::string> path) -> std::pair<std::string, bool> {
    if (path.empty()) return {"", false};
    if (path[0] == "id") return present(l.ID);
    // Null stands for labels never given; checkMap answers that the same way as an empty map.
    if (path[0] == "labels") return checkMap(path.subspan(1), l.Labels ? &*l.Labels : nullptr);
    return {"", false};
  });
}

filters::AdapterFunc adaptSandbox(const sandbox::Sandbox& s) {
  return filters::AdapterFunc([&s](std::span<const std::string> path) -> std::pair<std::string, bool> {
    if (path.empty()) return {"", false};
    if (path[0] == "id") return {s.ID, true};
    if (path[0] == "labels") return checkMap(path.subspan(1), &s.Labels);
    return {"", false};
  });
}

filters::AdapterFunc adaptContentStatus(const content::Status& status) {
  return filters::AdapterFunc([&status](std::span<const std::string> path) -> std::pair<std::string, bool> {
    if (path.empty()) return {"", false};
    if (path[0] == "ref") return {status.Ref, true};
    return {"", false};
  });
}

}  // namespace hullbay::metadata
