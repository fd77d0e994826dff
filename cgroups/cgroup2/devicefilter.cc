/*
 * Turns OCI device rules into an eBPF program and swaps it in for the programs a cgroup v2
 * directory already has. DeviceFilter feeds the rules, last one first, to Program, which emits one
 * labelled block per rule; Assemble then turns the labels into jump offsets, and LoadProgram hands
 * the result to the kernel. setDevices drives the whole path: it lists the attached programs,
 * attaches the new one, then detaches the listed ones. The bpf calls go through Bpf, which tests
 * can redirect, as they can the loader, by way of the mutex-guarded Hooks.
 */
#include "cgroups/cgroup2/devicefilter.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "cgroups/cgroup2/internal.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/oom.h"

namespace hullbay::cgroups::cgroup2 {

namespace {

// Opcodes of the program (the standard eBPF encoding).
constexpr uint8_t kLdxMemH = BPF_LDX | BPF_MEM | BPF_H;     // 0x69
constexpr uint8_t kLdxMemW = BPF_LDX | BPF_MEM | BPF_W;     // 0x61
constexpr uint8_t kRsh32Imm = BPF_ALU | BPF_RSH | BPF_K;    // 0x74
constexpr uint8_t kJneImm = BPF_JMP | BPF_JNE | BPF_K;      // 0x55
constexpr uint8_t kMov32Reg = BPF_ALU | BPF_MOV | BPF_X;    // 0xbc
constexpr uint8_t kAnd32Imm = BPF_ALU | BPF_AND | BPF_K;    // 0x54
constexpr uint8_t kJeqImm = BPF_JMP | BPF_JEQ | BPF_K;      // 0x15
constexpr uint8_t kMov32Imm = BPF_ALU | BPF_MOV | BPF_K;    // 0xb4
constexpr uint8_t kExit = BPF_JMP | BPF_EXIT;               // 0x95

// The access bits as the kernel passes them in the upper half of the first context word; the rule
// masks use the same values.
constexpr int32_t kAccessMknod = 1;
constexpr int32_t kAccessRead = 2;
constexpr int32_t kAccessWrite = 4;
constexpr int32_t kAccessAll = kAccessMknod | kAccessRead | kAccessWrite;

// r0 is the program's return value: 1 lets the access through and 0 denies it. The exit makes the
// first matching block decide.
std::vector<Instruction> acceptBlock(bool accept) {
  return {Instruction{kMov32Imm, 0, 0, 0, accept ? 1 : 0, "", ""}, Instruction{kExit, 0, 0, 0, 0, "", ""}};
}

// Decodes one UTF-8 code point (a bad byte reads as itself).
char32_t NextRune(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  // The leading bits of the first byte give the length. For 0xc3 0xa9 it is 2, and (0x03 << 6) |
  // 0x29 gives 233. A sequence cut off by the end of the string falls back to one byte.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (*i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t r = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; k++) r = (r << 6) | (static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]) & 0x3f);
  *i += static_cast<size_t>(len);
  // A byte of 0x80 or above that starts no complete sequence yields U+FFFD, which appendDevice
  // refuses like any other unknown letter.
  return len == 1 && c >= 0x80 ? 0xFFFD : r;
}

// Builds the instruction list. The calls must come in the order init, appendDevice for each rule
// from the last to the first, then finalize once. Each block tests its rule and jumps to the next
// block's label on a mismatch, so a label may be named before the block that carries it exists.
class Program {
 public:
  // The header: r2 = device type, r3 = requested access, r4 = major, r5 = minor.
  void init() {
    // On entry r1 points to the kernel's context: a word with the device type in its low half and
    // the access in its high half, then major at offset 4 and minor at 8. The shift by 16 leaves
    // just the access bits in r3. Everything is loaded here, so the blocks may overwrite r1.
    insns_ = {
        Instruction{kLdxMemH, 2, 1, 0, 0, "", ""},  Instruction{kLdxMemW, 3, 1, 0, 0, "", ""},
        Instruction{kRsh32Imm, 3, 0, 0, 16, "", ""}, Instruction{kLdxMemW, 4, 1, 4, 0, "", ""},
        Instruction{kLdxMemW, 5, 1, 8, 0, "", ""},
    };
  }

