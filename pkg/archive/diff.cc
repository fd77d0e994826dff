/*
 * Writes the difference between two directory trees as a tar stream. WriteDiff settles the options
 * and calls the chosen writer; the default one walks both trees and feeds the changes to a
 * ChangeWriter. Diff makes the same call on a thread and passes the bytes through a pipe.
 * HandleChange and IncludeParents call each other: an entry first asks for its unwritten parents,
 * which go back through HandleChange as entries of their own, and added_dirs_ ends that recursion.
 * The inode maps collect hard links across calls, so one ChangeWriter must see the whole walk.
 */
#include "pkg/archive/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsweave/fs/hardlink.h"
#include "fsweave/sysx/xattr.h"
#include "log/log.h"
#include "pkg/archive/apply.h"
#include "pkg/archive/tarheader/tarheader.h"
#include "pkg/epoch/epoch.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace hullbay::archive {

namespace {

// readlink does not report truncation, so a result that fills the buffer may be cut short. A
// target of exactly 256 bytes fills the first buffer and is read again with 512.
Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Borrows the descriptor and the path string, so both must outlive the reader.
class FdReader : public ioutil::Reader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, Error::PathError("read", path_, errno)};
      }
      // Zero bytes mean end of file only if there was room to read into.
      if (n == 0 && !buf.empty()) return {0, ioutil::ErrEOF()};
      return {static_cast<size_t>(n), Error()};
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

Result<void> WriteDiffNaive(const Context& ctx, ioutil::Writer& w, const std::string& lower,
                            const std::string& upper, const WriteDiffOptions& o) {
  std::vector<ChangeWriter::Opt> cw_opts;
  if (o.SourceDateEpoch) cw_opts.push_back(ChangeWriter::WithModTimeUpperBound(*o.SourceDateEpoch));
  ChangeWriter cw(w, upper, cw_opts);
  auto r = fsweave::fs::Changes(ctx, lower, upper,
                                [&](fsweave::fs::ChangeKind k, const std::string& p, const fsweave::fs::FileInfo* fi,
                                    const Error& err) { return cw.HandleChange(k, p, fi, err); });
  if (!r) return Fail(faultset::Wrap(r.error(), "failed to create diff tar stream"));
  // Reached only after a complete walk; a failed walk returns above without this call.
  return cw.Close();
}

}  // namespace

WriteDiffOpt WithSourceDateEpoch(Timestamp t) {
  return [t](WriteDiffOptions& o) -> Result<void> {
    o.SourceDateEpoch = t;
    return Ok();
  };
}

Result<void> WriteDiff(const Context& ctx, ioutil::Writer& w, const std::string& lower, const std::string& upper,
                       const std::vector<WriteDiffOpt>& opts) {
  WriteDiffOptions options;
  // Options run in order on one struct, so a later one overrides an earlier one, and the first
  // failure returns before the writer is called.
  for (const auto& o : opts) {
    if (auto r = o(options); !r) return Fail(faultset::Wrap(r.error(), "failed to apply option"));
  }
  // Defaults are filled in after the options have run: an explicit epoch wins over the one in the
  // context, and an option may replace the writer.
  if (!options.SourceDateEpoch) options.SourceDateEpoch = epoch::FromContext(ctx);
  if (!options.writeDiffFunc) options.writeDiffFunc = WriteDiffNaive;
  return options.writeDiffFunc(ctx, w, lower, upper, options);
}

void DiffReader::Close() {
  // The read end is closed before the join: a thread blocked on a full pipe could otherwise never
  // finish. After the first join joinable() is false, so the destructor does not join again.
  if (r_) r_->Close();
  if (t_.joinable()) t_.join();
}

std::unique_ptr<DiffReader> Diff(const Context& ctx, const std::string& lower, const std::string& upper,
                                 std::vector<WriteDiffOpt> opts) {
  auto [r, w] = ioutil::Pipe();
  // Captured by copy or move, because the thread keeps running after Diff has returned and the
  // caller's references may be gone by then.
  std::thread t([ctx, lower, upper, opts = std::move(opts), w = std::move(w)] {
    auto res = WriteDiff(ctx, *w, lower, upper, opts);
    Error err;
    if (!res) {
      err = res.error();
      log::G(ctx).WithError(err).Debugf("write diff failed");
    }
    w->CloseWithError(err);
  });
  return std::make_unique<DiffReader>(std::move(r), std::move(t));
}

