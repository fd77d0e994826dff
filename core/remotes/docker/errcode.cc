/*
 * Keeps a process-wide table of registry error codes and converts lists of errors to and from text
 * and the JSON "errors" document. An ErrorCode holds just a number; its name, message and status
 * live in the table, which GetTable fills with the built-in codes on first use. Names read from
 * JSON are resolved through that table, and unregistered ones become UNKNOWN.
 * UnexpectedResponseErr applies this to HTTP: it joins the status error with the errors parsed
 * from the body, and ToError wraps them so that callers can get them back by type.
 */
#include "core/remotes/docker/errcode.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/remotes/errors/errors.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::remotes::docker {
namespace {

// Three indexes over the same descriptors, filled together by RegisterIn; mu guards them and next.
// The std::less<> comparators allow lookup by string_view without building a string.
struct Table {
  std::mutex mu;
  std::map<int, ErrorDescriptor> by_code;
  std::map<std::string, ErrorDescriptor, std::less<>> by_value;
  std::map<std::string, std::vector<ErrorDescriptor>, std::less<>> by_group;
  int next = 1000;
};

// Takes the table as a parameter because GetTable calls it while the table is still being built;
// fetching the table through GetTable here would re-enter its static initialization. Registering a
// name twice ends the process.
ErrorCode RegisterIn(Table& t, std::string_view group, ErrorDescriptor d) {
  std::lock_guard l(t.mu);
  // The counter decides the code, replacing whatever the caller put in the descriptor.
  d.Code = ErrorCode(t.next);
  if (t.by_value.count(d.Value)) {
    std::fprintf(stderr, "ErrorValue %s is already registered\n", gofmt::Quote(d.Value).c_str());
    std::abort();
  }
  if (t.by_code.count(d.Code.Value())) {
    std::fprintf(stderr, "ErrorCode %d is already registered\n", d.Code.Value());
    std::abort();
  }
  t.by_group[std::string(group)].push_back(d);
  t.by_code[d.Code.Value()] = d;
  t.by_value[d.Value] = d;
  t.next++;
  return d.Code;
}

Table& GetTable() {
  // The table is allocated and never freed, so codes can still be looked up from the destructors
  // of other static objects at exit.
  static Table* t = [] {
    auto* t = new Table();
    RegisterIn(*t, "errcode", {ErrorCode(), "UNKNOWN", "unknown error",
                               "Generic error returned when the error does not have an API classification.", 500});
    RegisterIn(*t, "errcode", {ErrorCode(), "UNSUPPORTED", "The operation is unsupported.",
                               "The operation was unsupported due to a missing implementation or invalid set of parameters.",
                               405});
    RegisterIn(*t, "errcode", {ErrorCode(), "UNAUTHORIZED", "authentication required",
                               "The access controller was unable to authenticate the client.", 401});
    RegisterIn(*t, "errcode", {ErrorCode(), "DENIED", "requested access to the resource is denied",
                               "The access controller denied access for the operation on a resource.", 403});
    RegisterIn(*t, "errcode", {ErrorCode(), "UNAVAILABLE", "service unavailable",
                               "Returned when a service is not available", 503});
    RegisterIn(*t, "errcode", {ErrorCode(), "TOOMANYREQUESTS", "too many requests",
                               "Returned when a client attempts to contact a service too many times", 429});
    return t;
  }();
  return *t;
}

// An exact match wins over one that differs in case. A missing key gives JSON null, so callers
// treat an absent member and an explicit null alike.
nlohmann::json FindCI(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return *it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return it.value();
    }
  }
  return nullptr;
}

std::string MemberText(const ErrorsMember& m) {
  if (auto* c = std::get_if<ErrorCode>(&m)) return c->Text();
  if (auto* e = std::get_if<CodeError>(&m)) return e->Text();
  return std::get<Error>(m).Text();
}

}  // namespace

ErrorCode Register(std::string_view group, ErrorDescriptor d) { return RegisterIn(GetTable(), group, std::move(d)); }

std::vector<ErrorDescriptor> GetGroupDescriptors(std::string_view group) {
  Table& t = GetTable();
  std::lock_guard l(t.mu);
  auto it = t.by_group.find(group);
  return it == t.by_group.end() ? std::vector<ErrorDescriptor>() : it->second;
}

// These numbers rest on the order of registration in GetTable, counted from 1000; an entry
// inserted there would shift the ones after it. The left side of the comma makes sure the table is
// filled before the code is handed out.
ErrorCode ErrorCodeUnknown() { return (GetTable(), ErrorCode(1000)); }
ErrorCode ErrorCodeUnsupported() { return (GetTable(), ErrorCode(1001)); }
ErrorCode ErrorCodeUnauthorized() { return (GetTable(), ErrorCode(1002)); }
ErrorCode ErrorCodeDenied() { return (GetTable(), ErrorCode(1003)); }
ErrorCode ErrorCodeUnavailable() { return (GetTable(), ErrorCode(1004)); }
ErrorCode ErrorCodeTooManyRequests() { return (GetTable(), ErrorCode(1005)); }

// The reference stays valid after the lock is released because map nodes do not move on insertion
// and entries are neither erased nor replaced. An unregistered number reads as entry 1000,
// UNKNOWN.
const ErrorDescriptor& ErrorCode::Descriptor() const {
  Table& t = GetTable();
  std::lock_guard l(t.mu);
  auto it = t.by_code.find(v_);
  if (it == t.by_code.end()) return t.by_code.at(1000);
  return it->second;
}

std::string ErrorCode::String() const { return Descriptor().Value; }
std::string ErrorCode::Message() const { return Descriptor().Message; }

