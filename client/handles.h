// The handles the client library gives out, seen through these interfaces:
// containers, images, tasks and their processes; and the small records and
// option types they exchange. Handles refer to each other only through
// them: a task holds its container as a Container, a container hands out
// its task as a Task and its image as an Image.
//
// Options are functions applied in the order given; the first failing one
// ends the operation with its error, before any request is sent.
//
// Thread-safety: the records are plain values; handles say their own
// contract (normally: any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "anykind/anykind.h"
#include "core/containers/containers.h"
#include "core/images/images.h"
#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/cio/cio.h"
#include "pkg/context/context.h"
#include "pkg/digest/digest.h"
#include "pkg/oci/descriptor.h"
#include "pkg/oci/image.h"
#include "pkg/oci/spec.h"
#include "pkg/sync/one_shot.h"
#include "pkg/timestamp/timestamp.h"
#include "platforms/compare.h"

namespace hullbay::content {
class Store;
}

namespace hullbay::client {

class Client;
class Image;
class Task;

// What task creation sends beyond the container's record, filled by the
// NewTask options.
struct TaskInfo {
  // A checkpoint to restore from.
  std::optional<oci::Descriptor> Checkpoint;
  // Mounts added after the snapshot's own.
  std::vector<mount::Mount> RootFS;
  // Runtime options of this task (any message or registered record).
  std::optional<anykind::Any> Options;
  std::string RuntimePath;
  // Preset from the container record, for the options to read.
  std::string runtime;
  std::optional<anykind::Any> runtimeOptions;
  std::string taskAPIAddress;
  uint32_t taskAPIVersion = 0;

  const std::string& Runtime() const { return runtime; }
};

struct InfoConfig {
  bool Refresh = true;
};

// Filled by the checkpoint options of a task.
struct CheckpointTaskInfo {
  // The image record's name; empty: "hullbay.io/checkpoint/<id>:<date>".
  std::string Name;
  // An earlier checkpoint's digest to build on.
  std::string ParentCheckpoint;
  // Runtime-specific checkpoint options.
  std::optional<anykind::Any> Options;
  std::string runtime;  // set before the options run

  const std::string& Runtime() const { return runtime; }
};

// The runc checkpoint options (hullbay.runc.v1.CheckpointOptions) as the
// container checkpoint options see them.
struct RuncCheckpointOptions {
  bool Exit = false;
  bool OpenTcp = false;
  bool ExternalUnixSockets = false;
  bool Terminal = false;
  bool FileLocks = false;
  std::vector<std::string> EmptyNamespaces;
  std::string CgroupsMode;
  std::string ImagePath;
  std::string WorkPath;
};

using NewContainerOpts = std::function<Result<void>(const Context&, Client&, containers::Container&)>;
using UpdateContainerOpts = std::function<Result<void>(const Context&, Client&, containers::Container&)>;
using DeleteOpts = std::function<Result<void>(const Context&, Client&, const containers::Container&)>;
using NewTaskOpts = std::function<Result<void>(const Context&, Client&, TaskInfo&)>;
using CheckpointOpts =
    std::function<Result<void>(const Context&, Client&, containers::Container&, oci::Index&, RuncCheckpointOptions&)>;
using CheckpointTaskOpts = std::function<Result<void>(CheckpointTaskInfo&)>;
using InfoOpts = std::function<void(InfoConfig&)>;

// Sets the container's sandbox.
NewContainerOpts WithSandbox(std::string sandbox_id);
// Adds labels to the record's (equal keys take the given value).
NewContainerOpts WithAdditionalContainerLabels(std::map<std::string, std::string> labels);

// The lower-case names of the task states.
using ProcessStatus = std::string;
inline constexpr char kStatusUnknown[] = "unknown";
inline constexpr char kStatusCreated[] = "created";
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusStopped[] = "stopped";
inline constexpr char kStatusPaused[] = "paused";
inline constexpr char kStatusPausing[] = "pausing";

struct Status {
  ProcessStatus Status;
  uint32_t ExitStatus = 0;
  // A missing time reads as the Unix epoch.
  Timestamp ExitTime;
};

// The outcome of waiting for or deleting a process.
class ExitStatus {
 public:
  ExitStatus() = default;
  ExitStatus(uint32_t code, Timestamp exited_at, faultset::Error err = faultset::Error())
      : code_(code), exited_at_(exited_at), err_(std::move(err)) {}
  // A failed wait: code 255, the zero time and the failure.
  static ExitStatus Failed(faultset::Error err) { return ExitStatus(255, Timestamp(), std::move(err)); }
  uint32_t ExitCode() const { return code_; }
  Timestamp ExitTime() const { return exited_at_; }
  const faultset::Error& Error() const { return err_; }
  std::tuple<uint32_t, Timestamp, faultset::Error> Result() const { return {code_, exited_at_, err_}; }

