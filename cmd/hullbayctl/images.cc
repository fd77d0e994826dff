// The image commands: pull, push, images (ls, rm, inspect), tag, import,
// export. Every move of an image across the daemon's edge goes through the
// transfer service, with the progress display of progress.h.
#include "cmd/hullbayctl/images.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "client/client.h"
#include "client/handles.h"
#include "cmd/hullbayctl/images_archive.h"
#include "cmd/hullbayctl/images_list.h"
#include "cmd/hullbayctl/output.h"
#include "cmd/hullbayctl/progress.h"
#include "core/content/helpers.h"
#include "core/images/image.h"
#include "core/leases/leases.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/registry/registry.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/oci/descriptor.h"
#include "pkg/oci/image.h"
#include "pkg/reference/docker.h"
#include "pkg/sys/proc.h"
#include "pkg/timestamp/timestamp.h"
#include "platforms/platforms.h"

namespace hullbay::hullbayctl {
namespace images_cmd {

Error invalidArg(std::string text) { return Error::New(std::move(text), faultset::Kind::kInvalidArgument); }
Error notFound(std::string text) { return Error::New(std::move(text), faultset::Kind::kNotFound); }
Error unavailable(std::string text) { return Error::New(std::move(text), faultset::Kind::kUnavailable); }
// "what: <errno text>"; `err` is taken before `what` is made.
Error sysErr(int err, const std::string& what) { return faultset::Wrap(Error::Errno(err), what); }

// ---- credentials ----

// A password in memory: wiped when it goes.
struct Secret {
  std::string value;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!value.empty()) explicit_bzero(value.data(), value.size());
  }
};

// Answers the daemon's requests for credentials of one registry: the one
// the reference names. Any other host (a mirror of a hosts directory, a
// host a registry redirects to) is given none, so that a password typed for
// one registry never travels to another.
class UserCredentials final : public transferregistry::CredentialHelper {
 public:
  UserCredentials(std::string domain, std::string user, std::shared_ptr<Secret> password)
      : domain_(std::move(domain)), user_(std::move(user)), password_(std::move(password)) {}

  Result<transferregistry::Credentials> GetCredentials(const Context&, const std::string&,
                                                       const std::string& host) override {
    if (!forHost(host)) return transferregistry::Credentials{.Host = host};
    return transferregistry::Credentials{.Host = host, .Username = user_, .Secret = password_->value};
  }

 private:
  bool forHost(const std::string& host) const {
    if (host == domain_) return true;
    // The registry of the default domain serves under another name.
    return domain_ == "docker.io" && (host == "registry-1.docker.io" || host == "index.docker.io");
  }
  const std::string domain_;
  const std::string user_;
  const std::shared_ptr<Secret> password_;
};

// Restores the terminal's modes on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    ok_ = ::tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  struct termios saved_ {};
  bool ok_ = false;
};

