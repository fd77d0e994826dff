/*
 * Builds and closes the mount manager, reads activation records back from the database and undoes
 * the mounts under an activation's directory. NewManager runs the options into a ManagerOptions
 * and moves the result into the manager, which owns the database and the roots from then on.
 * Records sit under v1, namespace, "mounts" and name: Info and List walk there inside a read
 * transaction and leave the decoding to ReadActivationInfo, whose read helpers mirror the Put
 * helpers. Teardown runs from UnmountAll through TakeOff for each mount point to RemoveTarget,
 * which is reached only when no unmount failed.
 */
#include "core/mount/manager/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/metadata/keelutil/keelutil.h"
#include "core/mount/manager/collect.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/mountinfo/mountinfo.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"

namespace hullbay::mount::manager {

// The root is opened when NewManager runs the option, not when the option is made, so a path that
// cannot be opened makes NewManager fail.
Opt WithAllowedRoot(const std::string& path) {
  return [path](ManagerOptions& o) -> Result<void> {
    o.roots.push_back(HB_TRY(Root::Open(pathutil::Clean(path))));
    return Ok();
  };
}

Opt WithMountHandler(const std::string& type, std::shared_ptr<Handler> handler) {
  return [type, handler = std::move(handler)](ManagerOptions& o) -> Result<void> {
    // A later option for the same type replaces the earlier handler.
    o.handlers[type] = handler;
    return Ok();
  };
}

Opt WithFuseSubtypes(std::vector<std::string> subtypes) {
  return [subtypes = std::move(subtypes)](ManagerOptions& o) -> Result<void> {
    o.fuse_subtypes.insert(subtypes.begin(), subtypes.end());
    return Ok();
  };
}

Result<std::unique_ptr<MountManager>> NewManager(std::unique_ptr<keeldb::DB> db, const std::string& target_dir,
                                                 const std::vector<Opt>& opts) {
  std::unique_ptr<MountManager> m(new MountManager());
  // The database is handed over before anything can fail: on an early return the manager's
  // destructor closes it.
  m->db_ = std::move(db);
  ManagerOptions mo;
  for (const auto& o : opts) HB_CHECK(o(mo));
  HB_CHECK(sys::MkdirAll(target_dir, 0700));
  auto targets = Root::Open(pathutil::Clean(target_dir));
  if (!targets) {
    return Fail(faultset::Wrapf(targets.error(), "failed to open target root {}", gofmt::Quote(target_dir)));
  }
  // The raw pointer is taken before the map gets ownership. Moving the unique_ptr does not move
  // the Root, so targets_ stays valid as long as the map entry does.
  m->targets_ = targets->get();
  std::string tp = (*targets)->Path();
  m->root_map_.emplace(tp, std::move(*targets));
  for (auto& r : mo.roots) {
    std::string p = r->Path();
    // The same path may be given twice, or be the targets directory itself. The root already in
    // the map stays, which keeps targets_ valid, and the second one is closed.
    if (m->root_map_.contains(p)) {
      (void)r->Close();
      continue;
    }
    m->root_map_.emplace(p, std::move(r));
  }
  m->handlers_ = std::move(mo.handlers);
  m->fuse_subtypes_ = std::move(mo.fuse_subtypes);
  return m;
}

// Close resets db_, so destroying a manager that was closed explicitly does not close it a second
// time.
MountManager::~MountManager() {
  if (db_) (void)Close();
}

const std::string& MountManager::TargetsPath() const { return targets_->Path(); }

Result<ActivationInfo> MountManager::Info(const Context& ctx, const std::string& name) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  ActivationInfo info;
  HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = GetBucket(&tx, {"v1", ns, "mounts", name});
    if (b == nullptr) return Fail(faultset::ErrNotFound().WithMessage(fmt::format("mount {} not found", gofmt::Quote(name))));
    info = HB_TRY(ReadActivationInfo(name, b));
    return Ok();
  }));
  return info;
}

