// sandbox: the sandbox record and the store that keeps it.
//
// A sandbox is the environment (for example a pod) in which containers run;
// its record tells which sandboxer owns it, which runtime serves it and with
// which specification. The metadata store implements Store.
//
// Thread-safety: Sandbox is a plain value; Store implementations are safe
// from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::sandbox {

struct RuntimeOpts {
  std::string Name;
  std::optional<anykind::Any> Options;
  bool operator==(const RuntimeOpts&) const = default;
};

struct Sandbox {
  std::string ID;
  std::map<std::string, std::string> Labels;
  RuntimeOpts Runtime;
  std::optional<anykind::Any> Spec;
  // The sandbox controller that owns the sandbox.
  std::string Sandboxer;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::map<std::string, anykind::Any> Extensions;
  bool operator==(const Sandbox&) const = default;
};

// Every operation takes the namespace from the context.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Sandbox> Create(const Context& ctx, Sandbox sandbox) = 0;
  virtual Result<Sandbox> Update(const Context& ctx, Sandbox sandbox, const std::vector<std::string>& fieldpaths = {}) = 0;
  virtual Result<Sandbox> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Sandbox>> List(const Context& ctx, const std::vector<std::string>& filters = {}) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
};

}  // namespace hullbay::sandbox
