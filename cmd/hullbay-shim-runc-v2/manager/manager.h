// The runc shim's one-shot actions: "start" finds or starts the long-running
// shim of a task's container group and answers with its address; "delete"
// cleans up what runc left of a container whose shim is gone; "-info"
// describes the runtime.
//
// A group is named by the "io.hullbay.runc.v2.group" (or
// "io.kubernetes.cri.sandbox-id") annotation of the bundle's config.json, or
// by the task's own ID; its socket address is derived from that name, so a
// second container of a group finds the first one's shim.
//
// Thread-safety: one action per process; not shared.
#pragma once

#include <string>

#include "pkg/shim/shim.h"

namespace hullbay::runcshim::manager {

inline constexpr char kGroupAnnotation[] = "io.hullbay.runc.v2.group";
inline constexpr char kSandboxAnnotation[] = "io.kubernetes.cri.sandbox-id";

class Manager final : public shim::Shim {
 public:
  explicit Manager(std::string name) : name_(std::move(name)) {}

  Result<std::string> Info(const Context& ctx, std::string_view opts_data) override;
  std::string Name() const override { return name_; }
  Result<runtime::bootstrap::v1::BootstrapResult> Start(const Context& ctx,
                                               const runtime::bootstrap::v1::BootstrapParams& params) override;
  Result<shim::StopStatus> Stop(const Context& ctx, const std::string& id) override;

 private:
  std::string name_;
};

// The group a bundle's config.json names, else "".
Result<std::string> ReadGroup(const std::string& config_path, bool* found);

}  // namespace hullbay::runcshim::manager
