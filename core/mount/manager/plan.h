// Planning an activation and the daemon's transformers ("format", "mkfs",
// "mkdir"). Internal to the mount manager; exposed for its tests.
//
// A record's type "format/mkdir/overlay" reads: expand the templates, make
// the directories, then mount an overlay. The planner decides how many
// leading records the daemon performs (D) and which transforms it applies
// to record D before the caller gets it.
//
// Thread-safety: the planner and the formatter keep no state; mkfs and mkdir
// read the manager's root map, which is constant while the manager is open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mount/activation.h"
#include "core/mount/manager/root.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::mount::manager {

using RootMap = std::map<std::string, std::unique_ptr<Root>>;
using TransformerTable = std::map<std::string, std::shared_ptr<Transformer>, std::less<>>;

// Calls the wrapped transformer with the record's type replaced by the part
// after the transform's name.
class TypeTransformer final : public Transformer {
 public:
  TypeTransformer(std::shared_ptr<Transformer> t, std::string mount_type)
      : t_(std::move(t)), mount_type_(std::move(mount_type)) {}
  Result<mount::Mount> Transform(const Context& ctx, const mount::Mount& m,
                                 const std::vector<ActiveMount>& active) override;
  const std::string& MountType() const { return mount_type_; }

 private:
  std::shared_ptr<Transformer> t_;
  std::string mount_type_;
};

struct Plan {
  // Records [0, D) are performed by the daemon; -1: none needs it.
  int D = -1;
  // Per record: one wrapper per known transform prefix, in prefix order.
  std::vector<std::vector<TypeTransformer>> transformers;
  // Per record: how many of its wrappers the daemon applies before the
  // caller gets it.
  std::vector<size_t> counts;
  // Per record: the handler of its remaining type, or null.
  std::vector<std::shared_ptr<Handler>> handlers;
  // Per record: the type once the known prefixes are split off.
  std::vector<std::string> types;
};

Plan PlanActivation(const Context& ctx, const std::vector<mount::Mount>& mounts, const ActivateOptions& options,
                    const TransformerTable& transformers, const std::map<std::string, std::shared_ptr<Handler>>* handlers);

// The table of one activation over the manager's roots.
TransformerTable NewTransformers(const RootMap* roots);

// Expands "{{ source i }}", "{{ target i }}", "{{ mount i }}" and
// "{{ overlay a b }}" over the active mounts.
Result<std::string> FormatString(std::string_view text, const std::vector<ActiveMount>& active);

// "1g", "64m", "1.5KiB", "512b", "100": bytes, binary multipliers.
Result<int64_t> ParseSize(std::string_view text);

// The root of roots that holds path (a clean absolute path matched at a "/"
// boundary; the longest root wins) and the path relative to it; null when
// there is none.
const Root* FindRoot(const RootMap& roots, const std::string& path, std::string* rel);

}  // namespace hullbay::mount::manager
