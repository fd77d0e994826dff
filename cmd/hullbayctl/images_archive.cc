// save, load, and the container and filesystem forms of export and import
// (images_archive.h says which form a command line means).
#include "cmd/hullbayctl/images_archive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/handles.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/images.h"
#include "cmd/hullbayctl/output.h"
#include "core/content/helpers.h"
#include "core/diff/diff.h"
#include "core/diff/proxy/proxy.h"
#include "core/images/handlers.h"
#include "core/images/images.h"
#include "core/images/mediatypes.h"
#include "core/snapshots/snapshots.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/digest/digest.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/oci/image.h"
#include "pkg/timestamp/timestamp.h"
#include "platforms/platforms.h"

namespace hullbay::hullbayctl {
namespace archive_cmd {

Error invalidArgument(std::string text) { return Error::New(std::move(text), faultset::Kind::kInvalidArgument); }
// Takes the error number as an argument so that the caller reads errno right at the failed call,
// before other work can change it.
Error errnoError(int err, const std::string& what) { return faultset::Wrap(Error::Errno(err), what); }

// Reads a borrowed descriptor.
class FdSource final : public ioutil::Reader {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // End of input comes back as the ErrEOF error with a count of 0, so callers test for it before
  // they treat err as a failure. An empty buf also looks like the end of input, because read()
  // returns 0 for it.
  ioutil::IoResult Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A signal that lands before data arrives is no failure: the read is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, errnoError(errno, "read")};
      if (n == 0) return {0, ioutil::ErrEOF()};
      return {static_cast<size_t>(n), Error()};
    }
  }

 private:
  int fd_;
};

// Writes to a borrowed descriptor.
class FdSink final : public ioutil::Writer {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // write() may take fewer bytes than it is given, as it often does on a pipe, so the loop goes on
  // from the first unwritten byte. On failure the count says how much did go out. An empty buf
  // returns 0 without a system call.
  ioutil::IoResult Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, errnoError(errno, "write")};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }

 private:
  int fd_;
};

// The passes over a tarball share one descriptor and so one file offset; each new pass has to
// start here or it would begin where the last one stopped. It fails on a pipe, which is why
// standard input goes through seekableStdin first.
Result<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(errnoError(errno, "seek"));
  return Ok();
}

// What a tar stream is: an image archive (an "index.json" or a
// "manifest.json" at its top), a filesystem, or no tar at all.
enum class TarKind { kImageArchive, kFilesystem, kNotTar };

// Judges by entry names, read through the decompressor, so a compressed archive is recognised too.
// It starts from offset 0 whatever the offset was, and leaves it somewhere in the file: a caller
// that reads on must rewind.
Result<TarKind> tarKind(int fd) {
  HB_CHECK(rewind(fd));
  FdSource src(fd);
  auto plain = compression::DecompressStream(src);
  if (!plain) return TarKind::kNotTar;
  tar::Reader tr(**plain);
  bool any = false;
  for (;;) {
    auto h = tr.Next();
    // A header that can't be read means "no tar" when it is the first one. After at least one good
    // entry the stream still counts as a filesystem, and the damage is left for the later full
    // read to meet.
    if (!h) return any ? TarKind::kFilesystem : TarKind::kNotTar;
    if (!*h) break;
    any = true;
    // Tars made with "tar -C dir ." prefix their names, so "./manifest.json" has to compare equal
    // to "manifest.json". The whole name is compared: "etc/index.json" doesn't make an image
    // archive.
    std::string_view n = (*h)->name;
    while (n.starts_with("./")) n.remove_prefix(2);
    if (n == "index.json" || n == "manifest.json") return TarKind::kImageArchive;
  }
  // A tar with no entries ends here with any still false and is reported as kNotTar.
  return any ? TarKind::kFilesystem : TarKind::kNotTar;
}

Result<void> seekableStdin(Env& env);

