// The deprecation warning service: remembers, for each kind of deprecation,
// when it last happened. Plug-in "io.hullbay.warning.v1.deprecations".
//
// Thread-safety: Emit and Warnings may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/deprecation/deprecation.h"
#include "plugin/plugin.h"

namespace hullbay::warning {

struct Warning {
  deprecation::Warning id;
  std::chrono::system_clock::time_point last_occurrence;
  std::string message;
};

class Service {
 public:
  virtual ~Service() = default;
  // Notes one occurrence; an ID outside the table is logged and dropped.
  virtual void Emit(const Context& ctx, const deprecation::Warning& id) = 0;
  virtual std::vector<Warning> Warnings() const = 0;
};

class Local : public Service, public plugin::Instance {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `now` reads the time of an occurrence; tests give a clock of their own.
  explicit Local(Clock now = std::chrono::system_clock::now) : now_(std::move(now)) {}
  void Emit(const Context& ctx, const deprecation::Warning& id) override;
  std::vector<Warning> Warnings() const override;

 private:
  const Clock now_;
  mutable std::shared_mutex mu_;
  std::map<deprecation::Warning, std::chrono::system_clock::time_point> last_;  // guarded by mu_
};

}  // namespace hullbay::warning