ChangeWriter::Opt ChangeWriter::WithModTimeUpperBound(Timestamp t) {
  return [t](ChangeWriter& cw) { cw.mod_time_upper_bound_ = t; };
}

ChangeWriter::ChangeWriter(ioutil::Writer& w, std::string source, const std::vector<Opt>& opts)
    : tw_(w), source_(std::move(source)) {
  for (const auto& o : opts) o(*this);
}

std::unique_ptr<ChangeWriter> NewChangeWriter(ioutil::Writer& w, std::string source,
                                              const std::vector<ChangeWriter::Opt>& opts) {
  return std::make_unique<ChangeWriter>(w, std::move(source), opts);
}

Result<void> ChangeWriter::HandleChange(fsweave::fs::ChangeKind kind, const std::string& p,
                                        const fsweave::fs::FileInfo* f, const Error& err) {
  if (err) return Fail(err);
  if (kind == fsweave::fs::ChangeKind::kDelete) {
    // For "/a/b/gone" this gives "/a/b/.wh.gone", and substr(1) then drops the leading slash, so
    // the reported path has to be absolute.
    std::string path = pathutil::JoinAll(pathutil::Dir(p), std::string(kWhiteoutPrefix) + pathutil::Base(p));
    tar::Header hdr;
    hdr.typeflag = tar::kTypeReg;
    hdr.name = path.substr(1);
    hdr.mtime = hdr.atime = hdr.ctime = Timestamp::FromUnix(0, 0);
    HB_CHECK(IncludeParents(hdr));
    if (auto r = tw_.WriteHeader(hdr); !r) return Fail(faultset::Wrap(r.error(), "failed to write whiteout header"));
    return Ok();
  }
  // Only a delete may come without file info.
  if (f == nullptr) return Fail(Error::New("no file info for a change"));
  std::string name = pathutil::JoinAll(source_, p);
  // Tar has no entry type for sockets.
  if (S_ISSOCK(f->st.st_mode)) return Ok();
  std::string link;
  if (S_ISLNK(f->st.st_mode)) link = HB_TRY(ReadLink(name));
  tar::Header hdr = HB_TRY(tarheader::FileInfoHeaderNoLookups(*f, link));
  hdr.mode &= 0xffffffff;
  hdr.format = tar::Format::kPAX;
  // The bound is applied before the cut to whole seconds, so a bound with a fraction is cut too.
  // With a bound of 1700000000, a time of 1900000000.000000123 becomes 1700000000.
  if (mod_time_upper_bound_ && hdr.mtime.After(*mod_time_upper_bound_)) hdr.mtime = *mod_time_upper_bound_;
  hdr.mtime = Timestamp::FromUnix(hdr.mtime.Unix(), 0);
  hdr.atime = Timestamp();
  hdr.ctime = Timestamp();

  std::string arch = p;
  if (pathutil::IsAbs(arch)) {
    auto rel = pathutil::Rel("/", p);
    if (!rel) return Fail(faultset::Wrap(rel.error(), "failed to make path relative"));
    arch = std::move(*rel);
  }
  if (f->IsDir() && !arch.ends_with("/")) arch += "/";
  hdr.name = arch;

  std::vector<std::string> pending;
  auto [ino, linked] = fsweave::fs::GetLinkInfo(f->st);
  // Names of one inode share a single copy of the contents. The first changed name becomes the
  // source in inode_src_, and later names become links to it. Unchanged names seen before any
  // source wait in inode_refs_ and are written only if a changed name turns up: with "a" unchanged
  // and "b" new, the stream holds "b" and then "a -> b".
  if (linked) {
    if (auto it = inode_src_.find(ino); it != inode_src_.end()) {
      hdr.typeflag = tar::kTypeLink;
      hdr.linkname = it->second;
      hdr.size = 0;
    } else if (kind == fsweave::fs::ChangeKind::kUnmodified) {
      inode_refs_[ino].push_back(hdr.name);
      return Ok();
    } else {
      inode_src_[ino] = hdr.name;
      if (auto rit = inode_refs_.find(ino); rit != inode_refs_.end()) {
        pending = std::move(rit->second);
        inode_refs_.erase(rit);
      }
    }
  } else if (kind == fsweave::fs::ChangeKind::kUnmodified) {
    return Ok();
  }

  auto cap = fsweave::sysx::LGetxattrAll(name, "security.capability");
  if (!cap) {
    // A filesystem without extended attributes, or a file without this one, is normal; other
    // errors fail the entry.
    if (!faultset::IsErrno(cap.error(), ENOTSUP) && !faultset::IsErrno(cap.error(), ENODATA)) {
      return Fail(faultset::Wrap(cap.error(), "failed to get capabilities xattr"));
    }
  } else if (!cap->empty()) {
    hdr.pax_records["SCHILY.xattr.security.capability"] = std::move(*cap);
  }

  // The contents are read from the very inode the walk saw: a running
  // container may have swapped the name for a link (to a host file) or for
  // another file since. Opened before the header goes out.
  sys::UniqueFd content;
  // A name turned into a hard link above no longer has the regular type, so its contents are not
  // read again.
  if (hdr.typeflag == tar::kTypeReg && hdr.size > 0) {
    content = sys::UniqueFd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!content) {
      return Fail(faultset::Wrapf(Error::PathError("open", name, errno), "failed to open path: {}", name));
    }
    struct stat st {};
    if (::fstat(content.Get(), &st) < 0) {
      return Fail(faultset::Wrapf(Error::PathError("stat", name, errno), "failed to open path: {}", name));
    }
    // O_NOFOLLOW refuses a link only in the last path component; this check also catches a renamed
    // file or a swapped parent. The device is compared too because inode numbers are unique only
    // within one filesystem.
    if (st.st_dev != f->st.st_dev || st.st_ino != f->st.st_ino || !S_ISREG(st.st_mode)) {
      return Fail(faultset::Wrapf(Error::New("file replaced after the walk"), "failed to open path: {}", name));
    }
  }

  // Parents are complete entries in the same tar writer, so they must be written before this
  // header and cannot come between it and its contents.
  HB_CHECK(IncludeParents(hdr));
  if (auto r = tw_.WriteHeader(hdr); !r) return Fail(faultset::Wrap(r.error(), "failed to write file header"));

  if (content) {
    FdReader fr(content.Get(), name);
    auto n = CopyBuffered(Context(), tw_, fr);
    content.Reset();
    if (!n) return Fail(faultset::Wrapf(n.error(), "failed to copy: {}", name));
    // The header already carries the size seen by the walk, so a file that has shrunk since then
    // is an error here.
    if (*n != hdr.size) return Fail(Error::New("short write copying file"));
  }

  for (auto& link_name : pending) {
    // The waiting names copy the finished header, which gives them the same mode, time and
    // attributes, and they follow the source entry they point to.
    tar::Header lh = hdr;
    lh.name = std::move(link_name);
    lh.typeflag = tar::kTypeLink;
    lh.linkname = hdr.name;
    lh.size = 0;
    HB_CHECK(IncludeParents(lh));
    if (auto r = tw_.WriteHeader(lh); !r) return Fail(faultset::Wrap(r.error(), "failed to write file header"));
  }
  return Ok();
}