// What load reads must be an image archive: anything else is refused in
// podman's words before a transfer begins. Standard input is made a file
// that can be read again (as podman does, a copy when it is a pipe).
Result<void> checkImageArchive(Env& env, const std::string& file) {
  int fd = STDIN_FILENO;
  sys::UniqueFd owned;
  if (file == "-") {
    HB_CHECK(seekableStdin(env));
  } else {
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return Ok();  // the load says why
    owned = sys::UniqueFd(f);
    fd = f;
  }
  struct stat st {};
  // Looking into a FIFO or a device would use up bytes that the load itself needs, so these go
  // through unexamined.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Ok();
  auto kind = HB_TRY(tarKind(fd));
  // tarKind has moved the offset, and for standard input the load reads through this same
  // descriptor. Without the rewind it would start in the middle of the archive.
  HB_CHECK(rewind(fd));
  if (kind == TarKind::kImageArchive) return Ok();
  const std::string shown = file == "-" ? "standard input" : file;
  return Fail(invalidArgument("payload does not match any of the supported image formats: " + shown +
                              (kind == TarKind::kFilesystem
                                   ? " is a filesystem tarball, not an image archive (import it with "
                                     "\"hullbayctl import\")"
                                   : " is not an image archive (no index.json or manifest.json at its top)")));
}

// Standard input as a file that can be read twice: itself when it is a
// regular file, else a copy in an unlinked temporary file put in its place.
Result<void> seekableStdin(Env& env) {
  // Seeking by 0 moves nothing and just asks whether the descriptor can seek. After a copy has
  // been put in place this succeeds, so a second call returns at once.
  if (::lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0) return Ok();
  if (env.StdinIsTerminal()) {
    // podman's words for a terminal where an archive belongs (its load's).
    return Fail(invalidArgument("cannot read from terminal, use command-line redirection or give FILE"));
  }
  const char* tmpdir = ::getenv("TMPDIR");
  // mkstemp overwrites the X's in place, hence a string that can be modified. With TMPDIR=/scratch
  // the template is "/scratch/hullbayctl-XXXXXX", and the error below names "/scratch"; an unset
  // or empty TMPDIR gives /var/tmp.
  std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp") + "/hullbayctl-XXXXXX";
  int f = ::mkstemp(path.data());
  if (f < 0) return Fail(errnoError(errno, "create a temporary file in " + path.substr(0, path.rfind('/'))));
  // Closes f on return. The unlinked file lives on as long as a descriptor refers to it, which
  // after the dup2 below is standard input itself.
  sys::UniqueFd owned(f);
  ::unlink(path.c_str());
  FdSource in(STDIN_FILENO);
  FdSink out(f);
  char buf[1 << 16];
  for (;;) {
    // Checked on each turn of the loop; with the 100 ms poll timeout, an interrupt is noticed even
    // while the writing side of the pipe sends nothing.
    if (auto e = env.Ctx().Err()) return Fail(faultset::Wrap(e, "reading standard input"));
    // Wakes to see whether the command was interrupted.
    struct pollfd p {
      .fd = STDIN_FILENO, .events = POLLIN, .revents = 0
    };
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return Fail(errnoError(errno, "poll standard input"));
    // Covers the timeout (0) and a poll broken off by a signal (-1 with EINTR): both go back to
    // the context check. A writer that has closed the pipe makes poll return a positive count, and
    // the read then delivers the end of input.
    if (ready <= 0) continue;
    auto r = in.Read(buf);
    // Bytes are written out before the error is looked at, so data that came together with an
    // error wouldn't be lost.
    if (r.n > 0) {
      if (auto w = out.Write(std::span<const char>(buf, r.n)); w.err) return Fail(w.err);
    }
    if (faultset::Is(r.err, ioutil::ErrEOF())) break;
    if (r.err) return Fail(faultset::Wrap(r.err, "standard input"));
  }
  // From here on, code that reads descriptor 0 gets the copy. The two descriptors share one
  // offset, which stands at the end after the writing, so the rewind has to follow.
  if (::dup2(f, STDIN_FILENO) < 0) return Fail(errnoError(errno, "dup2"));
  return rewind(STDIN_FILENO);
}