  Result<void> appendDevice(const oci::LinuxDeviceCgroup& rule) {
    if (block_ < 0) return Fail(Error::New("the program is finalized"));
    // Every rule earlier in the list than a wildcard is shadowed by it.
    if (wildcard_) return Ok();
    int32_t type = 0;
    bool has_type = true;
    if (rule.type == "a") {
      has_type = false;
    } else if (rule.type == "b") {
      type = 1;
    } else if (rule.type == "c") {
      type = 2;
    } else {
      return Fail(faultset::Errorf("invalid DeviceType {}", gofmt::Quote(rule.type)));
    }
    // An absent number matches any, like a negative one.
    int64_t major = rule.major.value_or(-1);
    int64_t minor = rule.minor.value_or(-1);
    // Device numbers are 32 bits wide in the context, so 4294967295 is the largest one accepted.
    // Negative numbers pass and mean any.
    if (major > 4294967295LL) return Fail(faultset::Errorf("invalid major {}", major));
    if (minor > 4294967295LL) return Fail(faultset::Errorf("invalid minor {}", minor));
    int32_t mask = 0;
    for (size_t i = 0; i < rule.access.size();) {
      char32_t r = NextRune(rule.access, &i);
      if (r == 'm') {
        mask |= kAccessMknod;
      } else if (r == 'r') {
        mask |= kAccessRead;
      } else if (r == 'w') {
        mask |= kAccessWrite;
      } else {
        return Fail(faultset::Errorf("unknown device access {}", static_cast<uint32_t>(r)));
      }
    }
    std::string label = fmt::format("block-{}", block_);
    std::string next = fmt::format("block-{}", block_ + 1);
    // Remembers where the block starts, because which test comes first depends on the rule; the
    // label is set on that instruction at the end.
    size_t first = insns_.size();
    // The kernel's type values are 1 for block and 2 for character devices. Type "a" emits no
    // test.
    if (has_type) insns_.push_back(Instruction{kJneImm, 2, 0, 0, type, "", next});
    // A full mask needs no test. Otherwise r3 is copied to r1, so that later blocks still see the
    // whole request, and the block is left when request and mask share no bit. "rw" gives mask 6;
    // an empty access gives mask 0, so the jump is taken for every request.
    if (mask != kAccessAll) {
      insns_.push_back(Instruction{kMov32Reg, 1, 3, 0, 0, "", ""});
      insns_.push_back(Instruction{kAnd32Imm, 1, 0, 0, mask, "", ""});
      insns_.push_back(Instruction{kJeqImm, 1, 0, 0, 0, "", next});
    }
    if (major >= 0) insns_.push_back(Instruction{kJneImm, 4, 0, 0, static_cast<int32_t>(major), "", next});
    if (minor >= 0) insns_.push_back(Instruction{kJneImm, 5, 0, 0, static_cast<int32_t>(minor), "", next});
    // Such a block has no conditional jump, so nothing after it could be reached, and the kernel's
    // verifier refuses programs with unreachable instructions. Hence later calls add nothing and
    // finalize leaves out the closing block. Type "a" with "rw" does not count, as it still has an
    // access test.
    if (!has_type && mask == kAccessAll && major < 0 && minor < 0) wildcard_ = true;
    for (Instruction& i : acceptBlock(rule.allow)) insns_.push_back(std::move(i));
    insns_[first].label = label;
    block_++;
    return Ok();
  }

  // Adds the default denial, labelled with the number the last rule's mismatch jumps already name:
  // after one rule that is "block-1". With no rules it is "block-0" right after the header. The
  // instructions are moved out, and block_ becomes -1 so that a later appendDevice fails.
  std::vector<Instruction> finalize() {
    if (!wildcard_) {
      std::vector<Instruction> close = acceptBlock(false);
      close[0].label = fmt::format("block-{}", block_);
      for (Instruction& i : close) insns_.push_back(std::move(i));
    }
    block_ = -1;
    return std::move(insns_);
  }

