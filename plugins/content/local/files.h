// Small file helpers of the local store, shared by its reader and writer
// halves. Not part of the store's interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "faultset/error.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::local::files {

// The pool that re-hashes ingest data (resume, re-hash at commit).
ioutil::BufferPool& HashPool();
inline constexpr size_t kHashBufferSize = 1 << 20;

// stat/lstat errors as path errors.
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// The whole file.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with the bytes (mode for a new file).
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// A missing file reported with the not-found kind: "<fs error>: not found";
// other errors unchanged.
Error NotFoundIfMissing(Error err);

// The time in a timestamp file (strict RFC 3339).
Result<Timestamp> ReadFileTimestamp(const std::string& path);
// Writes the time as RFC 3339 with trimmed fraction through
// WriteToCompletion (mode 0666).
Result<void> WriteTimestampFile(const std::string& path, const Timestamp& t);
// Writes path + ".tmp" with synchronous writes, then renames it over path.
Result<void> WriteToCompletion(const std::string& path, std::string_view data, mode_t mode);
// Flushes a directory's entries to stable storage.
Result<void> SyncDir(const std::string& dir);

// Modification and access times of a status record.
Timestamp ModTime(const struct stat& st);
Timestamp ATime(const struct stat& st);

}  // namespace hullbay::local::files