// ---- import TARBALL [NAME] ----

// podman's names for imports: a name without a registry is under
// "localhost/", and without a tag ":latest".
Result<std::string> importName(const std::string& name) { return LocalImageName(name); }

// A command of a --change: "CMD=..." or "CMD ...". A JSON array is taken
// as the words; other text as a shell command (CMD, ENTRYPOINT) or words.
Result<void> applyChange(const std::string& change, nlohmann::ordered_json& cfg) {
  // The first "=" or space splits instruction from value: "ENV A=b" and "ENV=A=b" both give ENV
  // and "A=b". A text without a separator, or starting with one, is refused.
  auto sep = change.find_first_of("= ");
  if (sep == std::string::npos || sep == 0) {
    return Fail(invalidArgument("invalid change " + gofmt::QuoteCut(change) + ": give INSTRUCTION=VALUE"));
  }
  std::string key = change.substr(0, sep);
  for (auto& ch : key) ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
  std::string value = change.substr(sep + 1);
  // Parsing is done without exceptions, so bad JSON or an array with a non-string in it falls
  // through and is treated as plain text: CMD with the value ["a", 1] becomes /bin/sh -c with that
  // very text.
  auto words = [&](bool shell) -> nlohmann::ordered_json {
    if (value.starts_with("[")) {
      auto j = nlohmann::ordered_json::parse(value, nullptr, false);
      if (j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& w) { return w.is_string(); })) return j;
    }
    if (shell) return nlohmann::ordered_json::array({"/bin/sh", "-c", value});
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    std::string w;
    // The added space ends the last word, so "80 443" yields both "80" and "443" without a
    // separate step after the loop. Runs of blanks produce no empty words.
    for (char ch : value + " ") {
      if (ch == ' ' || ch == '\t') {
        if (!w.empty()) out.push_back(w);
        w.clear();
      } else {
        w += ch;
      }
    }
    return out;
  };
  // "K=V" or "K V".
  auto pair = [&]() -> std::pair<std::string, std::string> {
    // The earlier of the two separators wins: "A=b c" is A with "b c", and "A b=c" is A with
    // "b=c". A lone "A" gets an empty value. A value that starts with a separator gives an empty
    // name, which ENV and LABEL refuse.
    auto p = value.find_first_of("= ");
    if (p == std::string::npos) return {value, ""};
    return {value.substr(0, p), value.substr(p + 1)};
  };
  if (key == "CMD") {
    cfg["Cmd"] = words(true);
  } else if (key == "ENTRYPOINT") {
    cfg["Entrypoint"] = words(true);
  } else if (key == "ENV") {
    auto [k, v] = pair();
    if (k.empty()) return Fail(invalidArgument("invalid change " + gofmt::QuoteCut(change) + ": ENV needs a name"));
    // Indexing a missing key creates a null there, which is then turned into an array. Entries are
    // appended, so setting the same variable twice leaves both, in order.
    auto& env = cfg["Env"];
    if (!env.is_array()) env = nlohmann::ordered_json::array();
    env.push_back(k + "=" + v);
  } else if (key == "LABEL") {
    auto [k, v] = pair();
    if (k.empty()) return Fail(invalidArgument("invalid change " + gofmt::QuoteCut(change) + ": LABEL needs a name"));
    // Labels are a map, unlike Env: a repeated name replaces the earlier value.
    cfg["Labels"][k] = v;
  } else if (key == "USER") {
    cfg["User"] = value;
  } else if (key == "WORKDIR") {
    cfg["WorkingDir"] = value;
  } else if (key == "STOPSIGNAL") {
    cfg["StopSignal"] = value;
  } else if (key == "EXPOSE") {
    // The config holds ports as the keys of an object with empty objects as values, so duplicates
    // fold together. "80 53/udp" gives "80/tcp" and "53/udp".
    for (const auto& p : words(false)) {
      std::string port = p.get<std::string>();
      if (port.find('/') == std::string::npos) port += "/tcp";
      cfg["ExposedPorts"][port] = nlohmann::ordered_json::object();
    }
  } else if (key == "VOLUME") {
    for (const auto& p : words(false)) cfg["Volumes"][p.get<std::string>()] = nlohmann::ordered_json::object();
  } else {
    return Fail(invalidArgument("invalid change " + gofmt::QuoteCut(change) +
                                ": supported instructions are CMD, ENTRYPOINT, ENV, EXPOSE, LABEL, STOPSIGNAL, "
                                "USER, VOLUME, WORKDIR"));
  }
  return Ok();
}