// Reads standard input up to a line end (terminal) or its end (pipe),
// waking up to see whether the command was interrupted.
Result<std::string> readInput(Env& env, bool one_line) {
  std::string out;
  char buf[256];
  for (;;) {
    if (auto e = env.Ctx().Err()) return Fail(faultset::Wrap(e, "reading the password"));
    struct pollfd p {
      .fd = STDIN_FILENO, .events = POLLIN, .revents = 0
    };
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(sysErr(errno, "reading the password"));
    if (r == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysErr(errno, "reading the password"));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    explicit_bzero(buf, sizeof buf);
    if (one_line && out.find('\n') != std::string::npos) break;
    if (out.size() > 64 * 1024) return Fail(invalidArg("the password is longer than 64 KiB"));
  }
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

struct CredentialOptions {
  std::string user;
  bool password_stdin = false;
};

// The credential helper for `user` at the registry of `name`, or null for
// an anonymous transfer.
Result<std::shared_ptr<transferregistry::CredentialHelper>> credentials(Env& env, const std::string& name,
                                                                       const CredentialOptions& o) {
  if (o.user.empty()) {
    if (o.password_stdin) return Fail(invalidArg("--password-stdin needs --user"));
    return std::shared_ptr<transferregistry::CredentialHelper>();
  }
  auto secret = std::make_shared<Secret>();
  std::string user = o.user;
  if (auto colon = user.find(':'); colon != std::string::npos) {
    if (o.password_stdin) {
      return Fail(invalidArg("--password-stdin and a password in --user exclude each other"));
    }
    secret->value = user.substr(colon + 1);
    user.resize(colon);
  } else if (o.password_stdin) {
    secret->value = HB_TRY(readInput(env, false));
  } else {
    if (!env.StdinIsTerminal()) {
      return Fail(invalidArg(
          "cannot ask for the password of " + gofmt::Quote(user) +
          ": standard input is not a terminal (give it with --password-stdin)"));
    }
    // Echo goes off before the prompt shows: what is typed after it is
    // never echoed (and what came before is flushed, as getpass does).
    EchoOff off(STDIN_FILENO);
    std::cerr << "Password: " << std::flush;
    secret->value = HB_TRY(readInput(env, true));
  }
  if (user.empty()) return Fail(invalidArg("--user names no user"));
  auto named = HB_TRY(reference::ParseNormalizedNamed(name));
  return std::shared_ptr<transferregistry::CredentialHelper>(
      std::make_shared<UserCredentials>(named.Domain, std::move(user), std::move(secret)));
}

// How the daemon reaches the registry of `name`: the credentials, and the
// hosts directory when one is given.
Result<std::vector<transferregistry::Opt>> registryOptions(Env& env, const std::string& name,
                                                           const CredentialOptions& creds,
                                                           const std::string& hosts_dir) {
  std::vector<transferregistry::Opt> out;
  if (auto helper = HB_TRY(credentials(env, name, creds))) out.push_back(transferregistry::WithCredentials(helper));
  if (!hosts_dir.empty()) out.push_back(transferregistry::WithHostDir(hosts_dir));
  return out;
}

// ---- helpers ----

Result<std::vector<platforms::Platform>> parsePlatforms(const std::vector<std::string>& specs) {
  std::vector<platforms::Platform> out;
  for (const auto& s : specs) {
    auto p = platforms::Parse(s);
    if (!p) return Fail(faultset::Wrap(p.error(), "invalid platform " + gofmt::QuoteCut(s)));
    out.push_back(*p);
  }
  return out;
}

ProgressOptions displayOptions(Env& env, bool unpack) {
  bool term = env.StderrIsTerminal();
  return ProgressOptions{.terminal = term, .unpack = unpack, .width = term ? TerminalWidth(STDERR_FILENO) : 0};
}

// An interrupted transfer says so in words; a failure names the image
// unless the daemon's text does already.
Error transferError(Env& env, const Error& err, const std::string& what, const std::string& name) {
  if (env.Ctx().Err()) return faultset::Wrap(err, what + " " + name + " interrupted");
  if (err.Text().find(name) != std::string::npos) return err;
  return faultset::Wrap(err, what + " " + name);
}

// ---- the lease of a pull ----

// Names the image a pull's lease was made for.
inline constexpr char kPullLeaseLabel[] = "hullbay.io/ctl.pull";
// How long the lease of an interrupted pull keeps what it fetched.
inline constexpr auto kPullLeaseExpiry = std::chrono::hours(24);

// Names the process that made a pull's lease (processOwner), so that
// another pull can tell a pull that was interrupted from one still running.
inline constexpr char kPullOwnerLabel[] = "hullbay.io/ctl.pull.owner";

// The first line of a /proc file, "" when it cannot be read.
std::string procLine(const std::string& path) {
  std::string text = sys::ReadProcFile(path);
  return text.substr(0, text.find('\n'));
}

// When the process started, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat), "" when there is no such process.
std::string processStart(const std::string& pid) {
  std::string stat = sys::ReadProcFile("/proc/" + pid + "/stat");
  // The command name in parentheses may hold blanks and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // State is the 3rd field; the start time is 19 after it.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

// A process as long as the machine runs: the boot, the PID namespace, the
// PID and its start time, "<boot-id> <pid-ns> <pid> <start>"; a PID alone
// is reused. "" when it cannot be told.
std::string processOwner(const std::string& pid) {
  std::string boot = procLine("/proc/sys/kernel/random/boot_id");
  char ns[64] = {};
  ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof(ns) - 1);
  std::string start = processStart(pid);
  if (boot.empty() || n <= 0 || start.empty()) return "";
  return boot + " " + std::string(ns, static_cast<size_t>(n)) + " " + pid + " " + start;
}

// Whether the process an owner label names has certainly ended: another
// boot, or no process of that PID and start time in our PID namespace. A
// label of another namespace, or none, cannot be told: its lease is left
// to expire.
bool ownerGone(const std::string& owner) {
  std::istringstream in(owner);
  std::string boot, ns, pid, start;
  if (!(in >> boot >> ns >> pid >> start)) return false;
  if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  const std::string self = processOwner("self");
  if (self.empty()) return false;
  std::istringstream mine(self);
  std::string my_boot, my_ns;
  mine >> my_boot >> my_ns;
  if (boot != my_boot) return true;
  if (ns != my_ns) return false;
  return processStart(pid) != start;
}

// A lease of the pull's own, which the daemon's transfer takes in place of
// its temporary one: the transfer deletes its own lease when cancelled, and
// the ingests of the downloads under way could then be collected before
// the next pull resumes them. This one expires; a pull that ends deletes it.
// It names this process, so that a pull of the same name that ends first
// leaves it alone while this one runs.
Result<client::LeaseScope> pullLease(Env& env, client::Client& c, const std::string& name) {
  std::map<std::string, std::string> labels{{kPullLeaseLabel, name}};
  if (std::string owner = processOwner(std::to_string(::getpid())); !owner.empty()) labels[kPullOwnerLabel] = owner;
  return c.WithLease(env.Ctx(), {leases::WithRandomID(), leases::WithExpiration(kPullLeaseExpiry),
                                 leases::WithLabels(labels)});
}

// Deletes the leases that interrupted pulls of `name` left: those whose
// process has ended (best effort: they expire anyway). A pull of the name
// still running keeps its lease.
void releaseInterruptedPulls(Env& env, client::Client& c, const std::string& name) {
  auto ls = c.LeasesService();
  if (!ls) return;
  Context ctx = env.Ctx().WithoutCancel();
  auto all = (*ls)->List(ctx);
  if (!all) return;
  for (const auto& l : *all) {
    if (!l.Labels) continue;
    auto it = l.Labels->find(kPullLeaseLabel);
    if (it == l.Labels->end() || it->second != name) continue;
    auto owner = l.Labels->find(kPullOwnerLabel);
    if (owner == l.Labels->end() || !ownerGone(owner->second)) continue;
    (void)(*ls)->Delete(ctx, l);
  }
}

// The daemon's word that the registry has no image of the name (its
// resolution found none), as against a missing snapshotter or blob.
bool registryLacks(const Error& err) {
  return faultset::IsNotFound(err) && err.Text().starts_with("failed to resolve image");
}

// The progress display of one transfer on standard error, redrawn while
// the transfer runs; nothing at all when quiet.
class TransferDisplay {
 public:
  TransferDisplay(Env& env, bool quiet, bool unpack) {
    if (quiet) return;
    display_ = std::make_unique<ProgressDisplay>(displayOptions(env, unpack));
    ticker_ = std::make_unique<ProgressTicker>(*display_);
  }
  // Null when quiet.
  ProgressDisplay* get() const { return display_.get(); }
  // The transfer's options that feed the display.
  std::vector<transfer::Opt> Opts() const {
    if (!display_) return {};
    return {transfer::WithProgress(display_->Func())};
  }
  // The transfer has ended: no more redrawing.
  void Stop() { ticker_.reset(); }
  void Abort() {
    Stop();
    if (display_) display_->Abort();
  }
  void Finish(const std::string& verb, const std::string& ref, const std::string& digest = "") {
    Stop();
    if (display_) display_->Finish(verb, ref, digest);
  }

 private:
  std::unique_ptr<ProgressDisplay> display_;
  std::unique_ptr<ProgressTicker> ticker_;
};

std::string descJSON(const oci::Descriptor& d) {
  JsonObject o;
  o.Set("mediaType", d.MediaType).Set("digest", d.Digest.String()).Set("size", d.Size);
  if (!d.Annotations.empty()) o.Set("annotations", d.Annotations);
  return o.Dump();
}

// Reads a file descriptor; counts what it read for the display.
class FdReader final : public ioutil::Reader {
 public:
  FdReader(int fd, ProgressDisplay* d, int64_t total) : fd_(fd), display_(d), total_(total) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, sysErr(errno, "read archive")};
      if (n == 0) return {0, ioutil::ErrEOF()};
      done_ += n;
      if (display_) display_->Stream("archive", "reading", done_, total_);
      return {static_cast<size_t>(n), Error()};
    }
  }

 private:
  int fd_;
  ProgressDisplay* display_;
  int64_t total_;
  int64_t done_ = 0;
};

