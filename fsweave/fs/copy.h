// CopyDir: a copy of a directory tree that can stand in for the source as a
// file-system layer: file contents with their holes, hard links, symbolic
// links, devices, FIFOs and sockets, owners, modes, nanosecond times and
// extended attributes.
//
//   HB_CHECK(fs::CopyDir(dst, src, {fs::WithXAttrErrorHandler(log_and_go_on)}));
//
// Regular files are copied inside the kernel (copy_file_range, at most
// 1 GiB a call) one data range at a time, found with SEEK_DATA/SEEK_HOLE, so
// sparse files stay sparse and no data passes through the process. Where
// the kernel cannot (a copy across file systems, no hole reporting) the
// bytes are read and written by the process instead, still skipping holes
// when the source reports them. Every copied file is on stable storage
// when CopyDir returns successfully: writeback starts as each file is
// copied, and the flushes are waited for at the end, where one journal
// commit covers many files.
//
// The destination may exist (it must be a directory; nothing in it is
// removed) or is created. A failure leaves what was copied so far.
//
// Thread-safety: a call runs on the caller's thread and shares nothing.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>

#include "faultset/error.h"

namespace hullbay::fsweave::fs {

// Decides about an extended attribute that could not be copied: no error
// skips it and goes on, an error ends the copy with it. `xattr` is empty
// when the names could not be listed.
using XAttrErrorHandler = std::function<Result<void>(const std::string& dst, const std::string& src,
                                                     const std::string& xattr, const Error& err)>;

struct CopyDirOpts {
  XAttrErrorHandler xeh;     // none: a failure ends the copy
  std::set<std::string> xex;  // names not copied
};
using CopyDirOpt = std::function<Result<void>(CopyDirOpts&)>;

CopyDirOpt WithXAttrErrorHandler(XAttrErrorHandler handler);

Result<void> CopyDir(const std::string& dst, const std::string& src, std::span<const CopyDirOpt> opts = {});

// Copies the contents of the regular file open at `src_fd` onto `dst_fd`,
// which is set to the source's length first; holes stay holes. Nothing is
// flushed. True when any data was written (false for a file that is all
// hole). The paths name the files in error texts.
Result<bool> CopyFileContents(int dst_fd, int src_fd, const std::string& dst_path, const std::string& src_path);

}  // namespace hullbay::fsweave::fs
