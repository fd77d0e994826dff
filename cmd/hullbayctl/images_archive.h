// Image archives and filesystem tarballs, as podman's verbs mean them:
//
//   save [-o FILE] [--format docker-archive|oci-archive] IMAGE...  images into an archive
//   load [-i FILE]                                                 an archive's images in
//   export [-o FILE] CONTAINER                                     a container's filesystem as a tar
//   import TARBALL [NAME]                                          a filesystem tarball as a one-layer image
//
// The image forms `export IMAGE...` and `import ARCHIVE` stay where they
// cannot be mistaken (an argument that names an image and no container;
// an archive with an index.json or a manifest.json at its top), with a
// note that points to save/load. An image archive is never imported as a
// filesystem.
//
// images.cc runs the transfers (ExportImages, ImportImages); this file
// decides which form a command line means and does the container and
// filesystem forms.
//
// Thread-safety: called on the main thread of hullbayctl.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"

namespace hullbay::hullbayctl {

// An export of images through the daemon's transfer service.
struct ImageExport {
  std::string verb = "export";  // names the command in messages
  std::string output = "-";     // "-": standard output (never a terminal)
  std::vector<std::string> refs;
  std::vector<std::string> platforms;
  bool all_platforms = false;
  bool quiet = false;
  bool full_ref_names = false;        // index entries named by full names
  bool skip_docker_manifest = false;  // no manifest.json
  bool skip_oci_layout = false;       // no index.json, no oci-layout
};
// images.cc: writes the archive (a file whole or not at all).
Result<int> ExportImages(Env& env, const ImageExport& o);

// An import of an image archive through the daemon's transfer service.
struct ImageImport {
  std::string verb = "import";
  std::string file = "-";  // "-": standard input
  std::string base_name, index_name, snapshotter;
  std::vector<std::string> platforms;
  bool all_platforms = false, quiet = false, no_unpack = false;
};
// images.cc: the names of the images made.
Result<std::vector<std::string>> ImportImages(Env& env, const ImageImport& o);

// The filesystem form of `import`: its arguments beside ImageImport's.
struct FilesystemImport {
  std::string name;                  // the image's name; empty: the ID alone
  std::vector<std::string> changes;  // --change "CMD=..." (Dockerfile instructions)
  std::string message;               // --message: the history's comment
};
// Adds NAME, --change and --message to `import` (after its FILE).
void AddFilesystemImportFlags(CLI::App& cmd, FilesystemImport& fs);
// Imports `file` as a filesystem when it is one and answers the exit code;
// nullopt when it is an image archive (a note said so unless quiet; standard input is
// then the archive again) or no tar at all, for the image form to read.
// Refuses an image archive given a NAME.
Result<std::optional<int>> ImportFilesystem(Env& env, const std::string& file, bool quiet,
                                            const FilesystemImport& fs);

// The container form of `export`: the exit code when `refs` is one
// container; nullopt (after the note, unless quiet) when they name images
// and no container.
Result<std::optional<int>> ExportContainer(Env& env, const std::vector<std::string>& refs,
                                           const std::string& output, bool quiet);

// save and load (images.cc's AddImageCommands calls it).
void AddArchiveCommands(CLI::App& app, Env& env);

}  // namespace hullbay::hullbayctl