// Two identities of one layer: the manifest refers to desc, the image config lists diffID. They
// are equal for a plain tar and differ for a compressed one.
struct LayerFacts {
  oci::Descriptor desc;   // the blob as stored
  digest::Digest diffID;  // of the uncompressed tar
};

// Hashes the tarball as it is and, when compressed, its uncompressed tar.
Result<LayerFacts> layerFacts(int fd) {
  HB_CHECK(rewind(fd));
  char head[16] = {};
  // pread leaves the offset at 0 for the hashing below. A file shorter than 16 bytes gives a
  // shorter span, so the zero padding of head isn't examined.
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) return Fail(errnoError(errno, "read"));
  auto kind = compression::DetectCompression(std::span<const char>(head, static_cast<size_t>(got)));
  LayerFacts f;
  switch (kind) {
    case compression::kUncompressed: f.desc.MediaType = images::kMediaTypeImageLayer; break;
    case compression::kGzip: f.desc.MediaType = images::kMediaTypeImageLayerGzip; break;
    case compression::kZstd: f.desc.MediaType = images::kMediaTypeImageLayerZstd; break;
    default: return Fail(invalidArgument("the tarball's compression is not supported: give a plain, gzip or zstd tar"));
  }
  // Reads in 64 KiB pieces, so memory use doesn't grow with the tarball. size may be null when the
  // caller has no use for the length, as for the uncompressed tar.
  auto hash = [](ioutil::Reader& r, int64_t* size) -> Result<digest::Digest> {
    auto dg = digest::Canonical().Digester();
    char buf[1 << 16];
    int64_t n = 0;
    for (;;) {
      auto rr = r.Read(buf);
      if (rr.n > 0) dg.Write(std::string_view(buf, rr.n));
      n += static_cast<int64_t>(rr.n);
      if (faultset::Is(rr.err, ioutil::ErrEOF())) break;
      if (rr.err) return Fail(rr.err);
    }
    if (size) *size = n;
    return dg.Digest();
  };
  FdSource raw(fd);
  f.desc.Digest = HB_TRY(hash(raw, &f.desc.Size));
  // Stored bytes and tar are the same here, so one digest serves both and the second pass is
  // saved.
  if (kind == compression::kUncompressed) {
    f.diffID = f.desc.Digest;
    return f;
  }
  HB_CHECK(rewind(fd));
  FdSource again(fd);
  auto plain = HB_TRY(compression::DecompressStream(again));
  f.diffID = HB_TRY(hash(*plain, nullptr));
  // A failure in closing the decompressor also fails the import, so no diffID is handed out for
  // such a stream.
  HB_CHECK(plain->Close());
  return f;
}

// The digest is taken from the very bytes that are written, and the returned descriptor is what
// the next object up refers to: the config's goes into the manifest, the manifest's into the image
// record. The digest in the ref name keeps different blobs apart.
Result<oci::Descriptor> writeJSON(const Context& ctx, content::Store& cs, const std::string& media_type,
                                  const std::string& json, content::Labels labels = {}) {
  oci::Descriptor d{.MediaType = media_type, .Digest = digest::FromBytes(json),
                    .Size = static_cast<int64_t>(json.size())};
  ioutil::StringReader r(json);
  HB_CHECK(content::WriteBlob(ctx, cs, "hullbayctl-import-" + d.Digest.String(), r, d, {content::WithLabels(labels)}));
  return d;
}

