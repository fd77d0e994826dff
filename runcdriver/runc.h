// The runc driver: every container operation of the shim is one `runc`
// command line, run as a child bound to the caller's context, waited for
// through the current process monitor (monitor.h), and turned into a result
// or an error.
//
//   runcdriver::Runc r;
//   r.root = "/run/hullbay/runc/default";
//   r.log = bundle + "/log.json";
//   r.log_format = "json";
//   r.pdeath_signal = SIGKILL;
//   HB_CHECK(r.Create(ctx, id, bundle, &opts));
//
// Argument lists: global flags from the Runc settings (root, debug, log,
// log format, systemd cgroup, rootless, extra args, in this order), the
// subcommand, the option flags in a fixed order, then the ID. The child's
// environment is ours without NOTIFY_SOCKET, plus the Runc record's
// default_env entries whose names ours lacks, plus what WithExtraEnv put on
// the context.
//
// Errors: a non-zero exit is "runc did not terminate successfully: exit
// status N" (the program as configured instead of "runc" when one is set)
// with an ExitError payload; operations that capture runc's output append
// it ("%s: %s"). When the context ends while runc runs, runc is killed.
//
// Thread-safety: a Runc record and the option records are only read by the
// operations, so one record serves any number of concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/spec.h"
#include "pkg/sync/queue.h"
#include "pkg/timestamp/timestamp.h"
#include "runcdriver/io.h"
#include "runcdriver/monitor.h"

namespace hullbay::runcdriver {

// runc's exit status as the process monitor reports it. Text "exit status %d".
struct ExitError {
  int status = 0;
};
Error NewExitError(int status);

// Extra environment entries for the runc children of operations run under
// the returned context.
Context WithExtraEnv(const Context& ctx, std::vector<std::string> env);

// The queue on which Exec and Run post runc's pid; closed when they return.
using StartedQueue = sync::Queue<int>;

struct CreateOpts {
  IO* io = nullptr;  // borrowed
  std::string pid_file;
  const ConsoleSocket* console_socket = nullptr;  // borrowed
  const PidfdSocket* pidfd_socket = nullptr;      // borrowed
  bool detach = false;
  bool no_pivot = false;
  bool no_new_keyring = false;
  // Descriptors (borrowed) that become the child's 3, 4, ...; present but
  // empty still passes "--preserve-fds 0".
  std::optional<std::vector<int>> extra_files;
  StartedQueue* started = nullptr;  // Run only
  std::vector<std::string> extra_args;
};

struct ExecOpts {
  IO* io = nullptr;
  std::string log_file;  // runc log of this call, instead of Runc::log
  std::string pid_file;
  const ConsoleSocket* console_socket = nullptr;
  const PidfdSocket* pidfd_socket = nullptr;
  bool detach = false;
  StartedQueue* started = nullptr;
  std::vector<std::string> extra_args;
};

struct DeleteOpts {
  bool force = false;
  std::vector<std::string> extra_args;
};

struct KillOpts {
  bool all = false;
  std::vector<std::string> extra_args;
};

struct CheckpointOpts {
  std::string image_path;
  std::string work_dir;
  std::string parent_path;
  bool allow_open_tcp = false;
  bool allow_external_unix_sockets = false;
  bool allow_terminal = false;
  std::string criu_page_server;
  bool file_locks = false;
  std::string cgroups;  // CgroupMode: "soft", "full", "strict"
  std::vector<std::string> empty_namespaces;
  bool lazy_pages = false;
  int status_file = -1;  // borrowed; the child's descriptor 3
  std::vector<std::string> extra_args;
};

struct RestoreOpts {
  CheckpointOpts checkpoint;  // its flags come first
  IO* io = nullptr;
  bool detach = false;
  std::string pid_file;
  bool no_subreaper = false;
  bool no_pivot = false;
  const ConsoleSocket* console_socket = nullptr;
  std::vector<std::string> extra_args;
};

// Edits the checkpoint argument list.
using CheckpointAction = std::function<std::vector<std::string>(std::vector<std::string>)>;
// Appends "--leave-running".
std::vector<std::string> LeaveRunning(std::vector<std::string> args);

// A container as "state" and "list" report it.
struct Container {
  std::string id;
  int pid = 0;
  std::string status;
  std::string bundle;
  std::string rootfs;
  timestamp::Timestamp created;
  std::map<std::string, std::string> annotations;
};

struct Version {
  std::string runc;
  std::string commit;
  std::string spec;
};

struct TopResults {
  std::vector<std::vector<std::string>> processes;
  std::vector<std::string> headers;
};

struct CpuUsage {
  uint64_t total = 0;
  std::vector<uint64_t> percpu;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
struct Throttling {
  uint64_t periods = 0;
  uint64_t throttled_periods = 0;
  uint64_t throttled_time = 0;
};
struct Cpu {
  CpuUsage usage;
  Throttling throttling;
};
struct MemoryEntry {
  uint64_t limit = 0;
  uint64_t usage = 0;
  uint64_t max = 0;
  uint64_t failcnt = 0;
};
struct Memory {
  MemoryEntry cache;
  MemoryEntry usage;
  MemoryEntry swap;
  MemoryEntry kernel;
  MemoryEntry kernel_tcp;
  std::map<std::string, uint64_t> raw;
};
struct Pids {
  uint64_t current = 0;
  uint64_t limit = 0;
};
struct BlkioEntry {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string op;
  uint64_t value = 0;
};
struct Blkio {
  std::vector<BlkioEntry> io_service_bytes_recursive;
  std::vector<BlkioEntry> io_serviced_recursive;
  std::vector<BlkioEntry> io_queued_recursive;
  std::vector<BlkioEntry> io_service_time_recursive;
  std::vector<BlkioEntry> io_wait_time_recursive;
  std::vector<BlkioEntry> io_merged_recursive;
  std::vector<BlkioEntry> io_time_recursive;
  std::vector<BlkioEntry> sectors_recursive;
};
struct Hugetlb {
  uint64_t usage = 0;
  uint64_t max = 0;
  uint64_t failcnt = 0;
};
struct NetworkInterface {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t rx_errors = 0;
  uint64_t rx_dropped = 0;
  uint64_t tx_bytes = 0;
  uint64_t tx_packets = 0;
  uint64_t tx_errors = 0;
  uint64_t tx_dropped = 0;
};
struct Stats {
  Cpu cpu;
  Memory memory;
  Pids pids;
  Blkio blkio;
  std::map<std::string, Hugetlb> hugetlb;
  std::vector<NetworkInterface> network_interfaces;
};

struct Event {
  std::string type;
  std::string id;
  std::optional<Stats> stats;
  Error err;  // set by the driver for a decoding failure (type "error")
};
using EventQueue = std::shared_ptr<sync::Queue<Event>>;

// Parses "ps --format table" output; fails (instead of guessing) on a table
// without a PID column or a row too short for it.
Result<TopResults> ParsePSOutput(std::string_view output);
// Parses "runc --version" output; never fails.
Version ParseVersion(std::string_view output);

// The exit status of a run that may have started runc, and the error.
struct RunResult {
  int status = -1;
  Error err;
};

class Runc {
 public:
  std::string command;  // empty: "runc", looked up on PATH
  std::string work_dir;
  std::string root;
  bool debug = false;
  std::string log;
  std::string log_format;  // "json" in the shim
  int pdeath_signal = 0;
  bool setpgid = false;
  std::string criu;  // carried only
  bool systemd_cgroup = false;
  std::optional<bool> rootless;
  std::vector<std::string> extra_args;
  // "NAME=VALUE" entries for runc's environment, each only when ours has no
  // NAME (what the daemon's environment sets wins). Settings of runc's own
  // process, such as its Go runtime's: the container's environment is the
  // spec's alone.
  std::vector<std::string> default_env;

