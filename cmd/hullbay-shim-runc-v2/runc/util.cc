/*
 * Keeps a container's small state files in its bundle, so that a later process can read back what
 * the shim knew. The options and runtime name are rewritten in place through WriteFile0600, while
 * the exit status goes through an atomic replacement and is checked field by field when read back.
 * ShouldKillAllOnExit is the odd one out: it reads the bundle's config.json to decide whether
 * processes can outlive the init.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/hullbay-shim-runc-v2/runc/container.h"
#include "log/log.h"
#include "pkg/atomicfile/atomicfile.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/oci/spec.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "api/types/runc/options/options.h"

namespace hullbay::runcshim::runc {

namespace {

// Replaces the content in place; empty data leaves an empty file. The mode applies only when the
// file is created, so an existing one keeps its permissions.
Result<void> WriteFile0600(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  sys::UniqueFd f(fd);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::PathError("write", path, errno));
    off += static_cast<size_t>(n);
  }
  // Release gives up ownership first, so the descriptor is not closed a second time on return, and
  // an error reported by close reaches the caller.
  if (::close(f.Release()) != 0) return Fail(Error::PathError("close", path, errno));
  return Ok();
}

// A time as Go prints it with %v, in UTC: "2006-01-02 15:04:05.5 +0000 UTC".
std::string GoTimeString(const timestamp::Timestamp& t) {
  int64_t secs = t.Unix();
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rem -1,
  // which become day -1 and 86399, that is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  gofmt::CivilFromDays(days, &y, &m, &d);
  std::string frac;
  if (t.Nanos() != 0) {
    // Padded to nine digits, then stripped of trailing zeros: 500000000 becomes ".500000000" and
    // then ".5". A nonzero digit always stops the stripping.
    frac = fmt::format(".{:09d}", t.Nanos());
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60, frac);
}

}  // namespace

Result<std::unique_ptr<::hullbay::runc::v1::Options>> ReadOptions(const std::string& bundle) {
  std::string path = pathutil::Join({bundle, "options.json"});
  auto data = sys::ReadFile(path);
  if (!data) {
    // Only a missing file counts as "no options"; other read errors and malformed JSON are
    // failures.
    if (faultset::IsErrno(data.error(), ENOENT)) return std::unique_ptr<::hullbay::runc::v1::Options>();
    return Fail(data.error());
  }
  auto o = ::hullbay::runc::v1::UnmarshalOptionsJSON(*data);
  if (!o) return Fail(o.error());
  return std::make_unique<::hullbay::runc::v1::Options>(std::move(*o));
}

Result<void> WriteOptions(const std::string& bundle, const ::hullbay::runc::v1::Options& opts) {
  // Encoded before the file is opened, so a failure here leaves the old options.json untouched.
  std::string data = HB_TRY(::hullbay::runc::v1::MarshalOptionsJSON(opts));
  return WriteFile0600(pathutil::Join({bundle, "options.json"}), data);
}

Result<std::string> ReadRuntime(const std::string& bundle) { return sys::ReadFile(pathutil::Join({bundle, "runtime"})); }

Result<void> WriteRuntime(const std::string& bundle, const std::string& name) {
  return WriteFile0600(pathutil::Join({bundle, "runtime"}), name);
}

Result<void> WriteExitStatus(const std::string& bundle, const timestamp::Timestamp& ts, int pid, int status) {
  auto tj = ts.MarshalJSON();
  if (!tj) return Fail(Wrap(tj.error(), "failed to marshal runc.Exit value"));
  // The timestamp is already JSON text and goes in as it is, without further quoting.
  std::string data = fmt::format("{{\"Timestamp\":{},\"Pid\":{},\"Status\":{}}}", *tj, pid, status);
  // The bundle lives in the volatile state directory and this write sits
  // between the init's exit and its waiters: replaced atomically, not synced.
  auto f = atomicfile::New(pathutil::Join({bundle, "exit.json"}), 0600, atomicfile::Durability::kProcessCrash);
  if (!f) return Fail(Wrap(f.error(), "failed to create exit status file"));
  // Cancel drops the new file on a failed write, so an earlier exit.json stays; Close is what puts
  // the new one in place.
  if (auto w = (*f)->WriteAll(data); !w) {
    (void)(*f)->Cancel();
    return Fail(Wrap(w.error(), "failed to write exit status"));
  }
  if (auto c = (*f)->Close(); !c) return Fail(Wrap(c.error(), "failed to commit exit status"));
  return Ok();
}

// Only the delete action of a shim that died reads it: compiled for size.
[[gnu::cold]] Result<ExitStatusRecord> ReadExitStatus(const std::string& bundle) {
  std::string path = pathutil::Join({bundle, "exit.json"});
  auto data = sys::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), fmt::format("failed to open {}", path)));
  ExitStatusRecord rec;
  auto bad = [](std::string why) { return Fail(Wrap(Error::New(std::move(why)), "failed to unmarshal runc.Exit")); };
  nlohmann::json j;
  try {
    j = jsontext::Parse<nlohmann::json>(*data);
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  if (!j.is_object()) return bad("json: cannot unmarshal into Go value of type runc.Exit");
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = it.key();
    // Keys match without regard to case, as Go's JSON decoder does, so "PID" sets Pid. Unknown
    // keys are skipped.
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "timestamp") {
      auto t = timestamp::Timestamp::UnmarshalJSON(jsontext::Dump(it.value()));
      if (!t) return bad(t.error().Text());
      rec.Timestamp = *t;
    } else if (k == "pid" || k == "status") {
      // Fractions, strings and null are rejected, and so is 1.0, which parses as a floating-point
      // number.
      if (!it.value().is_number_integer()) return bad(fmt::format("json: cannot unmarshal into field {} of type int", it.key()));
      int64_t v = it.value().get<int64_t>();
      // Checked before the cast, which would otherwise turn 4294967297 into 1.
      if (v < INT32_MIN || v > INT32_MAX) return bad(fmt::format("json: value out of range for {}", it.key()));
      (k == "pid" ? rec.Pid : rec.Status) = static_cast<int>(v);
    }
  }
  // Catches absent fields as well: "{}" parses but leaves Pid at 0 and fails here. A missing
  // Status passes as 0.
  if (rec.Pid <= 0 || rec.Timestamp.IsZero() || rec.Status < 0) {
    return Fail(Error::New(
        fmt::format("invalid runc.Exit value: {{{} {} {}}}", GoTimeString(rec.Timestamp), rec.Pid, rec.Status)));
  }
  return rec;
}

bool ShouldKillAllOnExit(const Context& ctx, const std::string& bundle) {
  oci::Spec spec;
  auto data = sys::ReadFile(pathutil::Join({bundle, "config.json"}));
  // Folds a read failure and a parse failure into one result; either is logged and answered with
  // true, as if the pid namespace were shared.
  Result<void> r = data ? oci::Unmarshal(*data, &spec) : Result<void>(Fail(data.error()));
  if (!r) {
    log::G(ctx).WithError(r.error()).Error("shouldKillAllOnExit: failed to read config.json");
    return true;
  }
  if (spec.linux) {
    for (const auto& ns : spec.linux->namespaces) {
      // An empty path asks for a new pid namespace, where the kernel kills the remaining processes
      // when the init exits. A path joins an existing namespace, whose processes can survive it.
      if (ns.type == "pid" && ns.path.empty()) return false;
    }
  }
  return true;
}

}  // namespace hullbay::runcshim::runc