// Builds an image with a single layer from the bottom up: layer, config, manifest, record, then
// the unpacking. Name and changes are checked first, so a mistake in them ends the command before
// the daemon is contacted. Returns the exit code.
Result<int> importTarball(Env& env, int fd, const FilesystemImport& fs) {
  std::string name;
  if (!fs.name.empty()) name = HB_TRY(importName(fs.name));
  nlohmann::ordered_json run = nlohmann::ordered_json::object();
  for (const auto& ch : fs.changes) HB_CHECK(applyChange(ch, run));

  LayerFacts layer = HB_TRY(layerFacts(fd));
  auto c = HB_TRY(env.Client());
  auto cs = HB_TRY(c->ContentStore());
  // Taken before the first blob is written: until the image record exists nothing else refers to
  // the blobs, and the lease keeps garbage collection from taking them.
  auto lease = HB_TRY(c->WithLease(env.Ctx()));
  // Releases the lease on the error returns as well. WithoutCancel matters after an interrupt: the
  // command's own context is cancelled by then and the release would be refused with it. A
  // destructor has no way to report a failure, so the result is dropped.
  struct Release {
    client::LeaseScope& l;
    Env& env;
    ~Release() { (void)l.release(env.Ctx().WithoutCancel()); }
  } release{lease, env};
  const Context& ctx = lease.ctx;

  HB_CHECK(rewind(fd));
  FdSource blob(fd);
  // The tarball is stored as it came, still compressed if it was, under the digest and size that
  // layerFacts found.
  HB_CHECK(content::WriteBlob(ctx, *cs, "hullbayctl-import-" + layer.desc.Digest.String(), blob, layer.desc));

  Timestamp now = Timestamp::Now();
  std::string created = gofmt::FormatRFC3339Nano({now.Unix(), now.Nanos(), 0});
  platforms::Platform host = platforms::DefaultSpec();
  nlohmann::ordered_json cfg;
  cfg["created"] = created;
  cfg["architecture"] = host.Architecture;
  if (!host.Variant.empty()) cfg["variant"] = host.Variant;
  cfg["os"] = host.OS;
  if (!run.empty()) cfg["config"] = run;
  // This entry stands for the manifest's one layer, but by the digest of the uncompressed tar. For
  // a gzip tarball it therefore differs from the layer digest in the manifest.
  cfg["rootfs"] = {{"type", "layers"}, {"diff_ids", {layer.diffID.String()}}};
  nlohmann::ordered_json hist = {{"created", created},
                                 {"created_by", "/bin/sh -c #(nop) ADD file:" +
                                                    std::string(layer.diffID.Encoded()) + " in /"}};
  if (!fs.message.empty()) hist["comment"] = fs.message;
  cfg["history"] = nlohmann::ordered_json::array({hist});
  auto config = HB_TRY(writeJSON(ctx, *cs, images::kMediaTypeImageConfig, cfg.dump()));

  oci::Manifest m;
  m.MediaType = images::kMediaTypeImageManifest;
  m.Config = config;
  m.Layers = {layer.desc};
  std::string mjson = HB_TRY(oci::Marshal(m));
  // The labels tell garbage collection that the manifest needs its config and layer. Once the
  // lease is gone, they are what keeps these two alive through the image record. The "0" is the
  // layer's index.
  auto manifest = HB_TRY(writeJSON(ctx, *cs, images::kMediaTypeImageManifest, mjson,
                                   {{images::kLabelGCRefConfig, config.Digest.String()},
                                    {std::string(images::kLabelGCRefLayer) + "0", layer.desc.Digest.String()}}));

  // Without a name the record is named by its ID, as the other commands
  // take an image's ID.
  if (name.empty()) name = config.Digest.String();
  auto is = HB_TRY(c->ImageService());
  images::Image rec{.Name = name, .Target = manifest};
  auto made = is->Create(ctx, rec);
  // Importing under a name that is taken moves that name to the new image instead of failing.
  if (!made && faultset::IsKind(made.error(), faultset::Kind::kAlreadyExists)) made = is->Update(ctx, rec);
  if (!made) return Fail(faultset::Wrap(made.error(), "create image " + name));
  auto img = HB_TRY(c->GetImage(ctx, name));
  // Runs after the record is made, since it works on the image handle found by name. The ID is
  // printed after it succeeds, so a script sees no ID from a failed import.
  if (auto u = img->Unpack(ctx, ""); !u) return Fail(faultset::Wrap(u.error(), "unpack " + name));
  // podman prints the ID alone, with -q or without.
  std::cout << config.Digest.String() << "\n";
  return 0;
}

