// A label store kept in memory, for a store whose labels need not outlive
// the process (tests and benchmarks; the daemon keeps them in meta.db).
//
// Thread-safety: safe from any thread.
#pragma once

#include <map>
#include <mutex>

#include "plugins/content/local/store.h"

namespace hullbay::local {

class MemoryLabelStore final : public LabelStore {
 public:
  Result<content::Labels> Get(const digest::Digest& d) override {
    std::lock_guard l(mu_);
    return labels_[d];
  }
  Result<void> Set(const digest::Digest& d, const content::Labels& labels) override {
    std::lock_guard l(mu_);
    labels_[d] = labels;
    return Ok();
  }
  // An empty value removes the key.
  Result<content::Labels> Update(const digest::Digest& d, const content::Labels& labels) override {
    std::lock_guard l(mu_);
    auto& cur = labels_[d];
    for (const auto& [k, v] : labels) {
      if (v.empty()) {
        cur.erase(k);
      } else {
        cur[k] = v;
      }
    }
    return cur;
  }

 private:
  std::mutex mu_;
  std::map<digest::Digest, content::Labels> labels_;
};

}  // namespace hullbay::local
