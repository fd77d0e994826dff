/*
 * Builds EROFS layer files by running an external mkfs program on a tar stream or a directory, and
 * finds a layer's directory from its mounts. The argument builders in `detail` feed RunMkfs, which
 * looks up the program, runs it and gathers its output; the public functions turn that outcome
 * into an error or a log line. Tar input reaches the program's stdin through a second thread. The
 * tar index mode also spools the tar to a temporary file while it is being read, because the same
 * bytes must be appended to the layer afterwards.
 */
#include "internal/erofsutils/erofsutils.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"

namespace hullbay::erofsutils {

using faultset::ErrNotImplemented;
using faultset::Wrap;
using faultset::Wrapf;

namespace {

// Holds the program name for the whole process and hands out a mutable reference without a lock,
// so it must not be changed while another thread starts a run.
std::string& ProgramSlot() {
  static std::string program = "mkfs.erofs";
  return program;
}

// Joins with single spaces and does no quoting, so the result is for messages and not for a shell.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// Takes the first PATH entry of the environment the child will get, so the lookup follows the
// child's PATH. Without such an entry the result is empty.
std::string SearchPath(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return "";
}

// The outcome of one run: the resolved program path, argv, combined output
// and the run's error (null on success).
struct RunOutcome {
  // Falls back to the bare program name when the lookup fails, so messages have something to show.
  std::string path;
  std::vector<std::string> argv;
  std::string output;
  Error err;
};

// Copies `src` into the pipe `fd` until the end of the stream, a read
// error or the reader side going away; closes `fd`. SIGPIPE is blocked on
// this thread so that a program that stops reading gives EPIPE.
void FeedStdin(ioutil::Reader* src, int fd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ioutil::File out(sys::UniqueFd(fd), "stdin");
  std::vector<char> buf(128 * 1024);
  for (;;) {
    // A read may return bytes together with an error or the end of the stream. The bytes are
    // written first and the error is looked at afterwards, or the last piece would be lost.
    ioutil::IoResult r = src->Read(buf);
    if (r.n > 0) {
      ioutil::IoResult w = ioutil::WriteAll(out, std::span<const char>(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)out.Close();
}

RunOutcome RunMkfs(const Context& ctx, const std::vector<std::string>& args, ioutil::Reader* stdin_src) {
  RunOutcome out;
  process::Cmd cmd;
  cmd.env = process::EnvironWith({});
  const std::string& program = ProgramSlot();
  auto path = process::LookPath(program, SearchPath(cmd.env));
  out.path = path ? *path : program;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  out.argv = cmd.args;
  // `path` and `argv` are already filled in here, so even a failed lookup gives a usable outcome.
  if (!path) {
    out.err = path.error();
    return out;
  }
  cmd.path = *path;
  cmd.stdin_ = stdin_src != nullptr ? process::Stdio::Pipe() : process::Stdio::Null();
  // The capture writes through a pointer into `out`, which therefore has to stay in place until
  // the process has been waited for.
  cmd.stdout_ = process::Stdio::CaptureTo(&out.output);
  cmd.stderr_ = process::Stdio::SameAsStdout();
  auto proc = process::Process::Start(cmd);
  if (!proc) {
    out.err = proc.error();
    return out;
  }
  // Feeding runs beside Wait because a pipe holds only a limited amount: writing the whole tar
  // first could block for good on a program that stops reading, and a cancelled `ctx` would go
  // unnoticed.
  std::jthread feeder;
  if (stdin_src != nullptr) {
    // Ownership of the descriptor passes to FeedStdin. Closing it there is what gives the program
    // its end of input.
    int fd = (*proc)->TakeStdin();
    feeder = std::jthread(FeedStdin, stdin_src, fd);
  }
  Result<void> r = (*proc)->Wait(ctx);
  // The feeder uses the caller's reader, so it must finish before this function returns. A read in
  // progress has to return first.
  if (feeder.joinable()) feeder.join();
  if (!r) out.err = r.error();
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string> TarErofsArgs(const std::string& layer_path, const std::string& uuid,
                                      const std::vector<std::string>& extra) {
  // No source argument is given, since the tar comes through stdin. A uuid of "U1" and the extra
  // option "-x" give: --tar=f --aufs --quiet -Enoinline_data -x -U U1 <layer_path>.
  std::vector<std::string> args = {"--tar=f", "--aufs", "--quiet", "-Enoinline_data"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!uuid.empty()) {
    args.push_back("-U");
    args.push_back(uuid);
  }
  args.push_back(layer_path);
  return args;
}

std::vector<std::string> TarIndexArgs(const std::string& layer_path, const std::string& uuid,
                                      const std::vector<std::string>& extra) {
  // In index mode the image refers to file data in the tar and does not hold it, so the caller has
  // to append the tar afterwards.
  std::vector<std::string> args = {"--tar=i", "--aufs", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!uuid.empty()) {
    args.push_back("-U");
    args.push_back(uuid);
  }
  args.push_back(layer_path);
  return args;
}

// The target comes before the source directory, the order mkfs.erofs expects. No UUID is passed in
// this mode.
std::vector<std::string> ErofsArgs(const std::string& layer_path, const std::string& source_dir,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--quiet", "-Enoinline_data"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(layer_path);
  args.push_back(source_dir);
  return args;
}

// Saves the current name before replacing it. Nested overrides must end in reverse order, or an
// older name is put back too late.
ScopedMkfsProgram::ScopedMkfsProgram(std::string program) : prev_(std::move(ProgramSlot())) {
  ProgramSlot() = std::move(program);
}

ScopedMkfsProgram::~ScopedMkfsProgram() { ProgramSlot() = std::move(prev_); }

}  // namespace detail

Result<void> ConvertTarErofs(const Context& ctx, ioutil::Reader& tar, const std::string& layer_path,
                             const std::string& uuid, const std::vector<std::string>& mkfs_extra_opts) {
  RunOutcome run = RunMkfs(ctx, detail::TarErofsArgs(layer_path, uuid, mkfs_extra_opts), &tar);
  if (run.err) return std::unexpected(Wrapf(run.err, "erofs apply failed: {}", run.output));
  log::G(ctx).Debugf("running {} {} {}", run.path, gofmt::FormatList(run.argv), run.output);
  return {};
}

namespace {

// Passes every byte read from `src` on to `copy` as well.
class TeeReader : public ioutil::Reader {
 public:
  // Keeps references only, so the source and the copy must both outlive the reader.
  TeeReader(ioutil::Reader& src, ioutil::Writer& copy) : src_(src), copy_(copy) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    ioutil::IoResult r = src_.Read(buf);
    if (r.n > 0) {
      ioutil::IoResult w = ioutil::WriteAll(copy_, std::span<const char>(buf.data(), r.n));
      // Returns the byte count along with the copy's error: the bytes were read and can still be
      // passed on, while the error makes FeedStdin stop.
      if (w.err) return {r.n, w.err};
    }
    return r;
  }

 private:
  ioutil::Reader& src_;
  ioutil::Writer& copy_;
};

std::string TempDir() {
  // An empty TMPDIR is treated like an unset one.
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

Result<void> GenerateTarIndexAndAppendTar(const Context& ctx, ioutil::Reader& tar,
                                          const std::string& layer_path, const std::string& uuid,
                                          const std::vector<std::string>& mkfs_extra_opts) {
  std::string tmpl = pathutil::Join({TempDir(), "erofs-tar-XXXXXX"});
  // mkostemp replaces the X's in `tmpl` itself, so from here on it holds the real file name, which
  // the cleanup and the messages rely on. O_CLOEXEC keeps the descriptor out of the mkfs process.
  int tfd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (tfd < 0) {
    return std::unexpected(
        Wrap(Error::PathError("open", tmpl, errno), "failed to create temporary tar file"));
  }
  ioutil::File tmp(sys::UniqueFd(tfd), tmpl);
  // Removes the temporary file on every way out, early error returns included.
  struct Cleanup {
    ioutil::File& f;
    std::string path;
    ~Cleanup() {
      (void)f.Close();
      unlink(path.c_str());
    }
  } cleanup{tmp, tmpl};

  TeeReader tee(tar, tmp);
  std::vector<std::string> args = detail::TarIndexArgs(layer_path, uuid, mkfs_extra_opts);
  RunOutcome run = RunMkfs(ctx, args, &tee);
  if (run.err) {
    return std::unexpected(Wrapf(run.err, "tar index generation failed with command 'mkfs.erofs {}': {}",
                                 JoinArgs(args), run.output));
  }
  log::G(ctx).Debugf("running {} {} {}", run.path, gofmt::FormatList(run.argv), run.output);

  // O_APPEND puts the tar right behind the index. There is no O_CREAT, so a layer that mkfs did
  // not write is an error here.
  auto layer = ioutil::File::Open(layer_path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (!layer) return std::unexpected(Wrap(layer.error(), "failed to open layer file for appending"));
  // RunMkfs has joined its feeder, so no more writes to the spool can come. Its position is at the
  // end after those writes and must go back to 0 for the copy.
  ioutil::SeekResult s = tmp.Seek(0, ioutil::Whence::kStart);
  if (s.err) return std::unexpected(Wrap(s.err, "failed to seek to the beginning of tar file"));
  ioutil::CopyResult c = ioutil::Copy(*layer, tmp);
  if (c.err) return std::unexpected(Wrap(c.err, "failed to append tar to layer"));
  // Some file systems report a failed write only at close, so success is not claimed before this.
  if (auto cl = layer->Close(); !cl) return std::unexpected(Wrap(cl.error(), "failed to append tar to layer"));
  log::G(ctx).Infof("Successfully generated EROFS layer with tar index and tar content: {}", layer_path);
  return {};
}

Result<void> ConvertErofs(const Context& ctx, const std::string& layer_path,
                          const std::string& source_dir,
                          const std::vector<std::string>& mkfs_extra_opts) {
  RunOutcome run = RunMkfs(ctx, detail::ErofsArgs(layer_path, source_dir, mkfs_extra_opts), nullptr);
  if (run.err) return std::unexpected(Wrapf(run.err, "erofs apply failed: {}", run.output));
  log::G(ctx).Infof("running {} {} {}", run.path, gofmt::FormatList(run.argv), run.output);
  return {};
}

Result<bool> SupportGenerateFromTar() {
  RunOutcome run = RunMkfs(Context::Background(), {"--help"}, nullptr);
  if (run.err) return std::unexpected(Wrap(run.err, "failed to run mkfs.erofs --help"));
  // The output holds stdout and stderr together, so it does not matter which one the help text
  // goes to.
  return run.output.find("--tar=") != std::string::npos;
}

// Finds the directory that holds the layer and accepts it only if the marker file is in it. The
// first mount decides when it is a "mkfs/" one; otherwise the type of the last mount does.
Result<std::string> MountsToLayer(const std::vector<mount::Mount>& mounts) {
  if (mounts.empty()) {
    return std::unexpected(Wrap(ErrNotImplemented(), "invalid filesystem type \"\" for erofs differ"));
  }
  const mount::Mount& first = mounts.front();
  const mount::Mount& last = mounts.back();
  std::string layer;
  if (first.Type.rfind("mkfs/", 0) == 0) {
    layer = pathutil::Dir(first.Source);
  } else {
    std::string type = last.Type;
    // Keeps what follows the last slash, so a type such as "a/b/overlay" is handled as "overlay".
    if (size_t slash = type.rfind('/'); slash != std::string::npos) type = type.substr(slash + 1);
    if (type == "bind" || type == "erofs") {
      layer = pathutil::Dir(last.Source);
    } else if (type == "overlay") {
      std::string upper, lower;
      for (const std::string& o : last.Options) {
        size_t eq = o.find('=');
        std::string key = eq == std::string::npos ? o : o.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : o.substr(eq + 1);
        if (key == "upperdir") {
          upper = pathutil::Dir(value);
        } else if (key == "lowerdir") {
          // The option only signals that lower layers exist. The directory comes from the first
          // mount's source, not from the option's value.
          lower = pathutil::Dir(first.Source);
        }
      }
      // The upper directory wins wherever it stands in the options: "upperdir=/s/5/fs" gives /s/5
      // even when a lowerdir was seen.
      if (!upper.empty()) {
        layer = upper;
      } else if (!lower.empty()) {
        layer = lower;
      } else {
        return std::unexpected(Wrap(ErrNotImplemented(), "unsupported overlay layer for erofs differ"));
      }
    } else {
      return std::unexpected(Wrap(
          ErrNotImplemented(), fmt::format("invalid filesystem type {} for erofs differ", gofmt::Quote(last.Type))));
    }
  }
  struct stat st;
  // Any stat failure, not just a missing marker, is reported as a layer of the wrong type.
  if (stat(pathutil::Join({layer, kLayerMarker}).c_str(), &st) != 0) {
    return std::unexpected(Wrap(ErrNotImplemented(), "mount layer type must be erofs-layer"));
  }
  return layer;
}

// "sha256:abcd" becomes <root>/sha256/ab/abcd.erofs; the two-character level spreads the blobs
// over subdirectories. Without a colon the algorithm is empty and the whole text is taken as the
// encoded part.
std::string CacheBlobPath(const std::string& root, const std::string& digest) {
  size_t colon = digest.find(':');
  std::string algorithm = colon == std::string::npos ? "" : digest.substr(0, colon);
  std::string encoded = colon == std::string::npos ? digest : digest.substr(colon + 1);
  return pathutil::Join({root, algorithm, encoded.substr(0, std::min<size_t>(2, encoded.size())), encoded + ".erofs"});
}

}  // namespace hullbay::erofsutils
