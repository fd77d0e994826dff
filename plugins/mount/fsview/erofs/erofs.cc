/*
 * Presents an EROFS image as a read-only view without a kernel mount. HandleMount opens the image
 * and its extra devices, hands them to the image reader and wraps the result in a view that owns
 * the files. Opened entries and Lstat carry the reader's inode data along in sys, and Getxattr and
 * IsWhiteout get their answers from it.
 */
#include "plugins/mount/fsview/erofs/erofs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "pkg/erofs/erofs.h"

namespace hullbay::erofsview {
namespace {

using erofsimage::InodeInfo;

// sys must be passed on unchanged: Getxattr and IsWhiteout cast it back to InodeInfo.
fsview::FileInfo Convert(const erofsimage::FileInfo& in) {
  return fsview::FileInfo{in.name, in.mode, in.size, in.sys};
}

class ErofsFile final : public fsview::File {
 public:
  explicit ErofsFile(std::unique_ptr<erofsimage::File> f) : f_(std::move(f)) {}
  ioutil::IoResult Read(std::span<char> buf) override { return f_->Read(buf); }
  ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override { return f_->ReadAt(buf, off); }
  Result<fsview::FileInfo> Stat() const override { return Convert(f_->Stat()); }
  Result<std::vector<std::string>> ReadDirNames() const override {
    std::vector<std::string> out;
    for (auto& e : HB_TRY(f_->ReadDir())) out.push_back(std::move(e.name));
    return out;
  }

 private:
  std::unique_ptr<erofsimage::File> f_;
};

class ErofsView final : public fsview::View, public fsview::LinkReader {
 public:
  ErofsView(std::shared_ptr<erofsimage::Image> img, std::vector<std::shared_ptr<ioutil::File>> files)
      : img_(std::move(img)), files_(std::move(files)) {}

  // Tries every file even after one fails and reports the errors together. The list is then
  // emptied, so a second Close finds nothing to do and succeeds.
  Result<void> Close() override {
    std::vector<Error> errs;
    for (auto& f : files_) {
      if (auto r = f->Close(); !r) errs.push_back(r.error());
    }
    files_.clear();
    if (Error e = faultset::Join(std::move(errs))) return Fail(e);
    return Ok();
  }
  Result<std::unique_ptr<fsview::File>> Open(const std::string& path) override {
    auto f = HB_TRY(img_->Open(path));
    return std::unique_ptr<fsview::File>(new ErofsFile(std::move(f)));
  }
  Result<fsview::FileInfo> Lstat(const std::string& path) override { return Convert(HB_TRY(img_->Lstat(path))); }
  Result<std::string> ReadLink(const std::string& path) override { return img_->ReadLink(path); }

 private:
  // Reads through files_, so it is of no use once Close has run.
  std::shared_ptr<erofsimage::Image> img_;
  // The image file first, then the extra devices in option order.
  std::vector<std::shared_ptr<ioutil::File>> files_;
};

// For error paths, where the earlier error is the one to report.
void CloseAll(std::vector<std::shared_ptr<ioutil::File>>& files) {
  for (auto& f : files) (void)f->Close();
}

// Initialised at program start, which is what adds the handler to the list.
const bool kRegistered = [] {
  fsview::RegisterHandler(fsview::FSHandler{HandleMount, Getxattr, IsWhiteout});
  return true;
}();

}  // namespace

Result<std::unique_ptr<fsview::View>> HandleMount(const mount::Mount& m) {
  (void)kRegistered;
  if (m.Type != "erofs") return Fail(faultset::ErrNotImplemented());
  std::vector<std::shared_ptr<ioutil::File>> files;
  auto source = HB_TRY(ioutil::File::Open(m.Source, O_RDONLY | O_CLOEXEC));
  files.push_back(std::make_shared<ioutil::File>(std::move(source)));
  std::vector<std::shared_ptr<ioutil::ReaderAt>> devices;
  for (const auto& o : m.Options) {
    // 7 is the length of "device="; an option with no path after it is skipped.
    if (!o.starts_with("device=") || o.size() == 7) continue;
    auto dev = ioutil::File::Open(o.substr(7), O_RDONLY | O_CLOEXEC);
    if (!dev) {
      CloseAll(files);
      return Fail(dev.error());
    }
    files.push_back(std::make_shared<ioutil::File>(std::move(*dev)));
    // The same handle goes into both lists: files for closing, devices for the reader, in option
    // order.
    devices.push_back(files.back());
  }
  auto img = erofsimage::Image::Open(files[0], std::move(devices));
  if (!img) {
    CloseAll(files);
    // The reader has its own not-implemented error. It is translated to the general kind, so
    // callers can test for that, while the text keeps the reader's reason.
    if (faultset::Is(img.error(), erofsimage::ErrNotImplemented())) {
      return Fail(faultset::CollapsedError(faultset::Wrap(img.error(), faultset::ErrNotImplemented().Text()),
                                           {faultset::ErrNotImplemented()}));
    }
    return Fail(img.error());
  }
  return std::unique_ptr<fsview::View>(new ErofsView(std::move(*img), std::move(files)));
}

// The flag separates an attribute that is absent from one whose value is empty.
std::pair<std::string, bool> Getxattr(fsview::File& f, const std::string& name) {
  auto fi = f.Stat();
  if (!fi) return {"", false};
  // The pointer form of any_cast yields null for a file of another view instead of throwing.
  const auto* sys = std::any_cast<InodeInfo>(&fi->sys);
  if (sys == nullptr) return {"", false};
  auto it = sys->xattrs.find(name);
  if (it == sys->xattrs.end()) return {"", false};
  return {it->second, true};
}

bool IsWhiteout(const fsview::FileInfo& fi) {
  if (!S_ISCHR(fi.mode)) return false;
  const auto* sys = std::any_cast<InodeInfo>(&fi.sys);
  // rdev 0 is device 0/0; without EROFS inode data the answer is no.
  return sys != nullptr && sys->rdev == 0;
}

}  // namespace hullbay::erofsview