Result<void> ChangeWriter::IncludeParents(const tar::Header& hdr) {
  std::string name = hdr.name;
  while (!name.empty() && name.back() == '/') name.pop_back();
  // The ancestors not written yet, nearest first, found in a loop (the
  // depth is the tree's); written top-down, each finds its own parent
  // written already.
  std::vector<std::string> missing;
  // For "a/b/c/f" in a fresh writer this collects "a/b/c", "a/b" and "a", then stops because the
  // parent of "a" is the source itself.
  for (std::string cur = name;;) {
    std::string fname = pathutil::JoinAll(source_, cur);
    std::string parent = pathutil::Dir(cur);
    std::string pname = pathutil::JoinAll(source_, parent);
    if (fname == source_ || pname == source_ || added_dirs_.contains(parent)) break;
    added_dirs_.insert(parent);
    missing.push_back(parent);
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string pname = pathutil::JoinAll(source_, *it);
    fsweave::fs::FileInfo fi;
    fi.name = pathutil::Base(*it);
    if (::stat(pname.c_str(), &fi.st) < 0) return Fail(Error::PathError("stat", pname, errno));
    // kModify forces the entry out; as kUnmodified, a directory would be dropped by HandleChange.
    HB_CHECK(HandleChange(fsweave::fs::ChangeKind::kModify, *it, &fi, Error()));
  }
  // Stored without the trailing slash, the form in which the lookup above asks for a parent.
  if (hdr.typeflag == tar::kTypeDir) added_dirs_.insert(name);
  return Ok();
}

Result<void> ChangeWriter::Close() {
  if (auto r = tw_.Close(); !r) return Fail(faultset::Wrap(r.error(), "failed to close tar writer"));
  return Ok();
}

}  // namespace hullbay::archive
