// erofsutils: what the EROFS snapshotter and differ share. Builds EROFS
// image files by running the external `mkfs.erofs` (from a tar stream, as a
// tar index followed by the tar itself, or from a directory), probes whether
// that program reads tar archives, finds an EROFS layer directory from a
// mount list and names a layer image inside a layer cache.
//
// Every run inherits the daemon's environment (passed explicitly) and
// working directory; standard output and error are collected together and
// carried in the error text of a failed run. Cancelling the request context
// kills the program. A failed conversion may leave a partial image at the
// image path: the caller removes it.
//
// Thread-safety: the functions keep no state and may run concurrently.
#pragma once

#include <string>
#include <vector>

#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::erofsutils {

// The marker file a directory must hold to count as an EROFS layer
// directory, and the name of the layer image inside it.
inline constexpr char kLayerMarker[] = ".erofslayer";
inline constexpr char kLayerBlob[] = "layer.erofs";

// Builds a complete image at `layer_path` from the tar stream `tar`
// ("--tar=f" mode). `uuid` empty: no "-U".
Result<void> ConvertTarErofs(const Context& ctx, ioutil::Reader& tar, const std::string& layer_path,
                             const std::string& uuid, const std::vector<std::string>& mkfs_extra_opts);

// Writes a tar index at `layer_path` ("--tar=i" mode) and then appends the
// tar bytes that the program read, kept aside in a temporary "erofs-tar-*"
// file in the default temporary directory.
Result<void> GenerateTarIndexAndAppendTar(const Context& ctx, ioutil::Reader& tar,
                                          const std::string& layer_path, const std::string& uuid,
                                          const std::vector<std::string>& mkfs_extra_opts);

// Builds an image at `layer_path` from the directory `source_dir`.
Result<void> ConvertErofs(const Context& ctx, const std::string& layer_path,
                          const std::string& source_dir,
                          const std::vector<std::string>& mkfs_extra_opts);

// The layer directory that a snapshot's mount list stands for: the directory
// of a "mkfs/..." first record's source, of a bind or erofs last record's
// source, or of an overlay's upper directory (else the first record's
// source). It must hold kLayerMarker. Every mismatch, an empty list
// included, wraps the not-implemented kind so that callers can let another
// differ take the request.
Result<std::string> MountsToLayer(const std::vector<mount::Mount>& mounts);

// Whether `mkfs.erofs --help` mentions "--tar=".
Result<bool> SupportGenerateFromTar();

// <root>/<algorithm>/<first two hex digits>/<hex>.erofs for a validated
// digest "algorithm:hex".
std::string CacheBlobPath(const std::string& root, const std::string& digest);

namespace detail {
// The argument lists (without the program name) of the three conversions.
std::vector<std::string> TarErofsArgs(const std::string& layer_path, const std::string& uuid,
                                      const std::vector<std::string>& extra);
std::vector<std::string> TarIndexArgs(const std::string& layer_path, const std::string& uuid,
                                      const std::vector<std::string>& extra);
std::vector<std::string> ErofsArgs(const std::string& layer_path, const std::string& source_dir,
                                   const std::vector<std::string>& extra);

// Test hook: runs `program` instead of "mkfs.erofs" while alive. Install it
// before the runs it affects start and keep it until they end.
class ScopedMkfsProgram {
 public:
  explicit ScopedMkfsProgram(std::string program);
  ~ScopedMkfsProgram();
  ScopedMkfsProgram(const ScopedMkfsProgram&) = delete;
  ScopedMkfsProgram& operator=(const ScopedMkfsProgram&) = delete;

 private:
  std::string prev_;
};
}  // namespace detail

}  // namespace hullbay::erofsutils
