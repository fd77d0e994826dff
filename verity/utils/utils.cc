/*
 * Turns text into the binary values the verity code works with, and back: hex strings, UUIDs, root
 * hashes and salts, plus device sizes and overflow checks. HexVal is the base of the decoding:
 * HexDecode builds on it for root hashes and salts, while the UUID parsers call it directly so
 * that they can report their own error text. Parsers return a Result and the outer ones wrap the
 * inner error, so a message reads from the general to the specific. No state is kept between
 * calls.
 */
#include "verity/utils/utils.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fd.h"

namespace hullbay::verity::utils {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;
namespace {

// Gives 0 to 15 for a hex digit of either case ('b' is 11) and -1 for anything else, so callers
// must test for a negative value before shifting.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  // Without the unsigned cast a byte of 0x80 or above could be negative and print as a wrong code.
  // Only printable ASCII is echoed; a newline is reported as U+000A alone.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

// 32 hex digits from the 36-character form (dashes at 8, 13, 18, 23).
Result<UUID> ParseDashed(std::string_view s) {
  // Indexes without a bounds check: callers must pass exactly 36 characters, as ParseUUID does by
  // choosing on the length first.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(Error::New("invalid UUID format"));
  std::string hex;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dropping the four dashes leaves 32 characters, two for each of the 16 bytes. A dash anywhere
    // else is kept and then fails in HexVal.
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex.push_back(s[i]);
  }
  UUID u{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

}  // namespace

Result<UUID> ParseUUID(std::string_view s) {
  // The length alone picks the form, so each branch may index or slice its input without further
  // checks.
  switch (s.size()) {
    case 36:
      return ParseDashed(s);
    case 36 + 9: {
      std::string prefix = ToLower(s.substr(0, 9));
      // The prefix is compared in lower case but quoted in the error as the caller wrote it.
      if (prefix != "urn:uuid:") return Fail(Errorf("invalid urn prefix: {}", gofmt::Quote(s.substr(0, 9))));
      return ParseDashed(s.substr(9));
    }
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Fail(Error::New("invalid UUID format"));
      return ParseDashed(s.substr(1, 36));
    case 32: {
      UUID u{};
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
        u[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    }
    default:
      return Fail(Errorf("invalid UUID length: {}", s.size()));
  }
}

std::string FormatUUID(const UUID& u) {
  std::string h = HexEncode(u.data(), u.size());
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

Result<UUID> NewRandomUUID() {
  UUID u{};
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
  // continues from `got` until all 16 bytes are filled.
  while (got < u.size()) {
    ssize_t n = ::getrandom(u.data() + got, u.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::SyscallError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  // The version goes in the high half of byte 6 and the variant in the top two bits of byte 8; the
  // other bits stay random. For example 0xd7 in byte 8 becomes 0x17 | 0x80 = 0x97.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

UUID NewSHA1UUID(const UUID& ns, std::string_view name) {
  // The namespace goes in as its 16 raw bytes, not as text, followed directly by the name.
  // Changing this layout would change every UUID derived from it.
  std::string data(reinterpret_cast<const char*>(ns.data()), ns.size());
  data.append(name);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  UUID u{};
  // SHA-1 yields 20 bytes; the first 16 are kept and the last four dropped.
  std::copy(md, md + u.size(), u.begin());
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

bool IsZeroUUID(const UUID& u) {
  for (uint8_t b : u)
    if (b != 0) return false;
  return true;
}

std::string HexEncode(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // `i` outlives the loop because, for odd input, it then points at the one unpaired character.
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexVal(text[i]);
    if (hi < 0) return Fail(InvalidHexByte(text[i]));
    int lo = HexVal(text[i + 1]);
    if (lo < 0) return Fail(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is reported ahead of the odd length: "abz" names 'z', while "abc" gives
    // the length error.
    if (HexVal(text[i]) < 0) return Fail(InvalidHexByte(text[i]));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Changes only ASCII letters, whatever the locale; other bytes pass through.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int SelectHashSize(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  if (n == "sha1") return 20;
  if (n == "sha256") return 32;
  if (n == "sha512") return 64;
  return -1;
}

Result<void> ValidateRootHashSize(const std::vector<uint8_t>& root, std::string_view name) {
  int want = SelectHashSize(name);
  // The negative case is tested first, since -1 cast to size_t would become a huge length. An
  // unknown algorithm therefore fails for any root and shows "expected -1 bytes".
  if (want < 0 || root.size() != static_cast<size_t>(want))
    return Fail(Errorf("invalid root hash size: got {} bytes, expected {} bytes for {}", root.size(), want, name));
  return Ok();
}

Result<std::vector<uint8_t>> ParseRootHash(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(Error::New("root hash is required"));
  auto v = HexDecode(text);
  if (!v) return Fail(Wrap(v.error(), "invalid root hex"));
  return v;
}

Result<std::vector<uint8_t>> ParseSaltHex(std::string_view text, size_t max_size) {
  // Unlike ParseRootHash this does not trim, so surrounding white space fails as an invalid hex
  // byte.
  if (text.empty() || text == "-") return std::vector<uint8_t>{};
  auto v = HexDecode(text);
  if (!v) return Fail(Wrap(v.error(), "invalid salt hex"));
  // The limit counts decoded bytes, not digits: 512 digits make 256 bytes.
  if (v->size() > max_size) return Fail(Errorf("salt too large: {} > {}", v->size(), max_size));
  return v;
}

Result<SaltValue> ApplySalt(std::string_view text, size_t max_size) {
  SaltValue out;
  out.salt = HB_TRY(ParseSaltHex(text, max_size));
  out.size = static_cast<uint16_t>(out.salt.size());
  return out;
}

Result<UUID> ApplyUUID(std::string_view text, bool generate, bool no_superblock,
                       const std::function<Result<std::string>()>& generator) {
  if (!text.empty()) {
    auto u = ParseUUID(text);
    if (!u) return Fail(Wrap(u.error(), "invalid UUID format"));
    return u;
  }
  // The generator runs only past this point, so callers that pass text or set `no_superblock`
  // never invoke it.
  if (!generate || no_superblock) return UUID{};
  auto g = generator();
  if (!g) return Fail(Wrap(g.error(), "failed to generate UUID"));
  auto u = ParseUUID(*g);
  if (!u) return Fail(Wrap(u.error(), "invalid generated UUID"));
  return u;
}

Result<uint64_t> GetBlockOrFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::PathError("stat", path, errno));
  // For a block device st_size does not hold the capacity, so only other file types are answered
  // from stat; a block device has to be opened and asked.
  if (!S_ISBLK(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  sys::UniqueFd owner(fd);
  uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return Fail(Error::SyscallError("ioctl", errno));
  return size;
}

uint64_t AlignUp(uint64_t value, uint64_t align) {
  if (align == 0) return value;
  // Division rather than a bit mask, so `align` need not be a power of two. 512 to 4096: 4607 /
  // 4096 = 1, giving 4096; 8192 stays 8192.
  return (value + align - 1) / align * align;
}

bool Uint64MultOverflow(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r);
}

void StderrLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}", stamp, text);
  // Adds a newline only when the text does not bring its own, so a notice never ends in a blank
  // line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace hullbay::verity::utils
