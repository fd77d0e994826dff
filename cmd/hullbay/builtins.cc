/*
 * Holds the fixed list of built-in plug-ins and turns it into the full URIs by which they are
 * registered. Row order and the required types together decide the load order, since a plug-in
 * waits until those of the types it requires are loaded. The last number in a row only records the
 * resulting position; Order does not read it. Moving a row, adding one or changing a requirement
 * can therefore shift the numbers of many other rows, which must be updated with it.
 */
#include "cmd/hullbay/builtins.h"

namespace hullbay::builtins {

// A requirement names a type, so it pulls in each plug-in of that type, even from rows further
// down. For example, the gc scheduler stands in the eleventh row but needs metadata.v1, which
// needs snapshotter.v1. So the erofs snapshotter loads 11th, the metadata plug-in 12th and the
// scheduler itself 13th.
const std::vector<Entry>& Table() {
  // Built on the first call and never freed, so the returned reference and the strings in it stay
  // valid even while other static objects are destroyed at exit.
  static const auto* t = new std::vector<Entry>{
      {"content.v1", "content", {}, 1},
      {"image-verifier.v1", "bindir", {}, 2},
      {"internal.v1", "opt", {}, 3},
      {"warning.v1", "deprecations", {}, 4},
      {"event.v1", "exchange", {}, 5},
      {"mount-handler.v1", "erofs", {}, 6},
      {"snapshotter.v1", "blockfile", {}, 7},
      {"snapshotter.v1", "native", {}, 8},
      {"snapshotter.v1", "overlayfs", {}, 9},
      {"monitor.task.v1", "cgroups", {"event.v1"}, 10},
      {"gc.v1", "scheduler", {"metadata.v1"}, 13},
      {"server.v1", "metrics", {}, 14},
      {"snapshotter.v1", "erofs", {}, 11},
      {"plexa.v1", "plexa", {"internal.v1", "warning.v1"}, 17},
      {"server.v1", "ferrow", {"ferrow.v1", "grpc.v1"}, 54},
      {"differ.v1", "erofs", {"metadata.v1"}, 21},
      {"differ.v1", "walking", {"metadata.v1", "mount-manager.v1"}, 23},
      {"lease.v1", "manager", {"metadata.v1", "gc.v1"}, 38},
      {"metadata.v1", "keel", {"content.v1", "event.v1", "snapshotter.v1"}, 12},
      {"mount-manager.v1", "keel", {"metadata.v1", "mount-handler.v1"}, 22},
      {"service.v1", "containers-service", {"event.v1", "metadata.v1"}, 19},
      {"grpc.v1", "containers", {"service.v1"}, 32},
      {"grpc.v1", "content", {"service.v1"}, 33},
      {"service.v1", "content-service", {"metadata.v1"}, 20},
      {"service.v1", "diff-service", {"differ.v1"}, 24},
      {"grpc.v1", "diff", {"service.v1"}, 34},
      {"grpc.v1", "events", {"event.v1"}, 35},
      {"service.v1", "images-service", {"metadata.v1", "gc.v1", "warning.v1"}, 25},
      {"grpc.v1", "images", {"service.v1"}, 36},
      {"service.v1", "introspection-service", {"warning.v1"}, 26},
      {"grpc.v1", "introspection", {"service.v1"}, 37},
      {"grpc.v1", "leases", {"lease.v1"}, 39},
      {"grpc.v1", "mounts", {"mount-manager.v1"}, 40},
      {"service.v1", "namespaces-service", {"event.v1", "metadata.v1"}, 27},
      {"grpc.v1", "namespaces", {"service.v1"}, 41},
      {"grpc.v1", "sandbox-controllers", {"podsandbox.controller.v1", "sandbox.controller.v1", "event.v1"}, 43},
      {"sandbox.store.v1", "local", {"metadata.v1"}, 44},
      {"grpc.v1", "sandboxes", {"sandbox.store.v1"}, 45},
      {"grpc.v1", "snapshots", {"service.v1"}, 46},
      {"service.v1", "snapshots-service", {"metadata.v1"}, 28},
      {"grpc.v1", "streaming", {"streaming.v1"}, 48},
      {"service.v1", "tasks-service", {"event.v1", "runtime.v2", "metadata.v1", "monitor.task.v1", "warning.v1"}, 31},
      {"grpc.v1", "tasks", {"service.v1"}, 49},
      {"grpc.v1", "transfer", {"transfer.v1", "streaming.v1"}, 51},
      {"grpc.v1", "version", {}, 52},
      {"streaming.v1", "manager", {"metadata.v1"}, 47},
      {"transfer.v1", "local", {"lease.v1", "metadata.v1", "differ.v1", "image-verifier.v1", "snapshotter.v1"}, 50},
      {"shim.v1", "manager", {"event.v1", "metadata.v1"}, 29},
      {"runtime.v2", "task", {"shim.v1", "mount-manager.v1", "warning.v1"}, 30},
      {"sandbox.controller.v1", "shim", {"shim.v1", "event.v1"}, 42},
      {"monitor.container.v1", "restart", {"event.v1", "service.v1"}, 55},
      {"tracing.processor.v1", "otlp", {}, 15},
      {"internal.v1", "tracing", {"tracing.processor.v1"}, 16},
      {"ferrow.v1", "otelferrow", {}, 18},
      {"grpc.v1", "healthcheck", {}, 53},
      {"metrics.v1", "grpc-prometheus", {"grpc.v1"}, 56},
      {"metrics.v1", "grpc-otel", {"grpc.v1"}, 57},
      {"server.v1", "grpc", {"grpc.v1", "metrics.v1"}, 58},
      {"server.v1", "grpc-tcp", {"grpc.v1", "metrics.v1"}, 59},
      {"http.v1", "pprof", {}, 60},
      {"server.v1", "debug", {"http.v1"}, 61},
  };
  return *t;
}

// Keeps the row order, not the load positions; the registry works out the latter from the
// requirements. Each call builds a new list.
std::vector<std::string> Order() {
  std::vector<std::string> out;
  // The first row, for instance, becomes "io.hullbay.content.v1.content".
  for (const auto& e : Table()) out.push_back(std::string("io.hullbay.") + e.type + "." + e.id);
  return out;
}

}  // namespace hullbay::builtins