// Writes to a file descriptor; counts what it wrote for the display.
class FdWriter final : public transfer::WriteCloser {
 public:
  FdWriter(int fd, ProgressDisplay* d) : fd_(fd), display_(d) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, sysErr(errno, "write archive")};
      done += static_cast<size_t>(n);
    }
    written_ += static_cast<int64_t>(done);
    if (display_) display_->Stream("archive", "writing", written_, 0);
    return {done, Error()};
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  bool Closed() const { return closed_; }
  int64_t Written() const { return written_; }

 private:
  int fd_;
  ProgressDisplay* display_;
  int64_t written_ = 0;
  std::atomic<bool> closed_{false};
};

// ---- pull ----

void addPull(CLI::App& app, Env& env) {
  auto o = std::make_shared<PullOptions>();
  auto* cmd = app.add_subcommand("pull", "Pull an image from a registry");
  cmd->add_option("--platform", o->platforms, "Pull this platform (os/arch[/variant]); repeatable; default: the host's");
  cmd->add_flag("--all-platforms", o->all_platforms, "Pull every platform of the image");
  cmd->add_option("--user,-u", o->user,
                  "Registry credentials USER[:PASSWORD]; with USER alone the password is asked for without echo");
  cmd->add_flag("--password-stdin", o->password_stdin, "Read the password from standard input");
  cmd->add_option("--hosts-dir", o->hosts_dir, "Registry hosts directory (hosts.toml per registry)");
  cmd->add_option("--snapshotter", o->snapshotter, "Unpack into this snapshotter; default: the daemon's");
  cmd->add_flag("-q,--quiet", o->quiet, "Print only the image's digest");
  cmd->add_option("REF", o->ref, "Image reference")->required();
  cmd->callback([&env, o] {
    env.SetAction([o](Env& env) -> Result<int> {
      auto img = HB_TRY(PullImage(env, *o));
      if (o->quiet) std::cout << img->Target().Digest.String() << "\n";
      return 0;
    });
  });
}

// ---- push ----