// ---- export CONTAINER ----

Result<int> exportContainer(Env& env, client::Client& c, client::Container& ctr, const std::string& output) {
  auto info = HB_TRY(ctr.Info(env.Ctx()));
  if (info.SnapshotKey.empty()) return Fail(invalidArgument("container " + info.ID + " has no filesystem to export"));
  int fd = STDOUT_FILENO;
  sys::UniqueFd owned;
  std::string tmp;
  if (output != "-") {
    // The temporary file sits beside the target ("fs.tar" gives "fs.tar.tmp-" and six characters),
    // which keeps the rename within one directory.
    tmp = output + ".tmp-XXXXXX";
    int f = ::mkstemp(tmp.data());
    if (f < 0) return Fail(errnoError(errno, "create " + output));
    ::fchmod(f, 0644);
    owned = sys::UniqueFd(f);
    fd = f;
  } else if (env.StdoutIsTerminal()) {
    return Fail(invalidArgument("refusing to export to terminal. Use -o flag or redirect"));
  }
  // Removes the temporary file on the error returns. It holds a pointer to tmp, not a copy, so
  // clearing tmp after the rename disarms it; for standard output tmp is empty from the start.
  struct Unlink {
    std::string* path;
    ~Unlink() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } cleanup{&tmp};

  auto lease = HB_TRY(c.WithLease(env.Ctx()));
  // Locals go in reverse order, so the reader and the store declared below are gone before the
  // lease that holds the blob is released.
  struct Release {
    client::LeaseScope& l;
    Env& env;
    ~Release() { (void)l.release(env.Ctx().WithoutCancel()); }
  } release{lease, env};
  const Context& ctx = lease.ctx;
  // The daemon mounts the snapshot read-only in a place of its own, writes
  // its whole tree as a layer blob (held by the lease) and unmounts it.
  auto sn = HB_TRY(c.SnapshotService(info.Snapshotter));
  auto mounts = HB_TRY(sn->Mounts(ctx, info.SnapshotKey));
  auto differ = HB_TRY(c.DiffService());
  // The empty second argument is the lower side of the comparison: against nothing, the whole tree
  // counts as added. The plain layer media type makes the output an uncompressed tar.
  auto layer = differ->Compare(ctx, {}, mounts, {diff::WithMediaType(images::kMediaTypeImageLayer)});
  if (!layer) return Fail(faultset::Wrap(layer.error(), "export " + info.ID));
  auto cs = HB_TRY(c.ContentStore());
  auto ra = HB_TRY(cs->ReaderAt(ctx, *layer));
  auto r = content::NewReader(*ra);
  FdSink sink(fd);
  auto copied = ioutil::Copy(sink, *r);
  if (copied.err) return Fail(faultset::Wrap(copied.err, "export " + info.ID));
  if (!tmp.empty()) {
    // Flushed before the rename, so that a crash can't leave the final name on a file whose data
    // hasn't reached the disk. Standard output skips this, as fsync fails on a pipe.
    if (::fsync(fd) != 0) return Fail(errnoError(errno, "write " + output));
    if (::rename(tmp.c_str(), output.c_str()) != 0) return Fail(errnoError(errno, "rename to " + output));
    tmp.clear();
  }
  return 0;
}