Result<std::vector<ActivationInfo>> MountManager::List(const Context& ctx, const std::vector<std::string>&) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::vector<ActivationInfo> out;
  HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* mb = GetBucket(&tx, {"v1", ns, "mounts"});
    // A namespace without any activation has no bucket yet; that is an empty list, not an error.
    if (mb == nullptr) return Ok();
    keeldb::Cursor c = mb->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
      if (!it.IsBucket()) continue;
      keeldb::Bucket* b = mb->GetBucket(it.key);
      if (b == nullptr) continue;
      out.push_back(HB_TRY(ReadActivationInfo(std::string(it.key), b)));
    }
    return Ok();
  }));
  return out;
}

Result<ActivationInfo> MountManager::Update(const Context&, const ActivationInfo&, const std::vector<std::string>&) {
  return Fail(faultset::ErrNotImplemented());
}

Result<void> MountManager::Close() {
  // A collection in flight holds the lock until it ends; one started after
  // the close finds no database instead of a freed one.
  std::unique_lock<sync::RWLock> exclusive(rwlock_);
  std::vector<Error> errs;
  for (auto& [path, root] : root_map_) {
    // A failing root does not stop the rest: the remaining roots and the database are still closed
    // and the errors come back joined.
    if (auto r = root->Close(); !r) errs.push_back(r.error());
  }
  if (db_) {
    if (auto r = db_->Close(); !r) errs.push_back(r.error());
    db_.reset();
  }
  if (Error e = faultset::Join(std::move(errs))) return Fail(e);
  return Ok();
}

// ---- unmounting one activation directory --------------------------------

namespace {

Result<std::string> ReadSmallFile(const std::string& path) {
  // The "e" flag opens the file close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  FILE* f = ::fopen(path.c_str(), "re");
  if (f == nullptr) return Fail(Error::PathError("open", path, errno));
  std::string out;
  char buf[256];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // The stream's error flag has to be read before fclose ends the stream. It carries no errno,
  // hence the fixed EIO.
  bool err = ::ferror(f);
  ::fclose(f);
  if (err) return Fail(Error::PathError("read", path, EIO));
  return out;
}

// Accepts a string only if all of it is a decimal number that fits 64 bits: "01" gives 1, while
// "", "-1", "1x" and an overflowing number give nullopt.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// Takes off every mount strictly below path, deepest first, each until it
// is no longer a mount point.
Result<void> UnmountBelow(const std::string& path) {
  auto canonical = mount::CanonicalizePath(path);
  if (!canonical) {
    if (faultset::IsErrno(canonical.error(), ENOENT)) return Ok();
    return Fail(canonical.error());
  }
  std::vector<mountinfo::Info> mounts = HB_TRY(mountinfo::GetMounts(mountinfo::PrefixFilter(*canonical)));
  std::vector<std::string> points;
  for (const auto& m : mounts) {
    // Mounts on path itself are left in place, so that the handler in TakeOff still finds its own
    // mount there.
    if (m.Mountpoint == *canonical) continue;
    // Stacked mounts list the same point several times. One entry is enough, because
    // mount::UnmountAll clears the whole stack.
    if (std::find(points.begin(), points.end(), m.Mountpoint) == points.end()) points.push_back(m.Mountpoint);
  }
  // A path below another is always the longer string, so sorting by length puts inner mounts
  // first: /a/b/c comes off before /a/b.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : points) HB_CHECK(mount::UnmountAll(p, 0));
  return Ok();
}

}  // namespace

Result<void> TakeOff(const Context& ctx, const std::string& mount_point, Handler* handler) {
  // Mounts made inside the point by someone else (a bind onto one of its
  // directories, a container's propagated mount) hold it busy: they go
  // first.
  HB_CHECK(UnmountBelow(mount_point));
  if (handler != nullptr) HB_CHECK(handler->Unmount(ctx, mount_point));
  // A point may hold more than one mount (an ID-mapped bind is the bind
  // and its mapped clone on top): one unmount is not enough, and what stays
  // would be removed with the directory.
  return mount::UnmountAll(mount_point, 0);
}

