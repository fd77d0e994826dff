#include "core/diff/diff.h"

#include <sys/random.h>

#include <fmt/format.h>

namespace hullbay::diff {

Opt WithMediaType(std::string m) {
  return [m = std::move(m)](Config& c) -> Result<void> {
    c.MediaType = m;
    return Ok();
  };
}

Opt WithReference(std::string ref) {
  return [ref = std::move(ref)](Config& c) -> Result<void> {
    c.Reference = ref;
    return Ok();
  };
}

Opt WithLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](Config& c) -> Result<void> {
    c.Labels = labels;
    return Ok();
  };
}

Opt WithSourceDateEpoch(Timestamp t) {
  return [t](Config& c) -> Result<void> {
    c.SourceDateEpoch = t;
    return Ok();
  };
}

ApplyOpt WithPayloads(std::map<std::string, anykind::Any> payloads) {
  return [payloads = std::move(payloads)](const Context&, const oci::Descriptor&, ApplyConfig& c) -> Result<void> {
    c.ProcessorPayloads = payloads;
    return Ok();
  };
}

ApplyOpt WithSyncFs(bool sync) {
  return [sync](const Context&, const oci::Descriptor&, ApplyConfig& c) -> Result<void> {
    c.SyncFs = sync;
    return Ok();
  };
}

ApplyOpt WithProgress(std::function<void(const oci::Descriptor&, int64_t)> f) {
  return [f = std::move(f)](const Context&, const oci::Descriptor& desc, ApplyConfig& c) -> Result<void> {
    c.Progress = [f, desc](int64_t n) { f(desc, n); };
    return Ok();
  };
}

std::string RandomPart() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char b[3] = {0, 0, 0};
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  uint32_t v = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
  std::string out(4, ' ');
  for (int i = 0; i < 4; i++) out[i] = kAlphabet[(v >> (18 - 6 * i)) & 63];
  return out;
}

std::string UniquePart() { return fmt::format("{}-{}", Timestamp::Now().Nanos(), RandomPart()); }

}  // namespace hullbay::diff
