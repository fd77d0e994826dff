/*
 * Parses lists of ID ranges and translates container IDs to host IDs through them. Unmarshal
 * splits each list at the commas and has every piece scanned as three numbers joined by colons;
 * ToHost then searches the resulting ranges, and RootPair applies it to ID 0 for users and groups.
 */
#include "internal/userns/userns.h"

#include <limits>
#include <string>

#include <fmt/format.h>

namespace hullbay::userns {
namespace {

// A scanner with the semantics of a formatted "%d" scan: blanks before a
// number are skipped, a sign is allowed, digits are required.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Result<int64_t> Int() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
    if (pos_ >= s_.size()) return Fail(Error::New("unexpected EOF"));
    if (s_[pos_] == '\n') return Fail(Error::New("unexpected newline"));
    size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '+' || s_[pos_] == '-') {
      neg = s_[pos_] == '-';
      ++pos_;
    }
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return Fail(Error::New("expected integer"));
    std::string_view tok = s_.substr(start, pos_ - start);
    // Accumulate as a negative number so that the most negative value fits.
    int64_t v = 0;
    for (size_t i = digits; i < pos_; ++i) {
      int d = s_[i] - '0';
      // Exact test for v * 10 - d staying in range, as the division rounds toward zero. With v at
      // -922337203685477580, a digit of 8 just fits and a 9 is refused.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
        return Fail(faultset::Errorf("integer overflow on token {}", tok));
      }
      v = v * 10 - d;
    }
    if (!neg) {
      // This value has no positive counterpart, so it is valid only with a minus sign.
      if (v == std::numeric_limits<int64_t>::min()) return Fail(faultset::Errorf("integer overflow on token {}", tok));
      v = -v;
    }
    return v;
  }

  // Skips no blanks, unlike Int: "0: 1" matches, "0 :1" does not.
  Result<void> Literal(char c) {
    if (pos_ >= s_.size()) return Fail(Error::New("unexpected EOF"));
    if (s_[pos_] != c) return Fail(Error::New("input does not match format"));
    ++pos_;
    return Ok();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Result<void> ParseList(std::string_view text, std::vector<IDMapping>* out) {
  // Empty text means no ranges. An empty piece, as after a trailing comma, is an error instead.
  if (text.empty()) return Ok();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out->push_back(HB_TRY(ParseIDMapping(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Ok();
}

}  // namespace

Result<IDMapping> ParseIDMapping(std::string_view piece) {
  Scanner s(piece);
  int64_t v[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (auto r = s.Literal(':'); !r) return Fail(faultset::Wrapf(r.error(), "input value {} unparsable", piece));
    }
    auto n = s.Int();
    if (!n) return Fail(faultset::Wrapf(n.error(), "input value {} unparsable", piece));
    v[i] = *n;
  }
  for (int64_t n : v) {
    // Checked while still 64 bits wide, so the casts below cannot change a value.
    if (n < 0 || n >= static_cast<int64_t>(kInvalidID)) return Fail(faultset::Errorf("invalid mapping \"{}\"", piece));
  }
  return IDMapping{static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2])};
}

Result<uint32_t> ToHost(uint32_t id, std::span<const IDMapping> ranges) {
  // Without ranges, IDs are the same inside and outside.
  if (ranges.empty()) return id;
  for (const auto& r : ranges) {
    uint32_t end = 0;
    // A range whose end does not fit in 32 bits ends the search with the error, without trying
    // later ranges.
    if (__builtin_add_overflow(r.ContainerID, r.Size, &end)) break;
    if (r.ContainerID <= id && id < end) {
      uint32_t host = 0;
      // With container ID 0, host ID 100000 and size 65536, ID 1000 gives 101000. A sum that wraps
      // or equals kInvalidID is no usable host ID.
      if (__builtin_add_overflow(r.HostID, id - r.ContainerID, &host) || host == kInvalidID) break;
      return host;
    }
  }
  return Fail(faultset::Errorf("container ID {} cannot be mapped to a host ID", id));
}

Result<void> IDMap::Unmarshal(std::string_view uids, std::string_view gids) {
  HB_CHECK(ParseList(uids, &UidMap));
  HB_CHECK(ParseList(gids, &GidMap));
  return Ok();
}

Result<std::pair<uint32_t, uint32_t>> IDMap::RootPair() const {
  // Both lookups must succeed; a map that has ranges but none covering ID 0 yields an error.
  auto uid = ToHost(0, UidMap);
  if (!uid) return Fail(uid.error());
  auto gid = ToHost(0, GidMap);
  if (!gid) return Fail(gid.error());
  return std::pair<uint32_t, uint32_t>(*uid, *gid);
}

}  // namespace hullbay::userns
