// errcode: the error documents registries send ({"errors":[{"code":
// "DENIED","message":...,"detail":...}]}) as typed errors.
//
//   Error e = docker::UnexpectedResponseErr(resp);
//   faultset::As<errors::ErrUnexpectedStatus>(e);   // the status, always
//   faultset::As<docker::Errors>(e);                // the document, when it had entries
//
// Codes are registered at start-up (UNKNOWN 1000 ... TOOMANYREQUESTS 1005);
// a code or value that is not registered reads as UNKNOWN.
//
// Thread-safety: registration happens during static initialisation; after
// that everything here is read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faultset/error.h"
#include "pkg/httpclient/http.h"

namespace hullbay::remotes::docker {

struct ErrorDescriptor;

class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr explicit ErrorCode(int v) : v_(v) {}
  int Value() const { return v_; }
  const ErrorDescriptor& Descriptor() const;
  // The value string ("DENIED").
  std::string String() const;
  std::string Message() const;
  // The value string in lower case with "_" as spaces ("denied").
  std::string Text() const;
  // Sets the code whose value string is `text` (UNKNOWN when none).
  void UnmarshalText(std::string_view text);
  bool operator==(const ErrorCode&) const = default;

 private:
  int v_ = 0;
};

struct ErrorDescriptor {
  ErrorCode Code;
  std::string Value;
  std::string Message;
  std::string Description;
  int HTTPStatusCode = 0;
};

// Registers a descriptor in a group; the next free code. A value or code
// registered twice aborts.
ErrorCode Register(std::string_view group, ErrorDescriptor d);
// The descriptors of a group in registration order.
std::vector<ErrorDescriptor> GetGroupDescriptors(std::string_view group);

ErrorCode ErrorCodeUnknown();
ErrorCode ErrorCodeUnsupported();
ErrorCode ErrorCodeUnauthorized();
ErrorCode ErrorCodeDenied();
ErrorCode ErrorCodeUnavailable();
ErrorCode ErrorCodeTooManyRequests();

// One entry of an error document.
struct CodeError {
  ErrorCode Code;
  std::string Message;
  // The detail as JSON text; empty when absent.
  std::string DetailJSON;
  // "<code text>: <message>"
  std::string Text() const;
  bool operator==(const CodeError&) const = default;
};
CodeError WithMessage(ErrorCode c, std::string message);
// The code's message formatted with the arguments ("%s"-style verbs).
CodeError WithArgs(ErrorCode c, const std::vector<std::string>& args);

// A member of Errors: a bare code, an entry, or any other error.
using ErrorsMember = std::variant<ErrorCode, CodeError, Error>;

struct Errors {
  std::vector<ErrorsMember> List;
  size_t Len() const { return List.size(); }
  // "<nil>" when empty; the member's text alone for one; otherwise
  // "errors:\n" and each member's text followed by "\n".
  std::string Text() const;
  std::string MarshalJSON() const;
  // Replaces the list; a JSON error leaves it unchanged.
  Result<void> UnmarshalJSON(std::string_view json);
};

// Errors carrying their typed payload (found with faultset::As).
Error ToError(ErrorCode c);
Error ToError(CodeError e);
Error ToError(Errors e);

// The error for an answer with a failed status: the unexpected-status error,
// joined with the registry's error document when the body holds one with
// at least one entry. Reads (up to the cap) but does not close the body.
Error UnexpectedResponseErr(const httpclient::Response& resp);

}  // namespace hullbay::remotes::docker
