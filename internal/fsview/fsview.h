// fsview: reading the tree behind a mount record without mounting it.
//
//   for (const auto& h : fsview::Handlers()) {
//     auto v = h.HandleMount(m);
//     if (!v && faultset::IsNotImplemented(v.error())) continue;  // not this handler's record
//     auto f = HB_TRY(std::move(v))->Open("etc/os-release");
//   }
//
// A handler answers the records it can read with a View; every other record
// gets the not-implemented kind. Handlers are added to the process-wide list
// only while the program starts (by static registrars), in link order.
//
// Thread-safety: the handler list is filled before main and read-only after;
// a View is used by one caller at a time unless its handler says otherwise.
#pragma once

#include <sys/types.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::fsview {

// What a view says about one entry. `sys` holds the handler's own record
// (a handler tests for its type with std::any_cast).
struct FileInfo {
  std::string name;
  mode_t mode = 0;
  int64_t size = 0;
  std::any sys;
};

// An open entry of a view, read-only.
class File : public ioutil::Reader, public ioutil::ReaderAt {
 public:
  virtual Result<FileInfo> Stat() const = 0;
  // The names in a directory, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDirNames() const = 0;
};

class View {
 public:
  virtual ~View() = default;
  // Releases everything the view holds; files opened from it are unusable
  // afterwards.
  virtual Result<void> Close() = 0;
  // Opens an entry by a slash-separated path relative to the root.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
};

// Offered by views that can read symbolic links themselves.
class LinkReader {
 public:
  virtual ~LinkReader() = default;
  // The entry without following a link in its last component.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
};

struct FSHandler {
  std::function<Result<std::unique_ptr<View>>(const mount::Mount& m)> HandleMount;
  // The attribute's value and whether the entry carries it.
  std::function<std::pair<std::string, bool>(File& f, const std::string& name)> Getxattr;
  // Whether the entry marks a deletion (an overlay whiteout).
  std::function<bool(const FileInfo& fi)> IsWhiteout;
};

// Appends a handler; for static registrars only.
void RegisterHandler(FSHandler h);
// The handlers in registration order.
const std::vector<FSHandler>& Handlers();

}  // namespace hullbay::fsview