 private:
  std::vector<Instruction> insns_;
  bool wildcard_ = false;
  int block_ = 0;  // the next block's number; -1 once finalized
};

// The loader setDevices uses, whether we run in a user namespace, and the
// bpf(2) call itself; tests swap them.
struct Hooks {
  std::mutex mu;
  DeviceLoader loader;                     // guarded by mu; null: the kernel's
  std::optional<bool> in_user_namespace;   // guarded by mu; unset: ask pkg/sys
  BpfCall bpf;                             // guarded by mu; null: the system call
};
// The object is allocated once and never destroyed, so it stays usable while other static objects
// are being torn down.
Hooks& H() {
  static Hooks& h = *new Hooks();
  return h;
}

// The hook is copied under the lock and called after its release, so a hook may itself use Hooks
// without a deadlock. It has to follow the system call's convention: a negative result with errno
// set.
long Bpf(int cmd, bpf_attr* attr) {
  BpfCall hook;
  {
    std::lock_guard l(H().mu);
    hook = H().bpf;
  }
  if (hook) return hook(cmd, attr);
  return ::syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

Result<sys::UniqueFd> LoadProgram(const std::vector<Instruction>& insns, const std::string& license) {
  std::vector<Instruction> resolved = HB_TRY(Assemble(insns));
  std::vector<bpf_insn> raw(resolved.size());
  for (size_t i = 0; i < resolved.size(); i++) {
    raw[i].code = resolved[i].opcode;
    // The kernel's instruction packs both register numbers into one byte, four bits each.
    raw[i].dst_reg = resolved[i].dst & 0xf;
    raw[i].src_reg = resolved[i].src & 0xf;
    raw[i].off = resolved[i].off;
    raw[i].imm = resolved[i].imm;
  }
  bpf_attr attr;
  // The kernel refuses an attribute whose unused bytes are not zero, so the whole union is cleared
  // before the fields are set.
  std::memset(&attr, 0, sizeof attr);
  attr.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
  // The kernel takes addresses as 64-bit integers; raw and license only need to live until the
  // call returns.
  attr.insns = reinterpret_cast<uint64_t>(raw.data());
  attr.insn_cnt = static_cast<uint32_t>(raw.size());
  attr.license = reinterpret_cast<uint64_t>(license.c_str());
  long fd = Bpf(BPF_PROG_LOAD, &attr);
  if (fd < 0) return Fail(faultset::Wrap(Error::Errno(errno), "failed to load the device program"));
  return sys::UniqueFd(static_cast<int>(fd));
}

// A group may hold several programs, so the descriptor in attach_bpf_fd says which one is to go.
Result<void> Detach(int dirfd, int progfd) {
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.target_fd = static_cast<uint32_t>(dirfd);
  attr.attach_bpf_fd = static_cast<uint32_t>(progfd);
  attr.attach_type = BPF_CGROUP_DEVICE;
  if (Bpf(BPF_PROG_DETACH, &attr) != 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), "failed to call BPF_PROG_DETACH (BPF_CGROUP_DEVICE)"));
  }
  return Ok();
}

Result<DetachFunc> KernelLoader(const std::vector<Instruction>& insns, const std::string& license, int dirfd) {
  return LoadAttachCgroupDeviceFilter(insns, license, dirfd);
}

// The order of the letters does not matter: "mrw" passes and "rw" does not.
bool isRWM(const std::string& access) {
  return access.find('r') != std::string::npos && access.find('w') != std::string::npos &&
         access.find('m') != std::string::npos;
}

// Rules that all deny everything: a kernel without device programs loses
// nothing by not attaching one.
bool canSkipEBPFError(const std::vector<oci::LinuxDeviceCgroup>& rules) {
  for (const auto& r : rules) {
    if (r.allow || !isRWM(r.access)) return false;
  }
  return true;
}

}  // namespace

Result<DeviceProgram> DeviceFilter(const std::vector<oci::LinuxDeviceCgroup>& rules) {
  Program p;
  p.init();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) HB_CHECK(p.appendDevice(*it));
  return DeviceProgram{p.finalize(), "Apache"};
}

// The first pass records where each label sits, the second fills in the jumps, which allows
// forward references. Offsets count from the instruction after the jump: from index 5 to a label
// at 10 the offset is 10 - 5 - 1 = 4. The input is left unchanged, and a target without a label is
// an error.
Result<std::vector<Instruction>> Assemble(const std::vector<Instruction>& insns) {
  std::map<std::string, size_t> labels;
  for (size_t i = 0; i < insns.size(); i++) {
    if (!insns[i].label.empty()) labels[insns[i].label] = i;
  }
  std::vector<Instruction> out = insns;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i].target.empty()) continue;
    auto it = labels.find(out[i].target);
    if (it == labels.end()) return Fail(faultset::Errorf("unknown label {}", gofmt::Quote(out[i].target)));
    out[i].off = static_cast<int16_t>(static_cast<long>(it->second) - static_cast<long>(i) - 1);
  }
  return out;
}

Result<DetachFunc> LoadAttachCgroupDeviceFilter(const std::vector<Instruction>& insns, const std::string& license,
                                                int dirfd) {
  sys::UniqueFd prog = HB_TRY(LoadProgram(insns, license));
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.target_fd = static_cast<uint32_t>(dirfd);
  attr.attach_bpf_fd = static_cast<uint32_t>(prog.Get());
  attr.attach_type = BPF_CGROUP_DEVICE;
  // Lets the new program sit beside those already attached with the same flag, which setDevices
  // relies on when it attaches before it detaches.
  attr.attach_flags = BPF_F_ALLOW_MULTI;
  if (Bpf(BPF_PROG_ATTACH, &attr) != 0) {
    return Fail(faultset::Wrap(Error::Errno(errno),
                               "failed to call BPF_PROG_ATTACH (BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI)"));
  }
  // std::function needs a copyable callable, so the descriptor is shared between the copies and
  // closes with the last one. dirfd is kept as a bare number: the caller must hold it open until
  // the detach. Dropping the function detaches nothing, since the attachment keeps its own
  // reference to the program.
  auto held = std::make_shared<sys::UniqueFd>(std::move(prog));
  return DetachFunc([held, dirfd]() { return Detach(dirfd, held->Get()); });
}

