// Install: the layers of an image's manifest applied into a host directory
// through a filter that keeps the plain files directly under "bin" (and
// "lib"), and the install directory asked from the daemon.
#include "client/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "core/content/helpers.h"
#include "core/images/image.h"
#include "core/introspection/introspection.h"
#include "fsweave/fs/root_path.h"
#include "log/log.h"
#include "pkg/archive/apply.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::client {

InstallOpts WithInstallLibs() {
  return [](InstallConfig& c) { c.Libs = true; };
}
InstallOpts WithInstallReplace() {
  return [](InstallConfig& c) { c.Replace = true; };
}
InstallOpts WithInstallPath(std::string path) {
  return [path](InstallConfig& c) { c.Path = path; };
}

namespace {

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kPaxXattrPrefix = "SCHILY.xattr.";

// The entry filter of an install into `dir`. Names come cleaned.
archive::Filter installFilter(const Context& ctx, const InstallConfig& config, const std::string& dir) {
  return [&ctx, &config, dir](tar::Header& hdr) -> Result<bool> {
    const std::string parent = pathutil::Dir(hdr.name);
    if (parent != "bin" && !(config.Libs && parent == "lib")) return false;
    const std::string base = pathutil::Base(hdr.name);
    // Install only adds files: a whiteout or an opaque marker would remove
    // the host's own.
    if (base.starts_with(kWhiteoutPrefix)) return false;
    if (hdr.typeflag == tar::kTypeChar || hdr.typeflag == tar::kTypeBlock || hdr.typeflag == tar::kTypeFifo) {
      log::G(ctx).Debugf("install: skipping special file {}", gofmt::Quote(hdr.name));
      return false;
    }
    // What lands on the host grants nothing the installer did not: no set-ID
    // bits, nothing others may rewrite (the daemon runs these programs), no
    // file capabilities or other attributes (owners: see installerOwns).
    hdr.mode &= ~static_cast<int64_t>(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
    std::erase_if(hdr.pax_records, [](const auto& kv) { return kv.first.starts_with(kPaxXattrPrefix); });
    if (!config.Replace) {
      // Resolved as the applier resolves it; a final link is not followed.
      std::string resolved = HB_TRY(fsweave::fs::RootPath(dir, parent));
      std::string target = resolved + "/" + base;
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) {
        return Fail(Error::New(fmt::format("cannot replace {} in {}", hdr.name, dir)));
      }
      if (errno != ENOENT) return Fail(Error::PathError("lstat", target, errno));
    }
    return true;
  };
}

// Files belong to the installing user, whatever owners the layer names.
Result<void> installerOwns(archive::ApplyOptions& o) {
  o.NoSameOwner = true;
  return Ok();
}

}  // namespace

Result<void> Client::Install(const Context& ctx, Image& image, const std::vector<InstallOpts>& opts) {
  InstallConfig config;
  for (const auto& o : opts) o(config);
  const std::string dir = HB_TRY(getInstallPath(ctx, config));
  auto store = HB_TRY(image.ContentStore());
  oci::Manifest manifest = HB_TRY(images::Manifest(ctx, *store, image.Target(), platform_));
  const std::vector<archive::ApplyOpt> apply_opts{archive::WithFilter(installFilter(ctx, config, dir)),
                                                  installerOwns};
  for (const auto& layer : manifest.Layers) {
    auto ra = HB_TRY(store->ReaderAt(ctx, layer));
    auto blob = content::NewReader(*ra);
    auto plain = compression::DecompressStream(*blob);
    if (!plain) {
      (void)ra->Close();
      return Fail(plain.error());
    }
    auto applied = archive::Apply(ctx, dir, **plain, apply_opts);
    (void)(*plain)->Close();
    (void)ra->Close();
    if (!applied) return Fail(applied.error());
  }
  return Ok();
}

Result<std::string> Client::getInstallPath(const Context& ctx, const InstallConfig& config) {
  if (!config.Path.empty()) return config.Path;
  auto intro = HB_TRY(IntrospectionService());
  auto resp = HB_TRY(intro->Plugins(ctx, {"id==opt"}));
  if (resp.plugins_size() != 1) return Fail(Error::New("opt service not enabled"));
  const auto& exports = resp.plugins(0).exports();
  auto it = exports.find("path");
  if (it == exports.end() || it->second.empty()) return Fail(Error::New("opt path not exported"));
  return it->second;
}

}  // namespace hullbay::client
