// Mount option parsing: the option words of a Mount record turned into the
// kernel's flag word and data string, and an overlay's lower-directory list
// shortened to fit one page.
//
//   ParsedOptions p = HB_TRY(ParseMountOptions(m.Options));
//   // p.flags for mount(2), Join(p.data, ",") as its data
//
// Words of the flag table set or clear bits (later words win: "ro","rw"
// leaves read-only clear); "loop", "uidmap=" and "gidmap=" are taken out for
// the engine; every other word, "defaults" included, goes to the data string
// unchanged. Words beginning with "X-hullbay." are the mount manager's and
// must never reach the engine: they fail the parse.
//
// Thread-safety: pure functions; the page size is read once, on first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace hullbay::mount {

// The prefix of options meant for the mount manager alone.
inline constexpr std::string_view kInternalOptionPrefix = "X-hullbay.";

struct ParsedOptions {
  uint64_t flags = 0;
  std::vector<std::string> data;
  bool loop = false;
  std::string uid_mapping;
  std::string gid_mapping;
};

// Fails with `internal mount option "X-hullbay.x" was not consumed by the
// mount manager` (invalid argument) on the first internal option.
Result<ParsedOptions> ParseMountOptions(const std::vector<std::string>& options);

// Sum of the options' byte lengths, separators not counted.
size_t OptionsSize(const std::vector<std::string>& options);

// Index of the first "lowerdir=" option and its value split at every ":"
// (empty parts kept); -1 and no directories when there is none.
std::pair<int, std::vector<std::string>> FindOverlayLowerdirs(const std::vector<std::string>& options);

// The longest common byte prefix of all strings ("" for none).
std::string LongestCommonPrefix(const std::vector<std::string>& strings);

// Shortens the lowerdir option by making its directories relative to their
// common parent: returns that parent with a trailing "/" (the working
// directory to mount from) and a copy of the options whose last element is
// the new lowerdir option. Returns "" and the options unchanged when there is
// nothing to gain: no lowerdir, one directory, or a common parent of "/" or
// ".".
std::pair<std::string, std::vector<std::string>> CompactLowerdirOption(
    const std::vector<std::string>& options);

// The system's memory page size, read once (4096 if it cannot be read).
size_t PageSize();

// The data string with the values of secret-looking options (password,
// passwd, pass, secret, token) replaced by "<redacted>", for error texts and
// logs. What reaches the kernel is never redacted.
std::string RedactData(std::string_view data);
// The same for a list of option words.
std::vector<std::string> RedactOptions(const std::vector<std::string>& options);

}  // namespace hullbay::mount
