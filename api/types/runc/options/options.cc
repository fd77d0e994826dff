#include "api/types/runc/options/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "api/types/nativejson.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::runc::v1 {
namespace {

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

}  // namespace

// Field by field, as the native JSON encoder writes the message (schema
// names, field order, zero values left out, bytes that are not UTF-8 as
// U+FFFD) but without the schema's descriptors: the shim writes this file
// on every task create, and the first use of a descriptor there would wait
// for the shim's registration of every schema it links.
Result<std::string> MarshalOptionsJSON(const Options& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A field holding its type's zero value is left out.
  auto put = [&](const char* key, const auto& v) {
    if (v != std::decay_t<decltype(v)>{}) j[key] = v;
  };
  put("no_pivot_root", o.no_pivot_root());
  put("no_new_keyring", o.no_new_keyring());
  put("shim_cgroup", o.shim_cgroup());
  put("io_uid", o.io_uid());
  put("io_gid", o.io_gid());
  put("binary_name", o.binary_name());
  put("root", o.root());
  put("systemd_cgroup", o.systemd_cgroup());
  put("criu_image_path", o.criu_image_path());
  put("criu_work_path", o.criu_work_path());
  put("task_api_address", o.task_api_address());
  put("task_api_version", o.task_api_version());
  try {
    return jsontext::Dump(j, -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(faultset::Errorf("json: {}", e.what()));
  }
}

Result<Options> UnmarshalOptionsJSON(std::string_view data) {
  Options opts;
  HB_CHECK(types::UnmarshalNativeJSON(data, &opts));
  return opts;
}

Result<void> WriteOptionsFile(std::string_view bundle, const Options& opts) {
  std::string data = HB_TRY(MarshalOptionsJSON(opts));
  std::string path = Join(bundle, kOptionsFilename);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathError("open", tmp, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The mode of an existing temporary file is not changed by open.
  if (::fchmod(fd, 0600) != 0) return fail(Error::PathError("chmod", tmp, errno));
  if (auto r = WriteAll(fd, data, tmp); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(Error::PathError("sync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::PathError("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::PathError("rename", tmp, e));
  }
  int dfd = ::open(std::string(bundle).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<Options> ReadOptionsFile(std::string_view bundle) {
  std::string path = Join(bundle, kOptionsFilename);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return UnmarshalOptionsJSON(data);
}

}  // namespace hullbay::runc::v1
