// leases: the vocabulary of leases and how a request names its lease.
//
// A lease is a named, namespaced record that keeps resources (blobs,
// ingests, snapshots, images) alive across garbage collections while a
// client works with them. Inside the daemon the lease id rides in the
// request context; between a client and the daemon it travels as the gRPC
// header "hullbay-lease":
//
//   Context ctx2 = leases::WithLease(ctx, "pull-1");   // client side
//   auto [id, ok] = leases::FromContext(ctx2);         // any side
//
// Manager is implemented by the metadata lease manager, the lease plug-in
// and the remote proxy.
//
// Thread-safety: the values are plain; the functions are pure over
// immutable contexts; Manager implementations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::leases {

// The gRPC header that carries the lease id.
inline constexpr std::string_view kGRPCHeader = "hullbay-lease";
// The label that gives a lease (or an image) its expiry time.
inline constexpr std::string_view kLabelGCExpire = "hullbay.io/gc.expire";
// The label that makes a lease flat.
inline constexpr std::string_view kLabelGCFlat = "hullbay.io/gc.flat";

struct Lease {
  std::string ID;
  Timestamp CreatedAt;
  // May be absent (no labels ever given) or present and empty.
  std::optional<std::map<std::string, std::string>> Labels;
};

// A resource held by a lease: its key (a digest, an ingest ref, a snapshot
// key, an image name) and its type ("content", "ingests", "images",
// "snapshots/<snapshotter>").
struct Resource {
  std::string ID;
  std::string Type;
  bool operator==(const Resource&) const = default;
};

struct DeleteOptions {
  // Return only after a garbage collection has run.
  bool Synchronous = false;
};

using Opt = std::function<Result<void>(Lease&)>;
using DeleteOpt = std::function<Result<void>(const Context&, DeleteOptions&)>;

// Sets the id.
Opt WithID(std::string id);
// Sets a generated id: the nanosecond within the current second in decimal,
// "-", and four URL-safe base64 characters of three random bytes.
Opt WithRandomID();
// Copies the labels in, creating the map when absent.
Opt WithLabels(std::map<std::string, std::string> labels);
// Sets "hullbay.io/gc.expire" to now + d, RFC 3339 in the local zone with
// whole seconds.
Opt WithExpiration(std::chrono::nanoseconds d);

DeleteOpt SynchronousDelete();

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<Lease> Create(const Context& ctx, const std::vector<Opt>& opts) = 0;
  virtual Result<void> Delete(const Context& ctx, const Lease& lease, const std::vector<DeleteOpt>& opts = {}) = 0;
  virtual Result<std::vector<Lease>> List(const Context& ctx, const std::vector<std::string>& filters = {}) = 0;
  virtual Result<void> AddResource(const Context& ctx, const Lease& lease, const Resource& resource) = 0;
  virtual Result<void> DeleteResource(const Context& ctx, const Lease& lease, const Resource& resource) = 0;
  virtual Result<std::vector<Resource>> ListResources(const Context& ctx, const Lease& lease) = 0;
};

// A derived context holding `id` as its lease and sending it as the first
// value of the outgoing header "hullbay-lease" (earlier values follow).
Context WithLease(const Context& ctx, std::string_view id);

// A derived context under no lease: FromContext gives ("", false), whatever
// the parent or its incoming header held, and the outgoing header is
// dropped. What is made under it belongs to no lease; an ingest opened so
// carries the expiry of an unleased ingest.
Context WithoutLease(const Context& ctx);

// The context's lease value when WithLease set one (even an empty one),
// else the first value of the incoming header "hullbay-lease", else
// ("", false). Outgoing headers are never consulted.
std::pair<std::string, bool> FromContext(const Context& ctx);

}  // namespace hullbay::leases