 private:
  uint32_t code_ = 0;
  Timestamp exited_at_;
  faultset::Error err_;
};

// Receives exactly one exit outcome.
using ExitQueue = std::shared_ptr<sync::OneShot<ExitStatus>>;

struct KillInfo {
  // Signal every process of the task.
  bool All = false;
  // Signal this exec process instead of the init process.
  std::string ExecID;
};
using KillOpts = std::function<Result<void>(const Context&, KillInfo&)>;
// Sets All; never fails.
Result<void> WithKillAll(const Context& ctx, KillInfo& info);

struct IOCloseInfo {
  bool Stdin = false;
};
using IOCloserOpts = std::function<void(IOCloseInfo&)>;

struct UpdateTaskInfo {
  // The new resource limits (a message or registered record); none: no change.
  std::optional<anykind::Any> Resources;
  std::optional<std::map<std::string, std::string>> Annotations;
};
using UpdateTaskOpts = std::function<Result<void>(const Context&, Client&, UpdateTaskInfo&)>;

class Process;
using ProcessDeleteOpts = std::function<Result<void>(const Context&, Process&)>;

struct ProcessInfo {
  uint32_t Pid = 0;
  // Runtime-specific details.
  std::optional<anykind::Any> Info;
};

// One metric record of a task.
struct Metric {
  Timestamp timestamp;
  std::string ID;
  std::optional<anykind::Any> Data;
};

// A process of a task: its init process or an exec process.
class Process {
 public:
  virtual ~Process() = default;
  virtual Result<void> CloseIO(const Context& ctx, const std::vector<IOCloserOpts>& opts = {}) = 0;
  virtual Result<ExitStatus> Delete(const Context& ctx, const std::vector<ProcessDeleteOpts>& opts = {}) = 0;
  virtual std::string ID() const = 0;
  // Null when the process was loaded without IO.
  virtual std::shared_ptr<cio::IO> IO() const = 0;
  virtual Result<void> Kill(const Context& ctx, int signal, const std::vector<KillOpts>& opts = {}) = 0;
  virtual uint32_t Pid() const = 0;
  virtual Result<void> Resize(const Context& ctx, uint32_t w, uint32_t h) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<client::Status> Status(const Context& ctx) = 0;
  // Returns at once; the queue receives the exit (255 and the error when
  // the wait itself fails).
  virtual Result<ExitQueue> Wait(const Context& ctx) = 0;
};

class Task : public Process {
 public:
  virtual Result<std::shared_ptr<client::Image>> Checkpoint(const Context& ctx,
                                                            const std::vector<CheckpointTaskOpts>& opts = {}) = 0;
  virtual Result<std::shared_ptr<Process>> Exec(const Context& ctx, const std::string& id, const oci::Process& spec,
                                                const cio::Creator& io) = 0;
  virtual Result<std::shared_ptr<Process>> LoadProcess(const Context& ctx, const std::string& id,
                                                       const cio::Attach& attach) = 0;
  virtual Result<Metric> Metrics(const Context& ctx) = 0;
  virtual Result<void> Pause(const Context& ctx) = 0;
  virtual Result<std::vector<ProcessInfo>> Pids(const Context& ctx) = 0;
  virtual Result<void> Resume(const Context& ctx) = 0;
  virtual Result<oci::Spec> Spec(const Context& ctx) = 0;
  virtual Result<void> Update(const Context& ctx, const std::vector<UpdateTaskOpts>& opts = {}) = 0;
};

class Container {
 public:
  virtual ~Container() = default;
  virtual Result<std::shared_ptr<client::Image>> Checkpoint(const Context& ctx, const std::string& ref,
                                                            const std::vector<CheckpointOpts>& opts = {}) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::vector<DeleteOpts>& opts = {}) = 0;
  virtual Result<std::map<std::string, anykind::Any>> Extensions(const Context& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual Result<std::shared_ptr<client::Image>> Image(const Context& ctx) = 0;
  // With refresh (the default), reads the record again and keeps it; a
  // failed read gives the error.
  virtual Result<containers::Container> Info(const Context& ctx, const std::vector<InfoOpts>& opts = {}) = 0;
  virtual Result<std::map<std::string, std::string>> Labels(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<client::Task>> NewTask(const Context& ctx, const cio::Creator& io,
                                                        const std::vector<NewTaskOpts>& opts = {}) = 0;
  // Creates the container's task from the checkpoint runc wrote into
  // checkpoint_dir (the image path of an earlier checkpoint), without
  // starting it; the new task's pid, or the failure as the error (there is
  // no -1 pid). The IO made by io is released on failure.
  virtual Result<int> Restore(const Context& ctx, const cio::Creator& io, const std::string& checkpoint_dir) = 0;
  virtual Result<std::map<std::string, std::string>> SetLabels(const Context& ctx,
                                                               const std::map<std::string, std::string>& labels) = 0;
  virtual Result<oci::Spec> Spec(const Context& ctx) = 0;
  // The container's task; attach (may be null) re-attaches to its FIFOs.
  virtual Result<std::shared_ptr<client::Task>> Task(const Context& ctx, const cio::Attach& attach) = 0;
  virtual Result<void> Update(const Context& ctx, const std::vector<UpdateContainerOpts>& opts = {}) = 0;
};

// Turns a checkpoint into a container creation option (Client::Restore).
using RestoreOpts = std::function<Result<NewContainerOpts>(const Context&, const std::string& id, Client&,
                                                           std::shared_ptr<client::Image> checkpoint,
                                                           const oci::Index& index)>;

// Unpack settings, filled by UnpackOpt.
struct UnpackConfig;
using UnpackOpt = std::function<Result<void>(const Context&, UnpackConfig&)>;
struct UsageOptions {
  std::optional<int> manifestLimit;
  bool manifestOnly = false;
  bool snapshots = false;
};
using UsageOpt = std::function<Result<void>(UsageOptions&)>;

class Image {
 public:
  virtual ~Image() = default;
  virtual Result<oci::Descriptor> Config(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<content::Store>> ContentStore() = 0;
  virtual Result<bool> IsUnpacked(const Context& ctx, const std::string& snapshotter) = 0;
  virtual std::map<std::string, std::string> Labels() const = 0;
  virtual images::Image Metadata() const = 0;
  virtual std::string Name() const = 0;
  virtual platforms::MatchComparerPtr Platform() const = 0;
  virtual Result<std::vector<digest::Digest>> RootFS(const Context& ctx) = 0;
  virtual Result<int64_t> Size(const Context& ctx) = 0;
  virtual Result<oci::ImageConfig> Spec(const Context& ctx) = 0;
  virtual oci::Descriptor Target() const = 0;
  virtual Result<void> Unpack(const Context& ctx, const std::string& snapshotter,
                              const std::vector<UnpackOpt>& opts = {}) = 0;
  virtual Result<int64_t> Usage(const Context& ctx, const std::vector<UsageOpt>& opts = {}) = 0;
};

}  // namespace hullbay::client
