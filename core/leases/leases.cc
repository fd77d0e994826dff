#include "core/leases/leases.h"

#include <sys/random.h>
#include <time.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::leases {
namespace {

// Private key: only WithLease, WithoutLease and FromContext reach it. An
// empty optional is WithoutLease's mark.
inline constexpr context::Key<std::optional<std::string>> leaseKey{"lease"};

std::string Base64URL3(const uint8_t b[3]) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint32_t v = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
  std::string out(4, ' ');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[v & 63];
    v >>= 6;
  }
  return out;
}

// RFC 3339 with whole seconds in the local zone, "Z" for a zero offset.
std::string LocalRFC3339(std::time_t secs) {
  struct tm tm {};
  localtime_r(&secs, &tm);
  return gofmt::FormatRFC3339({static_cast<int64_t>(secs), 0, static_cast<int32_t>(tm.tm_gmtoff)});
}

}  // namespace

Opt WithID(std::string id) {
  return [id = std::move(id)](Lease& l) -> Result<void> {
    l.ID = id;
    return Ok();
  };
}

Opt WithRandomID() {
  return [](Lease& l) -> Result<void> {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint8_t b[3] = {0, 0, 0};
    // A failing random source leaves the bytes zero, as the id format allows.
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) b[0] = b[1] = b[2] = 0;
    l.ID = fmt::format("{}-{}", ts.tv_nsec, Base64URL3(b));
    return Ok();
  };
}

Opt WithLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](Lease& l) -> Result<void> {
    if (!l.Labels) l.Labels.emplace();
    for (const auto& [k, v] : labels) (*l.Labels)[k] = v;
    return Ok();
  };
}

Opt WithExpiration(std::chrono::nanoseconds d) {
  return [d](Lease& l) -> Result<void> {
    if (!l.Labels) l.Labels.emplace();
    Timestamp at = Timestamp::Now().Add(d);
    (*l.Labels)[std::string(kLabelGCExpire)] = LocalRFC3339(static_cast<std::time_t>(at.Unix()));
    return Ok();
  };
}

DeleteOpt SynchronousDelete() {
  return [](const Context&, DeleteOptions& o) -> Result<void> {
    o.Synchronous = true;
    return Ok();
  };
}

Context WithLease(const Context& ctx, std::string_view id) {
  Context out = ctx.WithValue(leaseKey, std::optional<std::string>(std::string(id)));
  // The new id goes first, so a server reading the first value sees the
  // lease set last; the parent's metadata is copied, never changed.
  context::MD md;
  if (const context::MD* existing = context::OutgoingGrpcMetadata(out)) md = *existing;
  auto& values = md[std::string(kGRPCHeader)];
  values.insert(values.begin(), std::string(id));
  return context::WithOutgoingGrpcMetadata(out, std::move(md));
}

Context WithoutLease(const Context& ctx) {
  Context out = ctx.WithValue(leaseKey, std::optional<std::string>());
  if (const context::MD* existing = context::OutgoingGrpcMetadata(out);
      existing && existing->contains(std::string(kGRPCHeader))) {
    context::MD md = *existing;
    md.erase(std::string(kGRPCHeader));
    out = context::WithOutgoingGrpcMetadata(out, std::move(md));
  }
  return out;
}

std::pair<std::string, bool> FromContext(const Context& ctx) {
  if (const std::optional<std::string>* id = ctx.Value(leaseKey)) {
    if (!*id) return {std::string(), false};
    return {**id, true};
  }
  if (const context::MD* md = context::IncomingGrpcMetadata(ctx)) {
    auto it = md->find(std::string(kGRPCHeader));
    if (it != md->end() && !it->second.empty()) return {it->second.front(), true};
  }
  return {std::string(), false};
}

}  // namespace hullbay::leases