  Result<std::vector<Container>> List(const Context& ctx) const;
  Result<Container> State(const Context& ctx, const std::string& id) const;
  Result<void> Create(const Context& ctx, const std::string& id, const std::string& bundle,
                      const CreateOpts* opts = nullptr) const;
  Result<void> Start(const Context& ctx, const std::string& id) const;
  Result<void> Exec(const Context& ctx, const std::string& id, const oci::Process& spec,
                    const ExecOpts* opts = nullptr) const;
  RunResult Run(const Context& ctx, const std::string& id, const std::string& bundle,
                const CreateOpts* opts = nullptr) const;
  Result<void> Delete(const Context& ctx, const std::string& id, const DeleteOpts* opts = nullptr) const;
  Result<void> Kill(const Context& ctx, const std::string& id, int sig, const KillOpts* opts = nullptr) const;
  Result<Stats> GetStats(const Context& ctx, const std::string& id) const;
  Result<EventQueue> Events(const Context& ctx, const std::string& id, std::chrono::nanoseconds interval) const;
  Result<void> Pause(const Context& ctx, const std::string& id) const;
  Result<void> Resume(const Context& ctx, const std::string& id) const;
  Result<std::vector<int>> Ps(const Context& ctx, const std::string& id) const;
  Result<TopResults> Top(const Context& ctx, const std::string& id, const std::string& ps_options) const;
  Result<void> Checkpoint(const Context& ctx, const std::string& id, const CheckpointOpts* opts = nullptr,
                          const std::vector<CheckpointAction>& actions = {}) const;
  RunResult Restore(const Context& ctx, const std::string& id, const std::string& bundle,
                    const RestoreOpts* opts = nullptr) const;
  Result<void> Update(const Context& ctx, const std::string& id, const oci::LinuxResources& resources) const;
  Result<Version> GetVersion(const Context& ctx) const;
  Result<oci::features::Features> Features(const Context& ctx) const;

  // The global flags (exposed for tests and logging); `log_file` replaces
  // `log` when not empty.
  std::vector<std::string> Args(const std::string& log_file = {}) const;

 private:
  const std::string& Program() const;
  Command NewCommand(const Context& ctx, std::vector<std::string> args, const std::string& log_file = {}) const;
};

}  // namespace hullbay::runcdriver
