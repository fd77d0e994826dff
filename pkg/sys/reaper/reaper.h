// The child reaper of the long-running shim and its exit monitor.
//
// The shim is the child subreaper of everything it starts. Its reaping loop
// calls Reap on every SIGCHLD; Reap collects every exited child at once and
// hands each exit to every current listener of the process-wide monitor
// Default():
//   - the runc driver, once Default() is its process monitor
//     (runcdriver::SetMonitor(&reaper::Default())), waits for the runc
//     command it started through Subscribe-before-start queues;
//   - the task service subscribes for the exits of container processes;
//   - pkg/process, once the hook is installed (InstallProcessHook, before
//     the reaping loop starts), takes every exit of the children it started
//     from here instead of calling waitid, which would race with Reap.
//
// Delivery: an exit that finds no other exit in delivery is offered to every
// subscriber at once, on the thread that collected it; otherwise, and to any
// subscriber whose queue (32 exits) was full, one delivery thread offers it
// (retrying the full ones while the others are served), started by the first
// exit that needs it. A full subscriber
// delays only itself, and every subscriber gets every exit once, in the
// order Reap collected them. Reap waits at most one second per exit for its
// delivery before going on.
//
// Exit statuses: the exit code, 128 + the signal number for a child ended
// by a signal, -1 otherwise.
//
// Thread-safety: Reap runs on the reaping loop's thread only; every other
// method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "pkg/process/process.h"
#include "pkg/sync/one_shot.h"
#include "runcdriver/monitor.h"

namespace hullbay::reaper {

using runcdriver::Exit;
using runcdriver::ExitQueue;

class Monitor final : public runcdriver::ProcessMonitor, public process::ExternalReaper {
 public:
  Monitor();
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // A new queue (room for 32 exits) that receives every exit from now on.
  ExitQueue Subscribe();
  // Closes and forgets the queue; unknown queues and repeats are ignored.
  void Unsubscribe(const ExitQueue& q);

  // ProcessMonitor: subscribe, then start (StartLocked: from the driver's
  // long-lived starter thread, for children with a parent-death signal).
  Result<ExitQueue> Start(runcdriver::Command& c) override;
  Result<ExitQueue> StartLocked(runcdriver::Command& c) override;
  // Reads exits until the child's; lets the process finish its own
  // bookkeeping (captured output), unsubscribes and returns the status.
  // When the command's context ends first the child is killed and its exit
  // still awaited. -1 and "no such process" when the queue closes first.
  runcdriver::WaitResult Wait(runcdriver::Command& c, const ExitQueue& q) override;
  // Wait, but after `limit` the child gets SIGKILL and the result is the
  // error "timeout %v for cmd(pid=%d): %s, %s".
  runcdriver::WaitResult WaitTimeout(runcdriver::Command& c, const ExitQueue& q, std::chrono::nanoseconds limit);

  // process::ExternalReaper.
  std::shared_ptr<process::ExitWatch> Watch() override;
  // Makes this monitor pkg/process's reaper for the rest of the process;
  // later calls do nothing.
  void InstallProcessHook();

  // Hands one collected exit to the process watches and queues its
  // delivery to the subscribers; the signal is given once every subscriber
  // has it. `wait_status` is the raw status waitpid reported.
  std::shared_ptr<sync::OneShot<bool>> Notify(const Exit& e, int wait_status);

 private:
  struct Subscriber;
  class WatchImpl;
  struct Delivery {
    Exit exit;
    std::shared_ptr<sync::OneShot<bool>> done;
    std::set<std::shared_ptr<Subscriber>> served;
  };
  void DeliveryLoop();
  // Offers d.exit to each of `subs` that has not had it yet, skipping those
  // in `full` and adding there those that refuse it; true when every
  // subscriber has it.
  static bool Offer(Delivery& d, const std::vector<std::shared_ptr<Subscriber>>& subs, std::set<Subscriber*>& full);
  std::vector<std::shared_ptr<Subscriber>> Subscribers();
  void ForgetWatch(WatchImpl* w);
  void BindWatch(WatchImpl* w, int pid);

  std::mutex mu_;
  std::map<const sync::Queue<Exit>*, std::shared_ptr<Subscriber>> subscribers_;  // guarded by mu_

  // Process watches: those whose child's pid is not known yet see every
  // exit; the others only their child's.
  std::mutex watch_mu_;
  std::set<WatchImpl*> unbound_;       // guarded by watch_mu_
  std::map<int, WatchImpl*> by_pid_;   // guarded by watch_mu_

  std::mutex delivery_mu_;
  std::condition_variable delivery_cv_;
  std::deque<Delivery> deliveries_;  // guarded by delivery_mu_
  // Exits handed to the delivery thread and not yet given to every
  // subscriber (queued or in its current pass).
  size_t in_flight_ = 0;             // guarded by delivery_mu_
  bool stopping_ = false;            // guarded by delivery_mu_
  std::once_flag hook_once_;
  std::thread delivery_thread_;  // started by Notify; guarded by delivery_mu_
};

// The monitor of this process.
Monitor& Default();

// Collects every exited child without blocking and delivers the exits
// through Default(), one timestamp for the whole call. ECHILD ends the
// collection without error; another failure is returned after the exits
// collected so far were delivered.
Result<void> Reap();

// The status of a raw wait status: code, 128 + signal, or -1.
int ExitStatus(int wait_status);

}  // namespace hullbay::reaper
