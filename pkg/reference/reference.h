// reference: the loose split of an image reference into where the content
// lives (host and repository path: the locator) and which object is meant
// (a tag, a digest, or both: the object).
//
//   auto spec = HB_TRY(reference::Parse("reg:5000/ns/app:v1@sha256:..."));
//   spec.Locator;     // "reg:5000/ns/app"
//   spec.Object;      // "v1@sha256:..."
//   spec.Hostname();  // "reg:5000"
//
// Parse accepts any host, path and object that survive URL parsing; it does
// not normalise short names (no default registry, no "latest"): a
// reference given to the registry client names its host. The grammar with
// the familiar short forms is in pkg/reference/docker.h.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <string>
#include <string_view>

#include "faultset/error.h"
#include "pkg/digest/digest.h"

namespace hullbay::reference {

// "invalid reference": a scheme, a ".." path element, or no host and path.
const Error& ErrInvalid();
// "hostname required": the host part is empty.
const Error& ErrHostnameRequired();
// "object required": for callers that need a tag or digest and got none.
const Error& ErrObjectRequired();

struct Spec {
  // Host (with optional port) and repository path joined by "/".
  std::string Locator;
  // Empty, a tag, a tag followed by "@" and a digest, or "@" and a digest.
  std::string Object;

  // The locator up to its first "/".
  std::string Hostname() const;
  // The object after its first "@", unvalidated; empty without "@".
  digest::Digest Digest() const;
  // The reference rebuilt: locator, then ":" and a tag object, or the
  // object directly when it begins with "@".
  std::string String() const;

  bool operator==(const Spec&) const = default;
};

// Splits `s`. URL syntax errors come back as URL errors
// ("parse \"dummy://app:tag\": invalid port \":tag\" after host").
Result<Spec> Parse(std::string_view s);

// The form a registry client takes: a host, a repository path in lower
// case, and a tag or a digest.
inline constexpr std::string_view kExpectedForm =
    "host[:port]/repository:tag or host[:port]/repository@digest, repository in lower case, "
    "as in 127.0.0.1:5000/library/busybox:1";

// For the caller that met `err` resolving `ref`: when `ref` is not of the
// expected form (a common slip: no host, no tag, upper case, a space),
// `err` wrapped as `invalid reference "<ref>" (expected <form>): <err>`;
// otherwise `err` itself, so network and registry errors read as before.
Error ExplainForm(std::string_view ref, Error err);

}  // namespace hullbay::reference
