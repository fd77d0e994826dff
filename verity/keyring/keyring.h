// keyring: the calling thread's kernel keyring, where a root-hash signature
// waits for the verity target to read it during activation.
//
// A key added here is visible only to requests made on the same operating
// system thread: add it, use it and unlink it on one thread.
//
// Thread-safety: plain functions; each acts on the calling thread's keyring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::verity::keyring {

using KeySerial = int32_t;

// "kernel keyring not supported" when the kernel lacks keyrings (ENOSYS).
Result<void> CheckKeyringSupport();
// add_key into the thread keyring. "add_key syscall failed: %w".
Result<KeySerial> AddKeyToThreadKeyring(const std::string& type, const std::string& description,
                                        const std::vector<uint8_t>& payload);
// "keyctl unlink failed: %w".
Result<void> UnlinkKeyFromThreadKeyring(KeySerial key);

}  // namespace hullbay::verity::keyring
