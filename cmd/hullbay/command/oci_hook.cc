/*
 * Runs a hook program in place of the current process, filling its arguments and environment from
 * the container state. OCIHook reads the state as JSON from standard input, then opens the
 * bundle's config.json to work out the root filesystem path. Both feed a HookState, which
 * RenderHookTemplate uses to expand the {{...}} actions in each string, handing each action body
 * to Exec. Only when everything has rendered does execve replace the process, so a bad template
 * means that the hook does not run at all.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/hullbay/command/command.h"
#include "cmd/hullbay/command/internal.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"

extern char** environ;

namespace hullbay::command {

namespace {

// The line is counted from 1 within the string being rendered, not within a file.
Error TemplateError(int line, std::string msg) {
  return faultset::Errorf("template: oci-hook:{}: {}", line, msg);
}

// Parses one action body: a function name and at most one quoted argument.
Result<std::string> Exec(std::string_view body, int line, const HookState& s) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  body = trim(body);
  if (body.empty()) return Fail(TemplateError(line, "missing value for command"));
  // The name ends at the first character that is not a letter, digit or underscore; what follows
  // is read as operands. For annotation "k" the name takes 10 characters and the rest is the
  // quoted k.
  size_t n = 0;
  while (n < body.size() && (std::isalnum(static_cast<unsigned char>(body[n])) || body[n] == '_')) ++n;
  if (n == 0) return Fail(TemplateError(line, fmt::format("unexpected {} in command", gofmt::Quote(body.substr(0, 1)))));
  std::string fn(body.substr(0, n));
  std::string_view rest = trim(body.substr(n));
  std::vector<std::string> args;
  // Any number of quoted operands is collected here; whether the count suits the function is
  // decided later by want.
  while (!rest.empty()) {
    char q = rest.front();
    if (q != '"' && q != '`') return Fail(TemplateError(line, fmt::format("unexpected {} in operand", gofmt::Quote(rest))));
    std::string arg;
    size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == q) {
        closed = true;
        ++i;
        break;
      }
      // Backslash escapes work only inside double quotes: \n and \t become newline and tab, and
      // any other escaped character stands for itself, so \" puts a quote into the argument
      // without closing it. Between backticks a backslash is ordinary text.
      if (q == '"' && c == '\\' && i + 1 < rest.size()) {
        char e = rest[++i];
        arg += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      arg += c;
    }
    if (!closed) return Fail(TemplateError(line, "unterminated quoted string"));
    args.push_back(std::move(arg));
    // The index i already stands past the closing quote, so the next round starts at the following
    // operand.
    rest = trim(rest.substr(i));
  }
  // Each function checks its own count, so {{id "x"}} fails with want 0 got 1 instead of ignoring
  // the operand.
  auto want = [&](size_t k) -> Result<void> {
    if (args.size() != k) {
      return Fail(faultset::Errorf("template: oci-hook:{}: executing \"oci-hook\" at <{}>: wrong number of args for "
                                   "{}: want {} got {}",
                                   line, fn, fn, k, args.size()));
    }
    return Ok();
  };
  if (fn == "id") {
    HB_CHECK(want(0));
    return s.id;
  }
  if (fn == "bundle") {
    HB_CHECK(want(0));
    return s.bundle;
  }
  if (fn == "rootfs") {
    HB_CHECK(want(0));
    return s.rootfs;
  }
  if (fn == "pid") {
    HB_CHECK(want(0));
    return std::to_string(s.pid);
  }
  if (fn == "status") {
    HB_CHECK(want(0));
    return s.status;
  }
  if (fn == "annotation") {
    HB_CHECK(want(1));
    auto it = s.annotations.find(args[0]);
    // A missing annotation renders as empty text and is not an error, unlike an unknown function
    // name.
    return it == s.annotations.end() ? std::string() : it->second;
  }
  return Fail(TemplateError(line, fmt::format("function {} not defined", gofmt::Quote(fn))));
}

}  // namespace

// Copies text through unchanged and replaces each action by its value: with id c1,
// "run-{{id}}.log" becomes "run-c1.log". Substituted values are not scanned again, so braces
// inside an annotation stay as they are. Text without "{{" comes back whole.
Result<std::string> RenderHookTemplate(const std::string& text, const HookState& s) {
  std::string out;
  size_t pos = 0;
  int line = 1;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    line += static_cast<int>(std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(open), '\n'));
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) return Fail(TemplateError(line, "unclosed action"));
    out += HB_TRY(Exec(std::string_view(text).substr(open + 2, close - open - 2), line, s));
    pos = close + 2;
  }
  return out;
}

Result<void> OCIHook(const std::vector<std::string>& args) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  HookState s;
  // One handler covers malformed JSON and fields of the wrong type, since value() throws when,
  // say, pid is a string. Absent fields take the defaults given here.
  try {
    auto j = jsontext::Parse<nlohmann::json>(input);
    s.id = j.value("id", "");
    s.status = j.value("status", "");
    s.pid = j.value("pid", int64_t{0});
    s.bundle = j.value("bundle", "");
    if (j.contains("annotations") && j["annotations"].is_object()) {
      for (auto& [k, v] : j["annotations"].items()) {
        // Annotations that are not strings are left out, so a template sees them as missing.
        if (v.is_string()) s.annotations[k] = v.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("decode OCI state: {}", e.what()));
  }
  std::string cfg_path = s.bundle + "/config.json";
  std::ifstream cfg(cfg_path);
  if (!cfg) return Fail(Error::PathError("open", cfg_path, errno));
  try {
    auto j = jsontext::Parse<nlohmann::json>(cfg);
    if (!j.contains("root") || !j["root"].is_object() || !j["root"].contains("path") ||
        !j["root"]["path"].is_string()) {
      return Fail(faultset::Errorf("{}: bundle configuration has no root path", cfg_path));
    }
    std::string root = j["root"]["path"].get<std::string>();
    // A relative root path is taken from the bundle directory: bundle /run/b with path rootfs
    // gives /run/b/rootfs. An absolute path is used as it stands.
    s.rootfs = (!root.empty() && root[0] == '/') ? root : s.bundle + "/" + root;
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("decode {}: {}", cfg_path, e.what()));
  }
  if (args.empty()) return Fail(Error::New("oci-hook: no hook program given"));
  std::vector<std::string> argv, envv;
  for (const auto& a : args) argv.push_back(HB_TRY(RenderHookTemplate(a, s)));
  // Environment entries are rendered whole, name and value together, so an entry such as
  // POD={{id}} is expanded for the hook too.
  for (char** e = environ; *e; ++e) envv.push_back(HB_TRY(RenderHookTemplate(*e, s)));
  // The pointers are taken only after argv and envv are complete, because a growing vector moves
  // its strings and would leave earlier pointers dangling. Both arrays end in a null pointer, as
  // execve requires.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envv) ev.push_back(e.data());
  ev.push_back(nullptr);
  // The hook must not inherit the daemon binary's blocked signals.
  sigset_t none;
  // The signal mask and ignored signals survive execve, so both are reset here. Otherwise the hook
  // would start with SIGTERM blocked and SIGPIPE ignored.
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // There is no PATH search: the first argument must name the program file itself. The call
  // returns only on failure, so the line after it is reached just in that case.
  execve(av[0], av.data(), ev.data());
  return Fail(Error::PathError("exec", argv[0], errno));
}

}  // namespace hullbay::command
