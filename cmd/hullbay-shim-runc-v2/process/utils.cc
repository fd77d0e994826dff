#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/hullbay-shim-runc-v2/process/process.h"
#include "log/log.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::runcshim::process {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Whether a and b name the same directory: the same text once cleaned, or
// the same file (runc records its working directory, which may be reached
// by another path).
bool SameDir(const std::string& a, const std::string& b) {
  if (pathutil::Clean(a) == pathutil::Clean(b)) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string DefaultRuncRoot() {
  const char* state = ::getenv(kStateDirEnv);
  if (!state || !pathutil::IsAbs(state)) return kLegacyRuncRoot;
  return pathutil::Join({pathutil::Clean(state), "runc"});
}

RuncOwner RuncOwnerOf(const Context& ctx, const runcdriver::Runc& r, const std::string& id,
                      const std::string& bundle, std::string* detail) {
  detail->clear();
  // runc keeps a container in root/<id>; asking runc about one it has no
  // directory for would only make runc create the root.
  struct stat st {};
  std::string dir = pathutil::Join({r.root, id});
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return RuncOwner::kAbsent;
    *detail = Error::PathError("lstat", dir, errno).Text();
    return RuncOwner::kUnknown;
  }
  auto s = r.State(ctx, id);
  if (!s) {
    if (s.error().Text().find("does not exist") != std::string::npos) return RuncOwner::kUnrecorded;
    *detail = s.error().Text();
    return RuncOwner::kUnknown;
  }
  if (s->bundle.empty()) {
    *detail = "runc recorded no bundle";
    return RuncOwner::kUnknown;
  }
  if (SameDir(s->bundle, bundle)) return RuncOwner::kThisBundle;
  *detail = s->bundle;
  return RuncOwner::kOtherBundle;
}

Result<void> DeleteOwnContainer(const Context& ctx, const runcdriver::Runc& r, const std::string& id,
                                const std::string& bundle, bool unrecorded) {
  std::string detail;
  switch (RuncOwnerOf(ctx, r, id, bundle, &detail)) {
    case RuncOwner::kAbsent:
      return Ok();
    case RuncOwner::kUnrecorded:
      if (!unrecorded) return Ok();
      break;
    case RuncOwner::kThisBundle:
      break;
    case RuncOwner::kOtherBundle:
      log::G(ctx)
          .WithField("id", id)
          .WithField("root", r.root)
          .WithField("bundle", detail)
          .Warn("leaving alone the runc container of another bundle");
      return Ok();
    case RuncOwner::kUnknown:
      log::G(ctx)
          .WithField("id", id)
          .WithField("root", r.root)
          .WithError(Error::New(detail))
          .Warn("leaving alone a runc container whose bundle cannot be checked");
      return Ok();
  }
  runcdriver::DeleteOpts force{.force = true};
  return r.Delete(ctx, id, &force);
}

std::shared_ptr<runcdriver::Runc> NewRunc(const std::string& root, const std::string& path, const std::string& ns,
                                          const std::string& runtime, bool systemd) {
  std::string r = root.empty() ? DefaultRuncRoot() : root;
  auto rc = std::make_shared<runcdriver::Runc>();
  rc->command = runtime;
  rc->root = pathutil::Join({r, ns});
  rc->log = pathutil::Join({path, "log.json"});
  rc->log_format = "json";
  rc->pdeath_signal = SIGKILL;
  rc->systemd_cgroup = systemd;
  // runc is a Go program started several times per container, and runc
  // passes the setting on to its init in the container (the container's own
  // environment is the spec's). By default the Go runtime runs one
  // scheduler thread per core and spins them looking for work: for a
  // command-line tool that is mostly start-up, on a busy host, that is CPU
  // spent for nothing. One scheduler thread cut the CPU of a whole
  // container lifecycle by 8-13% with 32 at once (a few % with one).
  rc->default_env = {"GOMAXPROCS=1"};
  return rc;
}

// Only after runc failed: compiled for size.
[[gnu::cold]] Result<std::string> GetLastRuntimeError(const runcdriver::Runc& r) {
  if (r.log.empty()) return std::string();
  std::ifstream in(r.log);
  if (!in) return Fail(Error::PathError("open", r.log, errno));
  std::string level, msg, last;
  while (true) {
    in >> std::ws;
    if (in.eof()) break;
    nlohmann::json j;
    try {
      jsontext::Read(in, j);
    } catch (const std::exception& e) {
      return Fail(Error::New(e.what()));
    }
    if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal non-object into log entry"));
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = Lower(it.key());
      if (k == "level" || k == "msg") {
        if (!it.value().is_string()) return Fail(Error::New(fmt::format("json: cannot unmarshal {} field", k)));
        (k == "level" ? level : msg) = it.value().get<std::string>();
      } else if (k == "time") {
        if (!it.value().is_null()) {
          if (!it.value().is_string()) return Fail(Error::New("json: cannot unmarshal time field"));
          if (auto t = timestamp::Timestamp::Parse(it.value().get<std::string>()); !t) return Fail(t.error());
        }
      }
    }
    if (level == "error") last = TrimSpace(msg);
  }
  return last;
}

Error RuntimeError(const runcdriver::Runc& r, const Error& err, const std::string& msg) {
  if (!err) return {};
  auto last = GetLastRuntimeError(r);
  if (!last) {
    return Wrap(err, fmt::format("{}: unable to retrieve OCI runtime error ({})", msg, last.error().Text()));
  }
  if (!last->empty()) return Error::New(fmt::format("{}: {}", msg, *last));
  return Wrap(err, msg);
}

Error CheckKillError(const Error& err) {
  if (!err) return {};
  const std::string& t = err.Text();
  if (t.find("os: process already finished") != std::string::npos ||
      t.find("container not running") != std::string::npos ||
      Lower(t).find("no such process") != std::string::npos || faultset::IsErrno(err, ESRCH)) {
    return Wrap(faultset::ErrNotFound(), "process already finished");
  }
  if (t.find("does not exist") != std::string::npos) return Wrap(faultset::ErrNotFound(), "no such container");
  return Wrap(err, "unknown error after kill");
}

Result<void> WaitTimeout(const Context& ctx, sync::WaitGroup wg, std::chrono::nanoseconds limit) {
  auto [tctx, cancel] = ctx.WithTimeout(limit);
  context::ScopedCancel sc(cancel);
  return wg.Wait(tctx);
}

}  // namespace hullbay::runcshim::process
