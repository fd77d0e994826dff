// Plug-in "io.hullbay.internal.v1.opt": a directory for optional programs
// and libraries whose "bin" and "lib" go in front of PATH and
// LD_LIBRARY_PATH for the daemon and every program it starts.
//
// A directory goes on a search path only when it and every directory above
// it belong to root and are not writable by group or others: otherwise
// anyone able to write there could plant programs the daemon runs as root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::opt {
namespace {

struct Config : plugin::ConfigRecord {
  std::string path = "/opt/hullbay";
  void Fields(plugin::ConfigFields& f) override { f.String("path", &path); }
};

class Opt : public plugin::Instance {};

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::PathError("mkdir", cur, errno));
  }
  return Ok();
}

// Why the directory must not be trusted, or empty when it can be. The
// resolved path is checked, so that a link cannot lead the search path into
// a directory that others may write, and a relative path is judged by where
// it really is.
std::string Untrusted(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return fmt::format("cannot resolve {}: {}", path, std::strerror(errno));
  const std::string dir = real;
  free(real);
  std::string cur = dir;
  for (;;) {
    struct stat st {};
    if (lstat(cur.c_str(), &st) != 0) return fmt::format("cannot stat {}: {}", cur, std::strerror(errno));
    if (st.st_uid != 0) return fmt::format("{} is not owned by root", cur);
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && cur != dir)) {
      return fmt::format("{} is writable by group or others", cur);
    }
    if (cur == "/") return "";
    auto slash = cur.rfind('/');
    if (slash == std::string::npos) return "";
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

Result<void> Prepend(const Context& ctx, const char* var, const std::string& dir, const char* err_fmt) {
  if (std::string why = Untrusted(dir); !why.empty()) {
    log::G(ctx).WithField("path", dir).WithField("reason", why)
        .Warnf("not adding {} to {}: the directory is not safe", dir, var);
    return Ok();
  }
  // A relative entry would be looked up from each program's own working
  // directory, not where it was checked.
  std::string value = dir;
  if (dir.empty() || dir[0] != '/') {
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) return Fail(Error::PathError("realpath", dir, errno));
    value = real;
    free(real);
  }
  const char* old = std::getenv(var);
  if (old && *old) value += std::string(":") + old;
  if (setenv(var, value.c_str(), 1) != 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), fmt::format(fmt::runtime(err_fmt), dir)));
  }
  return Ok();
}

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kInternalPlugin;
  r.id = "opt";
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    ic.meta->exports["path"] = cfg->path;
    std::string bin = cfg->path + "/bin";
    HB_CHECK(MkdirAll(bin, 0711));
    HB_CHECK(Prepend(ic.context, "PATH", bin, "set binary image directory in path {}"));
    std::string lib = cfg->path + "/lib";
    HB_CHECK(MkdirAll(lib, 0711));
    HB_CHECK(Prepend(ic.context, "LD_LIBRARY_PATH", lib, "set binary lib directory in path {}"));
    return std::make_shared<Opt>();
  };
  return r;
});

}  // namespace
}  // namespace hullbay::opt