void addPush(CLI::App& app, Env& env) {
  struct Opts {
    std::string ref, dest, user, hosts_dir, platform;
    bool password_stdin = false, quiet = false;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("push", "Push an image to a registry");
  cmd->add_option("--user,-u", o->user, "Registry credentials USER[:PASSWORD]");
  cmd->add_flag("--password-stdin", o->password_stdin, "Read the password from standard input");
  cmd->add_option("--hosts-dir", o->hosts_dir, "Registry hosts directory (hosts.toml per registry)");
  cmd->add_option("--platform", o->platform, "Push only this platform's manifest and blobs");
  cmd->add_flag("-q,--quiet", o->quiet, "No progress");
  cmd->add_option("REF", o->ref, "The image to push")->required();
  cmd->add_option("DESTINATION", o->dest, "Where to push it; default: REF");
  cmd->callback([&env, o] {
    env.SetAction([o](Env& env) -> Result<int> {
      auto c = HB_TRY(env.Client());
      std::string src_name = HB_TRY(FindImage(env, o->ref))->Name();
      std::string dst_name = o->dest.empty() ? src_name : HB_TRY(NormalizeImageName(o->dest));
      transferregistry::OCIRegistry dst(dst_name,
                                        HB_TRY(registryOptions(env, dst_name, {o->user, o->password_stdin}, o->hosts_dir)));
      std::vector<transferimage::StoreOpt> sopts;
      if (!o->platform.empty()) sopts.push_back(transferimage::WithPlatforms(HB_TRY(parsePlatforms({o->platform}))));
      transferimage::ImageStore src(src_name, {}, sopts);
      TransferDisplay d(env, o->quiet, false);
      auto r = c->Transfer(env.Ctx(), &src, &dst, d.Opts());
      d.Stop();
      if (!r) {
        d.Abort();
        return Fail(transferError(env, r.error(), "push", dst_name));
      }
      d.Finish("pushed", dst_name);
      return 0;
    });
  });
}

// ---- images ----

Result<std::shared_ptr<client::Image>> findByName(Env& env, client::Client& c, const std::string& ref);

// podman's exit codes: 1 when an image is missing (and nothing else
// failed), 2 when a container uses one, 125 for any other failure;
// --force passes over a missing image in silence. Its words too.
Result<int> removeImages(Env& env, const std::vector<std::string>& refs, bool force) {
  auto c = HB_TRY(env.Client());
  auto is = HB_TRY(c->ImageService());
  bool missing = false, used = false, other = false;
  for (const auto& ref : refs) {
    // A name removes its record; an image ID every record of the image
    // (with --force only when there are several, as podman asks).
    std::vector<std::shared_ptr<client::Image>> targets;
    bool by_id = false;
    auto named = findByName(env, *c, ref);
    if (named && *named) {
      targets.push_back(*named);
    } else if (named) {
      auto found = FindImagesByID(env, ref);
      if (found) {
        targets = std::move(*found);
        by_id = true;
      } else {
        named = Fail(found.error());
      }
    }
    if (!named) {
      std::cerr << "Error: " << named.error().Text() << "\n";
      other = true;
      continue;
    }
    if (targets.empty()) {
      if (!force) {
        std::cerr << "Error: " << ref << ": image not known\n";
        missing = true;
      }
      continue;
    }
    const std::string id = ImageID(env, *targets.front());
    if (by_id && targets.size() > 1 && !force) {
      std::string names;
      for (const auto& t : targets) names += (names.empty() ? "" : " ") + t->Name();
      std::cerr << "Error: unable to delete image " << JSONQuote(id) << " by ID with more than one tag ([" << names
                << "]): please force removal\n";
      other = true;
      continue;
    }
    bool removed_all = true;
    for (const auto& img : targets) {
      std::string name = img->Name();
      if (!force) {
        // As podman: an image that a container was made from stays.
        auto users = c->Containers(env.Ctx(), {"image==" + gofmt::Quote(name)});
        if (users && !users->empty()) {
          std::cerr << "Error: image used by " << (*users)[0]->ID()
                    << ": image is in use by a container: consider listing external containers and force-removing "
                       "image\n";
          used = true;
          removed_all = false;
          continue;
        }
      }
      auto r = is->Delete(env.Ctx(), name, {[](const Context&, images::DeleteOptions& d) -> Result<void> {
                            d.Synchronous = true;
                            return Ok();
                          }});
      if (!r) {
        std::cerr << "Error: " << faultset::Wrap(r.error(), "remove image " + gofmt::QuoteCut(name)).Text() << "\n";
        other = true;
        removed_all = false;
        continue;
      }
      std::cout << "Untagged: " << name << "\n";
    }
    if (by_id && removed_all) std::cout << "Deleted: " << id << "\n";
  }
  return other ? kExitFailure : used ? 2 : missing ? 1 : 0;
}

Result<int> inspectImages(Env& env, const std::vector<std::string>& refs) {
  auto c = HB_TRY(env.Client());
  auto cs = HB_TRY(c->ContentStore());
  std::vector<JsonObject> rows;
  for (const auto& ref : refs) {
    auto img = HB_TRY(FindImage(env, ref));
    auto md = img->Metadata();
    JsonObject& r = rows.emplace_back();
    r.Set("Name", md.Name).SetRaw("Target", descJSON(md.Target)).Set("Labels", md.Labels);
    r.Set("CreatedAt", md.CreatedAt).Set("UpdatedAt", md.UpdatedAt);
    auto m = images::Manifest(env.Ctx(), *cs, md.Target, c->Platform());
    if (!m) {
      r.SetNull("Manifest").SetNull("Config");
      continue;
    }
    if (md.Target.MediaType.find("index") != std::string::npos ||
        md.Target.MediaType.find("list") != std::string::npos) {
      auto idx = HB_TRY(content::ReadBlob(env.Ctx(), *cs, md.Target, content::kMaxReadBlobSize));
      r.SetRaw("Index", idx);
    }
    r.SetRaw("Manifest", HB_TRY(oci::Marshal(*m)));
    auto cfg = content::ReadBlob(env.Ctx(), *cs, m->Config, content::kMaxReadBlobSize);
    if (cfg) {
      r.SetRaw("Config", *cfg);
    } else {
      r.SetNull("Config");
    }
  }
  PrintJSONArray(std::cout, rows);
  return 0;
}

void addImages(CLI::App& app, Env& env) {
  auto lo = std::make_shared<ImageListOptions>();
  auto* images = app.add_subcommand("images", "List and manage images");
  images->alias("image");
  AddImageListOptions(images, lo);
  auto* ls = images->add_subcommand("ls", "List images: repository, tag, image ID, created, size for this platform");
  ls->alias("list");
  AddImageListOptions(ls, lo);
  ls->callback([&env, lo] { env.SetAction([lo](Env& env) { return ListImages(env, *lo); }); });

  struct RmOpts {
    std::vector<std::string> refs;
    bool force = false;
  };
  auto ro = std::make_shared<RmOpts>();
  auto* rm = images->add_subcommand("rm", "Remove images");
  rm->alias("remove");
  rm->add_flag("-f,--force", ro->force, "Remove images that containers were made from too");
  rm->add_option("REF", ro->refs, "Images to remove")->required();
  rm->callback([&env, ro] { env.SetAction([ro](Env& env) { return removeImages(env, ro->refs, ro->force); }); });

  auto irefs = std::make_shared<std::vector<std::string>>();
  auto* inspect = images->add_subcommand("inspect", "Show images' records, manifests and configs as JSON");
  inspect->add_option("REF", *irefs, "Images to inspect")->required();
  inspect->callback([&env, irefs] { env.SetAction([irefs](Env& env) { return inspectImages(env, *irefs); }); });

  images->callback([&env, images, lo] {
    if (images->get_subcommands().empty()) env.SetAction([lo](Env& env) { return ListImages(env, *lo); });
  });

  auto rmi = std::make_shared<RmOpts>();
  auto* rmic = app.add_subcommand("rmi", "Remove images (images rm)");
  rmic->add_flag("-f,--force", rmi->force, "Remove images that containers were made from too");
  rmic->add_option("REF", rmi->refs, "Images to remove")->required();
  rmic->callback([&env, rmi] { env.SetAction([rmi](Env& env) { return removeImages(env, rmi->refs, rmi->force); }); });
}

// ---- tag ----

void addTag(CLI::App& app, Env& env) {
  auto src = std::make_shared<std::string>();
  auto dst = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("tag", "Give an image another name");
  cmd->add_option("SOURCE", *src, "The image")->required();
  cmd->add_option("TARGET", *dst, "Its new name")->required();
  cmd->callback([&env, src, dst] {
    env.SetAction([src, dst](Env& env) -> Result<int> {
      auto c = HB_TRY(env.Client());
      auto img = HB_TRY(FindImage(env, *src));
      std::string name = HB_TRY(LocalImageName(*dst));
      transferimage::ImageStore from(img->Name());
      transferimage::ImageStore to(name);
      auto r = c->Transfer(env.Ctx(), &from, &to);
      if (!r) return Fail(faultset::Wrap(r.error(), "tag " + img->Name() + " as " + name));
      return 0;
    });
  });
}

// ---- import ----

// Names NAME:TAG the manifests of the index record `index` whose archive
// names have no repository path ("multi:1", "1"): skopeo's bare names. The
// names made.
Result<std::vector<std::string>> nameBare(Env& env, client::Client& c, const std::string& index,
                                          const std::string& base) {
  auto is = HB_TRY(c.ImageService());
  auto cs = HB_TRY(c.ContentStore());
  auto rec = HB_TRY(is->Get(env.Ctx(), index));
  auto bytes = HB_TRY(content::ReadBlob(env.Ctx(), *cs, rec.Target, content::kMaxReadBlobSize));
  auto idx = oci::UnmarshalIndex(bytes);
  if (!idx) return Fail(faultset::Wrap(idx.error(), "read the archive's index"));
  std::vector<std::string> made;
  for (const auto& m : idx->Manifests) {
    std::string name;
    for (const char* key : {"io.hullbay.image.name", "org.opencontainers.image.ref.name"}) {
      if (auto it = m.Annotations.find(key); it != m.Annotations.end() && !it->second.empty()) {
        name = it->second;
        break;
      }
    }
    if (name.empty() || name.find('/') != std::string::npos) continue;
    // A manifest of a platform not imported has no blob here.
    if (!cs->Info(env.Ctx(), m.Digest)) continue;
    auto colon = name.rfind(':');
    std::string full = base + ":" + (colon == std::string::npos ? name : name.substr(colon + 1));
    auto parsed = reference::ParseNamed(full);
    if (!parsed) return Fail(faultset::Wrap(parsed.error(), "name " + gofmt::QuoteCut(name) + " as " + full));
    images::Image img{.Name = full, .Target = m};
    auto r = is->Create(env.Ctx(), img);
    if (!r && faultset::IsKind(r.error(), faultset::Kind::kAlreadyExists)) r = is->Update(env.Ctx(), img);
    if (!r) return Fail(faultset::Wrap(r.error(), "name " + gofmt::QuoteCut(name) + " as " + full));
    made.push_back(full);
  }
  return made;
}

// The image form of import (and load): the names of the images made.
Result<std::vector<std::string>> importImages(Env& env, const ImageImport& o) {
  int fd = STDIN_FILENO;
  sys::UniqueFd owned;
  int64_t total = 0;
  if (o.file != "-") {
    int f = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) {
      int e = errno;
      return Fail(sysErr(e, "open " + o.file));
    }
    owned = sys::UniqueFd(f);
    fd = f;
  }
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) total = st.st_size;
  auto c = HB_TRY(env.Client());
  auto ps = HB_TRY(parsePlatforms(o.platforms));
  if (ps.empty() && !o.all_platforms) ps.push_back(platforms::DefaultSpec());
  std::vector<transferimage::StoreOpt> sopts;
  if (!o.all_platforms) sopts.push_back(transferimage::WithPlatforms(ps));
  if (!o.no_unpack) {
    for (const auto& p : o.all_platforms ? std::vector{platforms::DefaultSpec()} : ps) {
      sopts.push_back(transferimage::WithUnpack(p, o.snapshotter));
    }
  }
  std::string base;
  if (!o.base_name.empty()) {
    auto n = HB_TRY(reference::ParseNormalizedNamed(o.base_name));
    if (!n.IsNameOnly()) {
      return Fail(invalidArg("--base-name " + gofmt::QuoteCut(o.base_name) +
                             " names a tag or digest: give the repository alone"));
    }
    base = n.Name();
    // Full names under the base, and bare tags made NAME:TAG, by the
    // daemon; names without a repository path ("multi:1") below.
    sopts.push_back(transferimage::WithNamedPrefix(base, false));
  } else {
    // The archive's own full names, as they stand.
    sopts.push_back(transferimage::WithNamedPrefix("import", true));
  }
  std::string index_name, temp_index;
  if (!o.index_name.empty()) index_name = HB_TRY(NormalizeImageName(o.index_name));
  if (!base.empty() && index_name.empty()) {
    // The index is held by a record of its own while the bare names
    // are given their full ones.
    temp_index = "hullbayctl.invalid/import:" + std::to_string(::getpid()) + "-" +
                 std::to_string(Timestamp::Now().UnixNano());
    index_name = temp_index;
  }
  transferimage::ImageStore dst(index_name, {}, sopts);

  std::vector<std::string> saved;
  TransferDisplay d(env, o.quiet, false);
  std::mutex mu;
  auto pf = [&](const transfer::Progress& p) {
    if (p.Event == "saved") {
      std::lock_guard l(mu);
      saved.push_back(p.Name);
    }
    if (d.get()) d.get()->Update(p);
  };
  FdReader reader(fd, d.get(), total);
  transferarchive::ImageImportStream src(&reader, "");
  auto r = c->Transfer(env.Ctx(), &src, &dst, {transfer::WithProgress(pf)});
  d.Stop();
  if (!r) {
    d.Abort();
    return Fail(transferError(env, r.error(), o.verb, o.file == "-" ? std::string("standard input") : o.file));
  }
  if (!base.empty()) {
    auto named = nameBare(env, *c, index_name, base);
    if (!temp_index.empty()) {
      if (auto is = c->ImageService(); is) (void)(*is)->Delete(env.Ctx(), temp_index);
      std::lock_guard l(mu);
      std::erase(saved, temp_index);
    }
    if (!named) {
      d.Abort();
      return Fail(named.error());
    }
    std::lock_guard l(mu);
    for (auto& n : *named) {
      if (std::find(saved.begin(), saved.end(), n) == saved.end()) saved.push_back(std::move(n));
    }
  }
  d.Finish(o.verb == "load" ? "loaded" : "imported", o.file == "-" ? "standard input" : o.file);
  std::lock_guard l(mu);
  if (saved.empty()) {
    if (o.verb == "load") return Fail(notFound("the archive named no image"));
    return Fail(notFound("the archive named no image: name its images with --base-name or --index-name"));
  }
  return saved;
}