Result<void> RemoveTarget(const std::string& dir) {
  auto canonical = mount::CanonicalizePath(dir);
  if (!canonical) {
    if (faultset::IsErrno(canonical.error(), ENOENT)) return Ok();
    return Fail(canonical.error());
  }
  // Mounts the activation did not record (a bind onto one of its plain
  // directories, a mount inside one of its mounts) come off too, deepest
  // first; the tree is removed only once nothing below it is mounted.
  Result<void> unmounted = mount::UnmountRecursive(*canonical, 0);
  // The mount table decides, not the result of the unmount: if that reported an error but nothing
  // is left mounted, the removal goes ahead.
  std::vector<mountinfo::Info> left = HB_TRY(mountinfo::GetMounts(mountinfo::PrefixFilter(*canonical)));
  if (!left.empty()) {
    Error e = Error::New(fmt::format("{} is still a mount point", left.front().Mountpoint));
    if (!unmounted) e = faultset::Join({e, unmounted.error()});
    return Fail(e);
  }
  return sys::RemoveAll(*canonical);
}

Result<void> UnmountAll(const Context& ctx, const std::string& dir, const HandlerMap& handlers) {
  auto root = HB_TRY(Root::Open(dir));
  std::vector<std::string> names = HB_TRY(root->ReadDir("."));
  (void)root->Close();
  // One entry per mount point, whether its directory, its type file or
  // both are present. Mounts are undone by ascending number: a later mount
  // often sits inside an earlier one (an overlay's upper directory on the
  // image mounted before it), and the last made has the lowest number.
  std::vector<std::string> bases;
  for (const auto& n : names) {
    std::string base = n;
    // Cuts the five characters of "-type", so "3" and "3-type" both become "3" and the point is
    // handled once.
    if (base.ends_with("-type")) base.resize(base.size() - 5);
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }
  // Numbers compare by value, so 2, 9, 10 come out in that order where text order would put 10
  // first. Names that are not numbers follow after them, in the order the directory listed them.
  std::stable_sort(bases.begin(), bases.end(), [](const std::string& a, const std::string& b) {
    auto na = ParseDecimal(a), nb = ParseDecimal(b);
    if (na && nb) return *na < *nb;
    return na.has_value() && !nb.has_value();
  });
  std::vector<Error> errs;
  for (const auto& m : bases) {
    std::string mount_point = pathutil::Join({dir, m});
    std::string type_file = mount_point + "-type";
    std::shared_ptr<Handler> handler;
    struct stat st {};
    if (::lstat(type_file.c_str(), &st) == 0) {
      std::string type = HB_TRY(ReadSmallFile(type_file));
      // A type without a registered handler leaves handler null, and TakeOff then uses plain
      // unmounts.
      if (auto it = handlers.find(type); it != handlers.end()) handler = it->second;
    } else if (errno == ENOENT) {
      log::G(ctx).WithField("mount", m).Info("missing type file, attempting unmount with no handler");
    } else {
      return Fail(Error::PathError("lstat", type_file, errno));
    }
    Result<void> r = TakeOff(ctx, mount_point, handler.get());
    if (!r) errs.push_back(faultset::Wrapf(r.error(), "failure unmounting {}", m));
  }
  // Returning here keeps the directory, and with it the type files a later attempt needs to pick
  // the handlers.
  if (Error e = faultset::Join(std::move(errs))) return Fail(e);
  return RemoveTarget(dir);
}

// ---- record helpers -------------------------------------------------------

std::string EncodeID(uint64_t id) { return keelutil::EncodeUvarint(id); }

// Returns 0 for a missing, empty, truncated or overflowing id, so callers cannot tell these apart.
// Ten bytes are the most a 64-bit varint takes (7 bits each), which is why the rest is cut off.
uint64_t ReadID(keeldb::Bucket* b) {
  auto v = b->Get("id");
  if (!v || v->empty()) return 0;
  uint64_t id = 0;
  int n = keelutil::ReadUvarint(v->substr(0, std::min<size_t>(v->size(), 10)), &id);
  if (n <= 0) return 0;
  return id;
}

// Source, target and options of the mount are not stored: ReadActiveMount gives back the type, the
// mount point and the time. An unset time writes no "mat" key.
Result<void> PutActiveMount(keeldb::Bucket* b, const ActiveMount& m) {
  HB_CHECK(b->Put("type", m.Mount.Type));
  HB_CHECK(b->Put("mp", m.MountPoint));
  if (m.MountedAt) HB_CHECK(b->Put("mat", keelutil::EncodeTime(*m.MountedAt)));
  return Ok();
}

