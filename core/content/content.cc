/*
 * The option makers return closures that own their argument, so one option can be applied to
 * several records; applying it overwrites the field and succeeds. The filter adaptor instead keeps
 * only a pointer to its Info and looks fields up when asked.
 */
#include "core/content/content.h"

#include <utility>

namespace hullbay::content {

WriterOpt WithRef(std::string ref) {
  return [ref = std::move(ref)](WriterOpts& o) -> Result<void> {
    o.Ref = ref;
    return Ok();
  };
}

WriterOpt WithDescriptor(oci::Descriptor desc) {
  return [desc = std::move(desc)](WriterOpts& o) -> Result<void> {
    o.Desc = desc;
    return Ok();
  };
}

Opt WithLabels(Labels labels) {
  return [labels = std::move(labels)](Info& info) -> Result<void> {
    info.Labels = labels;
    return Ok();
  };
}

const Error& ErrWriterReset() {
  static const Error e = Error::New("writer has been reset");
  return e;
}

filters::AdapterFunc AdaptInfo(const Info& info) {
  const Info* p = &info;
  return filters::AdapterFunc([p](std::span<const std::string> fieldpath) -> std::pair<std::string, bool> {
    if (fieldpath.empty()) return {"", false};
    if (fieldpath[0] == "digest") return {p->Digest.String(), true};
    if (fieldpath[0] == "labels") {
      if (p->Labels.empty()) return {"", false};
      std::string key;
      // Joins the parts after "labels" with dots, so the paths labels, a, b and labels, a.b both
      // look up the key a.b.
      for (size_t i = 1; i < fieldpath.size(); ++i) {
        if (i > 1) key.push_back('.');
        key.append(fieldpath[i]);
      }
      auto it = p->Labels.find(key);
      if (it == p->Labels.end()) return {"", false};
      return {it->second, true};
    }
    return {"", false};
  });
}

}  // namespace hullbay::content
