// A device mapper in user space for tests, behind dm's kernel hooks.
//
// It keeps devices with their inactive and active tables and records every
// request as sent. Like the kernel, a loaded table holds its data and hash
// devices open until the device goes; a verity target's status is computed
// by verifying the data against the table's root hash ("V", or "C" once a
// mismatch is seen). Failures can be injected per command.
//
// Thread-safety: one test thread.
#pragma once

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/sys/fd.h"
#include "verity/dm/dm.h"
#include "verity/merkle.h"
#include "verity/utils/utils.h"

namespace hullbay::verity::dm::testing {

// Answers dm's ioctls from memory, so that tests can run device lifecycles without a kernel device
// mapper. Constructing one installs the ioctl and open hooks, and destroying it puts the previous
// ones back. Each request reaches Handle, which records it, lets a test inject an error, then
// reads or changes the named device and writes the reply into the same buffer. A load fills a
// device's inactive table, a resume moves it to the active slot, and table status reads the active
// one. Tests steer it through the public fields between calls.
class FakeDeviceMapper {
 public:
  struct SentRequest {
    unsigned cmd = 0;
    std::vector<uint8_t> bytes;  // header and data area, data_size long
  };
  struct LoadedTable {
    std::vector<Target> targets;
    // A verity target adds two entries, data then hash; VerityStatus relies on that order. The
    // descriptors go with the table, when it is replaced or its device is removed.
    std::vector<std::shared_ptr<sys::UniqueFd>> held;  // devices the table keeps open
  };
  struct Device {
    uint64_t dev = 0;
    LoadedTable inactive, active;
    bool has_inactive = false, has_active = false;
    // Set by VerityStatus on the first mismatch and not reset by a new load or a resume; it goes
    // with the device.
    bool corrupted = false;
  };
  struct TargetVersion {
    std::string name;
    uint32_t major, minor, patch;
  };

  // Both hooks capture this, so the object must stay where it is; the non-copyable hook members
  // already prevent copying and moving.
  FakeDeviceMapper()
      : ioctl_([this](int, unsigned long req, uint8_t* buf) { return Handle(req, buf); }),
        opener_([this]() -> Result<sys::UniqueFd> {
          if (open_error != 0) return Fail(Error::PathError("open", kControlPath, open_error));
          // Control needs a real descriptor to own and close. Handle ignores which one it is.
          return sys::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        }) {}

  std::map<std::string, Device> devices;
  // Failed and refused requests are recorded too. Tests clear the list to look at one step.
  std::vector<SentRequest> requests;
  // errno to answer for a command (0: carry on).
  std::function<int(unsigned cmd)> fail = [](unsigned) { return 0; };
  int open_error = 0;
  // The list is reported in this order; a test can replace it to change or drop a target.
  std::vector<TargetVersion> versions = {{"linear", 1, 4, 0}, {"verity", 1, 9, 0}, {"striped", 1, 6, 0}};
  // TABLE_STATUS answers ENOSPC for buffers smaller than this.
  size_t status_min_buffer = 0;
  // Extra text appended to each verity table line reported (to grow replies).
  std::string table_padding;

  std::vector<unsigned> Commands() const {
    std::vector<unsigned> out;
    for (const auto& r : requests) out.push_back(r.cmd);
    return out;
  }

