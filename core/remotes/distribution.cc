/*
 * Keeps a per-host label on content entries that lists the repositories a blob was seen in, and
 * picks one of them as the source for a cross-repository mount. The handler built from a reference
 * derives the label key and repository once, then merges that repository into the label of each
 * descriptor it is given. The selection function reads the same key and comma-separated format
 * back from annotations, so writer and reader must keep sharing the host parsing and key building.
 */
#include "core/remotes/distribution.h"

#include <algorithm>
#include <vector>

#include "internal/kmutex/kmutex.h"
#include "log/log.h"
#include "pkg/httpclient/url.h"
#include "pkg/labels/labels.h"

namespace hullbay::remotes {
namespace {

// Empty input gives no items, not one empty item; otherwise empty fields are kept, so "a,,b" gives
// "a", "" and "b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

bool ValidPort(std::string_view p) {
  return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host name (no port, no brackets) and repository of a reference.
Result<std::pair<std::string, std::string>> HostAndRepo(const reference::Spec& spec) {
  // The locator has no scheme, so a dummy one is put in front to make it parse as a URL.
  // "localhost:5000/team/app" ends up as "localhost" and "team/app", and "[::1]:5000/app" as "::1"
  // and "app".
  auto u = HB_TRY(httpclient::ParseURL("dummy://" + spec.Locator));
  std::string host = u.Host;
  if (size_t c = host.rfind(':'); c != std::string::npos && ValidPort(host.substr(c + 1)) &&
                                   (host.find(']') == std::string::npos || c > host.find(']'))) {
    host = host.substr(0, c);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string path = u.Path.starts_with("/") ? u.Path.substr(1) : u.Path;
  return std::make_pair(host, path);
}

std::string Key(const std::string& host) { return std::string(labels::kLabelDistributionSource) + "." + host; }

kmutex::KeyMutex& LabelLocks() {
  // Allocated once and never deleted, so the locks stay usable by threads that still run during
  // static destruction.
  static kmutex::KeyMutex* m = new kmutex::KeyMutex();
  return *m;
}

}  // namespace

std::string appendDistributionSourceLabel(std::string_view value, std::string_view repo) {
  std::vector<std::string> items = Split(value, ',');
  items.emplace_back(repo);
  // std::unique drops just adjacent duplicates, so the sort must come first. "b,a" plus "b"
  // becomes "a,b".
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string out;
  for (const auto& i : items) {
    if (i.empty()) continue;
    if (!out.empty()) out += ",";
    out += i;
  }
  return out;
}

// Picks the labelled repository that shares the most leading path components with the target. For
// target "library/app" and label "foo/x,library/base,library/zed" the counts are 0, 1 and 1,
// giving "library/zed".
std::string selectRepositoryMountCandidate(const reference::Spec& spec,
                                           const std::map<std::string, std::string>& annotations) {
  auto hr = HostAndRepo(spec);
  if (!hr) return "";
  auto it = annotations.find(Key(hr->first));
  if (it == annotations.end() || it->second.empty()) return "";
  std::vector<std::string> target = Split(hr->second, '/');
  std::string candidate;
  size_t best = 0;
  for (const auto& item : Split(it->second, ',')) {
    // The target repository itself is no use as a mount source.
    if (item == hr->second) continue;
    std::vector<std::string> comps = Split(item, '/');
    size_t n = 0;
    while (n < comps.size() && n < target.size() && comps[n] == target[n]) n++;
    // With >=, a tie goes to the later item, and a repository that shares nothing can still be
    // chosen when there is no better one.
    if (n >= best) {
      candidate = item;
      best = n;
    }
  }
  return candidate;
}

Result<images::HandlerFunc> AppendDistributionSourceLabel(std::shared_ptr<content::Manager> manager,
                                                          const std::string& ref) {
  auto spec = HB_TRY(reference::Parse(ref));
  auto hr = HB_TRY(HostAndRepo(spec));
  std::string key = Key(hr.first);
  std::string repo = hr.second;
  return images::HandlerFunc([manager, key, repo](const Context& ctx, const oci::Descriptor& desc) -> Result<images::Descriptors> {
    // Read and update one entry's label under a lock per digest, so two
    // pulls of one blob both land in it.
    HB_CHECK(LabelLocks().Lock(ctx, desc.Digest.String()));
    struct Unlock {
      std::string k;
      // The guard is created after Lock has succeeded, so a failed Lock unlocks nothing, while the
      // later returns all release the digest.
      ~Unlock() { LabelLocks().Unlock(k); }
    } unlock{desc.Digest.String()};
    content::Info info = HB_TRY(manager->Info(ctx, desc.Digest));
    std::string cur;
    if (auto it = info.Labels.find(key); it != info.Labels.end()) cur = it->second;
    std::string next = appendDistributionSourceLabel(cur, repo);
    // A label that fails validation is logged and skipped; the missing hint does not fail the
    // pull.
    if (auto v = labels::Validate(key, next); !v) {
      log::G(ctx).Warnf("skip to append distribution label: {}", v.error().Text());
      return images::Descriptors{};
    }
    content::Info upd;
    upd.Digest = desc.Digest;
    upd.Labels[key] = next;
    // The update names this single label by its field path. The span borrows path, which therefore
    // has to outlive the call.
    std::string path = "labels." + key;
    HB_TRY(manager->Update(ctx, upd, std::span<const std::string>(&path, 1)));
    return images::Descriptors{};
  });
}

}  // namespace hullbay::remotes
