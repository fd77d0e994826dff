/*
 * Probes for kernel keyring support, adds a key to the calling thread's keyring and unlinks it
 * again by the serial that the add returned, with failures of either step carrying errno.
 */
#include "verity/keyring/keyring.h"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace hullbay::verity::keyring {

Result<void> CheckKeyringSupport() {
  long r = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_THREAD_KEYRING, "logon", "dummy", 0);
  // The searched key need not exist: a missing key still shows that keyctl is there, so errors
  // other than ENOSYS count as support.
  if (r < 0 && errno == ENOSYS) return Fail(Error::New("kernel keyring not supported"));
  return Ok();
}

Result<KeySerial> AddKeyToThreadKeyring(const std::string& type, const std::string& description,
                                        const std::vector<uint8_t>& payload) {
  long r = ::syscall(SYS_add_key, type.c_str(), description.c_str(), payload.data(), payload.size(),
                     KEY_SPEC_THREAD_KEYRING);
  if (r < 0) return Fail(faultset::Wrap(Error::Errno(errno), "add_key syscall failed"));
  return static_cast<KeySerial>(r);
}

Result<void> UnlinkKeyFromThreadKeyring(KeySerial key) {
  long r = ::syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_THREAD_KEYRING);
  if (r < 0) return Fail(faultset::Wrap(Error::Errno(errno), "keyctl unlink failed"));
  return Ok();
}

}  // namespace hullbay::verity::keyring