void addImport(CLI::App& app, Env& env) {
  struct Opts {
    ImageImport img;
    FilesystemImport fs;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand(
      "import", "Import a filesystem tarball as an image (an image archive's images with a note: see load)");
  cmd->add_option("--platform", o->img.platforms, "Import this platform; repeatable; default: the host's");
  cmd->add_flag("--all-platforms", o->img.all_platforms, "Import every platform of the archive");
  cmd->add_option("--base-name", o->img.base_name,
                  "Name the archive's images under NAME: a bare tag \"1\" becomes NAME:1, and names outside NAME "
                  "are dropped");
  cmd->add_option("--index-name", o->img.index_name, "Also name the archive's whole index NAME");
  cmd->add_option("--snapshotter", o->img.snapshotter, "Unpack into this snapshotter; default: the daemon's");
  cmd->add_flag("--no-unpack", o->img.no_unpack, "Do not unpack the layers");
  cmd->add_flag("-q,--quiet", o->img.quiet, "Print only the names of the images");
  cmd->add_option("FILE", o->img.file, "The tarball or archive, or - for standard input")->required();
  AddFilesystemImportFlags(*cmd, o->fs);
  cmd->callback([&env, o] {
    env.SetAction([o](Env& env) -> Result<int> {
      if (auto fs = HB_TRY(ImportFilesystem(env, o->img.file, o->img.quiet, o->fs))) return *fs;
      auto saved = HB_TRY(importImages(env, o->img));
      // The archive's names: exact for a script, harmless on a terminal.
      const bool term = env.StdoutIsTerminal();
      for (const auto& n : saved) std::cout << (term ? TerminalSafe(n) : n) << "\n";
      return 0;
    });
  });
}

// ---- export ----

// The image form of export (and save).
Result<int> exportImages(Env& env, const ImageExport& o) {
  auto c = HB_TRY(env.Client());
  std::vector<transferimage::StoreOpt> sopts;
  std::string first;
  for (const auto& ref : o.refs) {
    auto img = HB_TRY(FindImage(env, ref));
    if (first.empty()) {
      first = img->Name();
    } else {
      sopts.push_back(transferimage::WithExtraReference({.Name = img->Name()}));
    }
  }
  std::vector<transferarchive::ExportOpt> eopts;
  for (const auto& p : HB_TRY(parsePlatforms(o.platforms))) eopts.push_back(transferarchive::WithPlatform(p));
  if (o.all_platforms) eopts.push_back(transferarchive::WithAllPlatforms());
  if (o.full_ref_names) eopts.push_back(transferarchive::WithFullRefNames());
  if (o.skip_docker_manifest) eopts.push_back(transferarchive::WithSkipCompatibilityManifest());
  if (o.skip_oci_layout) eopts.push_back(transferarchive::WithSkipOCILayout());

  // A file is written beside its place and renamed there whole: a
  // failed export leaves no cut archive behind.
  int fd = STDOUT_FILENO;
  sys::UniqueFd owned;
  std::string tmp;
  if (o.output != "-") {
    tmp = o.output + ".tmp-XXXXXX";
    int f = ::mkstemp(tmp.data());
    if (f < 0) {
      int e = errno;
      return Fail(sysErr(e, "create " + o.output));
    }
    ::fchmod(f, 0644);
    owned = sys::UniqueFd(f);
    fd = f;
  } else if (env.StdoutIsTerminal()) {
    return Fail(invalidArg("refusing to write an archive to a terminal: give -o FILE"));
  }
  struct Unlink {
    std::string* path;
    ~Unlink() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } cleanup{&tmp};

  TransferDisplay d(env, o.quiet, false);
  FdWriter writer(fd, d.get());
  transferimage::ImageStore src(first, {}, sopts);
  transferarchive::ImageExportStream dst(&writer, "", eopts);
  auto r = c->Transfer(env.Ctx(), &src, &dst, d.Opts());
  d.Stop();
  if (!r) {
    d.Abort();
    return Fail(transferError(env, r.error(), o.verb, o.output == "-" ? std::string("standard output") : o.output));
  }
  if (!writer.Closed()) {
    d.Abort();
    return Fail(unavailable(o.verb + ": the archive stream did not end"));
  }
  if (!tmp.empty()) {
    if (::fsync(fd) != 0) {
      int e = errno;
      return Fail(sysErr(e, "write " + o.output));
    }
    if (::rename(tmp.c_str(), o.output.c_str()) != 0) {
      int e = errno;
      return Fail(sysErr(e, "rename to " + o.output));
    }
    tmp.clear();
  }
  d.Finish(o.verb == "save" ? "saved" : "exported", o.output == "-" ? "standard output" : o.output);
  return 0;
}

void addExport(CLI::App& app, Env& env) {
  auto o = std::make_shared<ImageExport>();
  auto* cmd = app.add_subcommand(
      "export",
      "Export a container's filesystem as a tar (images into an OCI archive with a note: see save; an export "
      "for one platform writes the whole index but only that platform's blobs)");
  cmd->add_option("-o,--output", o->output, "The file to write, or - for standard output (the default)");
  cmd->add_option("--platform", o->platforms, "Export this platform; repeatable; default: the host's");
  cmd->add_flag("--all-platforms", o->all_platforms, "Export every platform");
  cmd->add_flag("-q,--quiet", o->quiet, "No progress");
  cmd->add_option("REF", o->refs, "The container, or images to export")->required();
  cmd->callback([&env, o] {
    env.SetAction([o](Env& env) -> Result<int> {
      if (auto ctr = HB_TRY(ExportContainer(env, o->refs, o->output, o->quiet))) return *ctr;
      return exportImages(env, *o);
    });
  });
}

}  // namespace images_cmd

