/*
 * Mounts a record by opening a context for its type, configuring it, creating the file system,
 * turning it into a detached mount and moving that to the target. Attribute words gather in a bit
 * mask that is used only when the detached mount is made; other options go to the context one by
 * one. The word "ro" takes both routes. The first failing step ends the call with an error that
 * names it.
 */
#include "internal/fsmount/fsmount.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "core/mount/options.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::fsmount {

namespace {

using faultset::Wrap;

struct Row {
  std::string_view name;
  bool clear;
  uint64_t bits;
};

// The array size must follow the number of rows: a surplus row does not compile, while a missing
// one leaves an entry with an empty name that would match an empty option.
constexpr std::array<Row, 16> kAttrTable{{
    {"ro", false, MOUNT_ATTR_RDONLY},
    {"rw", true, MOUNT_ATTR_RDONLY},
    {"nosuid", false, MOUNT_ATTR_NOSUID},
    {"suid", true, MOUNT_ATTR_NOSUID},
    {"nodev", false, MOUNT_ATTR_NODEV},
    {"dev", true, MOUNT_ATTR_NODEV},
    {"noexec", false, MOUNT_ATTR_NOEXEC},
    {"exec", true, MOUNT_ATTR_NOEXEC},
    {"noatime", false, MOUNT_ATTR_NOATIME},
    {"atime", true, MOUNT_ATTR_NOATIME},
    {"nodiratime", false, MOUNT_ATTR_NODIRATIME},
    {"diratime", true, MOUNT_ATTR_NODIRATIME},
    // Found but without bits: consumed, and never sent to the file system.
    {"relatime", false, 0},
    {"norelatime", true, 0},
    {"strictatime", false, MOUNT_ATTR_STRICTATIME},
    {"nostrictatime", true, MOUNT_ATTR_STRICTATIME},
}};

bool IsSecurityContextKey(std::string_view key) {
  return key == "context" || key == "fscontext" || key == "defcontext" || key == "rootcontext";
}

int Fsconfig(int fd, unsigned cmd, const char* key, const char* value) {
  return ::fsconfig(fd, cmd, key, value, 0);
}

}  // namespace

// Matches whole words only, so "ro=1" is not found. The default result has `found` false, which
// makes Fsmount treat the word as a file system option.
AttrRow LookupAttr(const std::string& option) {
  for (const Row& r : kAttrTable) {
    if (r.name == option) return AttrRow{true, r.clear, r.bits};
  }
  return {};
}

Result<NamedFd> Fsopen(const std::string& fstype, unsigned flags) {
  int fd = ::fsopen(fstype.c_str(), flags | FSOPEN_CLOEXEC);
  if (fd < 0) return Fail(Wrap(Error::Errno(errno), "fsopen " + fstype));
  return NamedFd{sys::UniqueFd(fd), "fscontext:" + fstype};
}

Result<NamedFd> MountContext(const NamedFd& context, unsigned flags, uint64_t attrs) {
  int fd = ::fsmount(context.fd.Get(), flags | FSMOUNT_CLOEXEC, static_cast<unsigned>(attrs));
  if (fd < 0) return Fail(Wrap(Error::Errno(errno), "fsmount " + context.name));
  return NamedFd{sys::UniqueFd(fd), "fsmount:" + context.name};
}

Result<void> Fsmount(const mount::Mount& m, const std::string& target) {
  NamedFd ctx = HB_TRY(Fsopen(m.Type, 0));
  // This flag makes the file system itself read-only, while the later loop sets the attribute on
  // the mount. Repeated "ro" words send it once.
  for (const std::string& o : m.Options) {
    if (o != "ro") continue;
    if (Fsconfig(ctx.fd.Get(), FSCONFIG_SET_FLAG, "ro", nullptr) < 0) {
      return Fail(Wrap(Error::Errno(errno), "failed to set ro flag"));
    }
    break;
  }
  if (Fsconfig(ctx.fd.Get(), FSCONFIG_SET_STRING, "source", m.Source.c_str()) < 0) {
    return Fail(Wrap(Error::Errno(errno), "failed to set source"));
  }
  // Words apply in order and the last one wins: "noatime" sets 0x10, and a following "atime"
  // clears it again.
  uint64_t attrs = 0;
  for (const std::string& o : m.Options) {
    if (AttrRow a = LookupAttr(o); a.found) {
      if (a.clear) {
        attrs &= ~a.bits;
      } else {
        attrs |= a.bits;
      }
      continue;
    }
    // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c", and "size=" sends an
    // empty value.
    size_t eq = o.find('=');
    if (eq != std::string::npos) {
      std::string key = o.substr(0, eq);
      std::string value = o.substr(eq + 1);
      if (IsSecurityContextKey(key)) {
        // If unquoting fails, for a plain value or an unterminated quote, the value goes out
        // unchanged.
        if (Result<std::string> unquoted = gofmt::Unquote(value)) value = std::move(*unquoted);
      }
      if (Fsconfig(ctx.fd.Get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str()) < 0) {
        // The value sent may be a secret (a password option): the text shows
        // it redacted, however many commas it holds.
        const int err = errno;
        return Fail(Wrap(Error::Errno(err),
                         "failed to set string option " + mount::RedactOptions({key + "=" + value}).front()));
      }
      continue;
    }
    if (Fsconfig(ctx.fd.Get(), FSCONFIG_SET_FLAG, o.c_str(), nullptr) < 0) {
      return Fail(Wrap(Error::Errno(errno), "failed to set flag " + o));
    }
  }
  // Needs the complete configuration and must precede fsmount, which accepts only a created
  // context.
  if (Fsconfig(ctx.fd.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr) < 0) {
    return Fail(Wrap(Error::Errno(errno), "failed to create fs"));
  }
  auto mnt = MountContext(ctx, 0, attrs);
  if (!mnt) return Fail(Wrap(mnt.error(), "failed to fsmount"));
  // The empty source path together with the flag means the descriptor itself is what gets moved.
  if (::move_mount(mnt->fd.Get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) < 0) {
    return Fail(Wrap(Error::Errno(errno), "failed to move mount"));
  }
  return Ok();
}

}  // namespace hullbay::fsmount
