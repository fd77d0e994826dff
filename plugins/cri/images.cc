// The image service: pulls through the transfer service, the records of the
// plug-in's namespace grouped by config digest.
#include <sys/statvfs.h>

#include <algorithm>
#include <set>

#include "client/client.h"
#include "client/handles.h"
#include "core/images/images.h"
#include "core/transfer/image/image.h"
#include "core/transfer/registry/registry.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/httpclient/base64.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/image.h"
#include "pkg/reference/docker.h"
#include "pkg/timestamp/timestamp.h"
#include "platforms/platforms.h"
#include "plugins/cri/service.h"

namespace hullbay::cri {

namespace v1 = ::runtime::v1;

namespace {

bool IsDigestRef(const std::string& name) { return name.find('@') != std::string::npos; }

// The repository part of a record's name ("docker.io/library/busybox").
std::string Repository(const std::string& name) {
  auto n = reference::ParseNamed(name);
  if (!n) return "";
  return n->Name();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHexID(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::string> NormalizeImageRef(const std::string& ref) {
  if (ref.empty()) return Fail(Error::New("image reference is empty", faultset::Kind::kInvalidArgument));
  auto n = reference::ParseNormalizedNamed(ref);
  if (!n) {
    return Fail(Error::New("invalid image reference " + gofmt::QuoteCut(ref) + ": " + n.error().Text(),
                           faultset::Kind::kInvalidArgument));
  }
  return reference::TagNameOnly(*n).String();
}

ImageService::ImageService(Config cfg, std::shared_ptr<client::Client> c) : cfg_(std::move(cfg)), c_(std::move(c)) {}

Result<std::string> ImageService::configDigest(const Context& ctx, const std::string& name, const std::string& target) {
  {
    std::lock_guard l(mu_);
    if (auto it = config_of_.find(target); it != config_of_.end()) return it->second;
  }
  auto img = HB_TRY(c_->GetImage(ctx, name));
  auto desc = HB_TRY(img->Config(ctx));
  std::lock_guard l(mu_);
  config_of_[target] = desc.Digest.String();
  return desc.Digest.String();
}

Result<std::vector<ImageEntry>> ImageService::all(const Context& ctx) {
  auto store = HB_TRY(c_->ImageService());
  auto records = HB_TRY(store->List(ctx));
  std::vector<ImageEntry> out;
  std::map<std::string, size_t> by_id;
  for (const auto& r : records) {
    auto id = configDigest(ctx, r.Name, r.Target.Digest.String());
    // A record whose content is not here (or not for this platform) is no
    // image of ours to show.
    if (!id) continue;
    auto [it, made] = by_id.emplace(*id, out.size());
    if (made) out.push_back(ImageEntry{.id = *id, .names = {}, .target = r.Target.Digest.String()});
    out[it->second].names.push_back(r.Name);
  }
  return out;
}

Result<std::optional<ImageEntry>> ImageService::Find(const Context& ctx, const std::string& ref) {
  if (ref.empty()) return Fail(Error::New("image reference is empty", faultset::Kind::kInvalidArgument));
  std::string id;
  std::string name;
  if (ref.starts_with("sha256:") && IsHexID(std::string_view(ref).substr(7))) {
    id = ref;
  } else if (IsHexID(ref)) {
    id = "sha256:" + ref;
  } else {
    name = HB_TRY(NormalizeImageRef(ref));
  }
  auto images = HB_TRY(all(ctx));
  for (auto& e : images) {
    if (!id.empty() ? e.id == id : std::find(e.names.begin(), e.names.end(), name) != e.names.end()) {
      return std::optional<ImageEntry>(std::move(e));
    }
  }
  return std::optional<ImageEntry>();
}

Result<v1::Image> ImageService::ToCRI(const Context& ctx, const ImageEntry& e) {
  v1::Image out;
  out.set_id(e.id);
  std::set<std::string> digests;
  for (const auto& n : e.names) {
    if (IsDigestRef(n)) {
      digests.insert(n);
    } else {
      out.add_repo_tags(n);
      if (auto repo = Repository(n); !repo.empty()) digests.insert(repo + "@" + e.target);
    }
  }
  for (const auto& d : digests) out.add_repo_digests(d);
  auto img = HB_TRY(c_->GetImage(ctx, e.names.front()));
  if (auto size = img->Size(ctx); size) out.set_size(static_cast<uint64_t>(*size));
  auto spec = HB_TRY(img->Spec(ctx));
  if (spec.Config) {
    std::string user = spec.Config->User;
    user = user.substr(0, user.find(':'));
    if (AllDigits(user)) {
      out.mutable_uid()->set_value(std::stoll(user));
    } else {
      out.set_username(user);
    }
  }
  out.mutable_spec()->set_image(e.id);
  std::string pause = NormalizeImageRef(cfg_.pause_image).value_or(cfg_.pause_image);
  out.set_pinned(std::find(e.names.begin(), e.names.end(), pause) != e.names.end());
  return out;
}

Result<v1::PullImageResponse> ImageService::Pull(const Context& ctx, const v1::PullImageRequest& req) {
  std::string name = HB_TRY(NormalizeImageRef(req.image().image()));
  // The credentials are handed to the resolver only; nothing of them is
  // logged or stored.
  std::optional<transferregistry::Credentials> creds;
  if (req.has_auth()) {
    const auto& a = req.auth();
    transferregistry::Credentials c;
    if (!a.username().empty() || !a.password().empty()) {
      c.Username = a.username();
      c.Secret = a.password();
    } else if (!a.auth().empty()) {
      auto dec = httpclient::Base64Decode(a.auth());
      auto colon = dec ? dec->find(':') : std::string::npos;
      if (colon == std::string::npos) return Fail(Error::New("invalid auth in AuthConfig", faultset::Kind::kInvalidArgument));
      c.Username = dec->substr(0, colon);
      c.Secret = dec->substr(colon + 1);
    } else if (!a.identity_token().empty()) {
      c.Secret = a.identity_token();
    }
    if (!c.Secret.empty() || !c.Username.empty()) creds = std::move(c);
  }
  transferregistry::OCIRegistry src(name);
  transferregistry::OCIRegistry::HostCredentials hc;
  if (creds) {
    hc = [creds](std::string_view host) -> Result<transferregistry::Credentials> {
      auto c = *creds;
      c.Host = std::string(host);
      return c;
    };
  }
  src.ResolveInProcess(ctx, cfg_.registry_config_path, std::move(hc));
  transferimage::ImageStore dst(name, {}, {transferimage::WithUnpack(platforms::DefaultSpec(), cfg_.snapshotter)});
  auto t = HB_TRY(c_->TransferService());
  log::G(ctx).WithField("image", name).Info("pulling image");
  if (auto r = t->Transfer(ctx, &src, &dst); !r) {
    return Fail(Wrap(r.error(), "failed to pull image " + gofmt::QuoteCut(name)));
  }
  auto store = HB_TRY(c_->ImageService());
  auto rec = HB_TRY(store->Get(ctx, name));
  std::string id = HB_TRY(configDigest(ctx, name, rec.Target.Digest.String()));
  // The record under the repo digest too, so that the image is found by it.
  if (auto repo = Repository(name); !repo.empty()) {
    images::Image d{.Name = repo + "@" + rec.Target.Digest.String(), .Labels = rec.Labels, .Target = rec.Target};
    if (auto cr = store->Create(ctx, d); !cr && !faultset::IsAlreadyExists(cr.error())) return Fail(cr.error());
  }
  v1::PullImageResponse out;
  out.set_image_ref(id);
  return out;
}

Result<v1::ImageStatusResponse> ImageService::Status(const Context& ctx, const v1::ImageStatusRequest& req) {
  v1::ImageStatusResponse out;
  auto e = HB_TRY(Find(ctx, req.image().image()));
  if (!e) return out;
  *out.mutable_image() = HB_TRY(ToCRI(ctx, *e));
  return out;
}

Result<v1::ListImagesResponse> ImageService::List(const Context& ctx, const v1::ListImagesRequest& req) {
  v1::ListImagesResponse out;
  if (req.has_filter() && !req.filter().image().image().empty()) {
    auto e = HB_TRY(Find(ctx, req.filter().image().image()));
    if (e) *out.add_images() = HB_TRY(ToCRI(ctx, *e));
    return out;
  }
  for (const auto& e : HB_TRY(all(ctx))) *out.add_images() = HB_TRY(ToCRI(ctx, e));
  return out;
}

Result<v1::RemoveImageResponse> ImageService::Remove(const Context& ctx, const v1::RemoveImageRequest& req) {
  auto e = HB_TRY(Find(ctx, req.image().image()));
  if (!e) return v1::RemoveImageResponse();
  auto store = HB_TRY(c_->ImageService());
  for (const auto& n : e->names) {
    // Another removal may have taken the record meanwhile.
    if (auto r = store->Delete(ctx, n); !r && !faultset::IsNotFound(r.error())) return Fail(r.error());
  }
  return v1::RemoveImageResponse();
}

Result<v1::ImageFsInfoResponse> ImageService::FsInfo(const Context& ctx) {
  (void)ctx;
  v1::ImageFsInfoResponse out;
  std::string dir = cfg_.daemon_root + "/io.hullbay.snapshotter.v1." + cfg_.snapshotter;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Fail(Error::PathError("statvfs", dir, errno));
  for (auto* fs : {out.add_image_filesystems(), out.add_container_filesystems()}) {
    fs->set_timestamp(Timestamp::Now().UnixNano());
    fs->mutable_fs_id()->set_mountpoint(dir);
    fs->mutable_used_bytes()->set_value((st.f_blocks - st.f_bfree) * st.f_frsize);
    fs->mutable_inodes_used()->set_value(st.f_files - st.f_ffree);
  }
  return out;
}

}  // namespace hullbay::cri
