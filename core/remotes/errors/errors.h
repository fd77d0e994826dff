// errors: the error a registry client reports for an answer whose status
// it did not expect. It keeps the status, the request and the start of the
// body, so that callers can show the registry's own explanation.
//
//   Error e = errors::NewUnexpectedStatusErr(resp);
//   if (auto* s = faultset::As<errors::ErrUnexpectedStatus>(e)) s->StatusCode;
//
// The type travels inside Any values (its JSON form, the body as Base64); it
// is registered with anykind when this library is linked.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <string>

#include "faultset/error.h"
#include "pkg/httpclient/http.h"

namespace hullbay::remotes::errors {

// How much of a body the error keeps.
inline constexpr int64_t kMaxBodySize = 64000;

struct ErrUnexpectedStatus {
  std::string Status;        // "status"
  int64_t StatusCode = 0;    // "statusCode"
  std::string Body;          // "body", Base64, left out when empty
  std::string RequestURL;    // "requestURL", left out when empty
  std::string RequestMethod; // "requestMethod", left out when empty

  // "unexpected status from GET request to <url>: 404 Not Found"
  std::string Text() const;
  bool operator==(const ErrUnexpectedStatus&) const = default;
};

// The error carrying `s`.
Error ToError(ErrUnexpectedStatus s);

// Reads up to kMaxBodySize bytes of the body (a read error ends reading,
// keeping what was read) and records status, method and URL. The body is
// left open.
Error NewUnexpectedStatusErr(const httpclient::Response& resp);

// JSON both ways, as the Any registration encodes it.
std::string ToJSON(const ErrUnexpectedStatus& s);
Result<ErrUnexpectedStatus> FromJSON(std::string_view json);

}  // namespace hullbay::remotes::errors
