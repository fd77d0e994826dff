// Scenarios that drive the real runc through the runc driver, run by more
// than one test binary (default monitor, reaper monitor). Each uses
// GoogleTest assertions and removes its container, bundle and cgroup.
#pragma once

namespace hullbay::testbundle {

// Create (pid file, pipe IO owned by 1000:1000), start, state, ps, top,
// pause, resume, update (v1 memory cgroup), exec (detached, pid file,
// Started), list, checkpoint without CRIU, kill --all, delete --force,
// version, features.
void LifecycleScenario();
// The same with the shim's runc settings: parent-death signal SIGKILL.
void LifecycleScenarioWithPdeathSignal();
// "run" of a container that exits 7.
void RunScenario();
// A terminal container: the console socket receives the pty master; raw
// mode, size, and a shell driven through an EpollConsole; Shutdown wakes a
// blocked reader.
void TerminalScenario();

}  // namespace hullbay::testbundle