Result<std::vector<uint32_t>> QueryDevicePrograms(int dirfd) {
  // The kernel fails with ENOSPC when the buffer is too small and tells the
  // count it needs; programs may be attached meanwhile, so ask again.
  std::vector<uint32_t> ids(64);
  for (int attempt = 0;; attempt++) {
    bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.query.target_fd = static_cast<uint32_t>(dirfd);
    attr.query.attach_type = BPF_CGROUP_DEVICE;
    attr.query.prog_ids = reinterpret_cast<uint64_t>(ids.data());
    attr.query.prog_cnt = static_cast<uint32_t>(ids.size());
    if (Bpf(BPF_PROG_QUERY, &attr) == 0) {
      ids.resize(std::min<size_t>(attr.query.prog_cnt, ids.size()));
      return ids;
    }
    int e = errno;
    // Another try makes sense only if the kernel reports more programs than the buffer holds; the
    // attempt limit ends the loop at nine queries if the count keeps growing.
    if (e != ENOSPC || attempt >= 8 || attr.query.prog_cnt <= ids.size()) {
      return Fail(faultset::Wrap(Error::Errno(e), "failed to call BPF_PROG_QUERY (BPF_CGROUP_DEVICE)"));
    }
    // The 16 spare slots leave room for programs attached before the next query: a count of 70
    // gives a buffer of 86.
    ids.assign(attr.query.prog_cnt + 16, 0);
  }
}

Result<void> setDevices(const std::string& dir, const std::vector<oci::LinuxDeviceCgroup>& rules) {
  if (rules.empty()) return Ok();
  // The rules are compiled before the directory is opened, so a bad rule fails without touching
  // the group.
  DeviceProgram prog = HB_TRY(DeviceFilter(rules));
  sys::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0600));
  if (!dirfd) return Fail(faultset::Errorf("cannot get dir FD for {}", dir));
  DeviceLoader loader;
  bool in_userns;
  {
    std::lock_guard l(H().mu);
    loader = H().loader ? H().loader : DeviceLoader(KernelLoader);
    in_userns = H().in_user_namespace ? *H().in_user_namespace : sys::RunningInUserNS();
  }
  // The programs attached before: all of them must allow an access, so the
  // new rules take effect only once they are gone.
  Result<std::vector<uint32_t>> earlier = QueryDevicePrograms(dirfd.Get());
  // The query has to come first, or its list would include the new program and the loop below
  // would detach it. Its error is held back until the loader has answered, because a refused load
  // may still end in success.
  Result<DetachFunc> attached = loader(prog.insns, prog.license, dirfd.Get());
  if (!attached) {
    // Only where the kernel may not let us load device programs at all, and
    // only when the rules deny everything anyway.
    if (in_userns && canSkipEBPFError(rules)) return Ok();
    return Fail(attached.error());
  }
  // The new program is attached; the update takes effect only once the old
  // ones are gone, so failing to find or detach them is the failure.
  if (!earlier) return Fail(earlier.error());
  // Detaching needs a descriptor, so each id is opened first, and old closes it at the end of the
  // round. The first failed detach ends the loop, leaving the remaining earlier programs attached
  // beside the new one.
  for (uint32_t id : *earlier) {
    bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.prog_id = id;
    long fd = Bpf(BPF_PROG_GET_FD_BY_ID, &attr);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return Fail(faultset::Wrap(Error::Errno(errno), "failed to call BPF_PROG_GET_FD_BY_ID"));
    }
    sys::UniqueFd old(static_cast<int>(fd));
    HB_CHECK(Detach(dirfd.Get(), old.Get()));
  }
  return Ok();
}

// The override holds for the whole process, not just this thread. The destructor goes back to the
// defaults rather than to earlier values, so these scopes do not nest.
ScopedDeviceLoader::ScopedDeviceLoader(DeviceLoader loader, bool in_user_namespace) {
  std::lock_guard l(H().mu);
  H().loader = std::move(loader);
  H().in_user_namespace = in_user_namespace;
}

ScopedDeviceLoader::~ScopedDeviceLoader() {
  std::lock_guard l(H().mu);
  H().loader = nullptr;
  H().in_user_namespace.reset();
}

// Independent of the loader override: with only the loader replaced, setDevices still sends its
// query and detach calls through Bpf to the kernel.
ScopedBpfCall::ScopedBpfCall(BpfCall call) {
  std::lock_guard l(H().mu);
  H().bpf = std::move(call);
}

ScopedBpfCall::~ScopedBpfCall() {
  std::lock_guard l(H().mu);
  H().bpf = nullptr;
}

}  // namespace hullbay::cgroups::cgroup2
