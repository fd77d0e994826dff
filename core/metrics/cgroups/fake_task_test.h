// A task that only answers ID, Namespace and Stats (with a canned Any or an
// error, after an optional wait), for the collector and monitor tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/runtime/runtime.h"

namespace hullbay::cgroupmetrics::testing {

// Everything outside the three answered methods fails with ErrNotImplemented, so code under test
// that starts to depend on another task operation gets an error instead of a made-up success.
class FakeTask : public runtime::Task {
 public:
  // The function must not be empty, because calling an empty std::function throws. It is stored
  // for the life of the task and run again on each Stats call.
  FakeTask(std::string id, std::string ns, std::function<Result<anykind::Any>(const Context&)> stats)
      : id_(std::move(id)), ns_(std::move(ns)), stats_(std::move(stats)) {}

  std::string ID() const override { return id_; }
  std::string Namespace() const override { return ns_; }
  // Hands the caller's context on unchanged, which lets a test function wait on it and notice the
  // deadline. There is no lock here: if Stats is called from several threads, the function runs on
  // them at the same time, so whatever it captures by reference must allow that and must outlive
  // the calls.
  Result<anykind::Any> Stats(const Context& ctx) override { return stats_(ctx); }

  Result<void> Checkpoint(const Context&, const std::string&, const std::optional<anykind::Any>&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<void> CloseIO(const Context&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<std::shared_ptr<runtime::ExecProcess>> Exec(const Context&, const std::string&,
                                                     const runtime::ExecOpts&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<void> Kill(const Context&, uint32_t, bool) override { return Fail(faultset::ErrNotImplemented()); }
  Result<uint32_t> PID(const Context&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<void> Pause(const Context&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<std::vector<runtime::ProcessInfo>> Pids(const Context&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<std::shared_ptr<runtime::ExecProcess>> Process(const Context&, const std::string&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<void> ResizePty(const Context&, runtime::ConsoleSize) override { return Fail(faultset::ErrNotImplemented()); }
  Result<void> Resume(const Context&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<void> Start(const Context&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<runtime::State> State(const Context&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<void> Update(const Context&, const std::optional<anykind::Any>&,
                      const std::map<std::string, std::string>&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<runtime::Exit> Wait(const Context&) override { return Fail(faultset::ErrNotImplemented()); }

 private:
  // Set once by the constructor and not changed afterwards, so they can be read from several
  // threads without a lock.
  std::string id_, ns_;
  std::function<Result<anykind::Any>(const Context&)> stats_;
};

}  // namespace hullbay::cgroupmetrics::testing
