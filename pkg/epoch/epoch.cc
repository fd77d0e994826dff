/*
 * Parses a source-date epoch from text or the environment and carries it in a context under one
 * private key. WithSourceDateEpoch stores the value, FromContext and OrDefault read it back, and
 * FromEnvironment hands a non-empty variable to ParseSourceDateEpoch.
 */
#include "pkg/epoch/epoch.h"

#include <cstdlib>
#include <limits>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::epoch {
namespace {

constexpr context::Key<Timestamp> kEpochKey{"source-date-epoch"};

Error Invalid(std::string_view value, std::string_view why) {
  return Error::New(fmt::format("invalid {} value {}: strconv.ParseInt: parsing {}: {}",
                                kSourceDateEpochEnv, gofmt::Quote(value), gofmt::Quote(value), why),
                    faultset::Kind::kInvalidArgument);
}

}  // namespace

Context WithSourceDateEpoch(const Context& ctx, Timestamp t) { return ctx.WithValue(kEpochKey, t); }

std::optional<Timestamp> FromContext(const Context& ctx) {
  if (const Timestamp* t = ctx.Value(kEpochKey)) return *t;
  return std::nullopt;
}

Result<Timestamp> ParseSourceDateEpoch(std::string_view value) {
  std::string_view s = value;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(Invalid(value, "invalid syntax"));
  // Accumulate as a negative number so the most negative value fits.
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(Invalid(value, "invalid syntax"));
    int d = c - '0';
    // The division truncates toward zero. With acc at -922337203685477580 the digit 8 passes and
    // gives the minimum, while for 9 the bound becomes -922337203685477579 and overflow is set.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    // After an overflow acc stays put, but the loop goes on so that a later non-digit is still
    // reported as invalid syntax.
    if (!overflow) acc = acc * 10 - d;
  }
  // The negative range is one larger than the positive, so 9223372036854775808 fits only with a
  // minus sign.
  if (overflow || (!neg && acc == std::numeric_limits<int64_t>::min())) {
    return Fail(Invalid(value, "value out of range"));
  }
  return Timestamp::FromUnix(neg ? acc : -acc, 0);
}

Result<std::optional<Timestamp>> FromEnvironment() {
  const char* v = std::getenv(std::string(kSourceDateEpochEnv).c_str());
  if (v == nullptr || *v == '\0') return std::optional<Timestamp>();
  Timestamp t = HB_TRY(ParseSourceDateEpoch(v));
  return std::optional<Timestamp>(t);
}

Timestamp OrDefault(const Context& ctx, Timestamp fallback) {
  return FromContext(ctx).value_or(fallback);
}

}  // namespace hullbay::epoch
