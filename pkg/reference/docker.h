// The image-reference grammar of the docker convention, with its familiar
// short forms:
//
//   auto r = HB_TRY(reference::ParseDockerRef("busybox"));
//   r.String();                    // "docker.io/library/busybox:latest"
//   reference::FamiliarString(r);  // "busybox:latest"
//
// A reference is [domain[:port]/]path[:tag][@digest]. Path components are
// lower-case alphanumerics joined by ".", "_", "__" or runs of "-"; a tag
// is a word character followed by up to 127 word characters, "." or "-";
// the name (domain and path) is at most 255 characters. A first component
// is a domain when it holds "." or ":", is "localhost", or has upper-case
// letters; otherwise the name lives on the default domain "docker.io",
// where a one-component path gets "library/" in front ("index.docker.io"
// is read as "docker.io"). The familiar form undoes both.
//
// Thread-safety: plain values and stateless functions; the patterns are
// compiled once, on first use.
#pragma once

#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::reference {

inline constexpr char kDefaultDomain[] = "docker.io";
inline constexpr char kLegacyDefaultDomain[] = "index.docker.io";
inline constexpr char kOfficialRepoPrefix[] = "library/";
inline constexpr char kDefaultTag[] = "latest";
inline constexpr size_t kNameTotalLengthMax = 255;

// The grammar's errors, compared by identity (Is()).
const Error& ErrReferenceInvalidFormat();  // "invalid reference format"
const Error& ErrTagInvalidFormat();        // "invalid tag format"
const Error& ErrDigestInvalidFormat();     // "invalid digest format"
const Error& ErrNameContainsUppercase();   // "repository name must be lowercase"
const Error& ErrNameEmpty();               // "repository name must have at least one component"
const Error& ErrNameTooLong();             // "repository name must not be more than 255 characters"
const Error& ErrNameNotCanonical();        // "repository name must be canonical"

// A named reference: a repository name with an optional tag and digest.
struct Named {
  std::string Domain;  // may be empty (names parsed without normalising)
  std::string Path;    // the repository path within the domain
  std::string Tag;     // empty when none
  std::string Digest;  // "algorithm:hex", empty when none

  // Domain and path joined by "/" (the path alone without a domain).
  std::string Name() const;
  // Name, then ":" and the tag, then "@" and the digest, where present.
  std::string String() const;
  // Neither tag nor digest.
  bool IsNameOnly() const { return Tag.empty() && Digest.empty(); }

  bool operator==(const Named&) const = default;
};

// Parses a reference exactly as written (no default domain). Errors:
// ErrNameEmpty for "", ErrNameContainsUppercase when only upper case
// spoils it, ErrReferenceInvalidFormat otherwise, ErrNameTooLong, or the
// digest's validation error.
Result<Named> ParseNamed(std::string_view s);

// Parses a familiar or full reference and fills in the default domain and
// "library/". A 64-digit hexadecimal text fails ("invalid repository name
// (%s), cannot specify 64-byte hexadecimal strings"), as does an upper-case
// repository ("invalid reference format: repository name (%s) must be
// lowercase").
Result<Named> ParseNormalizedNamed(std::string_view s);

// ParseNormalizedNamed, then "latest" when neither tag nor digest is given;
// with both, the tag is dropped.
Result<Named> ParseDockerRef(std::string_view s);

// Adds the tag "latest" to a name without tag and digest.
Named TagNameOnly(Named n);
// The name alone (tag and digest dropped).
Named TrimNamed(Named n);
// Replaces the tag; ErrTagInvalidFormat for a text outside the grammar.
Result<Named> WithTag(Named n, std::string_view tag);
// Replaces the digest; ErrDigestInvalidFormat for a text outside the
// grammar.
Result<Named> WithDigest(Named n, std::string_view dgst);

// The name without the default domain and, on it, without "library/" in
// front of a one-component path.
std::string FamiliarName(const Named& n);
// FamiliarName with the tag and digest.
std::string FamiliarString(const Named& n);

}  // namespace hullbay::reference
