/*
 * Turns reference texts into Named values and back. Parsing runs in layers: ParseDockerRef calls
 * ParseNormalizedNamed, which settles the domain and "library/" by plain string splitting and
 * hands the completed text to ParseNamed, where the patterns decide whether it is valid and cut it
 * into fields. FamiliarName and FamiliarString go the other way. The patterns are assembled from
 * macros by literal concatenation, so a change to one piece reaches every pattern that includes
 * it.
 */
#include "pkg/reference/docker.h"

#include <algorithm>

#include "internal/lazyregexp/lazyregexp.h"
#include "pkg/digest/digest.h"

namespace hullbay::reference {

namespace {

// The grammar, built from its pieces once.
#define HB_ALNUM "[a-z0-9]+"
#define HB_SEPARATOR "(?:[._]|__|[-]+)"
// A separator needs an alphanumeric run on both sides and cannot follow another one: "a__b" and
// "a--b" fit, "a___b", "a._b" and "a-" do not.
#define HB_PATH_COMPONENT HB_ALNUM "(?:" HB_SEPARATOR HB_ALNUM ")*"
#define HB_DOMAIN_COMPONENT "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])"
#define HB_IPV6 "\\[(?:[a-fA-F0-9:]+)\\]"
#define HB_DOMAIN_NAME HB_DOMAIN_COMPONENT "(?:\\." HB_DOMAIN_COMPONENT ")*"
// The outer group keeps the "|" from splitting the longer patterns this is pasted into.
#define HB_HOST "(?:" HB_DOMAIN_NAME "|" HB_IPV6 ")"
#define HB_DOMAIN_AND_PORT HB_HOST "(?::[0-9]+)?"
#define HB_TAG "[\\w][\\w.-]{0,127}"
#define HB_DIGEST "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}"
#define HB_REMOTE_NAME HB_PATH_COMPONENT "(?:/" HB_PATH_COMPONENT ")*"
#define HB_NAME "(?:" HB_DOMAIN_AND_PORT "/)?" HB_REMOTE_NAME

const lazyregexp::Regexp& ReferenceRe() {
  static lazyregexp::Regexp re("^(" HB_NAME ")(?::(" HB_TAG "))?(?:@(" HB_DIGEST "))?$");
  return re;
}
const lazyregexp::Regexp& AnchoredNameRe() {
  static lazyregexp::Regexp re("^(?:(" HB_DOMAIN_AND_PORT ")/)?(" HB_REMOTE_NAME ")$");
  return re;
}
const lazyregexp::Regexp& AnchoredTagRe() {
  static lazyregexp::Regexp re("^" HB_TAG "$");
  return re;
}
const lazyregexp::Regexp& AnchoredDigestRe() {
  static lazyregexp::Regexp re("^" HB_DIGEST "$");
  return re;
}
const lazyregexp::Regexp& AnchoredIdentifierRe() {
  static lazyregexp::Regexp re("^[a-f0-9]{64}$");
  return re;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

// Domain and remainder of a familiar or full name.
std::pair<std::string, std::string> SplitDockerDomain(std::string_view name) {
  std::string domain, remainder;
  auto i = name.find('/');
  if (i == std::string_view::npos ||
      (name.substr(0, i).find_first_of(".:") == std::string_view::npos && name.substr(0, i) != "localhost" &&
       ToLower(name.substr(0, i)) == name.substr(0, i))) {
    domain = kDefaultDomain;
    remainder = std::string(name);
  } else {
    domain = std::string(name.substr(0, i));
    remainder = std::string(name.substr(i + 1));
  }
  // The legacy name is replaced before the "library/" test, so "index.docker.io/app" also ends up
  // as docker.io with library/app.
  if (domain == kLegacyDefaultDomain) domain = kDefaultDomain;
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) {
    remainder = kOfficialRepoPrefix + remainder;
  }
  return {domain, remainder};
}

Error Sentinel(const char* text) { return Error::New(text); }

}  // namespace

// Each sentinel is a function-local static, so repeated calls return the one object that
// comparison by identity relies on.
const Error& ErrReferenceInvalidFormat() {
  static const Error e = Sentinel("invalid reference format");
  return e;
}
const Error& ErrTagInvalidFormat() {
  static const Error e = Sentinel("invalid tag format");
  return e;
}
const Error& ErrDigestInvalidFormat() {
  static const Error e = Sentinel("invalid digest format");
  return e;
}
const Error& ErrNameContainsUppercase() {
  static const Error e = Sentinel("repository name must be lowercase");
  return e;
}
const Error& ErrNameEmpty() {
  static const Error e = Sentinel("repository name must have at least one component");
  return e;
}
const Error& ErrNameTooLong() {
  static const Error e = Sentinel("repository name must not be more than 255 characters");
  return e;
}
const Error& ErrNameNotCanonical() {
  static const Error e = Sentinel("repository name must be canonical");
  return e;
}

std::string Named::Name() const { return Domain.empty() ? Path : Domain + "/" + Path; }

std::string Named::String() const {
  std::string s = Name();
  if (!Tag.empty()) s += ":" + Tag;
  if (!Digest.empty()) s += "@" + Digest;
  return s;
}

Result<Named> ParseNamed(std::string_view s) {
  auto m = ReferenceRe().FindStringSubmatch(s);
  if (m.empty()) {
    if (s.empty()) return Fail(ErrNameEmpty());
    // The text is tried again in lower case: "reg.io/App" then matches, so case was its only
    // fault, while "a b" still fails and gets the general error.
    if (!ReferenceRe().FindStringSubmatch(ToLower(s)).empty()) return Fail(ErrNameContainsUppercase());
    return Fail(ErrReferenceInvalidFormat());
  }
  if (m[1].size() > kNameTotalLengthMax) return Fail(ErrNameTooLong());
  Named n;
  // The optional domain group takes the first component whenever it fits, so "user/app" parsed
  // here directly yields Domain "user"; ParseNormalizedNamed avoids that by putting the real
  // domain in front.
  auto nm = AnchoredNameRe().FindStringSubmatch(m[1]);
  if (nm.size() == 3) {
    n.Domain = nm[1];
    n.Path = nm[2];
  } else {
    n.Path = m[1];
  }
  n.Tag = m[2];
  if (!m[3].empty()) {
    // The pattern admits any well-formed algorithm name with at least 32 hex digits; Digest::Parse
    // then has the last word, and its error is passed on.
    auto d = HB_TRY(digest::Digest::Parse(m[3]));
    n.Digest = d.String();
  }
  return n;
}

Result<Named> ParseNormalizedNamed(std::string_view s) {
  // Must come first: 64 hex digits are also a valid path component and would otherwise become a
  // repository under "library/".
  if (AnchoredIdentifierRe().MatchString(s)) {
    return Fail(faultset::Errorf("invalid repository name ({}), cannot specify 64-byte hexadecimal strings", s));
  }
  auto [domain, remainder] = SplitDockerDomain(s);
  // Cut at the first ":" so that a tag may hold upper case: "app:V1" passes, "App:v1" does not.
  std::string remote = remainder.substr(0, remainder.find(':'));
  if (ToLower(remote) != remote) {
    return Fail(faultset::Errorf("invalid reference format: repository name ({}) must be lowercase", remote));
  }
  return ParseNamed(domain + "/" + remainder);
}

Result<Named> ParseDockerRef(std::string_view s) {
  Named n = HB_TRY(ParseNormalizedNamed(s));
  // With the digest left in place TagNameOnly adds nothing, so the result carries the digest
  // alone.
  if (!n.Tag.empty() && !n.Digest.empty()) n.Tag.clear();
  return TagNameOnly(std::move(n));
}

Named TagNameOnly(Named n) {
  if (n.IsNameOnly()) n.Tag = kDefaultTag;
  return n;
}

Named TrimNamed(Named n) {
  n.Tag.clear();
  n.Digest.clear();
  return n;
}

Result<Named> WithTag(Named n, std::string_view tag) {
  if (!AnchoredTagRe().MatchString(tag)) return Fail(ErrTagInvalidFormat());
  n.Tag = std::string(tag);
  return n;
}

Result<Named> WithDigest(Named n, std::string_view dgst) {
  if (!AnchoredDigestRe().MatchString(dgst)) return Fail(ErrDigestInvalidFormat());
  n.Digest = std::string(dgst);
  return n;
}

std::string FamiliarName(const Named& n) {
  if (n.Domain != kDefaultDomain) return n.Name();
  std::string_view path = n.Path;
  if (path.starts_with(kOfficialRepoPrefix)) {
    std::string_view rest = path.substr(std::string_view(kOfficialRepoPrefix).size());
    // Only a one-component rest is shortened. "library/a/b" cut to "a/b" would parse back as
    // docker.io/a/b, a different repository.
    if (rest.find('/') == std::string_view::npos) return std::string(rest);
  }
  return std::string(path);
}

std::string FamiliarString(const Named& n) {
  std::string s = FamiliarName(n);
  if (!n.Tag.empty()) s += ":" + n.Tag;
  if (!n.Digest.empty()) s += "@" + n.Digest;
  return s;
}

}  // namespace hullbay::reference
