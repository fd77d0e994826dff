// containers: the container record and the store that keeps it.
//
// A container record names what is needed to run a container (runtime,
// specification, image, root-file-system snapshot) and holds no running
// state. The metadata store implements Store over the metadata database;
// the containers service is its public face.
//
// Thread-safety: Container is a plain value; Store implementations are safe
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

namespace hullbay::containers {

struct RuntimeInfo {
  // Required.
  std::string Name;
  std::optional<anykind::Any> Options;
  bool operator==(const RuntimeInfo&) const = default;
};

struct Container {
  // Unique within the namespace.
  std::string ID;
  std::map<std::string, std::string> Labels;
  // The image the container was made from (may be empty).
  std::string Image;
  RuntimeInfo Runtime;
  // The runtime specification; required.
  std::optional<anykind::Any> Spec;
  // The root file system's snapshot, and the snapshotter holding it
  // (required when SnapshotKey is set).
  std::string SnapshotKey;
  std::string Snapshotter;
  // Set by the store.
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::map<std::string, anykind::Any> Extensions;
  std::string SandboxID;
  bool operator==(const Container&) const = default;
};

// Every operation takes the namespace from the context.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Container> Get(const Context& ctx, const std::string& id) = 0;
  // Filters are alternatives; none matches every record. Records come in
  // byte order of their ids.
  virtual Result<std::vector<Container>> List(const Context& ctx, const std::vector<std::string>& filters = {}) = 0;
  virtual Result<Container> Create(const Context& ctx, Container container) = 0;
  // No field paths replaces what may change; see the implementation for the
  // paths accepted.
  virtual Result<Container> Update(const Context& ctx, Container container,
                                   const std::vector<std::string>& fieldpaths = {}) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
};

}  // namespace hullbay::containers