Result<int> ExportImages(Env& env, const ImageExport& o) { return images_cmd::exportImages(env, o); }

Result<std::vector<std::string>> ImportImages(Env& env, const ImageImport& o) {
  return images_cmd::importImages(env, o);
}

Result<std::string> NormalizeImageName(const std::string& ref) {
  auto n = reference::ParseNormalizedNamed(ref);
  if (!n) return Fail(faultset::Wrap(n.error(), "invalid image reference " + gofmt::QuoteCut(ref)));
  return reference::TagNameOnly(*n).String();
}

namespace images_cmd {
// True when the reference's first component names a registry
// ("127.0.0.1:5000/x", "example.com/x", "localhost/x").
bool hasDomain(const std::string& ref) {
  auto slash = ref.find('/');
  if (slash == std::string::npos) return false;
  std::string_view first(ref.data(), slash);
  return first == "localhost" || first.find_first_of(".:") != std::string_view::npos;
}
}  // namespace images_cmd

Result<std::string> LocalImageName(const std::string& ref) {
  if (images_cmd::hasDomain(ref)) return NormalizeImageName(ref);
  auto n = reference::ParseNamed("localhost/" + ref);
  if (!n) return Fail(faultset::Wrap(n.error(), "invalid image reference " + gofmt::QuoteCut(ref)));
  return reference::TagNameOnly(*n).String();
}

