// The diff service "hullbay.services.diff.v1.Diff" in two layers: the local
// service (plug-in "io.hullbay.service.v1.diff-service"), an in-process diff
// client that hands each request to the configured differs in turn, and the
// gRPC layer ("io.hullbay.grpc.v1.diff") that forwards to it.
//
// Configuration of "diff-service": `default`, the differ plug-in IDs in the
// order they are tried (["walking"]), and `sync_fs`, which forces every
// Apply to flush the target file system. A differ answering not implemented
// passes the request on; the last answer stands. With no differ configured
// both calls answer not implemented ("no differ configured"): nothing was
// applied or made, and saying so is the honest answer.
//
// Thread-safety: the differ list is fixed at construction; requests run
// concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/diff/diff.h"
#include "plugin/config_record.h"

namespace hullbay::services::diff::v1 {
class DiffClient;
class DiffServer;
}  // namespace hullbay::services::diff::v1

namespace hullbay::diffservice {

inline constexpr char kServiceID[] = "diff-service";

struct Config : plugin::ConfigRecord {
  std::vector<std::string> default_differs{"walking"};
  bool sync_fs = false;
  void Fields(plugin::ConfigFields& f) override;
};

// A differ of the list: both roles.
struct DifferEntry {
  std::shared_ptr<diff::Applier> applier;
  std::shared_ptr<diff::Comparer> comparer;
};

std::shared_ptr<services::diff::v1::DiffClient> NewLocal(std::vector<DifferEntry> differs, bool sync_fs);
std::shared_ptr<services::diff::v1::DiffServer> NewServer(std::shared_ptr<services::diff::v1::DiffClient> local);

}  // namespace hullbay::diffservice
