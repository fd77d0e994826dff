// Layer creation: a tar stream of the differences between two directory
// trees, in the layer conventions Apply reads (see apply.h).
//
//   HB_CHECK(archive::WriteDiff(ctx, dst, lower_dir, upper_dir));
//   // or as a stream fed by a background thread:
//   auto rc = archive::Diff(ctx, lower_dir, upper_dir);
//   ioutil::Copy(dst, *rc); rc->Close();
//
// Deletions become whiteout entries (".wh.<name>", a regular file of size 0,
// mode 0, owner 0:0, time 1970-01-01), opaque directories ".wh..wh..opq"
// markers, hard links are written once and linked afterwards, and the
// parents of every entry come before it. Owners are numeric only, times are
// cut to whole seconds (and, with a source date epoch from the options or
// the context, never later than it), and the only extended attribute
// carried is "security.capability". Sockets are left out.
//
// Thread-safety: a ChangeWriter is fed by one caller at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "faultset/error.h"
#include "fsweave/fs/diff.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/context/context.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/ioutil/pipe.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::archive {

struct WriteDiffOptions;
using WriteDiffFunc = std::function<Result<void>(const Context&, ioutil::Writer&, const std::string& lower,
                                                 const std::string& upper, const WriteDiffOptions&)>;

struct WriteDiffOptions {
  std::vector<std::string> ParentLayers;  // handed to the writer; unused by ours
  WriteDiffFunc writeDiffFunc;            // default: the one writer
  std::optional<Timestamp> SourceDateEpoch;
};
using WriteDiffOpt = std::function<Result<void>(WriteDiffOptions&)>;
WriteDiffOpt WithSourceDateEpoch(Timestamp t);

// Writes the layer of the changes from `lower` to `upper` into w (not
// closed). Failures: "failed to apply option: %w", "failed to create diff
// tar stream: %w", and the ChangeWriter's errors.
Result<void> WriteDiff(const Context& ctx, ioutil::Writer& w, const std::string& lower, const std::string& upper,
                       const std::vector<WriteDiffOpt>& opts = {});

// The stream returned by Diff: reads the tar bytes WriteDiff produces on a
// background thread, then ErrEOF() or WriteDiff's error. Close (or the
// destructor) stops the writer, which fails at its next write, and waits
// for the thread.
class DiffReader : public ioutil::Reader {
 public:
  DiffReader(std::shared_ptr<ioutil::PipeReader> r, std::thread t) : r_(std::move(r)), t_(std::move(t)) {}
  ~DiffReader() override { Close(); }
  ioutil::IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  void Close();

 private:
  std::shared_ptr<ioutil::PipeReader> r_;
  std::thread t_;
};

// Never fails itself: errors arrive through the stream.
std::unique_ptr<DiffReader> Diff(const Context& ctx, const std::string& lower, const std::string& upper,
                                 std::vector<WriteDiffOpt> opts = {});

// Turns change reports (fsweave::fs::ChangeFunc) into tar entries.
class ChangeWriter {
 public:
  using Opt = std::function<void(ChangeWriter&)>;
  static Opt WithModTimeUpperBound(Timestamp t);

  ChangeWriter(ioutil::Writer& w, std::string source, const std::vector<Opt>& opts = {});

  // A fsweave::fs::ChangeFunc.
  Result<void> HandleChange(fsweave::fs::ChangeKind kind, const std::string& path, const fsweave::fs::FileInfo* fi,
                            const Error& err);
  // Ends the tar stream (the destination stays open): "failed to close tar
  // writer: %w".
  Result<void> Close();

 private:
  Result<void> IncludeParents(const tar::Header& hdr);

  tar::Writer tw_;
  std::string source_;
  std::optional<Timestamp> mod_time_upper_bound_;
  std::unordered_map<uint64_t, std::string> inode_src_;
  std::unordered_map<uint64_t, std::vector<std::string>> inode_refs_;
  std::set<std::string> added_dirs_;
};

std::unique_ptr<ChangeWriter> NewChangeWriter(ioutil::Writer& w, std::string source,
                                              const std::vector<ChangeWriter::Opt>& opts = {});

}  // namespace hullbay::archive
