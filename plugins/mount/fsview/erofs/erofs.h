// The file-system view of "erofs" mount records: the image file named by
// the source (and the extra devices named by "device=" options) read in
// process by the EROFS image reader, without mounting anything. The
// handler joins fsview::Handlers() when the program starts.
//
// Thread-safety: a view reads only through positional reads and may be
// used from several threads; Close must come last.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/fsview/fsview.h"

namespace hullbay::erofsview {

// The view of `m`: not implemented (the kind) for a record of another type
// or an image feature the reader lacks ("not implemented: <reader error>"),
// else the errors of opening the files, which are all closed again.
Result<std::unique_ptr<fsview::View>> HandleMount(const mount::Mount& m);
std::pair<std::string, bool> Getxattr(fsview::File& f, const std::string& name);
// A character device 0/0 of an EROFS view.
bool IsWhiteout(const fsview::FileInfo& fi);

}  // namespace hullbay::erofsview
