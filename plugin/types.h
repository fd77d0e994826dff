// The plug-in types of the daemon, named once. Registrations and lookups use
// these constants, never a spelled-out string, so a typo is a compile error.
#pragma once

namespace hullbay::plugin {

// Gives one string per plug-in type, which a registration puts in its type field and which forms
// the front of its URI: kContentPlugin with the ID "content" makes
// "io.hullbay.content.v1.content". The catalog is keyed by that URI, so changing a string here
// also changes which names of an order table RegisterCatalog finds. The constants are char arrays,
// so == between two of them compares addresses; compare them as std::string or std::string_view.
inline constexpr char kContentPlugin[] = "io.hullbay.content.v1";
inline constexpr char kDiffPlugin[] = "io.hullbay.differ.v1";
inline constexpr char kEventPlugin[] = "io.hullbay.event.v1";
inline constexpr char kFerrowPlugin[] = "io.hullbay.ferrow.v1";
inline constexpr char kGCPlugin[] = "io.hullbay.gc.v1";
inline constexpr char kGRPCPlugin[] = "io.hullbay.grpc.v1";
inline constexpr char kHTTPHandler[] = "io.hullbay.http.v1";
inline constexpr char kImageVerifierPlugin[] = "io.hullbay.image-verifier.v1";
inline constexpr char kInternalPlugin[] = "io.hullbay.internal.v1";
inline constexpr char kLeasePlugin[] = "io.hullbay.lease.v1";
inline constexpr char kMetadataPlugin[] = "io.hullbay.metadata.v1";
inline constexpr char kMetricsPlugin[] = "io.hullbay.metrics.v1";
inline constexpr char kMountHandlerPlugin[] = "io.hullbay.mount-handler.v1";
inline constexpr char kMountManagerPlugin[] = "io.hullbay.mount-manager.v1";
inline constexpr char kPlexaPlugin[] = "io.hullbay.plexa.v1";
inline constexpr char kPodSandboxControllerPlugin[] = "io.hullbay.podsandbox.controller.v1";
// The one string here that ends in v2. The version is part of the type, so the same text with v1
// would name a different type.
inline constexpr char kRuntimePluginV2[] = "io.hullbay.runtime.v2";
inline constexpr char kSandboxControllerPlugin[] = "io.hullbay.sandbox.controller.v1";
inline constexpr char kSandboxStorePlugin[] = "io.hullbay.sandbox.store.v1";
inline constexpr char kServerPlugin[] = "io.hullbay.server.v1";
inline constexpr char kServicePlugin[] = "io.hullbay.service.v1";
inline constexpr char kShimPlugin[] = "io.hullbay.shim.v1";
inline constexpr char kSnapshotPlugin[] = "io.hullbay.snapshotter.v1";
inline constexpr char kStreamingPlugin[] = "io.hullbay.streaming.v1";
// The string puts "monitor" before "task", unlike the constant's name; the container monitor below
// does the same.
inline constexpr char kTaskMonitorPlugin[] = "io.hullbay.monitor.task.v1";
inline constexpr char kContainerMonitorPlugin[] = "io.hullbay.monitor.container.v1";
inline constexpr char kTracingProcessorPlugin[] = "io.hullbay.tracing.processor.v1";
inline constexpr char kTransferPlugin[] = "io.hullbay.transfer.v1";
inline constexpr char kWarningPlugin[] = "io.hullbay.warning.v1";

}  // namespace hullbay::plugin