// ---- save, load ----

void addSave(CLI::App& app, Env& env) {
  struct Opts {
    ImageExport x;
    std::string format = "docker-archive";
    bool multi = false, uncompressed = false;
  };
  // The parser writes into these fields and the callbacks read them after addSave has returned, so
  // they are shared and kept alive by the lambdas' copies of o.
  auto o = std::make_shared<Opts>();
  o->x.verb = "save";
  auto* cmd = app.add_subcommand("save", "Save images into an archive");
  cmd->add_option("-o,--output", o->x.output, "The archive to write, or - for standard output (the default)");
  cmd->add_option("--format", o->format, "docker-archive (the default) or oci-archive");
  cmd->add_flag("-m,--multi-image-archive", o->multi, "Accepted: every name given is an image of the archive");
  cmd->add_flag("--uncompressed", o->uncompressed, "Accepted: layers are saved as they are stored");
  cmd->add_flag("-q,--quiet", o->x.quiet, "No progress");
  cmd->add_option("IMAGE", o->x.refs, "Images to save")->required();
  cmd->callback([&env, o] {
    // Parsing just registers the action. The format and terminal checks inside it come before
    // ExportImages, so a refused command exports nothing.
    env.SetAction([o](Env& env) -> Result<int> {
      ImageExport x = o->x;
      // The two formats differ in which index the archive leaves out: oci-archive goes without the
      // Docker manifest, docker-archive without the OCI layout.
      if (o->format == "oci-archive") {
        x.full_ref_names = true;
        x.skip_docker_manifest = true;
      } else if (o->format == "docker-archive") {
        x.skip_oci_layout = true;
      } else {
        return Fail(invalidArgument("unsupported format " + gofmt::QuoteCut(o->format) +
                                    ": give docker-archive or oci-archive"));
      }
      if (x.output == "-" && env.StdoutIsTerminal()) {
        return Fail(invalidArgument("refusing to save to terminal. Use -o flag or redirect"));
      }
      return ExportImages(env, x);
    });
  });
}

void addLoad(CLI::App& app, Env& env) {
  auto o = std::make_shared<ImageImport>();
  o->verb = "load";
  auto* cmd = app.add_subcommand("load", "Load the images of an archive (docker-archive or oci-archive)");
  cmd->add_option("-i,--input", o->file, "The archive to read, or - for standard input (the default)");
  cmd->add_flag("-q,--quiet", o->quiet, "No progress");
  cmd->callback([&env, o] {
    env.SetAction([o](Env& env) -> Result<int> {
      // seekableStdin refuses a terminal too, but its text speaks of FILE; asking here first gives
      // the message that fits this command's --input flag.
      if (o->file == "-" && env.StdinIsTerminal()) {
        return Fail(invalidArgument("cannot read from terminal, use command-line redirection or the --input flag"));
      }
      // Has to precede the import: it may replace standard input with a seekable copy, and it
      // leaves it at the start.
      HB_CHECK(checkImageArchive(env, o->file));
      auto saved = HB_TRY(ImportImages(env, *o));
      // The archive's names: exact for a script, harmless on a terminal.
      const bool term = env.StdoutIsTerminal();
      for (const auto& n : saved) std::cout << "Loaded image: " << (term ? TerminalSafe(n) : n) << "\n";
      return 0;
    });
  });
}

}  // namespace archive_cmd

// The options are bound to fs by reference, so fs must outlive the parsing and hold its values
// until the import runs.
void AddFilesystemImportFlags(CLI::App& cmd, FilesystemImport& fs) {
  cmd.add_option("NAME", fs.name, "The image's name (a filesystem tarball's); \"localhost/NAME:latest\" for a bare one");
  // Without allow_extra_args(false) a repeatable option would go on taking the arguments after its
  // value, and "-c CMD=sh app.tar" would lose the tarball's name to the changes.
  cmd.add_option("-c,--change", fs.changes, "Apply a Dockerfile instruction (CMD, ENTRYPOINT, ENV, ...); repeatable")
      ->allow_extra_args(false);
  cmd.add_option("-m,--message", fs.message, "The image's history comment");
}

