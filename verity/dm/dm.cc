/*
 * Drives the Linux device-mapper through ioctls on its control device. Each request is one byte
 * buffer, a header from MakeBaseIoctl plus optional data, and the kernel writes its answer into
 * the same buffer. The Control methods send it through DoIoctl and turn a nonzero errno into an
 * error. A device is brought up with CreateDevice, then LoadTable, then SuspendDevice(name,
 * false), which makes the loaded table live. Process-wide hooks under one mutex can replace the
 * ioctl, the opening of the control device and the module probe path.
 */
#include "verity/dm/dm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "verity/utils/utils.h"

namespace hullbay::verity::dm {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;

namespace {

struct Hooks {
  std::mutex mu;
  IoctlFunc ioctl;          // guarded by mu; null: the system call
  ControlOpener opener;     // guarded by mu; null: open kControlPath
  std::string probe_path;   // guarded by mu; empty: kModuleProbePath
};

Hooks& GetHooks() {
  // Created on first use and never destroyed, so the hooks stay usable while other static objects
  // are torn down.
  static Hooks* h = new Hooks;
  return *h;
}

int RealIoctl(int fd, unsigned long request, uint8_t* buf) {
  int r;
  do {
    r = ::ioctl(fd, request, buf);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

std::string CString(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// memcpy, because an offset into a byte buffer need not be aligned for the type. Values stay in
// host byte order, which is what the ioctl interface uses.
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

int DoIoctl(int fd, unsigned long request, uint8_t* buf) {
  IoctlFunc f;
  {
    // The hook is copied under the lock and called after its release, so a slow ioctl does not
    // block other threads and a hook may itself install or remove hooks without deadlock.
    std::lock_guard lock(GetHooks().mu);
    f = GetHooks().ioctl;
  }
  return f ? f(fd, request, buf) : RealIoctl(fd, request, buf);
}

Result<sys::UniqueFd> OpenControlDevice() {
  ControlOpener f;
  {
    std::lock_guard lock(GetHooks().mu);
    f = GetHooks().opener;
  }
  if (f) return f();
  int fd = ::open(kControlPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", kControlPath, errno));
  return sys::UniqueFd(fd);
}

std::string ModuleProbePath() {
  std::lock_guard lock(GetHooks().mu);
  return GetHooks().probe_path.empty() ? kModuleProbePath : GetHooks().probe_path;
}

// Remembers the hook it replaces. Nested scopes have to end in reverse order of creation;
// otherwise a hook whose scope is over would be put back.
ScopedIoctl::ScopedIoctl(IoctlFunc f) {
  std::lock_guard lock(GetHooks().mu);
  previous_ = std::exchange(GetHooks().ioctl, std::move(f));
}
ScopedIoctl::~ScopedIoctl() {
  std::lock_guard lock(GetHooks().mu);
  GetHooks().ioctl = std::move(previous_);
}
ScopedControlOpener::ScopedControlOpener(ControlOpener f) {
  std::lock_guard lock(GetHooks().mu);
  previous_ = std::exchange(GetHooks().opener, std::move(f));
}
ScopedControlOpener::~ScopedControlOpener() {
  std::lock_guard lock(GetHooks().mu);
  GetHooks().opener = std::move(previous_);
}
ScopedModuleProbePath::ScopedModuleProbePath(std::string path) {
  std::lock_guard lock(GetHooks().mu);
  previous_ = std::exchange(GetHooks().probe_path, std::move(path));
}
ScopedModuleProbePath::~ScopedModuleProbePath() {
  std::lock_guard lock(GetHooks().mu);
  GetHooks().probe_path = std::move(previous_);
}

std::vector<uint8_t> MakeBaseIoctl(const std::string& name, size_t data_len) {
  // The zero fill matters: flags, target count and data stay zero unless a caller sets them.
  std::vector<uint8_t> buf(kHeaderSize + data_len, 0);
  PutU32(&buf[hdr::kVersion], 4);
  PutU32(&buf[hdr::kDataSize], static_cast<uint32_t>(kHeaderSize + data_len));
  PutU32(&buf[hdr::kDataStart], kHeaderSize);
  std::memcpy(&buf[hdr::kName], name.data(), std::min(name.size(), hdr::kNameLen));
  return buf;
}

DeviceInfo UnpackDeviceInfo(const uint8_t* h) {
  DeviceInfo d;
  d.OpenCount = static_cast<int32_t>(GetU32(h + hdr::kOpenCount));
  d.TargetCount = GetU32(h + hdr::kTargetCount);
  d.EventNr = GetU32(h + hdr::kEventNr);
  d.Flags = GetU32(h + hdr::kFlags);
  d.Dev = GetU64(h + hdr::kDev);
  // The low 12 bits of the major sit at bit 8, and the minor is split around them: 0xfd03 is
  // 253:3, and 0x10fd2c is 253:300, the minor joined from 0x2c and 0x100.
  d.Major = static_cast<uint32_t>(((d.Dev >> 8) & 0xfff) | ((d.Dev >> 32) & 0xfffff000));
  d.Minor = static_cast<uint32_t>((d.Dev & 0xff) | ((d.Dev >> 12) & 0xffffff00));
  d.Name = CString(h + hdr::kName, hdr::kNameLen);
  d.UUID = CString(h + hdr::kUuid, hdr::kUuidLen);
  d.ActivePresent = (d.Flags & kActivePresentFlag) != 0;
  d.InactivePresent = (d.Flags & kInactivePresentFlag) != 0;
  return d;
}

std::vector<uint8_t> PackTargets(const std::vector<Target>& targets) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    size_t start = data.size();
    data.resize(start + kTargetSpecSize, 0);
    PutU64(&data[start], t.SectorStart);
    PutU64(&data[start + 8], t.Length);
    std::memcpy(&data[start + 24], t.Type.data(), std::min<size_t>(t.Type.size(), 16));
    data.insert(data.end(), t.Parameters.begin(), t.Parameters.end());
    data.push_back(0);
    // Pads the record to a multiple of 8, so the next spec starts aligned. With a 40-byte spec and
    // 9 characters of parameters, 40 + 9 + 1 = 50 grows to 56, which is also the distance stored
    // at byte 20. The last target keeps 0 there.
    data.resize(utils::AlignUp(data.size() - start, 8) + start, 0);
    if (i + 1 < targets.size()) PutU32(&data[start + 20], static_cast<uint32_t>(data.size() - start));
  }
  return data;
}

Result<Control> Control::Open() {
  auto fd = HB_TRY(OpenControlDevice());
  return Control(std::move(fd));
}

Result<void> Control::Close() {
  // Released before closing, so the destructor cannot close the number again, even when close
  // reports an error.
  int fd = fd_.Release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::SyscallError("close", errno));
  return Ok();
}

Result<uint64_t> Control::CreateDevice(const std::string& name) {
  auto buf = MakeBaseIoctl(name, 0);
  if (int e = DoIoctl(fd(), Request(kDevCreate), buf.data())) return Fail(Wrapf(Error::Errno(e), "dm create '{}'", name));
  return GetU64(&buf[hdr::kDev]);
}

Result<void> Control::RemoveDevice(const std::string& name) {
  auto buf = MakeBaseIoctl(name, 0);
  if (int e = DoIoctl(fd(), Request(kDevRemove), buf.data())) return Fail(Wrapf(Error::Errno(e), "dm remove '{}'", name));
  return Ok();
}

Result<void> Control::SuspendDevice(const std::string& name, bool suspend) {
  auto buf = MakeBaseIoctl(name, 0);
  // One request serves both directions: with the flag it suspends, without it the device resumes
  // and takes up a newly loaded table.
  if (suspend) PutU32(&buf[hdr::kFlags], kSuspendFlag);
  if (int e = DoIoctl(fd(), Request(kDevSuspend), buf.data()))
    return Fail(Wrapf(Error::Errno(e), "dm suspend/resume '{}'", name));
  return Ok();
}

Result<void> Control::LoadTable(const std::string& name, const std::vector<Target>& targets) {
  if (targets.empty()) return Fail(Error::New("no targets provided"));
  std::vector<uint8_t> data = PackTargets(targets);
  auto buf = MakeBaseIoctl(name, data.size());
  std::memcpy(buf.data() + kHeaderSize, data.data(), data.size());
  PutU32(&buf[hdr::kTargetCount], static_cast<uint32_t>(targets.size()));
  // The verity target refuses a table that is not read-only. The table goes into the inactive slot
  // and has no effect until the device is resumed.
  PutU32(&buf[hdr::kFlags], kReadonlyFlag);
  if (int e = DoIoctl(fd(), Request(kTableLoad), buf.data()))
    return Fail(Wrapf(Error::Errno(e), "dm table load '{}'", name));
  return Ok();
}

Result<DeviceInfo> Control::DeviceStatus(const std::string& name) {
  auto buf = MakeBaseIoctl(name, 0);
  if (int e = DoIoctl(fd(), Request(kDevStatus), buf.data()))
    return Fail(Wrapf(Error::Errno(e), "dm dev status '{}'", name));
  return UnpackDeviceInfo(buf.data());
}

Result<std::string> Control::TableStatus(const std::string& name, bool table) {
  size_t size = 16384;
  for (int attempt = 0; attempt < 3; ++attempt, size *= 2) {
    auto buf = MakeBaseIoctl(name, size - kHeaderSize);
    if (table) PutU32(&buf[hdr::kFlags], kStatusTableFlag);
    int e = DoIoctl(fd(), Request(kTableStatus), buf.data());
    if (e == ENOSPC || e == EINVAL) continue;
    if (e != 0) return Fail(Wrapf(Error::Errno(e), "dm table status '{}'", name));
    size_t end = GetU32(&buf[hdr::kDataSize]);
    if (end == 0 || end > buf.size()) end = buf.size();
    size_t data_start = GetU32(&buf[hdr::kDataStart]);
    std::string out;
    bool first = true;
    size_t pos = data_start;
    while (pos + kTargetSpecSize <= end) {
      size_t text = pos + kTargetSpecSize;
      size_t stop = text;
      while (stop < end && buf[stop] != 0) ++stop;
      if (!first) out.push_back('\n');
      first = false;
      out.append(reinterpret_cast<const char*>(&buf[text]), stop - text);
      uint32_t next = GetU32(&buf[pos + 20]);
      if (next == 0) break;
      // In the kernel's answer next counts from the start of the data area, whereas the records
      // PackTargets builds count from their own start.
      pos = data_start + next;
    }
    return out;
  }
  return Fail(Errorf("dm table status '{}': insufficient buffer after retries", name));
}

Result<void> CheckVeritySignatureSupport() {
  auto fd = OpenControlDevice();
  if (!fd) return Fail(Wrapf(fd.error(), "failed to open {}", kControlPath));
  constexpr size_t kBufSize = kHeaderSize + 4096;
  auto buf = MakeBaseIoctl("", 4096);
  if (int e = DoIoctl(fd->Get(), Request(kListVersions), buf.data()))
    return Fail(Wrap(Error::Errno(e), "DM_LIST_VERSIONS ioctl failed"));
  size_t data_size = GetU32(&buf[hdr::kDataSize]);
  size_t off = GetU32(&buf[hdr::kDataStart]);
  // Each record holds the offset to the next at 0, three version words at 4, 8 and 12, and the
  // name at 16. The second test keeps those 32 bytes inside the buffer.
  while (off < data_size && off + 32 <= kBufSize) {
    uint32_t next = GetU32(&buf[off]);
    std::string name = CString(&buf[off + 16], std::min<size_t>(16, kBufSize - off - 16));
    if (name == "verity") {
      uint32_t major = GetU32(&buf[off + 4]), minor = GetU32(&buf[off + 8]), patch = GetU32(&buf[off + 12]);
      // 1.4.9 is refused; 1.5.0 and 2.0.0 pass. The patch number appears only in the message.
      if (major == 0 || (major == 1 && minor < 5))
        return Fail(Errorf("dm-verity signature not supported (requires >= 1.5.0, found {}.{}.{})", major, minor,
                           patch));
      return Ok();
    }
    if (next == 0) break;
    off += next;
  }
  // Only targets registered at this moment are listed, so a dm-verity module that is not loaded
  // ends here as well.
  return Fail(Error::New("dm-verity target not found"));
}

Result<std::string> BuildTargetParams(const VerityTarget& t) {
  if (t.DataDevice.empty() || t.HashDevice.empty()) return Fail(Error::New("data/hash device required"));
  // Has to come before the alignment check, which divides by HashBlockSize.
  if (t.DataBlockSize == 0 || t.HashBlockSize == 0) return Fail(Error::New("block sizes must be non-zero"));
  if (t.DataBlocks == 0) return Fail(Error::New("data blocks must be non-zero"));
  if (t.RootDigest.empty()) return Fail(Error::New("root digest required"));
  // The table line gives the hash start in hash blocks, so a remainder would be lost: 8192 with
  // blocks of 4096 becomes 2.
  if (t.HashStart % t.HashBlockSize != 0)
    return Fail(Errorf("hash start {} must be aligned to hash block size {}", t.HashStart, t.HashBlockSize));
  std::string algo = utils::ToLower(utils::TrimSpace(t.HashAlgorithm));
  if (algo.empty()) algo = "sha256";
  // Fields are separated by spaces, so without the placeholder the optional count would be read as
  // the salt.
  std::string salt = t.Salt.empty() ? "-" : utils::HexEncode(t.Salt);
  std::string line = fmt::format("{} {} {} {} {} {} {} {} {} {}", t.Version, t.DataDevice, t.HashDevice,
                                 t.DataBlockSize, t.HashBlockSize, t.DataBlocks, t.HashStart / t.HashBlockSize, algo,
                                 utils::HexEncode(t.RootDigest), salt);
  // Counts words, not options: root_hash_sig_key_desc brings two, its name and its value, and each
  // OptionalArgs entry must be a single word. One such entry plus the key description gives 3. At
  // zero the count is left out altogether.
  size_t count = t.OptionalArgs.size() + (t.RootHashSigKeyDesc.empty() ? 0 : 2);
  if (count > 0) {
    line += fmt::format(" {}", count);
    for (const auto& a : t.OptionalArgs) line += " " + a;
    if (!t.RootHashSigKeyDesc.empty()) line += " root_hash_sig_key_desc " + t.RootHashSigKeyDesc;
  }
  return line;
}

}  // namespace hullbay::verity::dm
