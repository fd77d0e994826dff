/*
 * Brings the class directories of a mounted resctrl filesystem in line with the "classes" object
 * of a JSON file. SetConfig finds the mount on first need, keeps either the root or the error for
 * later calls, and hands over to Apply. Apply reads and checks the whole file before it touches a
 * directory, then removes classes no longer listed, creates the others and writes their schemata.
 * A failure part way stops there, leaving earlier changes in place.
 */
#include "pkg/rdt/rdt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/mountinfo/mountinfo.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::rdt {
namespace {

// Held for the whole of SetConfig, so two configurations can't mix their directory changes. Apply
// takes no lock itself.
std::shared_mutex g_mu;
std::once_flag g_once;
std::string g_root;        // the resctrl mount point, once found
Error g_init_err;          // set when the lookup failed
// Counts lookups, failed ones included; being atomic, it can be read without the lock.
std::atomic<int> g_attempts{0};

// resctrl's own entries at its root, never class groups.
bool Reserved(const std::string& name) { return name == "info" || name == "mon_groups" || name == "mon_data"; }

Result<std::string> FindResctrl() {
  // Other filesystem types are skipped and the scan stops at the first resctrl entry, which is the
  // one used.
  auto mounts = HB_TRY(mountinfo::GetMounts([](const mountinfo::Info& i) {
    return mountinfo::Verdict{.skip = i.FSType != "resctrl", .stop = i.FSType == "resctrl"};
  }));
  if (mounts.empty()) return Fail(Error::New("resctrl not mounted (no resctrl entry in /proc/self/mountinfo)"));
  return mounts.front().Mountpoint;
}

Result<std::map<std::string, std::vector<std::string>>> ReadClasses(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A failed stream open need not set errno, so ENOENT stands in to keep the error from reporting
  // success.
  if (!f) return Fail(Error::PathError("open", path, errno ? errno : ENOENT));
  std::stringstream text;
  text << f.rdbuf();
  std::map<std::string, std::vector<std::string>> out;
  try {
    auto doc = jsontext::Parse<nlohmann::json>(text.str());
    auto classes = doc.find("classes");
    // find gives end() on a document that is not an object, so asking for the type afterwards
    // works.
    if (!doc.is_object() || (classes != doc.end() && !classes->is_object())) {
      return Fail(Error::New(fmt::format("{}: classes: not an object", path)));
    }
    // An empty map is a valid result, and makes Apply remove every class directory that isn't
    // reserved.
    if (classes == doc.end()) return out;
    for (const auto& [name, cls] : classes->items()) {
      // A class becomes a directory name: one component, nothing that
      // climbs out of the resctrl root or names one of its own entries.
      if (name != kDefaultClass &&
          (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || Reserved(name))) {
        return Fail(Error::New(fmt::format("{}: invalid class name {}", path, gofmt::Quote(name))));
      }
      std::vector<std::string> lines;
      // A class without schemata keeps an empty list: its directory is created, but nothing is
      // written to it.
      if (auto s = cls.find("schemata"); s != cls.end()) lines = s->get<std::vector<std::string>>();
      for (const auto& l : lines) {
        // WriteSchemata ends each line itself, so a break inside would turn one entry into two.
        if (l.find('\n') != std::string::npos) {
          return Fail(Error::New(fmt::format("{}: class {}: schemata line with a line break", path, name)));
        }
      }
      out[name] = std::move(lines);
    }
  } catch (const std::exception& e) {
    // Bad JSON and wrong types, such as a number among the schemata, arrive here as exceptions.
    return Fail(Error::New(fmt::format("{}: {}", path, e.what())));
  }
  return out;
}

Result<void> WriteSchemata(const std::string& dir, const std::vector<std::string>& lines) {
  std::string file = pathutil::Join({dir, "schemata"});
  for (const auto& line : lines) {
    // resctrl takes one resource per write.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Error::PathError("open", file, errno));
    std::string l = line + "\n";
    bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    // Saved at once because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) return Fail(Wrap(Error::PathError("write", file, err), fmt::format("schemata {}", gofmt::Quote(line))));
  }
  return Ok();
}

}  // namespace

Result<void> Apply(const Context& ctx, const std::string& root, const std::string& path) {
  auto classes = HB_TRY(ReadClasses(path));
  std::error_code ec;
  // Removal comes first because the hardware has a limited number of classes, and a new one could
  // fail while old ones hold them.
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    std::string name = e.path().filename();
    // Plain files at the root are passed over along with the reserved directories.
    if (!e.is_directory() || Reserved(name) || classes.contains(name)) continue;
    if (::rmdir(e.path().c_str()) != 0) return Fail(Error::PathError("rmdir", e.path().string(), errno));
    log::G(ctx).WithField("class", name).Info("removed RDT class not in the configuration");
  }
  if (ec) return Fail(Error::PathError("open", root, ec.value()));
  for (const auto& [name, lines] : classes) {
    // The default class is the root itself, so it has no directory to create. For others EEXIST is
    // fine: the class stays and its schemata are written again.
    std::string dir = name == kDefaultClass ? root : pathutil::Join({root, name});
    if (dir != root && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::PathError("mkdir", dir, errno));
    }
    HB_CHECK(WriteSchemata(dir, lines));
  }
  return Ok();
}

Result<void> SetConfig(const Context& ctx, const std::string& path) {
  std::unique_lock l(g_mu);
  // Returning before the lookup means a host without resctrl gets no error, and existing classes
  // are left alone.
  if (path.empty()) {
    log::G(ctx).Debug("No RDT config file specified, RDT not configured");
    return Ok();
  }
  // A failed lookup also uses up the one call, so mounting resctrl later has no effect until the
  // process restarts.
  std::call_once(g_once, [] {
    g_attempts.fetch_add(1);
    auto root = FindResctrl();
    if (root) {
      g_root = *root;
    } else {
      g_init_err = Wrap(root.error(), "RDT not enabled");
    }
  });
  if (g_init_err) return Fail(g_init_err);
  return Apply(ctx, g_root, path);
}

int InitAttempts() { return g_attempts.load(); }

}  // namespace hullbay::rdt
