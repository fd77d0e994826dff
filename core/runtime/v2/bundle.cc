/*
 * Builds, finds and removes the on-disk directories of a task, and stores the answer its shim gave
 * at start. Creation derives the bundle path from state, namespace and ID and the work path from
 * root, namespace and ID, while a guard takes back what was made when a later step fails. Deletion
 * relies on that layout: it reads the work link before the bundle goes, clears rootfs of mounts,
 * then removes both directories through AtomicDelete. A stored start answer is read back through
 * ParseStartResponse, and a bundle that has just an address file is first converted. The functions
 * share no memory, so the directories themselves carry the state from one call to the next.
 */
#include "core/runtime/v2/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/mount/mount.h"
#include "log/log.h"
#include "pkg/atomicfile/atomicfile.h"
#include "pkg/identifiers/identifiers.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/shim/address.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "api/runtime/bootstrap/v1/bootstrap.h"

namespace hullbay::runtime::v2 {
namespace {

using faultset::Wrap;

// Keeps the parent directory and puts a dot before the last element, so /s/ns1/t1 becomes
// /s/ns1/.t1. Staying under the same parent lets AtomicDelete get there with a plain rename.
std::string HiddenName(const std::string& path) {
  return pathutil::Join({pathutil::Dir(path), "." + pathutil::Base(path)});
}

// The value of the first key matching `key` without regard to case.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  // A null result also covers a value that is no object, so callers can look into array elements
  // without testing their type first.
  if (!obj.is_object()) return nullptr;
  // When two keys differ in case alone, iteration order decides. The JSON library sorts object
  // keys by default, so GIDMAPPINGS comes before gidMappings.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, and a plain char may be
          // negative, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      // The pointer leads into obj and is good for as long as that document lives unchanged.
      return &*it;
    }
  }
  return nullptr;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A stream need not set errno when it fails to open; ENOENT then stands in, so that the error
  // still carries a code.
  if (!f) return Fail(Error::PathError("open", path, errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Result<Bundle> LoadBundle(const Context& ctx, const std::string& state, const std::string& id) {
  // The namespace is part of the path, so a context without one is an error here, not an empty
  // path element.
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  return Bundle{id, pathutil::Join({state, ns, id}), ns};
}

// Takes the first mapping whose container ID is 0 and ignores later ones: with 1 to 5, 0 to 100000
// and 0 to 7, the result is 100000. Missing or mistyped sections count as unmapped; text that does
// not parse is an error.
Result<uint32_t> RemappedGID(std::string_view spec_json) {
  nlohmann::json doc;
  try {
    doc = jsontext::Parse<nlohmann::json>(spec_json);
  } catch (const std::exception& e) {
    // The parser reports by exception and the rest of this code by Result, so the exception is
    // turned into an error here.
    return Fail(Error::New(e.what()));
  }
  const nlohmann::json* linux_ = FindKey(doc, "linux");
  if (!linux_ || linux_->is_null()) return 0u;
  const nlohmann::json* maps = FindKey(*linux_, "gidMappings");
  if (!maps || !maps->is_array()) return 0u;
  for (const auto& m : *maps) {
    const nlohmann::json* cid = FindKey(m, "containerID");
    const nlohmann::json* hid = FindKey(m, "hostID");
    // The type test comes before get, which would throw on a string. The parser stores
    // non-negative integers as unsigned, so a negative ID does not match.
    if (cid && cid->is_number_unsigned() && cid->get<uint64_t>() == 0) {
      if (hid && hid->is_number_unsigned()) return hid->get<uint32_t>();
      return 0u;
    }
  }
  return 0u;
}

Result<void> PrepareBundleDirectoryPermissions(const std::string& path, std::string_view spec_json) {
  uint32_t gid = HB_TRY(RemappedGID(spec_json));
  // Group 0 stands for no remapping, and the bundle keeps the mode 0700 it was made with.
  if (gid == 0) return Ok();
  // A user ID of -1 tells chown to leave the owner as it is, so the group alone changes.
  if (sys::RetryEintr([&] { return ::chown(path.c_str(), static_cast<uid_t>(-1), gid); }) != 0) {
    return Fail(Error::PathError("chown", path, errno));
  }
  // The group is set before the mode is widened; in the other order the previous group could enter
  // the directory for a moment. Mode 0710 lets the group pass through to known names but not list
  // them.
  if (::chmod(path.c_str(), 0710) != 0) return Fail(Error::PathError("chmod", path, errno));
  return Ok();
}

namespace {

// Leaves an empty work directory at the path. The parents may exist already, but the last element
// is made with a plain mkdir so that a leftover shows up as EEXIST.
Result<void> MakeWork(const std::string& work) {
  HB_CHECK(sys::MkdirAll(pathutil::Dir(work), 0711));
  if (::mkdir(work.c_str(), 0711) != 0) {
    if (errno != EEXIST) return Fail(Error::PathError("mkdir", work, errno));
    // Old content must not reach the new task, so the leftover is removed whole and the directory
    // made afresh. A second EEXIST is reported, not retried.
    HB_CHECK(sys::RemoveAll(work));
    if (::mkdir(work.c_str(), 0711) != 0) return Fail(Error::PathError("mkdir", work, errno));
  }
  return Ok();
}

Result<Bundle> MakeBundle(const Context& ctx, const std::string& root, const std::string& state,
                          const std::string& id, const std::optional<anykind::Any>& spec, bool with_work) {
  // The check runs before the ID becomes a path element and before anything is created, so a
  // refused ID leaves no trace on disk.
  if (auto r = identifiers::Validate(id); !r) return Fail(Wrap(r.error(), fmt::format("invalid task id {}", id)));
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string work = pathutil::Join({root, ns, id});
  Bundle b{id, pathutil::Join({state, ns, id}), ns};

  // Whatever this call made is removed again when a later step fails.
  std::vector<std::string> made;
  // Stays false on each early return, including those inside HB_TRY and HB_CHECK, and is set just
  // before the successful return.
  bool ok = false;
  struct Cleanup {
    std::vector<std::string>& made;
    bool& ok;
    // Removal errors are dropped because the caller needs the error of the step that failed. The
    // bundle comes first in the list and takes its rootfs along.
    ~Cleanup() {
      if (ok) return;
      for (const auto& p : made) (void)sys::RemoveAll(p);
    }
  } cleanup{made, ok};

  HB_CHECK(sys::MkdirAll(pathutil::Dir(b.path), 0711));
  // A plain mkdir makes this the point where a second creation of the same ID loses, with EEXIST.
  // The path is not yet in the cleanup list, so the existing bundle is left untouched.
  if (sys::RetryEintr([&] { return ::mkdir(b.path.c_str(), 0700); }) != 0) {
    return Fail(Error::PathError("mkdir", b.path, errno));
  }
  made.push_back(b.path);
  // Runs before the work directory is made, so a spec that does not parse fails while there is
  // just the bundle to undo. Specs of another type are written below but do not affect the group.
  if (spec && spec->type_url == kSpecTypeURL) HB_CHECK(PrepareBundleDirectoryPermissions(b.path, spec->value));
  std::string rootfs = pathutil::Join({b.path, "rootfs"});
  HB_CHECK(sys::MkdirAll(rootfs, 0711));
  made.push_back(rootfs);
  if (with_work) {
    // Recorded after success, and not at all without with_work: a work directory that this call
    // did not make is not its to remove.
    HB_CHECK(MakeWork(work));
    made.push_back(work);
  }
  std::string link = pathutil::Join({b.path, "work"});
  // A symlink may name a target that does not exist yet, which is what lets the work directory be
  // made later.
  if (sys::RetryEintr([&] { return ::symlink(work.c_str(), link.c_str()); }) != 0) {
    return Fail(Error::PathError("symlink", link, errno));
  }
  if (spec && !spec->value.empty()) {
    auto entry = log::G(ctx);
    // Parsing the spec a second time is worth its cost at trace level alone, so the level is
    // tested first.
    if (entry.GetLogger().Enabled(log::Level::kTrace)) {
      try {
        auto doc = jsontext::Parse<nlohmann::json>(spec->value);
        if (auto l = doc.find("linux"); l != doc.end() && l->is_object()) {
          entry.WithField("bundle", b.path)
              .WithField("maskedPaths", jsontext::Dump(l->value("maskedPaths", nlohmann::json::array())))
              .WithField("readonlyPaths", jsontext::Dump(l->value("readonlyPaths", nlohmann::json::array())))
              .Trace("configured bundle paths");
        }
      } catch (const std::exception&) {
      }
    }
    std::string cfg = pathutil::Join({b.path, "config.json"});
    int fd = ::open(cfg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(Wrap(Error::PathError("open", cfg, errno), "failed to write bundle spec"));
    size_t off = 0;
    int err = 0;
    // One write may take less than asked. If 4096 of 10000 bytes go out, the next round starts at
    // offset 4096 with 5904 left. An interrupted call wrote nothing and is repeated.
    while (off < spec->value.size()) {
      ssize_t n = ::write(fd, spec->value.data() + off, spec->value.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // Close can report a delayed write failure, so its result counts, but it does not replace an
    // earlier error. It runs after a failed write too, so the descriptor is released.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) return Fail(Wrap(Error::PathError("write", cfg, err), "failed to write bundle spec"));
  }
  ok = true;
  return b;
}

}  // namespace

Result<Bundle> NewBundle(const Context& ctx, const std::string& root, const std::string& state,
                         const std::string& id, const std::optional<anykind::Any>& spec) {
  return MakeBundle(ctx, root, state, id, spec, true);
}

Result<Bundle> NewBundleWithoutWork(const Context& ctx, const std::string& root, const std::string& state,
                                    const std::string& id, const std::optional<anykind::Any>& spec) {
  return MakeBundle(ctx, root, state, id, spec, false);
}

Result<void> MakeBundleWork(const std::string& root, const Bundle& bundle) {
  // Must give the same path that MakeBundle put in the work link, or Delete would look for the
  // work directory elsewhere.
  return MakeWork(pathutil::Join({root, bundle.namespace_, bundle.id}));
}

Result<void> AtomicDelete(const std::string& path) {
  std::string hidden = HiddenName(path);
  // A delete interrupted between the move and the removal leaves the hidden
  // name behind; every later move onto it would fail.
  HB_CHECK(sys::RemoveAll(hidden));
  // An empty directory goes in one step, which is atomic by itself: no
  // move, no second look (a task's work directory is usually empty, and on
  // a journalled disk each of those steps is a metadata write).
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
  // A directory with content, or a plain file, gets here because rmdir refused it. Once the rename
  // succeeds the real name is free, even if the removal below fails partway.
  if (::rename(path.c_str(), hidden.c_str()) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::PathError("rename", path, errno));
  }
  return sys::RemoveAll(hidden);
}

Result<void> Bundle::Delete(bool remove_rootfs_content) const {
  // The link is read first because it goes away with the bundle, and the work path cannot be found
  // from the bundle's own fields: the root is not among them.
  std::string link = pathutil::Join({path, "work"});
  std::string work;
  Error link_err;
  {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) {
      link_err = Error::PathError("readlink", link, errno);
    } else {
      // readlink adds no terminating zero, so the length has to come from its return value.
      work.assign(buf, static_cast<size_t>(n));
    }
  }
  std::string rootfs = pathutil::Join({path, "rootfs"});
  // A directory that is a mount point, or holds one, cannot be removed
  // (busy, or not empty): when the removal succeeds at once, nothing was
  // mounted there, and reading the mount table can be skipped.
  if (::rmdir(rootfs.c_str()) != 0 && errno != ENOENT) {
    if (auto r = mount::UnmountRecursive(rootfs, 0); !r) {
      return Fail(Wrap(r.error(), fmt::format("unmount rootfs {}", rootfs)));
    }
    // With the mounts gone, the directory should now be empty. The error is copied at once, before
    // another call can change errno.
    if (::rmdir(rootfs.c_str()) != 0 && errno != ENOENT) {
      int err = errno;
      // The standard lets rmdir report a non-empty directory with either of these codes. Other
      // errors, such as a mount that is still busy, are not cured by removing content and fail in
      // both modes.
      if (!remove_rootfs_content || (err != ENOTEMPTY && err != EEXIST)) {
        return Fail(Wrap(Error::PathError("remove", rootfs, err), "failed to remove bundle rootfs"));
      }
      // The removal stays on the directory's own mount.
      if (auto r = sys::RemoveAll(rootfs); !r) return Fail(Wrap(r.error(), "failed to remove bundle rootfs"));
    }
  }
  auto bundle_r = AtomicDelete(path);
  if (bundle_r) {
    // An unreadable link is no failure once the bundle is gone, so deleting an already deleted
    // bundle succeeds.
    if (!link_err) return AtomicDelete(work);
    return Ok();
  }
  if (link_err) return bundle_r;
  // Tried even though the bundle failed, so one stuck directory does not keep the other. If both
  // fail, the bundle's error is wrapped and the work error goes into the text.
  auto work_r = AtomicDelete(work);
  if (work_r) return bundle_r;
  return Fail(Wrap(bundle_r.error(),
                   fmt::format("failed to remove both bundle and workdir locations: {}", work_r.error().Text())));
}

Result<BootstrapResult> ParseStartResponse(std::string_view data) {
  BootstrapResult r;
  if (r.ParseFromArray(data.data(), static_cast<int>(data.size()))) return r;
  std::string_view t = data;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto json = bootstrap::v1::UnmarshalResultJSON(t);
  // JSON below version 2 is not taken as an answer of its own; the whole trimmed text becomes the
  // address.
  if (!json || json->version() < 2) {
    BootstrapResult bare;
    bare.set_version(2);
    bare.set_protocol("ferrow");
    bare.set_address(std::string(t));
    return bare;
  }
  // Reached by the JSON form alone, since a protobuf answer has returned above whatever its
  // version.
  if (json->version() >= 4) {
    return Fail(Wrap(faultset::ErrNotImplemented(), fmt::format("unsupported shim version ({})", json->version())));
  }
  return *json;
}

Result<void> WriteBootstrapParams(const std::string& path, const BootstrapResult& r) {
  std::string abs = HB_TRY(pathutil::Abs(path));
  std::string data = HB_TRY(bootstrap::v1::MarshalJSON(r));
  // The bundle lives in the volatile state directory, and this write sits
  // on every task's create: replaced atomically, not synced (a machine
  // crash takes the shim it names with it).
  auto f = HB_TRY(atomicfile::New(abs, 0644, atomicfile::Durability::kProcessCrash));
  if (auto w = f->WriteAll(data); !w) {
    (void)f->Cancel();
    // The write error is the one to report, so the outcome of Cancel is dropped.
    return w;
  }
  return f->Close();
}

Result<BootstrapResult> ReadBootstrapParams(const std::string& path) {
  std::string abs = HB_TRY(pathutil::Abs(path));
  std::string data = HB_TRY(ReadFile(abs));
  return ParseStartResponse(data);
}

Result<BootstrapResult> RestoreBootstrapParams(const std::string& bundle_path) {
  std::string file = pathutil::Join({bundle_path, "bootstrap.json"});
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return ReadBootstrapParams(file);
  // A missing file alone leads to the conversion below. After another stat error the file may well
  // exist, and writing a version 2 answer could replace it.
  if (errno != ENOENT) return Fail(Wrap(Error::PathError("stat", file, errno), fmt::format("failed to stat {}", file)));
  auto addr = shim::ReadAddress(pathutil::Join({bundle_path, "address"}));
  if (!addr) {
    return Fail(Wrap(addr.error(),
                     fmt::format("unable to migrate shim: failed to get socket address for bundle {}", bundle_path)));
  }
  BootstrapResult r;
  r.set_version(2);
  r.set_protocol("ferrow");
  r.set_address(*addr);
  // Storing the converted answer lets the next call take the direct path above. A failed write
  // fails the whole call, although the address is known.
  if (auto w = WriteBootstrapParams(file, r); !w) {
    return Fail(Wrap(w.error(), "unable to migrate: failed to write bootstrap.json file"));
  }
  return r;
}

}  // namespace hullbay::runtime::v2