 private:
  static std::string Name(const uint8_t* buf) {
    // The length limit matters for a name of 128 bytes, which fills the field and leaves no NUL to
    // stop at.
    size_t n = 0;
    while (n < hdr::kNameLen && buf[hdr::kName + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(buf + hdr::kName), n);
  }

  // A verity line's devices, opened as the kernel would hold them.
  static std::vector<std::shared_ptr<sys::UniqueFd>> Hold(const Target& t) {
    std::vector<std::shared_ptr<sys::UniqueFd>> out;
    if (t.Type != "verity") return out;
    std::istringstream in(t.Parameters);
    std::string version, data, hash;
    in >> version >> data >> hash;
    // Data and hash are opened separately even when they are the same path, so there are two
    // descriptors in either case.
    for (const auto& p : {data, hash}) out.push_back(std::make_shared<sys::UniqueFd>(::open(p.c_str(), O_RDONLY)));
    return out;
  }

  // "V" when the data matches the table, "C" otherwise (and from then on).
  std::string VerityStatus(Device& d, const Target& t, const LoadedTable& table) {
    if (d.corrupted) return "C";
    // The fields are read in the order BuildTargetParams writes them; optional arguments after the
    // salt are not looked at.
    std::istringstream in(t.Parameters);
    uint32_t version, dbs, hbs;
    uint64_t blocks, start;
    std::string data, hash, algo, digest, salt;
    in >> version >> data >> hash >> dbs >> hbs >> blocks >> start >> algo >> digest >> salt;
    auto root = utils::HexDecode(digest);
    auto salt_bytes = salt == "-" ? Result<std::vector<uint8_t>>(std::vector<uint8_t>{}) : utils::HexDecode(salt);
    // Going through the held descriptor checks the file opened at load time, even if its path has
    // since been removed or now names another file.
    std::string dpath = "/proc/self/fd/" + std::to_string(table.held[0]->Get());
    std::string hpath = "/proc/self/fd/" + std::to_string(table.held[1]->Get());
    // The line gives the hash start in hash blocks but CryptHash takes bytes: block 2561 of 4096
    // bytes is 10489856.
    CryptHash h(algo, dbs, hbs, blocks, version, salt_bytes ? *salt_bytes : std::vector<uint8_t>{}, start * hbs,
                dpath, hpath, root ? *root : std::vector<uint8_t>{});
    // A digest or salt that does not decode counts as a mismatch, and so does any error from the
    // verification itself. The decode checks come first, so the tree is not read in vain.
    if (!root || !salt_bytes || !h.CreateOrVerifyHashTree(true)) d.corrupted = true;
    return d.corrupted ? "C" : "V";
  }

  int Handle(unsigned long req, uint8_t* buf) {
    // Removes the common base: 0xc138fd09 gives 9, a table load. Numbers outside the range are
    // turned away below, after being recorded.
    unsigned cmd = static_cast<unsigned>(req - dm::Request(0));
    uint32_t size = GetU32(buf + hdr::kDataSize);
    // The copy is made before the reply overwrites buf, so tests see what was sent. It reads
    // data_size bytes, so buf has to be at least that long.
    requests.push_back({cmd, std::vector<uint8_t>(buf, buf + size)});
    if (req < dm::Request(0) || req > dm::Request(20) || GetU32(buf) != 4) return EINVAL;
    // An injected error returns before the switch, so no device changes.
    if (int e = fail(cmd)) return e;
    std::string name = Name(buf);
    auto it = devices.find(name);
    switch (cmd) {
      case kDevCreate: {
        if (it != devices.end()) return EBUSY;
        Device d;
        d.dev = makedev(253, static_cast<unsigned>(devices.size() + next_minor_++));
        // The reply and the stored device carry the same number, so a later status query agrees
        // with what the create returned.
        PutU64(buf + hdr::kDev, d.dev);
        devices.emplace(name, std::move(d));
        return 0;
      }
      case kDevRemove:
        if (it == devices.end()) return ENXIO;
        // Erasing the device destroys both tables and with them the descriptors they hold.
        devices.erase(it);
        return 0;
      case kDevSuspend:
        if (it == devices.end()) return ENXIO;
        // A suspend changes nothing here, and a resume without a loaded table succeeds and keeps
        // the active one.
        if ((GetU32(buf + hdr::kFlags) & kSuspendFlag) == 0 && it->second.has_inactive) {
          // Moving the new table in releases the devices held by the table it replaces.
          it->second.active = std::move(it->second.inactive);
          it->second.has_active = true;
          it->second.has_inactive = false;
          it->second.inactive = {};
        }
        return 0;
      case kDevStatus: {
        if (it == devices.end()) return ENXIO;
        uint32_t flags = (it->second.has_active ? kActivePresentFlag : 0) |
                         (it->second.has_inactive ? kInactivePresentFlag : 0);
        PutU32(buf + hdr::kFlags, flags);
        // Counts the active table alone, so a device that is loaded but not yet resumed reports 0
        // targets.
        PutU32(buf + hdr::kTargetCount, static_cast<uint32_t>(it->second.active.targets.size()));
        PutU64(buf + hdr::kDev, it->second.dev);
        return 0;
      }
      case kTableLoad: {
        if (it == devices.end()) return ENXIO;
        LoadedTable table;
        uint32_t count = GetU32(buf + hdr::kTargetCount);
        size_t pos = GetU32(buf + hdr::kDataStart);
        for (uint32_t i = 0; i < count; ++i) {
          Target t;
          t.SectorStart = GetU64(buf + pos);
          t.Length = GetU64(buf + pos + 8);
          // A type of 16 bytes has no NUL, so the read is bounded to keep it from running on into
          // the parameters.
          t.Type = std::string(reinterpret_cast<const char*>(buf + pos + 24), strnlen(reinterpret_cast<const char*>(buf + pos + 24), 16));
          t.Parameters = reinterpret_cast<const char*>(buf + pos + kTargetSpecSize);
          for (auto& h : Hold(t)) table.held.push_back(h);
          table.targets.push_back(std::move(t));
          // For two entries of 56 and 48 bytes, pos goes from 312 to 368. The last spec's 0 is
          // harmless because count ends the loop.
          pos += GetU32(buf + pos + 20);  // counts from this spec
        }
        // A second load before a resume replaces the first; the active table is untouched.
        it->second.inactive = std::move(table);
        it->second.has_inactive = true;
        return 0;
      }
      case kTableStatus: {
        if (it == devices.end()) return ENXIO;
        if (size < status_min_buffer) return ENOSPC;
        bool want_table = (GetU32(buf + hdr::kFlags) & kStatusTableFlag) != 0;
        std::vector<uint8_t> data;
        const LoadedTable& table = it->second.active;
        for (size_t i = 0; i < table.targets.size(); ++i) {
          const Target& t = table.targets[i];
          // Padding is added to table lines of any target type. In a status query, targets other
          // than verity report an empty text.
          std::string text = want_table ? t.Parameters + table_padding
                                        : (t.Type == "verity" ? VerityStatus(it->second, t, table) : "");
          size_t start = data.size();
          data.resize(start + kTargetSpecSize, 0);
          PutU64(&data[start], t.SectorStart);
          PutU64(&data[start + 8], t.Length);
          std::memcpy(&data[start + 24], t.Type.data(), std::min<size_t>(t.Type.size(), 16));
          data.insert(data.end(), text.begin(), text.end());
          data.push_back(0);
          data.resize(utils::AlignUp(data.size(), 8), 0);
          // Unlike in a load, this offset counts from the start of the data area, not from the
          // spec. With three 48-byte entries the values are 48, 96 and 0.
          if (i + 1 < table.targets.size()) PutU32(&data[start + 20], static_cast<uint32_t>(data.size()));
        }
        // An exact fit is accepted. When the reply is too long nothing is written, and the caller
        // can retry with a larger buffer.
        if (kHeaderSize + data.size() > size) return ENOSPC;
        std::memcpy(buf + kHeaderSize, data.data(), data.size());
        // data_size now tells the caller how much of the buffer was used, no longer how large it
        // is.
        PutU32(buf + hdr::kDataSize, static_cast<uint32_t>(kHeaderSize + data.size()));
        PutU32(buf + hdr::kTargetCount, static_cast<uint32_t>(table.targets.size()));
        return 0;
      }
      case kListVersions: {
        size_t pos = kHeaderSize;
        for (size_t i = 0; i < versions.size(); ++i) {
          const auto& v = versions[i];
          // An entry is 16 bytes of offset and version, then the name and its NUL: "verity" takes
          // 16 + 6 + 1 = 23, rounded to 24.
          size_t len = utils::AlignUp(16 + v.name.size() + 1, 8);
          if (pos + len > size) return ENOSPC;
          // Zeroing first supplies the name's NUL and the padding.
          std::memset(buf + pos, 0, len);
          // Here the offset counts from the current entry, so it is simply its length; 0 marks the
          // last one.
          PutU32(buf + pos, i + 1 < versions.size() ? static_cast<uint32_t>(len) : 0);
          PutU32(buf + pos + 4, v.major);
          PutU32(buf + pos + 8, v.minor);
          PutU32(buf + pos + 12, v.patch);
          std::memcpy(buf + pos + 16, v.name.data(), v.name.size());
          pos += len;
        }
        PutU32(buf + hdr::kDataSize, static_cast<uint32_t>(pos));
        return 0;
      }
      default:
        return EINVAL;
    }
  }

  unsigned next_minor_ = 0;
  // The hooks are declared last so that they are destroyed first: the previous hooks are back
  // before the devices and requests that Handle uses go away.
  ScopedIoctl ioctl_;
  ScopedControlOpener opener_;
};

}  // namespace hullbay::verity::dm::testing
