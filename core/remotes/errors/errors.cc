/*
 * Turns an HTTP response into a typed error and moves that value to and from JSON.
 * NewUnexpectedStatusErr fills the struct from the response and ToError pairs it with its text.
 * ToJSON and FromJSON reach the to_json and from_json hooks through the JSON library's implicit
 * conversions, and a static object registers the type before main runs.
 */
#include "core/remotes/errors/errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "anykind/json.h"
#include "pkg/httpclient/base64.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::remotes::errors {

void to_json(nlohmann::ordered_json& j, const ErrUnexpectedStatus& s) {
  j = nlohmann::ordered_json::object();
  // The ordered object keeps insertion order, so these assignments fix the key order of the
  // output. Status and code are written even when empty or zero.
  j["status"] = s.Status;
  j["statusCode"] = s.StatusCode;
  if (!s.Body.empty()) j["body"] = httpclient::Base64Encode(s.Body);
  if (!s.RequestURL.empty()) j["requestURL"] = s.RequestURL;
  if (!s.RequestMethod.empty()) j["requestMethod"] = s.RequestMethod;
}

void from_json(const nlohmann::json& j, ErrUnexpectedStatus& s) {
  // Resetting first means a missing or null key leaves the default, not a value from an earlier
  // use of s.
  s = ErrUnexpectedStatus();
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) s.Status = it->get<std::string>();
  if (auto it = j.find("statusCode"); it != j.end() && !it->is_null()) s.StatusCode = it->get<int64_t>();
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
    auto b = httpclient::Base64Decode(it->get<std::string>());
    // Thrown, not returned, because this hook has no result; FromJSON catches it together with the
    // library's parse and type errors.
    if (!b) throw std::runtime_error("illegal base64 data in \"body\"");
    s.Body = std::move(*b);
  }
  if (auto it = j.find("requestURL"); it != j.end() && !it->is_null()) s.RequestURL = it->get<std::string>();
  if (auto it = j.find("requestMethod"); it != j.end() && !it->is_null()) s.RequestMethod = it->get<std::string>();
}

namespace {
struct Registrar {
  Registrar() {
    anykind::RegisterJSONError<ErrUnexpectedStatus>({"hullbay.io", "core", "remotes", "errors", "ErrUnexpectedStatus"},
                                                    [](const ErrUnexpectedStatus& s) { return ToError(s); });
  }
} registrar;
}  // namespace

std::string ErrUnexpectedStatus::Text() const {
  return fmt::format("unexpected status from {} request to {}: {}", RequestMethod, RequestURL, Status);
}

Error ToError(ErrUnexpectedStatus s) {
  // The text must be built before s is moved into the payload.
  std::string text = s.Text();
  return Error::WithPayload(std::move(text), std::move(s));
}

Error NewUnexpectedStatusErr(const httpclient::Response& resp) {
  ErrUnexpectedStatus s;
  s.Status = resp.Status;
  s.StatusCode = resp.StatusCode;
  if (resp.Body) {
    char buf[16384];
    while (static_cast<int64_t>(s.Body.size()) < kMaxBodySize) {
      // Caps the last read so Body never passes the limit: after three full reads (49152 bytes)
      // want is 64000 - 49152 = 14848.
      size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kMaxBodySize - s.Body.size()));
      auto r = resp.Body->Read(std::span<char>(buf, want));
      // Appended before the error is checked, since a read may deliver bytes along with its error
      // or end of stream.
      s.Body.append(buf, r.n);
      if (r.err) break;
    }
  }
  if (resp.Request) {
    s.RequestMethod = resp.Request->Method;
    s.RequestURL = resp.Request->Url.String();
  }
  return ToError(std::move(s));
}

std::string ToJSON(const ErrUnexpectedStatus& s) {
  nlohmann::ordered_json j = s;
  return jsontext::Dump(j);
}

Result<ErrUnexpectedStatus> FromJSON(std::string_view json) {
  try {
    return jsontext::Parse<nlohmann::json>(json).get<ErrUnexpectedStatus>();
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("json: {}", e.what()));
  }
}

}  // namespace hullbay::remotes::errors