namespace images_cmd {

// The record of one of the names `ref` may mean (see FindImage); null
// when there is none.
Result<std::shared_ptr<client::Image>> findByName(Env& env, client::Client& c, const std::string& ref) {
  // The name as given, then a short name among the local images (as tag
  // names them), then the name as a pull would complete it.
  std::vector<std::string> names{ref};
  if (!hasDomain(ref)) {
    if (auto n = LocalImageName(ref); n && *n != ref) names.push_back(*n);
  }
  if (auto n = NormalizeImageName(ref); n && *n != ref) names.push_back(*n);
  for (const auto& name : names) {
    auto img = c.GetImage(env.Ctx(), name);
    if (img) return img;
    if (!faultset::IsNotFound(img.error())) return Fail(img.error());
  }
  return std::shared_ptr<client::Image>();
}

}  // namespace images_cmd

std::string ImageID(Env& env, client::Image& img) {
  auto cfg = img.Config(env.Ctx());
  return cfg ? std::string(cfg->Digest.Encoded()) : std::string(img.Target().Digest.Encoded());
}

Result<std::vector<std::shared_ptr<client::Image>>> FindImagesByID(Env& env, const std::string& ref) {
  std::string hex = ref.starts_with("sha256:") ? ref.substr(7) : ref;
  const bool is_hex = !hex.empty() && hex.size() <= 64 && std::all_of(hex.begin(), hex.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
  if (!is_hex) return std::vector<std::shared_ptr<client::Image>>{};
  auto c = HB_TRY(env.Client());
  std::string id;
  std::vector<std::shared_ptr<client::Image>> out;
  for (auto& img : HB_TRY(c->ListImages(env.Ctx()))) {
    const std::string this_id = ImageID(env, *img);
    if (!this_id.starts_with(hex)) continue;
    if (!id.empty() && this_id != id) {
      return Fail(Error::New("more than one image has an ID that starts with " + hex + ": give more of it",
                             faultset::Kind::kInvalidArgument));
    }
    id = this_id;
    out.push_back(std::move(img));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return out;
}

Result<std::shared_ptr<client::Image>> FindImage(Env& env, const std::string& ref) {
  auto c = HB_TRY(env.Client());
  auto named = HB_TRY(images_cmd::findByName(env, *c, ref));
  if (named) return named;
  // An image ID, or a unique prefix of one, as `images` shows them.
  auto by_id = HB_TRY(FindImagesByID(env, ref));
  if (!by_id.empty()) return by_id.front();
  return Fail(ImageNotFound(ref));
}

Error ImageNotFound(const std::string& ref) {
  return images_cmd::notFound("image " + gofmt::QuoteCut(ref) + " not found");
}

Result<std::shared_ptr<client::Image>> PullImage(Env& env, const PullOptions& o) {
  using namespace images_cmd;
  std::string name = HB_TRY(NormalizeImageName(o.ref));
  auto c = HB_TRY(env.Client());
  transferregistry::OCIRegistry src(name, HB_TRY(registryOptions(env, name, {o.user, o.password_stdin}, o.hosts_dir)));

  auto ps = HB_TRY(parsePlatforms(o.platforms));
  if (ps.empty()) ps.push_back(platforms::DefaultSpec());
  std::vector<transferimage::StoreOpt> sopts;
  // No platforms: every one.
  if (!o.all_platforms) sopts.push_back(transferimage::WithPlatforms(ps));
  if (o.unpack) {
    // A platform the daemon cannot unpack is skipped by it.
    for (const auto& p : ps) sopts.push_back(transferimage::WithUnpack(p, o.snapshotter));
  }
  transferimage::ImageStore dst(name, {}, sopts);

  TransferDisplay d(env, o.quiet, o.unpack);
  auto lease = HB_TRY(pullLease(env, *c, name));
  auto r = c->Transfer(lease.ctx, &src, &dst, d.Opts());
  d.Stop();
  if (!r) {
    d.Abort();
    // An interrupted pull leaves its lease to expire: the next one resumes
    // the downloads it holds.
    if (!env.Ctx().Err()) (void)lease.release(env.Ctx().WithoutCancel());
    if (!env.Ctx().Err() && registryLacks(r.error())) return Fail(ImageNotFound(o.ref));
    return Fail(transferError(env, r.error(), "pull", name));
  }
  // The record holds what the pull fetched now; so much for this lease and
  // those of earlier pulls of the name that were interrupted.
  (void)lease.release(env.Ctx().WithoutCancel());
  releaseInterruptedPulls(env, *c, name);
  auto img = c->GetImage(env.Ctx(), name);
  if (!img) {
    d.Abort();
    return Fail(img.error());
  }
  d.Finish("pulled", name, (*img)->Target().Digest.String());
  return img;
}

void AddImageCommands(CLI::App& app, Env& env) {
  using namespace images_cmd;
  addImages(app, env);
  // The image verbs at the top level and under the `image` noun (images,
  // which lists by itself and has ls, rm and inspect of its own), as
  // podman has them: each defined once, made on each parent.
  CLI::App* noun = app.get_subcommand("images");
  for (CLI::App* parent : {&app, noun}) {
    addPull(*parent, env);
    addPush(*parent, env);
    addTag(*parent, env);
    addImport(*parent, env);
    AddArchiveCommands(*parent, env);
  }
  addExport(app, env);
}

}  // namespace hullbay::hullbayctl