// A value is the exit code of a finished filesystem import. An empty optional means nothing was
// imported and the caller should go on with the image form; standard input is then back at its
// start.
Result<std::optional<int>> ImportFilesystem(Env& env, const std::string& file, bool quiet,
                                            const FilesystemImport& fs) {
  using namespace archive_cmd;
  int fd = STDIN_FILENO;
  sys::UniqueFd owned;
  if (file == "-") {
    HB_CHECK(seekableStdin(env));
  } else {
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return std::optional<int>();  // the image form says why
    owned = sys::UniqueFd(f);
    fd = f;
  }
  const std::string shown = file == "-" ? "standard input" : file;
  auto kind = HB_TRY(tarKind(fd));
  if (kind == TarKind::kImageArchive) {
    // These settings describe an image that is still to be made and can't apply to ready ones.
    // Refusing beats dropping them silently.
    if (!fs.name.empty() || !fs.changes.empty() || !fs.message.empty()) {
      return Fail(invalidArgument(shown + " is an image archive, not a filesystem tarball: load it with "
                                          "\"hullbayctl load -i FILE\""));
    }
    if (!quiet) {
      std::cerr << "note: " << shown
                << " is an image archive: importing its images (\"hullbayctl load\" loads image archives)\n";
    }
    // The image form reads descriptor 0 again and needs it from the beginning. A named file was
    // read through a descriptor of this function's own, so there is nothing to restore.
    if (file == "-") HB_CHECK(rewind(STDIN_FILENO));
    return std::optional<int>();
  }
  if (kind == TarKind::kNotTar) {
    if (file == "-") HB_CHECK(rewind(STDIN_FILENO));
    return std::optional<int>();
  }
  // No rewind is needed on this path, because layerFacts starts with its own.
  return std::optional<int>(HB_TRY(importTarball(env, fd, fs)));
}

// As with ImportFilesystem, a value is the exit code of a finished export and an empty optional
// passes the references on to the image form. A container is looked for when there is one
// reference, and it wins over an image of the same name.
Result<std::optional<int>> ExportContainer(Env& env, const std::vector<std::string>& refs, const std::string& output,
                                           bool quiet) {
  auto c = HB_TRY(env.Client());
  if (refs.size() == 1) {
    auto ctr = FindContainer(env, *c, refs[0]);
    if (ctr) return std::optional<int>(HB_TRY(archive_cmd::exportContainer(env, *c, **ctr, output)));
    // Just "not found" leads on to images. Another failure, such as a broken connection, is
    // reported as it is and not disguised as a missing image.
    if (!faultset::IsNotFound(ctr.error())) return Fail(ctr.error());
    // A reference no container can have (a registry, a tag) names an
    // image: the image form says it is missing.
    bool could_be_container = refs[0].find_first_of("/:@") == std::string::npos;
    // "web" could be either, so when no image has that name the container's error is returned.
    // "web:1" skips this and gets the image error from the loop below.
    if (could_be_container && !FindImage(env, refs[0])) return Fail(ctr.error());
  }
  // The note only for images that are there: a missing one is the image
  // form's error alone.
  for (const auto& ref : refs) HB_TRY(FindImage(env, ref));
  if (!quiet) {
    std::cerr << "note: exporting images: \"hullbayctl save\" saves images (\"hullbayctl export\" is for a "
                 "container's filesystem)\n";
  }
  return std::optional<int>();
}

// The callbacks registered here keep a reference to env, so env has to live until the parsing is
// over.
void AddArchiveCommands(CLI::App& app, Env& env) {
  archive_cmd::addSave(app, env);
  archive_cmd::addLoad(app, env);
}

}  // namespace hullbay::hullbayctl
