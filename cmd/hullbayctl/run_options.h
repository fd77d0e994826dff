// The options of run and create as podman users type them, and the small
// parsers behind them: sizes with podman's units, -v with its options,
// --ulimit, --security-opt, --tz, signals in every form podman takes, the
// stop signal and grace time a container keeps, and --cidfile.
//
// run and create (containers_run.cc) parse into RunOptions; what is here
// turns the options into spec options and record labels, and checks at
// each start what podman checks then (a working directory given with -w
// must exist in the container).
//
// Thread-safety: plain functions and values, used on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/spec_opts.h"
#include "cmd/hullbayctl/app.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/spec.h"

namespace CLI {
class App;
}
namespace hullbay::client {
class Client;
class Container;
}  // namespace hullbay::client

namespace hullbay::hullbayctl {

// The container's stop signal (its number) and grace time in seconds, of
// --stop-signal and --stop-timeout: stop, restart and rm -f use them.
inline constexpr char kStopSignalLabel[] = "hullbay.io/ctl.stop-signal";
inline constexpr char kStopTimeoutLabel[] = "hullbay.io/ctl.stop-timeout";
// The working directory given with -w, which every start checks in the
// container's root (the image's own is made by the runtime when missing).
inline constexpr char kWorkdirLabel[] = "hullbay.io/ctl.workdir";

// Go's strconv.ParseBool, which podman's flags use: 1 t T TRUE true True,
// 0 f F FALSE false False; nullopt for anything else.
std::optional<bool> ParseGoBool(std::string_view text);

// A size as podman reads it: a number (a fraction too) with an optional
// unit b, k, m, g, t or p in any case, which "i" and "b" may follow
// ("512", "64m", "64MiB", "1.5g"); binary units. Zero is allowed.
Result<int64_t> ParseSize(std::string_view text);

// -v [SRC:]DST[:OPTION,...]: SRC a host path, absolute or starting with "."
// (then resolved against `cwd`); the options ro/rw, z/Z (accepted: there
// is no SELinux labelling to do), nosuid/suid, nodev/dev, noexec/exec,
// bind/rbind and the propagation modes, as the OCI mount's options. A SRC
// that is a name (a named volume) and a lone DST (an anonymous volume) are
// refused: hullbayctl has no volumes.
struct VolumeSpec {
  std::string src, dst;
  std::vector<std::string> options;  // the mount's
};
Result<VolumeSpec> ParseVolume(const std::string& text, const std::string& cwd);

// --ulimit NAME=SOFT[:HARD] (podman's names: core, cpu, data, fsize,
// locks, memlock, msgqueue, nice, nofile, nproc, rss, rtprio, rttime,
// sigpending, stack, as; -1 is unlimited; HARD defaults to SOFT).
Result<oci::POSIXRlimit> ParseUlimit(const std::string& text);

// The signal named or numbered as podman takes it: one leading "-" is
// dropped ("-INT", "-9"), a name in any case with or without "SIG"
// (RTMIN+1 .. RTMIN+15, RTMAX-14 .. RTMAX-1 too), or a number 1 to 64.
// (Declared in containers.h as ParseSignal.)
// The signal's name as podman prints it ("SIGTERM").
std::string SignalName(int sig);

// The run and create options beyond the common ones.
struct RunExtras {
  std::string memory_swap;
  std::vector<std::string> ulimits, group_add;
  std::optional<std::string> tz;
  std::string stop_signal;
  std::string stop_timeout;  // seconds, as given
  std::string cidfile;
};
void AddRunExtraFlags(CLI::App* cmd, RunExtras& x);

// The spec options of -v and --mount, of --memory and --memory-swap, of
// --security-opt (with the default seccomp profile unless one was chosen
// or --privileged), and of the extras.
Result<std::vector<client::SpecOpt>> MountSpecOptions(const std::vector<std::string>& volumes,
                                                      const std::vector<std::string>& mounts);
Result<std::vector<client::SpecOpt>> MemorySpecOptions(const std::string& memory, const std::string& swap);
Result<std::vector<client::SpecOpt>> SecuritySpecOptions(const std::vector<std::string>& opts, bool privileged);
Result<std::vector<client::SpecOpt>> ExtraSpecOptions(const RunExtras& x);
// The record's labels of the extras and of -w.
Result<void> AddExtraLabels(const RunExtras& x, const std::string& workdir, std::map<std::string, std::string>& labels);

// How a container is stopped: its stop signal (SIGTERM unless
// --stop-signal) and grace time (given with -t, else --stop-timeout's,
// else 10 s).
struct StopSettings {
  int signal = 15;
  int64_t seconds = 10;
  bool chosen = false;  // --stop-signal or --stop-timeout was given
};
StopSettings StopSettingsOf(const std::map<std::string, std::string>& labels, std::optional<int64_t> given);
// podman's warning before SIGKILL follows a stop signal that did not end
// the container: "Warning: StopSignal SIGTERM failed to stop container
// web in 10 seconds, resorting to SIGKILL"; none for a grace time of 0.
void WarnStopResortsToKill(const std::string& ref, const StopSettings& s);

// --cidfile of run and create: the file made (never one that exists, as
// podman refuses it) before the container, written with its ID once made,
// removed when the container could not be made.
class CidFile {
 public:
  CidFile() = default;
  ~CidFile();
  CidFile(const CidFile&) = delete;
  CidFile& operator=(const CidFile&) = delete;
  // Nothing to do for an empty path.
  Result<void> Reserve(const std::string& path);
  Result<void> Write(const std::string& id);

 private:
  std::string path_;
  int fd_ = -1;
  bool written_ = false;
};

// --cidfile of the verbs: the IDs the files hold.
Result<std::vector<std::string>> ReadCidFiles(const std::vector<std::string>& files);

// Before a start: a working directory given with -w (its kWorkdirLabel)
// must be a directory in the container's root, as podman checks it
// (`workdir "/x" does not exist on container ID`). Nothing to check for an
// empty one, nor where the root cannot be looked into (the runtime then
// makes a missing directory).
Result<void> CheckWorkdir(const Context& ctx, client::Client& c, client::Container& ctr, const std::string& workdir);

}  // namespace hullbay::hullbayctl