Result<ActiveMount> ReadActiveMount(keeldb::Bucket* b) {
  ActiveMount m;
  if (auto v = b->Get("type")) m.Mount.Type = std::string(*v);
  if (auto v = b->Get("mp")) m.MountPoint = std::string(*v);
  if (auto v = b->Get("mat")) m.MountedAt = HB_TRY(keelutil::DecodeTime(*v));
  return m;
}

// Type, source and target are written even when empty; "options" is left out for an empty list.
Result<void> PutSystemMount(keeldb::Bucket* b, const mount::Mount& m) {
  HB_CHECK(b->Put("type", m.Type));
  HB_CHECK(b->Put("source", m.Source));
  HB_CHECK(b->Put("target", m.Target));
  if (!m.Options.empty()) {
    std::string joined;
    for (size_t i = 0; i < m.Options.size(); ++i) {
      // A NUL byte separates the options, since they may contain commas themselves. {"a", "",
      // "b=c"} is stored as a, NUL, NUL, b=c and keeps its empty middle option.
      if (i > 0) joined.push_back('\0');
      joined += m.Options[i];
    }
    HB_CHECK(b->Put("options", joined));
  }
  return Ok();
}

mount::Mount ReadSystemMount(keeldb::Bucket* b) {
  mount::Mount m;
  if (auto v = b->Get("type")) m.Type = std::string(*v);
  if (auto v = b->Get("source")) m.Source = std::string(*v);
  if (auto v = b->Get("target")) m.Target = std::string(*v);
  // An empty value reads as no options, so a list holding a single empty string comes back as an
  // empty list.
  if (auto v = b->Get("options"); v && !v->empty()) {
    std::string_view rest = *v;
    // Cuts at each NUL and takes the remainder as the last option once none is found; a trailing
    // NUL therefore yields a final empty option.
    while (true) {
      size_t z = rest.find('\0');
      m.Options.emplace_back(rest.substr(0, z));
      if (z == std::string_view::npos) break;
      rest = rest.substr(z + 1);
    }
  }
  return m;
}

namespace {

// Calls fn for each nested bucket in cursor order, skips plain keys, and stops at the first
// failure, which it returns.
template <typename Fn>
Result<void> ForEachSubBucket(keeldb::Bucket* parent, Fn&& fn) {
  keeldb::Cursor c = parent->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    if (!it.IsBucket()) continue;
    keeldb::Bucket* b = parent->GetBucket(it.key);
    if (b != nullptr) HB_CHECK(fn(it.key, b));
  }
  return Ok();
}

}  // namespace

// Active and System take the order of the cursor over the bucket keys, so the keys must sort in
// mount order. A missing "active" or "system" bucket leaves its list empty.
Result<ActivationInfo> ReadActivationInfo(const std::string& name, keeldb::Bucket* b) {
  ActivationInfo info;
  info.Name = name;
  if (keeldb::Bucket* ab = b->GetBucket("active")) {
    HB_CHECK(ForEachSubBucket(ab, [&](std::string_view, keeldb::Bucket* mb) -> Result<void> {
      info.Active.push_back(HB_TRY(ReadActiveMount(mb)));
      return Ok();
    }));
  }
  if (keeldb::Bucket* sb = b->GetBucket("system")) {
    HB_CHECK(ForEachSubBucket(sb, [&](std::string_view, keeldb::Bucket* mb) -> Result<void> {
      info.System.push_back(ReadSystemMount(mb));
      return Ok();
    }));
  }
  auto labels = HB_TRY(keelutil::ReadLabels(b));
  if (labels) info.Labels = std::move(*labels);
  return info;
}

keeldb::Bucket* GetBucket(keeldb::Tx* tx, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return nullptr;
  keeldb::Bucket* b = tx->Bucket(keys[0]);
  for (size_t i = 1; b != nullptr && i < keys.size(); ++i) b = b->GetBucket(keys[i]);
  return b;
}

// Requires j < n, as the subtraction is unsigned. With n = 11, j = 0 gives "11" and j = 10 gives
// "01"; the width depends on n, so names of one activation sort alike as text and as numbers up to
// 999 mounts.
std::string MountPointName(size_t j, size_t n) {
  size_t k = n - j;
  if (n <= 10) return std::to_string(k);
  if (n <= 100) return fmt::format("{:02}", k);
  return fmt::format("{:03}", k);
}

}  // namespace hullbay::mount::manager