std::string ErrorCode::Text() const {
  std::string s = String();
  for (char& c : s) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void ErrorCode::UnmarshalText(std::string_view text) {
  Table& t = GetTable();
  std::lock_guard l(t.mu);
  auto it = t.by_value.find(text);
  v_ = it == t.by_value.end() ? 1000 : it->second.Code.Value();
}

std::string CodeError::Text() const { return fmt::format("{}: {}", Code.Text(), Message); }

CodeError WithMessage(ErrorCode c, std::string message) { return CodeError{c, std::move(message), ""}; }

// Fills the code's message like a small printf: "%q" quotes its argument, and other verbs insert
// it as it is. With the single argument "x", "%s of 100%%" gives "x of 100%", and a second "%s"
// would give "%!s(MISSING)". Surplus arguments are ignored.
CodeError WithArgs(ErrorCode c, const std::vector<std::string>& args) {
  std::string msg = c.Message();
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < msg.size(); i++) {
    if (msg[i] == '%' && i + 1 < msg.size()) {
      char verb = msg[i + 1];
      if (verb == '%') {
        out.push_back('%');
      } else if (ai < args.size()) {
        out += verb == 'q' ? gofmt::Quote(args[ai++]) : args[ai++];
      } else {
        out += fmt::format("%!{}(MISSING)", verb);
      }
      i++;
    } else {
      out.push_back(msg[i]);
    }
  }
  return CodeError{c, std::move(out), ""};
}

// A single member is returned bare, without the heading or a final newline.
std::string Errors::Text() const {
  if (List.empty()) return "<nil>";
  if (List.size() == 1) return MemberText(List.front());
  std::string out = "errors:\n";
  for (const auto& m : List) out += MemberText(m) + "\n";
  return out;
}

// The ordered JSON type keeps code, message and detail in the order they are set. An empty list
// gives "{}" without an "errors" key.
std::string Errors::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (List.empty()) return jsontext::Dump(j);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : List) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (auto* c = std::get_if<ErrorCode>(&m)) {
      e["code"] = c->String();
      e["message"] = c->Message();
    } else if (auto* ce = std::get_if<CodeError>(&m)) {
      e["code"] = ce->Code.String();
      e["message"] = ce->Message.empty() ? ce->Code.Message() : ce->Message;
      if (!ce->DetailJSON.empty()) e["detail"] = jsontext::ParseOrDiscard<nlohmann::ordered_json>(ce->DetailJSON);
    } else {
      e["code"] = ErrorCodeUnknown().String();
      e["message"] = ErrorCodeUnknown().Message();
      // A plain error value has no exported fields: an empty object.
      e["detail"] = nlohmann::ordered_json::object();
    }
    arr.push_back(std::move(e));
  }
  j["errors"] = std::move(arr);
  return jsontext::Dump(j);
}

Result<void> Errors::UnmarshalJSON(std::string_view json) {
  nlohmann::json j = jsontext::ParseOrDiscard<nlohmann::json>(json);
  if (j.is_discarded()) return Fail(Error::New("invalid character in JSON document"));
  if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal into errcode.Errors"));
  std::vector<ErrorsMember> out;
  nlohmann::json list = FindCI(j, "errors");
  if (!list.is_null()) {
    if (!list.is_array()) return Fail(Error::New("json: cannot unmarshal errors into a list"));
    for (const auto& e : list) {
      if (!e.is_object()) return Fail(Error::New("json: cannot unmarshal an error entry"));
      nlohmann::json code = FindCI(e, "code"), message = FindCI(e, "message"), detail = FindCI(e, "detail");
      if ((!code.is_null() && !code.is_string()) || (!message.is_null() && !message.is_string())) {
        return Fail(Error::New("json: cannot unmarshal an error entry"));
      }
      ErrorCode c;
      c.UnmarshalText(code.is_string() ? code.get<std::string>() : "");
      std::string msg = message.is_string() ? message.get<std::string>() : "";
      // An entry that says no more than its code is stored as a bare ErrorCode: DENIED with its
      // registered message and no detail shrinks, while any other non-empty message is kept in a
      // CodeError.
      if (detail.is_null() && (msg.empty() || msg == c.Message())) {
        out.emplace_back(c);
      } else {
        out.emplace_back(CodeError{c, msg, detail.is_null() ? "" : jsontext::Dump(detail)});
      }
    }
  }
  // Assigned after the whole document has been accepted, so a failed parse leaves the previous
  // List intact.
  List = std::move(out);
  return Ok();
}

Error ToError(ErrorCode c) { return Error::WithPayload(c.Text(), c); }
Error ToError(CodeError e) {
  // The text is taken first because the order in which arguments are evaluated is not fixed, and e
  // could already have been moved from.
  std::string t = e.Text();
  return Error::WithPayload(std::move(t), std::move(e));
}
Error ToError(Errors e) {
  std::string t = e.Text();
  return Error::WithPayload(std::move(t), std::move(e));
}

Error UnexpectedResponseErr(const httpclient::Response& resp) {
  Error status = errors::NewUnexpectedStatusErr(resp);
  const auto* s = faultset::As<errors::ErrUnexpectedStatus>(status);
  if (s && !s->Body.empty()) {
    Errors errs;
    // A body that is not an error document, or one that lists no errors, is not reported as a
    // failure; the status error is then returned alone.
    if (errs.UnmarshalJSON(s->Body) && errs.Len() > 0) return faultset::Join({status, ToError(std::move(errs))});
  }
  return status;
}

}  // namespace hullbay::remotes::docker
